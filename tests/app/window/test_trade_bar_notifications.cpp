// Desktop notifications against a notification service of the test's own: a private session bus, and a
// fake that takes the service's name and keeps the calls it gets.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QLabel>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/FTradeBar.h"
#include "app/uTradeBarINIFiles.h"
#include "app/uTradeBarNotifications.h"
#include "qt_test_environment.h"
#include "settings_test_support.h"

namespace tradebar {
namespace {

using testing::TTempFolder;
using testing::WaitFor;
using testing::WriteFileText;

// A session bus of the test's own, started before anything asks for the session bus. It activates no
// services: a notification daemon installed on the machine must not answer in the fake's place.
class TPrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    WriteFileText(FConfig.Path() / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                  "<auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n");
    const std::string command = "dbus-daemon --config-file=" + (FConfig.Path() / "bus.conf").string() +
                                " --fork --nopidfile --print-address=1 --print-pid=1";
    FILE* daemon = popen(command.c_str(), "r");
    ASSERT_NE(daemon, nullptr);
    char address[512] = {};
    char pid[32] = {};
    const bool read = std::fgets(address, sizeof(address), daemon) != nullptr &&
                      std::fgets(pid, sizeof(pid), daemon) != nullptr;
    pclose(daemon);
    ASSERT_TRUE(read) << "dbus-daemon did not start";
    std::string text = address;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Address = QString::fromStdString(text);
    FPid = std::atoi(pid);
    setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
  }
  void TearDown() override {
    if (FPid > 0) kill(FPid, SIGTERM);
  }

  static inline QString Address;

 private:
  TTempFolder FConfig;
  int FPid = 0;
};

// Registered first: set up before the Qt application.
[[maybe_unused]] auto* const gBus = ::testing::AddGlobalTestEnvironment(new TPrivateBus);
[[maybe_unused]] auto* const gQt = ::testing::AddGlobalTestEnvironment(new testing::TQtEnvironment);

struct TNotification {
  QString Application, Summary, Body;
};

// org.freedesktop.Notifications as far as Notify goes, on a connection of its own.
class TFakeNotificationService : public QDBusVirtualObject {
 public:
  TFakeNotificationService()
      : FBus(QDBusConnection::connectToBus(TPrivateBus::Address, "fake-notifications")) {}
  ~TFakeNotificationService() override {
    FBus.unregisterObject("/org/freedesktop/Notifications");
    FBus.unregisterService("org.freedesktop.Notifications");
    // The last reference goes with the disconnection, which closes the connection properly.
    FBus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus("fake-notifications");
  }
  TFakeNotificationService(const TFakeNotificationService&) = delete;
  TFakeNotificationService& operator=(const TFakeNotificationService&) = delete;
  TFakeNotificationService(TFakeNotificationService&&) = delete;
  TFakeNotificationService& operator=(TFakeNotificationService&&) = delete;

  bool Register() {
    return FBus.isConnected() && FBus.registerService("org.freedesktop.Notifications") &&
           FBus.registerVirtualObject("/org/freedesktop/Notifications", this);
  }

  std::vector<TNotification> Calls() {
    const std::lock_guard lock(FLock);
    return FCalls;
  }

  QString introspect(const QString& /*aPath*/) const override { return {}; }
  bool handleMessage(const QDBusMessage& aMessage, const QDBusConnection& aConnection) override {
    if (aMessage.interface() != "org.freedesktop.Notifications" || aMessage.member() != "Notify")
      return false;
    const QList<QVariant> arguments = aMessage.arguments();
    if (arguments.size() != 8) return false;
    {
      const std::lock_guard lock(FLock);
      FCalls.push_back({arguments[0].toString(), arguments[3].toString(), arguments[4].toString()});
    }
    aConnection.send(aMessage.createReply(QVariant::fromValue(static_cast<uint>(FCalls.size()))));
    return true;
  }

 private:
  QDBusConnection FBus;
  std::mutex FLock;
  std::vector<TNotification> FCalls;
};

class TNotifyingBar : public TFRMTradeBar {
 public:
  TNotifyingBar() : TFRMTradeBar("FRMCoinbaseTradeBar", nullptr) {
    FormCreate();
    TkyrSymbolFilters rules;
    rules.Symbol = "BTCUSDT";
    rules.TickDecimals = 2;
    rules.StepDecimals = 3;
    Account().SetSymbol(bmSpot, rules);
  }
  QStringList Errors;

 protected:
  void EditOrder(QWidget* /*aControl*/) override {}
  void ShowErrorMessage(const QString& aText) override { Errors << aText; }
};

void Fill(TFRMTradeBar& aBar, std::int64_t aId, const char* aPrice) {
  kyr::TkyrBinanceUserEvent event;
  event.Kind = kyr::bueOrder;
  kyr::TkyrBinanceOrderUpdate& o = event.Order;
  o.Symbol = "BTCUSDT";
  o.Side = "SELL";
  o.Type = "LIMIT";
  o.Status = "FILLED";
  o.ExecutionType = "TRADE";
  o.OrderId = aId;
  o.ClientOrderId = "web";
  o.Quantity = o.ExecutedQty = o.LastQty = "0.01000000";
  o.Price = o.LastPrice = o.AveragePrice = aPrice;
  o.TransactionTime = aId;
  std::thread feeder([&] { aBar.Account().AccountEvent(event); });
  feeder.join();
}

class TradeBarNotifications : public ::testing::Test {
 protected:
  TTempFolder FFolder;
  std::filesystem::path FPath = FFolder.Path() / "tradebar.ini";
  void SetUp() override { SetTradeBarINIFilePath(FPath); }
};

TEST_F(TradeBarNotifications, WithoutAServiceNothingIsShownAndNothingWaits) {
  TNotifyingBar bar;  // never shown: out of sight
  Fill(bar, 1, "64000.00");
  ASSERT_TRUE(WaitFor([&] { return bar.lblOrderStatus->text().contains("64000.00"); }));
  // The bus says that nobody has the name; the bar never waited for the answer.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(bar.Errors.isEmpty());
}

TEST_F(TradeBarNotifications, AFillWhileTheBarIsHiddenIsNotifiedOnceAndNotAtAllWhenSwitchedOff) {
  TFakeNotificationService service;
  ASSERT_TRUE(service.Register());
  {
    TNotifyingBar bar;
    Fill(bar, 1, "64000.00");
    ASSERT_TRUE(WaitFor([&] { return !service.Calls().empty(); }));
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const std::vector<TNotification> calls = service.Calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].Application, "Trade Bar");
    EXPECT_EQ(calls[0].Summary, "Order filled");
    EXPECT_EQ(calls[0].Body, "BTCUSDT SELL LIMIT filled 0.010 @ 64000.00");
  }
  WriteFileText(FPath, "[SETTINGS]\nNotifications=0\n");
  TNotifyingBar off;
  Fill(off, 2, "65000.00");
  ASSERT_TRUE(WaitFor([&] { return off.lblOrderStatus->text().contains("65000.00"); }));
  // A call sent after it: once the fake has that one and a little time has passed, the fill's would be
  // there too.
  TkyrDesktopNotifier marker;
  ASSERT_TRUE(marker.Notify("marker", "after"));
  ASSERT_TRUE(WaitFor([&] { return service.Calls().size() >= 2; }));
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const std::vector<TNotification> calls = service.Calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[1].Summary, "marker");
}

}  // namespace
}  // namespace tradebar
