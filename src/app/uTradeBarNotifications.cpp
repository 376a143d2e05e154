#include "app/uTradeBarNotifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QThreadPool>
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
  // On a pool thread: the first use connects to the bus, which waits for the bus's greeting, and a bus
  // that does not answer must not freeze the bar. The call itself is sent without waiting for its reply,
  // so that a missing or stuck service costs nothing either.
  QThreadPool::globalInstance()->start([application = FApplication, aSummary, aBody] {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage message =
        QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify");
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    message << application << 0U << QString() << aSummary << aBody << QStringList() << QVariantMap()
            << kServerDefaultTimeout;
    bus.send(message);
  });
  return true;
}

}  // namespace tradebar
