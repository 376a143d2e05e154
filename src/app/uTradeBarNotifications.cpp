#include "app/uTradeBarNotifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>
#include <cstdlib>

namespace tradebar {

namespace {

// Without an address and without the usual socket, asking for the session bus would start a bus of its
// own (autolaunch): a program that only wants to show a notice should not.
bool SessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != 0) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime != 0 && QFileInfo::exists(QString::fromLocal8Bit(runtime) + "/bus");
}

// How long the desktop shows it: the service's own choice.
constexpr int kServerDefaultTimeout = -1;

}  // namespace

bool TkyrDesktopNotifier::Notify(const QString& aSummary, const QString& aBody) const {
  if (!Enabled || !SessionBusKnown()) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage message =
      QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify");
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
  message << FApplication << 0U << QString() << aSummary << aBody << QStringList() << QVariantMap()
          << kServerDefaultTimeout;
  // Sent without waiting for the reply: a missing or stuck service costs the bar nothing.
  return bus.send(message);
}

}  // namespace tradebar
