// How the bar looks, on Qt's offscreen platform: buy and sell buttons in their sides' colours with a
// readable caption in light and dark palettes, and one height for every control of the row.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QToolButton>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/FBinanceTradeBar.h"
#include "app/uTradeBarINIFiles.h"
#include "app/uTradeBarLook.h"
#include "qt_test_environment.h"
#include "settings_test_support.h"

namespace tradebar {
namespace {

[[maybe_unused]] auto* const gQt = ::testing::AddGlobalTestEnvironment(new testing::TQtEnvironment);

TkyrRGB RGBOf(const QColor& aColour) {
  return {static_cast<std::uint8_t>(aColour.red()), static_cast<std::uint8_t>(aColour.green()),
          static_cast<std::uint8_t>(aColour.blue())};
}

class TLookBar : public TFRMCoinbaseTradeBar {
 public:
  TLookBar() : TFRMCoinbaseTradeBar(nullptr, false) {}
};

TEST(TradeBarLook, ContrastFollowsTheWcagFormula) {
  EXPECT_NEAR(ContrastRatio({0, 0, 0}, {0xFF, 0xFF, 0xFF}), 21.0, 1e-9);
  EXPECT_NEAR(ContrastRatio({0x77, 0x77, 0x77}, {0x77, 0x77, 0x77}), 1.0, 1e-9);
  EXPECT_NEAR(ContrastRatio({0x76, 0x76, 0x76}, {0xFF, 0xFF, 0xFF}), 4.54, 0.01);  // the WCAG threshold grey
  for (const bool dark : {false, true}) {
    for (const TkyrTradeBarOrderSide side : {tbosBuy, tbosSell}) {
      const TkyrButtonColours colours = OrderSideColours(side, dark);
      EXPECT_GE(ContrastRatio(colours.Face, colours.Caption), kMinimumCaptionContrast) << dark << side;
    }
    EXPECT_NE(OrderSideColours(tbosBuy, dark).Face, OrderSideColours(tbosSell, dark).Face);
  }
  EXPECT_TRUE(IsDarkColour({0x30, 0x30, 0x30}));
  EXPECT_FALSE(IsDarkColour({0xEF, 0xEF, 0xEF}));
}

class TradeBarLookWindow : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::WriteFileText(
        FPath,
        "[Order1]\nDescription=Buy\nOrderType=1\nSide=0\n[Order2]\nDescription=Sell\nOrderType=1\n"
        "Side=1\n[Order3]\nDescription=Odd\nOrderType=1\nSide=7\n");
    SetTradeBarINIFilePath(FPath);
    FSaved = QApplication::palette();
    if (GetParam()) {
      QPalette dark = FSaved;
      dark.setColor(QPalette::Window, QColor(0x2A, 0x2A, 0x2A));
      dark.setColor(QPalette::WindowText, Qt::white);
      dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
      dark.setColor(QPalette::ButtonText, Qt::white);
      QApplication::setPalette(dark);
    }
  }
  void TearDown() override { QApplication::setPalette(FSaved); }

  testing::TTempFolder FFolder;
  std::filesystem::path FPath = FFolder.Path() / "tradebar.ini";
  QPalette FSaved;
};

TEST_P(TradeBarLookWindow, SidesAreToldApartByColourAndTheirCaptionsStayReadable) {
  TLookBar bar;
  bar.show();
  QApplication::processEvents();
  const QColor buy = bar.Order1->palette().color(QPalette::Button);
  const QColor sell = bar.Order2->palette().color(QPalette::Button);
  EXPECT_NE(buy, sell);
  EXPECT_GT(buy.green(), buy.red());
  EXPECT_GT(sell.red(), sell.green());
  for (QToolButton* button : {bar.Order1, bar.Order2}) {
    EXPECT_FALSE(button->text().isEmpty());  // never colour alone
    const QPalette colours = button->palette();
    EXPECT_GE(
        ContrastRatio(RGBOf(colours.color(QPalette::Button)), RGBOf(colours.color(QPalette::ButtonText))),
        kMinimumCaptionContrast)
        << button->objectName().toStdString();
    // The style paints the face in that colour: a pixel inside the button, away from its caption.
    const QImage face = button->grab().toImage();
    const QColor painted = face.pixelColor(4, face.height() / 2);
    EXPECT_LT(std::abs(painted.green() - colours.color(QPalette::Button).green()) +
                  std::abs(painted.red() - colours.color(QPalette::Button).red()),
              12)
        << button->objectName().toStdString() << " painted " << painted.name().toStdString();
  }
  // For people, not for the test: a picture where KYR_SCREENSHOT_DIR points.
  if (const char* dir = std::getenv("KYR_SCREENSHOT_DIR"); dir != nullptr && *dir != '\0') {
    bar.grab().save(QString("%1/tradebar-row-%2.png").arg(dir, GetParam() ? "dark" : "light"));
  }
  // A side out of range and the buttons without an order keep the bar's own colours.
  EXPECT_EQ(bar.Order3->palette().color(QPalette::Button), bar.palette().color(QPalette::Button));
  EXPECT_EQ(bar.Order4->palette().color(QPalette::Button), bar.palette().color(QPalette::Button));
  EXPECT_EQ(bar.btnCancelOpenOrders->palette().color(QPalette::Button),
            bar.palette().color(QPalette::Button));
}

TEST_P(TradeBarLookWindow, EveryControlOfTheRowHasOneHeight) {
  TLookBar bar;
  bar.show();
  QApplication::processEvents();
  const int height = bar.txtLast->height();
  for (QWidget* control : std::initializer_list<QWidget*>{bar.txtSymbol, bar.txtSize, bar.Order1, bar.Order8,
                                                          bar.btnCancelOpenOrders, bar.btnReset}) {
    EXPECT_EQ(control->height(), height) << control->objectName().toStdString();
    EXPECT_EQ(control->geometry().top(), bar.txtLast->geometry().top())
        << control->objectName().toStdString();
  }
}

// A long symbol (a COIN-M contract) shows whole, and the row stays aligned.
TEST(TradeBarLook, TheSymbolFieldFitsALongSymbol) {
  testing::TTempFolder folder;
  SetTradeBarINIFilePath(folder.Path() / "tradebar.ini");
  TLookBar bar;
  bar.show();
  bar.OnTickerEvent(nullptr, "BTCUSD_PERP", "61011.2");
  QApplication::processEvents();  // the ticker, then the layout it asks for
  QApplication::processEvents();
  EXPECT_EQ(bar.txtSymbol->text(), "BTCUSD_PERP");
  EXPECT_GE(bar.txtSymbol->width(), bar.txtSymbol->fontMetrics().horizontalAdvance("BTCUSD_PERP"));
  EXPECT_LT(bar.txtSymbol->geometry().right(), bar.txtLast->geometry().left());
}

INSTANTIATE_TEST_SUITE_P(Palettes, TradeBarLookWindow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                           return aInfo.param ? "Dark" : "Light";
                         });

}  // namespace
}  // namespace tradebar
