// Every dialog of the bar shows the whole text of each label, button, check box, list and field, also
// at its minimum size, and fits a 1366×768 screen. Built twice: at scale 1 and with QT_SCALE_FACTOR=2,
// where the screen is 2732×1536 device pixels, the same 1366×768 in Qt's pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QTextDocument>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/FBinanceLogin.h"
#include "app/FBinanceTradeBarOrder.h"
#include "app/FTradeBarHotkey.h"
#include "app/FTradeBarOrderConfirmation.h"
#include "app/uTradeBarINIFiles.h"
#include "settings_test_support.h"

#ifndef KYR_DIALOG_SCALE
// Used when the build defines no scale; the second build passes its own.
#define KYR_DIALOG_SCALE 1
#endif
#ifndef KYR_DIALOG_SUITE
// The fixture class takes this name, so the builds can give their tests different suite names.
#define KYR_DIALOG_SUITE DialogText
#endif

namespace tradebar {
namespace {

constexpr int kScale = KYR_DIALOG_SCALE;
// The smallest desktop the bar is made for, in device pixels.
constexpr int kScreenWidth = 1366 * kScale;
// At scale 2 this is 1536, next to a width of 2732.
constexpr int kScreenHeight = 768 * kScale;

// Prepares the platform once for all tests. Qt reads these variables while QApplication is
// constructed, so they must be set before that.
class TDialogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // No credential store: the login says so in its notice, the longest text it shows.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tradebar-test-bus", 1);
    // One screen of that size: a dialog placed and sized by its screen (the error box) sees the real one.
    const std::filesystem::path config = FFolder.Path() / "screens.json";
    // The sizes are device pixels and dpr stays 1, because the scaling comes from QT_SCALE_FACTOR;
    // a ratio here as well would be applied on top of it.
    testing::WriteFileText(config, "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": " +
                                       std::to_string(kScreenWidth) + ", \"height\": " +
                                       std::to_string(kScreenHeight) + ", \"logicalDpi\": 96, \"dpr\": 1}]}");
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
    setenv("QT_SCALE_FACTOR", std::to_string(kScale).c_str(), 1);
    FApplication = std::make_unique<QApplication>(FArgc, FArgv);
  }
  // Destroys the application while the test program is still running, not during static
  // destruction.
  void TearDown() override { FApplication.reset(); }

 private:
  testing::TTempFolder FFolder;
  // QApplication keeps references to argc and argv for its whole life, so they are members and not
  // locals of SetUp.
  int FArgc = 1;
  // A writable array, since argv is not const; the 11 letters and their terminator fit into 16.
  char FName[16] = "dialog-test";
  char* FArgv[2] = {FName, nullptr};
  std::unique_ptr<QApplication> FApplication;
};
// The initializer does the work: it registers the environment before the tests run. GoogleTest
// takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const gQt = ::testing::AddGlobalTestEnvironment(new TDialogEnvironment);

// Gives the class and object name, such as "QLabel lblError", so that a fault points at one
// widget.
QString Name(const QWidget* aWidget) {
  const QString name = aWidget->objectName();
  return QString::fromLatin1(aWidget->metaObject()->className()) + " " +
         (name.isEmpty() ? QString("(unnamed)") : name);
}

// The text a button or label shows: mnemonics and markup removed.
QString Shown(const QString& aText) {
  QString text = aText;
  // "&&" is parked as \x01 so that removing the single mnemonic marks does not take it too: "Save
  // && &Exit" ends as "Save & Exit".
  text.replace("&&", "\x01").remove('&').replace('\x01', '&');
  return text;
}

QString PlainOf(const QLabel* aLabel) {
  // Text without markup is returned unchanged. Markup has to go through a document first, or the
  // tags would be measured as if they were shown.
  if (aLabel->textFormat() == Qt::PlainText || !Qt::mightBeRichText(aLabel->text())) return aLabel->text();
  QTextDocument document;
  document.setHtml(aLabel->text());
  return document.toPlainText();
}

// What does not fit, one line a widget; empty when every text shows whole.
void CheckText(const QWidget* aWidget, QStringList& aFaults) {
  // Appends one line with the needed and available pixels; callers compare first, so it runs only
  // for something that does not fit.
  const auto fault = [&](const QString& aWhat, int aNeeded, int aHas) {
    aFaults << QString("%1: %2 needs %3 px, has %4").arg(Name(aWidget), aWhat).arg(aNeeded).arg(aHas);
  };
  const QFontMetrics metrics = aWidget->fontMetrics();
  const QStyle* style = aWidget->style();
  // Each kind of widget has its own branch, because the room for text depends on how the style
  // draws it. A widget of any other kind adds no fault.
  if (const auto* label = qobject_cast<const QLabel*>(aWidget); label != nullptr) {
    const QString text = PlainOf(label);
    if (text.isEmpty() || !label->pixmap().isNull()) return;
    // The label's margin lies inside contentsRect, so it is taken off on all four sides.
    const QRect area =
        label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    if (label->wordWrap()) {
      // Asks the label how tall its text becomes when wrapped at the present width; if that
      // exceeds its height, the last lines are cut off.
      const int needed = label->heightForWidth(label->width());
      if (needed > label->height()) fault("its wrapped text", needed, label->height());
      // Wrapping breaks between words, so a single long word, such as an address, can be cut even
      // when the height is enough.
      for (const QString& word : text.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)) {
        if (metrics.horizontalAdvance(word) > area.width())
          fault("the word \"" + word + "\"", metrics.horizontalAdvance(word), area.width());
      }
      return;
    }
    // Without word wrap only the text's own line breaks count, so each line must fit the width by
    // itself.
    for (const QString& line : text.split('\n')) {
      if (metrics.horizontalAdvance(line) > area.width())
        fault("\"" + line + "\"", metrics.horizontalAdvance(line), area.width());
    }
    // One line break means two lines: at a font height of 16 px such a label needs 32 px.
    const int lines = static_cast<int>(text.count('\n')) + 1;
    if (metrics.height() * lines > area.height())
      fault("its height", metrics.height() * lines, area.height());
    return;
  }
  if (const auto* check = qobject_cast<const QCheckBox*>(aWidget); check != nullptr) {
    QStyleOptionButton option;
    option.initFrom(check);
    // initFrom copies the widget's general state but not its text, so that is set by hand.
    option.text = check->text();
    // The contents area leaves out the box itself, so the text is measured against the room beside
    // it.
    const QRect area = style->subElementRect(QStyle::SE_CheckBoxContents, &option, check);
    const int needed = metrics.horizontalAdvance(Shown(check->text()));
    if (needed > area.width()) fault("\"" + check->text() + "\"", needed, area.width());
    if (metrics.height() > area.height()) fault("its height", metrics.height(), area.height());
    return;
  }
  if (const auto* button = qobject_cast<const QPushButton*>(aWidget); button != nullptr) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // The style's frame and padding are already taken off this area.
    const QRect area = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    const int needed = metrics.horizontalAdvance(Shown(button->text()));
    if (needed > area.width()) fault("\"" + button->text() + "\"", needed, area.width());
    if (metrics.height() > area.height()) fault("its height", metrics.height(), area.height());
    return;
  }
  if (const auto* combo = qobject_cast<const QComboBox*>(aWidget); combo != nullptr) {
    QStyleOptionComboBox option;
    option.initFrom(combo);
    // The style uses these two flags to place the edit field, so they must match the real widget;
    // the field leaves out the drop-down arrow.
    option.editable = combo->isEditable();
    option.frame = combo->hasFrame();
    const QRect area =
        style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    // Any item may be chosen: each must show whole.
    for (int i = 0; i < combo->count(); ++i) {
      const int needed = metrics.horizontalAdvance(combo->itemText(i));
      if (needed > area.width()) fault("item \"" + combo->itemText(i) + "\"", needed, area.width());
    }
    if (metrics.height() > area.height()) fault("its height", metrics.height(), area.height());
    return;
  }
  if (const auto* edit = qobject_cast<const QLineEdit*>(aWidget); edit != nullptr) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->contentsRect();
    // A field without a frame has more room for text, so the frame width counts only when one is
    // drawn.
    option.lineWidth = edit->hasFrame() ? style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    // The line edit keeps 2 px on each side of its text.
    const QRect area = style->subElementRect(QStyle::SE_LineEditContents, &option, edit)
                           .marginsRemoved(edit->textMargins())
                           .adjusted(2, 0, -2, 0);
    // displayText is what appears on screen, so a masked field is measured by its mask characters
    // and not by its value. An empty field is measured by its placeholder.
    const QString text = edit->text().isEmpty() ? edit->placeholderText() : edit->displayText();
    const int needed = metrics.horizontalAdvance(text);
    if (needed > area.width()) fault("\"" + text + "\"", needed, area.width());
    if (metrics.height() > area.height()) fault("its height", metrics.height(), area.height());
    return;
  }
  if (const auto* group = qobject_cast<const QGroupBox*>(aWidget); group != nullptr) {
    QStyleOptionGroupBox option;
    option.initFrom(group);
    option.text = group->title();
    option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    option.lineWidth = 1;
    const QRect title = style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
    // QRect's right() is the last pixel inside, left + width - 1. A title whose right() is 119
    // therefore needs 120 px, hence the + 1 in the report.
    if (title.right() > group->rect().right())
      fault("its title \"" + group->title() + "\"", title.right() + 1, group->width());
  }
}

// Every text of the shown dialog, at its current size and at its minimum size, and the dialog on the
// screen.
QStringList CheckDialog(QWidget* aDialog) {
  // Gathers faults from both passes instead of stopping at the first, so one run lists everything
  // that has to be widened.
  QStringList faults;
  aDialog->show();
  // Lets the pending show and layout events run; before that the widgets may not have their final
  // sizes.
  QApplication::processEvents();
  const auto checkAll = [&](const QString& aWhen) {
    QStringList found;
    for (const QWidget* widget : aDialog->findChildren<QWidget*>()) {
      // Skips hidden widgets such as unused pages and error labels, so a test must show a label to
      // have it checked.
      if (widget->isVisibleTo(aDialog)) CheckText(widget, found);
    }
    for (const QString& fault : found) faults << aWhen + ": " + fault;
  };
  checkAll("as shown");
  const QSize shown = aDialog->size();
  // Sizes are in Qt's pixels but the limit is in device pixels: at scale 2 a 500×300 dialog counts
  // as 1000×600. The window handle exists because the dialog has been shown.
  const QSize device = shown * aDialog->windowHandle()->devicePixelRatio();
  if (device.width() > kScreenWidth || device.height() > kScreenHeight)
    faults << QString("%1 device pixels do not fit %2×%3")
                  .arg(device.width())
                  .arg(device.height())
                  .arg(kScreenWidth)
                  .arg(kScreenHeight);
  // Shrinking to the minimum finds texts that fit only thanks to spare room in the first size.
  aDialog->resize(aDialog->minimumSize());
  QApplication::processEvents();
  // A dialog already at its minimum has not changed, and a second pass would report each fault
  // twice.
  if (aDialog->size() != shown)
    checkAll(QString("at the minimum size %1×%2").arg(aDialog->width()).arg(aDialog->height()));
  return faults;
}

class KYR_DIALOG_SUITE : public ::testing::Test {
 protected:
  testing::TTempFolder FFolder;
  void SetUp() override {
    // Points the bar's settings at a temporary folder, so the results do not depend on the
    // settings of whoever runs the tests.
    SetTradeBarINIFilePath(FFolder.Path() / "tradebar.ini");
    // Stops the test here, since the next checks dereference the screen.
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), kScale);
    // Geometry is in Qt's pixels, so it is multiplied back: 1366×768 times 2 must give 2732×1536.
    // If the screen setup had not taken effect, the size checks would mean nothing.
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size() * kScale,
              QSize(kScreenWidth, kScreenHeight));
  }
};

// A macro rather than a function, so that a failure is reported at the line of the test that used
// it. The do-while makes it a single statement.
#define EXPECT_WHOLE_TEXT(aDialog)                                    \
  do {                                                                \
    const QStringList faults = CheckDialog(aDialog);                  \
    EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString(); \
  } while (false)

TEST_F(KYR_DIALOG_SUITE, Login) {
  TFRMCoinbaseLogin login;
  // As a user fills it: a 64-character key and secret as the exchange issues them.
  login.txtSymbol->setText("BTCUSD_PERP");
  login.txtApiKey->setText("vmPLEP7gr2FT1KVMc9BdGHoEl7iYO1ncxt0AvVooNUSi1anPtm13s5Jv54oqMd1P");
  login.txtApiSecret->setText("NhqMdurVZNhDcYAxH3XZu3Mcz5G0HFvS2l1XCnSvHtJF41MWplbaD0D1H7pFTf7v");
  login.chkFutures->setChecked(true);
  login.lblConnecting->setText(
      "Connecting to https://testnet.binancefuture.com and wss://dstream.binancefuture.com/ws…");
  // Shown explicitly so that CheckDialog, which skips hidden widgets, measures this long text.
  login.lblConnecting->show();
  EXPECT_WHOLE_TEXT(&login);
}

TEST_F(KYR_DIALOG_SUITE, OrderEditorOnEveryPage) {
  // Only the page of the current order type is visible to the check, so each type gets its own
  // editor and its own pass.
  for (const TkyrTradeBarOrderType type : {tbotMarket, tbotLimit, tbotStop, tbotStopLimit}) {
    SCOPED_TRACE(static_cast<int>(type));
    TkyrTradeBarOrder order;
    order.Description = "Stop Lim -100";
    order.OrderType = type;
    order.StopPrice = tbopLast;
    // Five digits and eight decimals make a wide number, to test the width of the field.
    order.StopPriceMargin = 12345.12345678L;
    order.LimitPrice = tbopValue;
    order.LimitPriceMargin = 98765.12345678L;
    TFRMBinanceTradeBarOrder editor;
    editor.SetFutures(true);
    // The editor gets a pointer, and order is declared before it, so order outlives the editor.
    editor.SetOrder(&order);
    editor.SetHotkey("Ctrl+Alt+Shift+F12");
    // A refusal shown under the fields.
    editor.lblError->setText("\"Ctrl+Shift+X\" is already the shortcut of \"Cancel Orders\".");
    editor.lblError->show();
    EXPECT_WHOLE_TEXT(&editor);
  }
}

TEST_F(KYR_DIALOG_SUITE, ConfirmationWithALongSymbolAndItsNotices) {
  // Filled by hand with long values, so no client or price is needed to show the dialog.
  TkyrOrderPlan plan;
  plan.Symbol = "BTCUSD_PERP";
  plan.Type = tbotStopLimit;
  plan.Side = tbosSell;
  plan.QuantityText = "123456.12345678";
  plan.LimitPriceText = "104999.12345678";
  plan.StopPriceText = "105000.12345678";
  plan.Warnings = {"The size was rounded down to the symbol's step of 0.001."};
  TFRMTradeBarConfirmation confirmation;
  // The second text is a notice of its own beside the plan's warning, so both take up room at
  // once.
  confirmation.SetPlan(plan, "The price is 42 seconds old: the stream is reconnecting.");
  EXPECT_WHOLE_TEXT(&confirmation);
}

TEST_F(KYR_DIALOG_SUITE, ErrorBox) {
  // As the bar shows a refused order.
  QMessageBox box(QMessageBox::Critical, "$104999.12 - BTCUSDT",
                  "Order3 (Buy -50): https://api.binance.com answered HTTP 400 Bad Request: Account has "
                  "insufficient balance for requested action. (code -2010)",
                  QMessageBox::Ok);
  EXPECT_WHOLE_TEXT(&box);
}

TEST_F(KYR_DIALOG_SUITE, HotkeyDialogWithARefusal) {
  // The order's name and the longest kind of shortcut, three modifiers and a function key, are
  // passed in at construction.
  TFRMTradeBarHotkey dialog(nullptr, "Stop Lim -100", "Ctrl+Alt+Shift+F12");
  dialog.lblHotkeyError->setText("\"Ctrl+1\" is already the shortcut of \"Buy\".");
  dialog.lblHotkeyError->show();
  EXPECT_WHOLE_TEXT(&dialog);
}

}  // namespace
}  // namespace tradebar
