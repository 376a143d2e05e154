// The Binance trade bar against the exchange simulator over TLS: login, live caption, orders with the
// derived price, "Cancel Orders", refusals and unknown outcomes, and a dropped stream dimming the price.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <cmath>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "app/FBinanceLogin.h"
#include "app/FBinanceTradeBar.h"
#include "app/FTradeBarOrder.h"
#include "app/uTradeBarINIFiles.h"
#include "qt_test_environment.h"
#include "settings_test_support.h"
#include "sim_process.h"

namespace tradebar {
namespace {

using testing::ReadFileText;
using testing::TTempFolder;
using testing::WriteFileText;

// The initialiser registers the environment before main runs, and GoogleTest then owns the object;
// the variable itself is never read.
[[maybe_unused]] auto* const gQt = ::testing::AddGlobalTestEnvironment(new testing::TQtEnvironment);

// The simulator starts at the first call and is shared by all tests of this process, so its state
// lasts from one test to the next.
kyrtest::SimProcess& Sim() {
  static kyrtest::SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

// The simulator answers over TLS: longer than the window tests' default.
bool WaitFor(const std::function<bool()>& aDone, int aSeconds = 10) {
  return testing::WaitFor(aDone, aSeconds);
}

std::string Param(const std::string& aQuery, const std::string& aName) {
  std::smatch match;
  // The name must stand at the start or after '&', so asking for "price" does not find
  // "stopPrice". The second group is the value, not percent-decoded, and "<absent>" keeps a
  // missing parameter apart from an empty one.
  if (!std::regex_search(aQuery, match, std::regex("(^|&)" + aName + "=([^&]*)"))) return "<absent>";
  return match[2];
}

// The login as the dialog's OK does it, without the modal dialog.
class TestBinanceBar : public TFRMCoinbaseTradeBar {
 public:
  // Login is called here because a virtual call made in the base constructor would not yet reach
  // this class's ShowLogin, and FSucceed is set only after the base is built.
  explicit TestBinanceBar(bool aLoginSucceeds = true)
      : TFRMCoinbaseTradeBar(nullptr, false), FSucceed(aLoginSucceeds) {
    Login();
  }
  QStringList Errors;

 protected:
  int ShowLogin() override {
    if (!FSucceed) return 0;
    const TTradeBarLoginRequest request{"BTCUSDT", Sim().ApiKey, Sim().ApiSecret, false, 0, false};
    TkyrBinance& client = GetBinanceClient();
    // The simulator's addresses and its certificate file have to be in the client before
    // Initialize, which makes the first use of them. A result of 1 means logged in, 0 means
    // cancelled or failed.
    ApplyEndpoints(client, request);
    client.RootCertFile = Sim().CaFile;
    return client.Initialize(request.Symbol, request.ApiKey, request.ApiSecret, request.Futures,
                             request.FuturesContracts, request.TestNet)
               ? 1
               : 0;
  }
  // Messages are collected instead of shown, so no dialog waits for a click and the tests can
  // count them.
  void ShowErrorMessage(const QString& aText) override { Errors << aText; }

 private:
  bool FSucceed;
};

class BinanceTradeBar : public ::testing::Test {
 protected:
  TTempFolder FFolder;
  std::filesystem::path FPath = FFolder.Path() / "tradebar.ini";
  void SetUp() override {
    SetTradeBarINIFilePath(FPath);
    // The file has to be complete before a bar is built, because login reads the endpoints from
    // it. Order1 is a limit buy at the last price minus 100: LimitPrice=1 takes the last price and
    // LimitPriceOperator=1 subtracts. Confirmation=0 keeps a question from blocking the click.
    WriteFileText(FPath, "[ENDPOINTS]\nSpotLive=" + Sim().HttpBase + "\nSpotStreamLive=" + Sim().WsBase +
                             "\n"
                             "[Order1]\nDescription=Buy 100 below\nOrderType=2\nSide=0\nConfirmation=0\n"
                             "LimitPrice=1\nLimitPriceOperator=1\nLimitPriceMargin=100.00\n"
                             "[Order2]\nDescription=Sell market\nOrderType=1\nSide=1\nConfirmation=0\n"
                             "[FRMCoinbaseTradeBar]\nSize=0.001\n");
  }
};

// "OK" in the order editor saves the definition and the button takes its description as its caption,
// even an empty one; "Cancel" leaves caption, definition and file as they were.
TEST(BinanceTradeBarEditor, CaptionAndSettingsAfterTheEditorCloses) {
  TTempFolder folder;
  SetTradeBarINIFilePath(folder.Path() / "tradebar.ini");
  TestBinanceBar bar(false);
  const auto edit = [&bar](const char* aDescription, bool aAccept) {
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, &answer, [&answer, aDescription, aAccept] {
      auto* editor = qobject_cast<TFRMTradeBarOrder*>(QApplication::activeModalWidget());
      if (editor == nullptr || !editor->isVisible()) return;
      answer.stop();
      editor->txtDescription->setText(aDescription);
      editor->cboOrderType->setCurrentIndex(1);  // market
      if (aAccept) {
        editor->btnOk->click();
      } else {
        editor->btnCancel->click();
      }
    });
    answer.start(5);
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(bar.Order2, &enter);
    bar.mnuEditOrder->trigger();
  };
  for (const char* description : {"Buy the dip", ""}) {
    edit(description, true);
    EXPECT_EQ(bar.Order2->text(), description);
    EXPECT_EQ(GetTradeBarINIFile().ReadString("Order2", "Description", "?"), description);
    EXPECT_EQ(GetTradeBarINIFile().ReadInteger("Order2", "OrderType", -1), 1);
  }
  const std::string saved = ReadFileText(folder.Path() / "tradebar.ini");
  edit("Not meant", false);
  EXPECT_EQ(bar.Order2->text(), "");
  EXPECT_EQ(GetTradeBarOrders().GetOrder(1)->Description, "");
  EXPECT_EQ(ReadFileText(folder.Path() / "tradebar.ini"), saved);
}

TEST_F(BinanceTradeBar, CancelledLoginShowsNothing) {
  TestBinanceBar bar(false);
  EXPECT_FALSE(bar.LoggedIn());
  EXPECT_EQ(bar.windowTitle(), "Binance Trade Bar - Telvoran");
}

TEST_F(BinanceTradeBar, LiveCaptionOrdersCancelsAndRefusals) {
  TestBinanceBar bar;
  ASSERT_TRUE(bar.LoggedIn());
  bar.show();
  const QRegularExpression live(R"(^\$[0-9]+\.[0-9]+ - BTCUSDT$)");
  ASSERT_TRUE(WaitFor([&] { return live.match(bar.windowTitle()).hasMatch(); }))
      << bar.windowTitle().toStdString();
  EXPECT_EQ(bar.txtSymbol->text(), "BTCUSDT");

  // A buy limit 100 below the last price shown, moved down onto the 0.01 tick.
  Sim().Requests();
  const double last = bar.txtLast->text().toDouble();
  bar.Order1->click();
  ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning(); }));
  EXPECT_TRUE(bar.Errors.isEmpty()) << bar.Errors.join("|").toStdString();
  EXPECT_TRUE(bar.lblOrderStatus->text().contains("order ")) << bar.lblOrderStatus->text().toStdString();
  bar.btnCancelOpenOrders->click();
  ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning(); }));
  EXPECT_TRUE(bar.Errors.isEmpty()) << bar.Errors.join("|").toStdString();
  int orders = 0;
  int cancels = 0;
  for (const auto& request : Sim().Requests()) {
    const std::string target = request["target"];
    const std::string path = target.substr(0, target.find('?'));
    const std::string all =
        (target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1)) + "&" +
        std::string(request["body"]);
    if (request["method"] == "POST" && path == "/api/v3/order") {
      ++orders;
      EXPECT_EQ(Param(all, "side"), "BUY");
      EXPECT_EQ(Param(all, "type"), "LIMIT");
      EXPECT_EQ(Param(all, "symbol"), "BTCUSDT");
      EXPECT_NEAR(std::stod(Param(all, "price")), std::floor((last - 100) / 0.01 + 1e-9) * 0.01, 1e-6) << all;
      EXPECT_NE(Param(all, "signature"), "<absent>");
    }
    if (request["method"] == "DELETE" && path == "/api/v3/openOrders") {
      ++cancels;
      EXPECT_EQ(Param(all, "symbol"), "BTCUSDT");
    }
  }
  EXPECT_EQ(orders, 1);
  EXPECT_EQ(cancels, 1);
  // The mark beside the price: the links' health from the live client, the order's round trip included.
  // (The user data has no WebSocket API address here: it is reconnecting, and the mark says so.)
  bar.UpdateStateMark();
  for (const char* part :
       {"Health: red (User data reconnecting)",
        "Stream delay: ", "Last order round trip: ", "REST weight: ", "of 6000 a minute",
        "Clock offset: ", "Market data: connected since", "User data: reconnecting since"}) {
    EXPECT_TRUE(bar.lblPriceState->toolTip().contains(part)) << part << " in\n"
                                                             << bar.lblPriceState->toolTip().toStdString();
  }
  EXPECT_FALSE(bar.lblPriceState->toolTip().contains("no order yet"));

  // The exchange's refusal is shown as its code and text; a 5xx leaves the order's fate open, and asking
  // for the order by its id finds that it was not placed.
  struct TCase {
    const char* Status;
    const char* Body;
    const char* Shown;
  };
  for (const TCase& test : {TCase{"400", R"({"code":-2010,"msg":"Account has insufficient balance."})",
                                  "Code -2010: Account has insufficient balance."},
                            TCase{"503", "", "not found after 5 s: not placed"}}) {
    bar.Errors.clear();
    Sim().Control(std::string("/sim/fault/next?status=") + test.Status, "POST", test.Body);
    bar.Order2->click();
    ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning(); }, 15));
    ASSERT_EQ(bar.Errors.size(), 1) << test.Status;
    EXPECT_FALSE(bar.Errors[0].contains("{")) << "no raw JSON: " << bar.Errors[0].toStdString();
    EXPECT_TRUE(bar.Errors[0].contains(test.Shown)) << bar.Errors[0].toStdString();
    EXPECT_TRUE(bar.Order2->isEnabled());
  }

  // A dropped stream marks the price until a new ticker arrives on the new connection; the caption stays.
  Sim().Control("/sim/fault/drop-streams", "POST");
  ASSERT_TRUE(WaitFor([&] { return bar.lblPriceState->toolTip().startsWith("Price not live"); }, 20))
      << bar.windowTitle().toStdString();
  EXPECT_TRUE(live.match(bar.windowTitle()).hasMatch()) << bar.windowTitle().toStdString();
  EXPECT_TRUE(bar.txtLast->toolTip().contains("since"));
  ASSERT_TRUE(WaitFor([&] { return live.match(bar.windowTitle()).hasMatch(); }, 30))
      << bar.windowTitle().toStdString();
  // Live again once a ticker comes on the new connection.
  ASSERT_TRUE(WaitFor([&] { return bar.lblPriceState->toolTip().startsWith("Health: "); }, 30))
      << bar.lblPriceState->toolTip().toStdString();
  EXPECT_TRUE(bar.lblPriceState->toolTip().contains("Market data: connected since"));
}

// Bid and ask from the book ticker beside the last price, at the tick's decimals; a size in the quote asset
// shows its quantity and a market buy in it is sent as the amount.
TEST_F(BinanceTradeBar, BidAskShowAndASizeInMoneyIsSentAsTheAmount) {
  TestBinanceBar bar;
  ASSERT_TRUE(bar.LoggedIn());
  bar.show();
  const QRegularExpression bidAsk(R"(^([0-9]+\.[0-9]{2}) / ([0-9]+\.[0-9]{2})$)");
  ASSERT_TRUE(WaitFor([&] { return bidAsk.match(bar.lblBidAsk->text()).hasMatch(); }, 20))
      << bar.lblBidAsk->text().toStdString();
  const QRegularExpressionMatch shown = bidAsk.match(bar.lblBidAsk->text());
  EXPECT_LE(shown.captured(1).toDouble(), shown.captured(2).toDouble());
  EXPECT_TRUE(bar.lblBidAsk->toolTip().contains("spread")) << bar.lblBidAsk->toolTip().toStdString();

  EXPECT_TRUE(bar.lblSizeQuantity->isHidden()) << "a quantity needs no second line";
  bar.txtSize->setText("20 USDT");
  ASSERT_TRUE(WaitFor([&] { return bar.lblSizeQuantity->isVisible(); }));
  EXPECT_TRUE(QRegularExpression(R"(^Size = 0\.[0-9]{5} BTC$)").match(bar.lblSizeQuantity->text()).hasMatch())
      << bar.lblSizeQuantity->text().toStdString();

  // Order2 sells at the market: its quantity is worked out here. A market buy sends the amount itself.
  GetTradeBarOrders().GetOrder(1)->Side = tbosBuy;
  Sim().Requests();
  bar.Order2->click();
  ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning(); }));
  EXPECT_TRUE(bar.Errors.isEmpty()) << bar.Errors.join("|").toStdString();
  int orders = 0;
  for (const auto& request : Sim().Requests()) {
    const std::string target = request["target"];
    if (request["method"] != "POST" || target.substr(0, target.find('?')) != "/api/v3/order") continue;
    const std::string all =
        (target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1)) + "&" +
        std::string(request["body"]);
    ++orders;
    EXPECT_EQ(Param(all, "quoteOrderQty"), "20.00000000") << all;
    EXPECT_EQ(Param(all, "quantity"), "<absent>") << all;
    EXPECT_NE(Param(all, "newClientOrderId"), "<absent>") << all;
  }
  EXPECT_EQ(orders, 1);
}

}  // namespace
}  // namespace tradebar
