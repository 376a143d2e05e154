// Desktop notifications through the freedesktop notification service on the session bus. A desktop
// without the service, or without a session bus, shows nothing: the bar never waits for the bus.
#pragma once

#include <QString>
#include <utility>

namespace tradebar {

class TkyrDesktopNotifier {
 public:
  explicit TkyrDesktopNotifier(QString aApplication = "Trade Bar") : FApplication(std::move(aApplication)) {}

  // Off: Notify sends nothing.
  bool Enabled = true;

  // Hands one notification to the service on a worker, waiting for nothing; false when nothing is sent
  // (switched off, or no session bus known).
  bool Notify(const QString& aSummary, const QString& aBody) const;

 private:
  QString FApplication;
};

}  // namespace tradebar
