// The symbol field of a logged-in bar as a user works it (xdotool on Xvfb with openbox, the simulator over
// TLS): a symbol typed and Enter switches, the price follows; Escape and a refused symbol bring the
// current one back; the drop-down lists the recent symbols, which the settings file keeps. Built once
// more at twice the scale (KYR_SYMBOL_SCALE).
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/FBinanceLogin.h"
#include "app/FBinanceTradeBar.h"
#include "app/uTradeBarINIFiles.h"
#include "settings_test_support.h"
#include "sim_process.h"
#include "x11_desktop.h"

#ifndef KYR_SYMBOL_SCALE
#define KYR_SYMBOL_SCALE 1
#endif

namespace {

using namespace kyrtest::x11;  // NOLINT(google-build-using-namespace)
using tradebar::testing::ReadFileText;
using tradebar::testing::TTempFolder;
using tradebar::testing::WriteFileText;

constexpr int kScale = KYR_SYMBOL_SCALE;

kyrtest::SimProcess& Sim() {
  static kyrtest::SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

// Logged in to the simulator's spot market as the login dialog's OK does it.
class TSymbolBar : public tradebar::TFRMCoinbaseTradeBar {
 public:
  TSymbolBar() : TFRMCoinbaseTradeBar(nullptr, false) { Login(); }

 protected:
  int ShowLogin() override {
    tradebar::TkyrBinance& client = tradebar::GetBinanceClient();
    const tradebar::TTradeBarLoginRequest request{"BTCUSDT", Sim().ApiKey, Sim().ApiSecret, false, 0, false};
    ApplyEndpoints(client, request);
    client.RootCertFile = Sim().CaFile;
    return client.Initialize(request.Symbol, request.ApiKey, request.ApiSecret, false, 0, false) ? 1 : 0;
  }
  void ShowErrorMessage(const QString& /*aText*/) override {}
};

class TradeBarSymbol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kScale != 1) ::setenv("QT_SCALE_FACTOR", std::to_string(kScale).c_str(), 1);
    const std::string screen = std::to_string(1400 * kScale) + "x" + std::to_string(800 * kScale) + "x24";
    TX11Desktop::Start({"openbox", "--sm-disable"}, screen);
  }
  static void TearDownTestSuite() { TX11Desktop::Stop(); }
  void SetUp() override {
    if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    Sim().Control("/sim/price?symbol=BTCUSDT&price=50000");
    Sim().Control("/sim/price?symbol=ETHUSDT&price=3000");
    WriteFileText(FSettings, "[ENDPOINTS]\nSpotLive=" + Sim().HttpBase + "\nSpotStreamLive=" + Sim().WsBase +
                                 "\n[SETTINGS]\nSymbol=BTCUSDT\nRecentSymbols=bnbbtc, BTCUSDT,,BTC/USDT\n");
    tradebar::SetTradeBarINIFilePath(FSettings);
  }

  // Clicks into the symbol field, selects what it shows and types aKeys.
  static void Type(tradebar::TFRMTradeBar& aBar, const std::string& aText, const std::string& aKey) {
    const QPoint field = aBar.txtSymbol->mapToGlobal(aBar.txtSymbol->rect().center());
    RunCommand("xdotool mousemove " + std::to_string(field.x() * kScale) + " " +
               std::to_string(field.y() * kScale) + " click 1");
    WaitFor([&] { return aBar.txtSymbol->hasFocus(); });
    RunCommand("xdotool key --clearmodifiers ctrl+a type '" + aText + "'");
    WaitFor([&] { return aBar.txtSymbol->text() == QString::fromStdString(aText); }, 3000);
    RunCommand("xdotool key --clearmodifiers " + aKey);
  }

  static double Price(const tradebar::TFRMTradeBar& aBar) { return aBar.txtLast->text().toDouble(); }

  TTempFolder FFolder;
  std::filesystem::path FSettings = FFolder.Path() / "tradebar.ini";
};

TEST_F(TradeBarSymbol, TypedOrChosenASymbolSwitchesAndThePriceFollows) {
  auto bar = std::make_unique<TSymbolBar>();
  ASSERT_TRUE(bar->LoggedIn());
  bar->show();
  ASSERT_TRUE(WaitFor([&] { return bar->windowHandle() != nullptr && bar->windowHandle()->isExposed(); }));
  ASSERT_TRUE(WaitFor([&] { return Price(*bar) > 10000; }, 10000));
  EXPECT_FALSE(bar->txtSymbol->isReadOnly());
  // One row: the drop-down is as high as the fields.
  EXPECT_EQ(bar->btnSymbols->height(), bar->txtSymbol->height());
  EXPECT_EQ(bar->btnSymbols->geometry().top(), bar->txtSymbol->geometry().top());
  EXPECT_LE(bar->txtSymbol->geometry().right(), bar->btnSymbols->geometry().left());
  EXPECT_LT(bar->btnSymbols->geometry().right(), bar->txtLast->geometry().left());

  // Escape puts back what the bar trades.
  Type(*bar, "ETHBTC", "Escape");
  EXPECT_TRUE(WaitFor([&] { return bar->txtSymbol->text() == "BTCUSDT"; }));
  // Refused by the exchange: the bar says so and stays.
  Type(*bar, "NOPEUSDT", "Return");
  EXPECT_TRUE(WaitFor([&] { return bar->lblOrderStatus->text().contains("refused"); }, 10000))
      << bar->lblOrderStatus->text().toStdString();
  EXPECT_TRUE(bar->lblOrderStatus->text().contains("Invalid symbol"))
      << bar->lblOrderStatus->text().toStdString();
  EXPECT_EQ(bar->txtSymbol->text(), "BTCUSDT");
  EXPECT_EQ(bar->CurrentSymbol(), "BTCUSDT");

  // Typed in lower case: the exchange's listing, and its price, never the old one under the new name.
  Type(*bar, "ethusdt", "Return");
  ASSERT_TRUE(WaitFor([&] { return bar->CurrentSymbol() == "ETHUSDT"; }, 10000));
  EXPECT_EQ(bar->txtSymbol->text(), "ETHUSDT");
  EXPECT_TRUE(bar->txtLast->text().isEmpty() || Price(*bar) < 10000) << bar->txtLast->text().toStdString();
  ASSERT_TRUE(WaitFor([&] { return Price(*bar) > 0; }, 10000));
  EXPECT_LT(Price(*bar), 10000);
  EXPECT_TRUE(bar->windowTitle().endsWith("ETHUSDT")) << bar->windowTitle().toStdString();
  const std::string settings = ReadFileText(FSettings);
  EXPECT_NE(settings.find("Symbol=ETHUSDT\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("RecentSymbols=ETHUSDT,BTCUSDT,BNBBTC\n"), std::string::npos) << settings;

  // The drop-down lists them, the current one checked; choosing one switches back.
  bar->popupMenuSymbols->popup(bar->btnSymbols->mapToGlobal(QPoint(0, bar->btnSymbols->height())));
  ASSERT_TRUE(WaitFor([&] { return bar->popupMenuSymbols->isVisible(); }));
  QStringList listed;
  QAction* back = nullptr;
  for (QAction* item : bar->popupMenuSymbols->actions()) {
    listed << item->text();
    if (item->text() == "BTCUSDT") back = item;
    if (item->text() == "ETHUSDT") EXPECT_TRUE(item->isChecked());
  }
  EXPECT_EQ(listed.join(","), "ETHUSDT,BTCUSDT,BNBBTC");
  ASSERT_NE(back, nullptr);
  const QPoint item =
      bar->popupMenuSymbols->mapToGlobal(bar->popupMenuSymbols->actionGeometry(back).center());
  RunCommand("xdotool mousemove " + std::to_string(item.x() * kScale) + " " +
             std::to_string(item.y() * kScale) + " click 1");
  ASSERT_TRUE(WaitFor([&] { return bar->CurrentSymbol() == "BTCUSDT"; }, 10000));
  EXPECT_TRUE(WaitFor([&] { return Price(*bar) > 10000; }, 10000));
  EXPECT_NE(ReadFileText(FSettings).find("RecentSymbols=BTCUSDT,ETHUSDT,BNBBTC\n"), std::string::npos);
  bar->Shutdown();
}

}  // namespace
