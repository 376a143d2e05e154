// The trade bar window on Qt's offscreen platform: start sequence, order execution with the real
// confirmation dialog, the worker that sends orders, persistence and the error box.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/FTradeBar.h"
#include "app/FTradeBarOpenOrders.h"
#include "app/FTradeBarOrderConfirmation.h"
#include "app/uTradeBarINIFiles.h"
#include "app/uTradeBarLook.h"
#include "qt_test_environment.h"
#include "settings_test_support.h"

namespace tradebar {
namespace {

using testing::ReadFileText;
using testing::TTempFolder;
using testing::WaitFor;
using testing::WriteFileText;

// Drives the trade bar through its own widgets and checks what reaches the exchange, the settings
// file and the message lists. TestTradeBar is window and exchange at once: a click becomes an
// order plan, a worker passes it to SubmitOrder, which records it and returns or throws what the
// test put in Answer, and the outcome comes back to the status line or to Errors and Notes. Tests
// run on the GUI thread and use WaitFor for whatever arrives from another thread. The settings
// path must be set before a bar is built, and a TConfirmationAnswer must exist before the click
// that opens a modal dialog.
[[maybe_unused]] auto* const gQt = ::testing::AddGlobalTestEnvironment(new testing::TQtEnvironment);

// What an order operation was called with; prices that the operation does not take stay unset.
struct TOrderCall {
  // The name is given by the override that recorded the call: Market, Limit, Stop or StopLimit
  // from SubmitOrder, CancelOne from CancelOrder, Cancel from CancelAllOpenOrders.
  std::string Operation;
  TkyrTradeBarOrderSide Side = tbosBuy;
  std::string Symbol;
  // Stays 0 for the two cancel operations, which take no size.
  long double Size = 0;
  std::optional<long double> Stop;
  std::optional<long double> Limit;

  // Compares the long double values exactly. That works for the prices and sizes used here, such
  // as 2.5, 99.5 and 105.25, because binary floating point holds them without rounding; an
  // expected 0.1 would have to be computed just as the plan computes it.
  bool operator==(const TOrderCall&) const = default;
};

// GoogleTest finds this by argument lookup and uses it when a comparison fails. The side is
// printed as a number, so a value outside the enumeration is still readable, and an unset price is
// left out rather than shown as 0.
std::ostream& operator<<(std::ostream& aStream, const TOrderCall& aCall) {
  aStream << aCall.Operation << " side " << static_cast<int>(aCall.Side) << " " << aCall.Symbol << " size "
          << static_cast<double>(aCall.Size);
  if (aCall.Stop) aStream << " stop " << static_cast<double>(*aCall.Stop);
  if (aCall.Limit) aStream << " limit " << static_cast<double>(*aCall.Limit);
  return aStream;
}

// The bar with an exchange of its own: the symbol's rules a login would read, the plans it is given.
class TestTradeBar : public TFRMTradeBar, private TkyrTradeBarExchange {
 public:
  // aShell: a desktop that docks (none here: the offscreen platform has no X server).
  explicit TestTradeBar(kyr::platform::IAppBarShell* aShell = nullptr)
      : TFRMTradeBar("FRMCoinbaseTradeBar", nullptr) {
    // Set before FormCreate, which restores the docked edge from the settings file: a second bar
    // built on the same file is expected to be at its edge as soon as it is constructed.
    if (aShell != nullptr) SetShell(aShell);
    // Prices get two decimals and sizes one, so a typed 2.5 lies on the size grid and a price of
    // 95 is shown and sent as 95.00.
    FRules.Symbol = "BTCUSDT";
    FRules.TickSize = 0.01;
    FRules.TickDecimals = 2;
    FRules.StepSize = 0.1;
    FRules.StepDecimals = 1;
    // Runs in this constructor and not in the base's: by now the members exist and a virtual call
    // reaches the overrides below.
    FormCreate();
    // As a login does.
    Account().SetSymbol(bmSpot, FRules);
  }
  // A worker may still be inside SubmitOrder or Record, using this class's mutex, lists and
  // answers. The wait has to be in this destructor, because those members are gone by the time the
  // base's destructor runs. A held operation has to be released first, since Record does not
  // return while FHeld is set.
  ~TestTradeBar() override { WaitForRequests(); }
  std::optional<TkyrHealthFigures> HealthFigures() override { return Health; }
  TestTradeBar(const TestTradeBar&) = delete;
  TestTradeBar& operator=(const TestTradeBar&) = delete;
  TestTradeBar(TestTradeBar&&) = delete;
  TestTradeBar& operator=(TestTradeBar&&) = delete;

  using TFRMTradeBar::closeEvent;

  // What the exchange client would report of its links; none: not logged in.
  std::optional<TkyrHealthFigures> Health;

  // The message overrides append here instead of opening a box, so no modal box holds up the test
  // and the exact texts can be compared.
  QStringList Errors;
  QStringList Notes;
  QStringList Notified;  // the desktop notifications' texts
  // The buttons handed to EditOrder, in order of the calls. The pointers are not owned.
  std::vector<QWidget*> Edited;

  // The answer of the next orders and of a query by client id; they may throw. Run on the worker.
  std::function<std::string()> Answer = [] { return std::string(R"({"orderId":42,"status":"NEW"})"); };
  // Used when the outcome of an order is unknown. Its id 43 differs from the 42 of Answer, so a
  // status line that says 43 shows that the query was asked.
  std::function<std::string()> Query = [] { return std::string(R"({"orderId":43,"status":"NEW"})"); };
  std::function<std::string()> CancelAnswer = [] { return std::string("[]"); };
  std::function<std::string()> CancelOneAnswer = [] { return std::string(R"({"status":"CANCELED"})"); };

  // Returns a copy made under the lock: the worker may append to the list while the test is still
  // reading the result. LastClientOrderId and Calls do the same.
  std::vector<kyr::TkyrBinanceOrderUpdate> CancelledOrders() {
    const std::lock_guard lock(FLock);
    return FCancelledOrders;
  }
  // The bar makes up the client order id itself. A test needs it to feed user data that belongs to
  // the order it has just clicked.
  std::string LastClientOrderId() {
    const std::lock_guard lock(FLock);
    return FLastClientOrderId;
  }

  std::vector<TOrderCall> Calls() {
    const std::lock_guard lock(FLock);
    return FCalls;
  }

  // Holds every operation until Release (a slow exchange).
  void Hold() {
    // Has to come before the click. The operation is then recorded and blocks, so a test can see
    // Calls() grow while the request is still running.
    const std::lock_guard lock(FLock);
    FHeld = true;
  }
  void Release() {
    {
      // The flag changes under the mutex that the waiting worker uses, so the wake-up cannot fall
      // between its check and its wait. The notification follows after the lock is gone, so the
      // woken worker need not wait for it.
      const std::lock_guard lock(FLock);
      FHeld = false;
    }
    FReleased.notify_all();
  }

 protected:
  void EditOrder(QWidget* aControl) override { Edited.push_back(aControl); }
  // The exchange interface is a private base, so this conversion is possible only inside the
  // class. Through it the bar's order operations reach the private overrides below.
  TkyrTradeBarExchange* GetExchange() override { return this; }
  void ShowErrorMessage(const QString& aText) override { Errors << aText; }
  void ShowInformationMessage(const QString& aText) override { Notes << aText; }
  void NotifyDesktop(const QString& /*aSummary*/, const QString& aBody) override { Notified << aBody; }

 private:
  // Guards FHeld, FCalls, FCancelledOrders and FLastClientOrderId. The answer functions are not
  // covered: the worker calls them without the lock, so tests replace them only while no request
  // is running.
  std::mutex FLock;
  std::condition_variable FReleased;
  bool FHeld = false;
  std::vector<TOrderCall> FCalls;
  std::vector<kyr::TkyrBinanceOrderUpdate> FCancelledOrders;
  std::string FLastClientOrderId;
  TkyrSymbolFilters FRules;

  TkyrBinanceMarket GetMarket() const override { return bmSpot; }
  // Read without the lock, which holds because FRules is not changed after the constructor.
  TkyrSymbolFilters GetFilters() const override { return FRules; }
  std::string SubmitOrder(const TkyrOrderPlan& aPlan) override {
    // Indexed by the plan's order type, in the numbering of the OrderType key: 1 is Market, 4 is
    // StopLimit. The type must be 0 to 4; a definition with 255 is refused before a plan gets
    // here.
    static const char* const kOperations[] = {"", "Market", "Limit", "Stop", "StopLimit"};
    TOrderCall call{kOperations[aPlan.Type], aPlan.Side, aPlan.Symbol, aPlan.Quantity, {}, {}};
    // The text decides whether the plan has a price, not the number, so a price of 0 and no price
    // at all stay different in the record.
    if (!aPlan.StopPriceText.empty()) call.Stop = aPlan.StopPrice;
    if (!aPlan.LimitPriceText.empty()) call.Limit = aPlan.LimitPrice;
    {
      // Stored before Record, so the id can be read as soon as the call is listed, even while the
      // operation is held. The block ends the lock first: Record takes the same mutex, which is
      // not recursive, and would deadlock.
      const std::lock_guard lock(FLock);
      FLastClientOrderId = aPlan.ClientOrderId;
    }
    Record(call);
    // Comes after Record, so a call whose answer throws is counted as well.
    return Answer();
  }
  std::string CancelOrder(const kyr::TkyrBinanceOrderUpdate& aOrder) override {
    {
      // Keeps the whole order, because the tests check its id and its Algo flag, which TOrderCall
      // does not have. The lock ends before Record takes the mutex again.
      const std::lock_guard lock(FLock);
      FCancelledOrders.push_back(aOrder);
    }
    Record({"CancelOne", aOrder.Side == "SELL" ? tbosSell : tbosBuy, aOrder.Symbol, 0, {}, {}});
    return CancelOneAnswer();
  }
  // Not recorded on purpose of the count: Calls() holds what was sent or cancelled, so asking
  // about an order cannot look like sending it twice.
  std::string QueryOrder(const TkyrOrderPlan& /*aPlan*/) override { return Query(); }
  std::string CancelAllOpenOrders(const std::string& aSymbol) override {
    // This operation has no side; tbosBuy only fills the field, and expected calls have to use the
    // same value.
    Record({"Cancel", tbosBuy, aSymbol, 0, {}, {}});
    return CancelAnswer();
  }

  void Record(const TOrderCall& aCall) {
    // A unique_lock, because the wait has to give up the mutex: meanwhile Calls() can read the
    // list and Release can clear the flag. The call is appended before the wait, and with FHeld
    // false the wait returns at once.
    std::unique_lock lock(FLock);
    FCalls.push_back(aCall);
    FReleased.wait(lock, [this] { return !FHeld; });
  }
};

// BTCUSDT priced in cents, sized in aStepDecimals places.
TkyrSymbolFilters BtcUsdtRules(int aStepDecimals) {
  // Sets only the symbol and the decimal counts and leaves the tick and step sizes at their
  // defaults. With three step decimals a balance of 0.50000000 is shown as 0.500.
  TkyrSymbolFilters rules;
  rules.Symbol = "BTCUSDT";
  rules.TickDecimals = 2;
  rules.StepDecimals = aStepDecimals;
  return rules;
}

// What the confirmation dialog showed, read while it is open.
struct TSeenConfirmation {
  // Stays false when no dialog came. The order of the fields matters: the expected values in
  // OrderDefinitionsBecomeConfirmedOrders fill them by position, from Shown to StopRow.
  bool Shown = false;
  QString Symbol, Type, Side, Size, Limit, Stop;
  bool LimitRow = false;
  bool StopRow = false;
  // Where it opened and how: over its bar, never under it.
  QWidget* Parent = nullptr;
  QRect Frame;
  bool OnTop = false;
  // True only if Cancel is the default button and Ok is not.
  bool CancelDefault = false;
  QString Notice;
};

// Answers the next confirmation dialog with Ok or Cancel and keeps what it showed; it stops
// looking when it goes out of scope.
class TConfirmationAnswer {
 public:
  // The click that opens the dialog does not return until the dialog is closed, so the answer has
  // to come from inside the dialog's own event loop. A timer started beforehand fires there. The
  // callback keeps this object's address, so the object must stay where it is; the QTimer member
  // already rules out copying.
  explicit TConfirmationAnswer(bool aOk) {
    QObject::connect(&FTimer, &QTimer::timeout, &FTimer, [this, aOk] {
      // Null when there is no modal window or it is of another class. The timer then goes on and
      // looks again 5 ms later.
      auto* dialog = qobject_cast<TFRMTradeBarConfirmation*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible()) return;
      FSeen.Shown = true;
      FSeen.Symbol = dialog->txtSymbol->text();
      FSeen.Type = dialog->txtOrderType->text();
      FSeen.Side = dialog->txtOrderSide->text();
      FSeen.Size = dialog->txtSize->text();
      FSeen.Limit = dialog->txtLimitPrice->text();
      FSeen.Stop = dialog->txtStopPrice->text();
      // Asks whether the row belongs to what the dialog shows. Field and label must both be shown
      // for the row to count.
      FSeen.LimitRow =
          dialog->txtLimitPrice->isVisibleTo(dialog) && dialog->lblLimitPrice->isVisibleTo(dialog);
      FSeen.StopRow = dialog->txtStopPrice->isVisibleTo(dialog) && dialog->lblStopPrice->isVisibleTo(dialog);
      FSeen.Parent = dialog->parentWidget();
      FSeen.Frame = dialog->frameGeometry();
      FSeen.OnTop = dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      FSeen.CancelDefault = dialog->btnCancel->isDefault() && !dialog->btnOk->isDefault();
      FSeen.Notice = dialog->lblNotice->isVisibleTo(dialog) ? dialog->lblNotice->text() : QString();
      // Stopped before the click, so one object answers one dialog and a later dialog needs an
      // answer of its own.
      FTimer.stop();
      (aOk ? dialog->btnOk : dialog->btnCancel)->click();
    });
    FTimer.start(5);
  }
  const TSeenConfirmation* operator->() const { return &FSeen; }

 private:
  // Declared before the timer and so destroyed after it: the callback's target outlives the timer
  // that calls it.
  TSeenConfirmation FSeen;
  QTimer FTimer;
};

class TradeBarWindow : public ::testing::Test {
 protected:
  // Must stay above FPath, whose initializer uses it. GoogleTest builds a new fixture for each
  // test, so no test sees another one's settings.
  TTempFolder FFolder;
  std::filesystem::path FPath = FFolder.Path() / "tradebar.ini";
  // Runs before the test's body and so before a bar reads its settings. A test that needs a given
  // file writes it to FPath before it constructs the bar.
  void SetUp() override { SetTradeBarINIFilePath(FPath); }
  void TearDown() override {
    // A dialog that a failed test left waiting goes with the test.
    QCoreApplication::processEvents();
  }
};

TEST_F(TradeBarWindow, FirstStartWithoutSettingsFile) {
  TestTradeBar bar;
  const std::vector<QToolButton*> orders = {bar.Order1, bar.Order2, bar.Order3, bar.Order4,
                                            bar.Order5, bar.Order6, bar.Order7, bar.Order8};
  // Captions and tags count from 1 while the index counts from 0: orders[0] is Order1 with tag 1.
  // The eight buttons share one popup menu, so the menu has to find out which button it was opened
  // for.
  for (std::size_t n = 0; n < orders.size(); ++n) {
    EXPECT_EQ(orders[n]->text(), QString("Order%1").arg(n + 1));
    EXPECT_EQ(TFRMTradeBar::Tag(orders[n]), static_cast<int>(n + 1));
    EXPECT_EQ(orders[n]->popupMode(), QToolButton::MenuButtonPopup);
    EXPECT_EQ(orders[n]->menu(), bar.popupMenuOrders);
  }
  for (QWidget* button : bar.ToolbarButtons()) {
    EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    EXPECT_FALSE(button->isHidden()) << button->objectName().toStdString();
  }
  EXPECT_EQ(bar.ToolbarButtons().size(), 18U);
  EXPECT_EQ(TFRMTradeBar::Tag(bar.btnCancelOpenOrders), 99);
  EXPECT_EQ(bar.btnCancelOpenOrders->text(), "Cancel Orders");
  EXPECT_EQ(bar.btnReset->text(), "...");
  EXPECT_EQ(bar.txtSize->text(), "0.00");
  EXPECT_EQ(bar.txtLast->text(), "0.00");
  EXPECT_EQ(bar.txtSymbol->text(), "");
  EXPECT_TRUE(bar.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  // Without settings the bar floats at its default size and does not dock. The two getters return
  // the sizes meant for docking, not the window's present geometry.
  EXPECT_EQ(bar.GetEdge(), TAppBarEdge::abeFloat);
  EXPECT_FALSE(bar.GetMagnet());
  EXPECT_EQ(bar.GetAppbarWidth(), 140);
  EXPECT_EQ(bar.GetAppbarHeight(), 70);
  // The size field writes itself back at once, so the key exists after the first start.
  EXPECT_EQ(ReadFileText(FPath), "[FRMCoinbaseTradeBar]\nSize=0.00\n");

  // Every documented control and menu item can be found by its name.
  for (const char* name : {"toolTradeBar",     "txtSymbol",
                           "ToolButton2",      "txtLast",
                           "ToolButton3",      "txtSize",
                           "ToolButton4",      "ToolButton5",
                           "ToolButton1",      "ToolButton8",
                           "ToolButton7",      "btnCancelOpenOrders",
                           "ToolButton9",      "btnReset",
                           "popupMenuOrders",  "popupMenuForm",
                           "mnuEditOrder",     "mnuButtonEnabled",
                           "mnuButtonVisible", "mnuFormAlwaysVisible",
                           "mnuFormMagnet",    "mnuFormResetButtons",
                           "mnuFormMinimize",  "mnuFormExit",
                           "TrayIcon1"}) {
    EXPECT_NE(bar.findChild<QObject*>(name), nullptr) << name;
  }
  EXPECT_EQ(bar.txtSymbol->toolTip(), "Symbol Name");
  EXPECT_EQ(bar.txtLast->toolTip(), "Last price");
  EXPECT_EQ(bar.txtSize->toolTip(), "Size");
}

constexpr const char* kOrderDefinitions =
    "[Order1]\nDescription=Buy market\nOrderType=1\nSide=0\nConfirmation=1\n"
    "[Order2]\nDescription=Sell below\nOrderType=2\nSide=1\nConfirmation=1\n"
    "LimitPrice=1\nLimitPriceOperator=1\nLimitPriceMargin=10.00\n"
    "[Order3]\nDescription=Stop above\nOrderType=3\nSide=0\nConfirmation=1\n"
    "StopPrice=1\nStopPriceOperator=0\nStopPriceMargin=5.25\n"
    "[Order4]\nDescription=Stop limit\nOrderType=4\nSide=1\nConfirmation=1\n"
    "StopPrice=1\nStopPriceOperator=1\nStopPriceMargin=0.50\nLimitPrice=0\nLimitPriceMargin=25000.00\n"
    "[Order5]\nDescription=Quick\nOrderType=2\nSide=0\nConfirmation=0\nLimitPrice=0\nLimitPriceMargin=95.00\n"
    "[Order6]\nDescription=Nothing\nOrderType=0\n"
    "[Order7]\nDescription=Unknown type\nOrderType=255\nConfirmation=0\n"
    "[Order8]\nDescription=\nOrderType=2\nConfirmation=0\nLimitPrice=255\nLimitPriceMargin=3.00\n"
    "[FRMCoinbaseTradeBar]\nSize=2.5\n";

// Clicks buttons with good and bad definitions and follows each one to the dialog, the recorded
// call or the refusal. The ticker has to arrive first, because the prices of Order2, Order3 and
// Order4 are worked out from the last price.
TEST_F(TradeBarWindow, OrderDefinitionsBecomeConfirmedOrders) {
  WriteFileText(FPath, kOrderDefinitions);
  TestTradeBar bar;
  bar.show();
  EXPECT_EQ(bar.Order1->text(), "Buy market");
  EXPECT_EQ(bar.Order6->text(), "Order6");
  EXPECT_EQ(bar.Order7->text(), "Unknown type");
  EXPECT_EQ(bar.Order8->text(), "");  // a type but no description: an empty caption
  bar.OnTickerEvent(nullptr, "BTCUSDT", "100");
  ASSERT_TRUE(WaitFor([&] { return bar.txtLast->text() == "100"; }));

  struct TCase {
    // An unset Dialog means that none may open, and an unset Call that nothing may be sent. Order5
    // has Confirmation=0, so it has a call without a dialog; the second Order1 case is cancelled,
    // so it has a dialog without a call.
    QToolButton* Button;
    bool Confirm;  // what the user answers, when a dialog comes
    std::optional<TSeenConfirmation> Dialog;
    std::optional<TOrderCall> Call;
    QString Error = {};  // the refusal of a definition that cannot be sent
  };
  // The dialog shows the size and prices as they are sent: on the symbol's grid, with its decimals.
  const TCase cases[] = {
      {bar.Order1, true, TSeenConfirmation{true, "BTCUSDT", "MARKET", "BUY", "2.5", "", "", false, false},
       TOrderCall{"Market", tbosBuy, "BTCUSDT", 2.5L, {}, {}}},
      {bar.Order2, true, TSeenConfirmation{true, "BTCUSDT", "LIMIT", "SELL", "2.5", "90.00", "", true, false},
       TOrderCall{"Limit", tbosSell, "BTCUSDT", 2.5L, {}, 90.0L}},
      {bar.Order3, true, TSeenConfirmation{true, "BTCUSDT", "STOP", "BUY", "2.5", "", "105.25", false, true},
       TOrderCall{"Stop", tbosBuy, "BTCUSDT", 2.5L, 105.25L, {}}},
      // The limit price in the "Limit Price" row, the stop price in the "Stop Price" row.
      {bar.Order4, true,
       TSeenConfirmation{true, "BTCUSDT", "STOP LIMIT", "SELL", "2.5", "25000.00", "99.50", true, true},
       TOrderCall{"StopLimit", tbosSell, "BTCUSDT", 2.5L, 99.5L, 25000.0L}},
      {bar.Order1,
       false,
       TSeenConfirmation{true, "BTCUSDT", "MARKET", "BUY", "2.5", "", "", false, false},
       {}},
      {bar.Order5, true, {}, TOrderCall{"Limit", tbosBuy, "BTCUSDT", 2.5L, {}, 95.0L}},
      // A definition out of range sends nothing and names its button.
      {bar.Order6, true, {}, {}, "Order6 has no order type: edit the button."},
      {bar.Order7, true, {}, {}, "Order7 (Unknown type) has no valid order type (255): edit the button."},
      {bar.Order8, true, {}, {}, "Order8 has no valid limit price kind (255): edit the button."},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Button->objectName().toStdString() + (test.Confirm ? " ok" : " cancel"));
    // One bar serves the whole table and its calls add up, so a case is judged by the growth since
    // this point.
    const std::size_t before = bar.Calls().size();
    bar.Errors.clear();
    // Created before the click, which blocks while a dialog is open. Where no dialog is expected
    // it simply goes out of scope unused, and seen->Shown stays false.
    const TConfirmationAnswer seen(test.Confirm);
    test.Button->click();
    // A refused or cancelled order starts no request, so the condition then holds at once;
    // otherwise this waits for the worker's answer to be handled.
    ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning(); }));
    EXPECT_EQ(seen->Shown, test.Dialog.has_value());
    if (test.Dialog && seen->Shown) {
      EXPECT_EQ(seen->Symbol, test.Dialog->Symbol);
      EXPECT_EQ(seen->Type, test.Dialog->Type);
      EXPECT_EQ(seen->Side, test.Dialog->Side);
      EXPECT_EQ(seen->Size, test.Dialog->Size);
      EXPECT_EQ(seen->LimitRow, test.Dialog->LimitRow);
      EXPECT_EQ(seen->StopRow, test.Dialog->StopRow);
      if (test.Dialog->LimitRow) {
        EXPECT_EQ(seen->Limit, test.Dialog->Limit);
      }
      if (test.Dialog->StopRow) {
        EXPECT_EQ(seen->Stop, test.Dialog->Stop);
      }
      // Transient for the bar, on top, beside it: the bar covers none of its rows.
      EXPECT_EQ(seen->Parent, &bar);
      EXPECT_TRUE(seen->OnTop);
      EXPECT_FALSE(seen->Frame.intersects(bar.frameGeometry()))
          << seen->Frame.y() << " " << bar.frameGeometry().y();
      EXPECT_FALSE(seen->CancelDefault) << "a live price: Ok is the default";
    }
    const auto calls = bar.Calls();
    ASSERT_EQ(calls.size(), before + (test.Call ? 1 : 0));
    if (test.Call) {
      EXPECT_EQ(calls.back(), *test.Call);
    }
    // Compares the whole list, so an unexpected extra message fails the case too.
    EXPECT_EQ(bar.Errors, test.Error.isEmpty() ? QStringList() : QStringList{test.Error});
  }

  // A price that is not live: the dialog says so and "Cancel" is the default.
  bar.SetConnectionState(csReconnecting);
  // The state arrives through the event loop. Clicking before the mark is up could open a dialog
  // that still takes the price for live.
  ASSERT_TRUE(WaitFor([&] { return !bar.lblPriceState->isHidden(); }));
  const TConfirmationAnswer stale(false);
  bar.Order1->click();
  ASSERT_TRUE(WaitFor([&] { return stale->Shown; }));
  EXPECT_TRUE(stale->CancelDefault);
  EXPECT_TRUE(stale->Notice.contains("reconnecting")) << stale->Notice.toStdString();
}

TEST(TradeBarConfirmation, NumbersUseAPointWhateverTheLocale) {
  // German writes a decimal comma, so a conversion that followed the default locale would give 0,1
  // here.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(TradeBarConfirmationNumber(0.1L), "0.1");
  EXPECT_EQ(TradeBarConfirmationNumber(25000.0L), "25000");
  EXPECT_EQ(TradeBarConfirmationNumber(-1.0L), "-1");
  // Fifteen significant digits are kept: the digits after 1.2345678901234 are 56789 and round up
  // to a final 6. Trailing zeros are dropped, as 25000 shows.
  EXPECT_EQ(TradeBarConfirmationNumber(1.234567890123456789L), "1.23456789012346");
  EXPECT_EQ(TradeBarConfirmationNumber(0.00012L), "0.00012");
  // The default locale belongs to the whole process and would reach the tests that follow. The
  // checks above are EXPECTs, which go on after a failure, so this line is still reached.
  QLocale::setDefault(QLocale::c());
}

TEST(TradeBarConfirmation, SideTextWarningsAndDialogResult) {
  struct TCase {
    TkyrTradeBarOrderSide Side;
    QString Text;
    bool Ok;
  };
  // The last case forces a side outside the enumeration: the dialog still opens and can be
  // confirmed, with an empty side text instead of a wrong one.
  for (const TCase& test : {TCase{tbosBuy, "BUY", true}, TCase{tbosSell, "SELL", false},
                            TCase{static_cast<TkyrTradeBarOrderSide>(7), "", true}}) {
    TkyrOrderPlan plan;
    plan.Symbol = "ETHUSDT";
    plan.Type = tbotLimit;
    plan.Side = test.Side;
    plan.QuantityText = "1.000";
    plan.LimitPriceText = "2.00";
    plan.Warnings = {"The exchange takes at most 200 open orders for ETHUSDT."};
    // Must exist before ShowOrderConfirmation, which returns only once the dialog has been
    // answered. The limit plan has no stop price text, so only the limit row is expected.
    const TConfirmationAnswer seen(test.Ok);
    EXPECT_EQ(ShowOrderConfirmation(plan, "", nullptr), test.Ok);
    EXPECT_EQ(seen->Side, test.Text);
    EXPECT_EQ(seen->Size, "1.000");
    EXPECT_EQ(seen->Limit, "2.00");
    EXPECT_TRUE(seen->LimitRow);
    EXPECT_FALSE(seen->StopRow);
    EXPECT_TRUE(seen->Notice.contains("200 open orders"));
  }
}

// The refusals are there as soon as click() returns, without waiting for a worker. No
// TConfirmationAnswer is needed even for Order2, which asks for confirmation, because the missing
// price is reported before a dialog would open.
TEST_F(TradeBarWindow, SizeOrLastPriceThatIsNoNumberSaysSoAndSendsNothing) {
  WriteFileText(FPath, kOrderDefinitions);
  TestTradeBar bar;
  bar.txtSize->setText("1,5");
  // Order5 has a fixed price and no confirmation, so the size is the one thing that can stop it:
  // "1,5" with a comma is not read as 1.5.
  bar.Order5->click();
  ASSERT_EQ(bar.Errors.size(), 1);
  EXPECT_TRUE(bar.Errors[0].contains("1,5"));
  bar.txtSize->setText("1.5");
  bar.txtLast->setText("");
  bar.Order2->click();  // its price follows the last one
  ASSERT_EQ(bar.Errors.size(), 2);
  EXPECT_EQ(bar.Errors[1], "No last price yet: Order2 (Sell below)'s prices follow it.");
  EXPECT_TRUE(bar.Calls().empty());
}

TEST_F(TradeBarWindow, ButtonStaysDisabledUntilTheAnswerAndADoubleClickSendsOneOrder) {
  WriteFileText(FPath, kOrderDefinitions);
  TestTradeBar bar;
  bar.show();
  bar.OnTickerEvent(nullptr, "BTCUSDT", "100");
  ASSERT_TRUE(WaitFor([&] { return bar.txtSymbol->text() == "BTCUSDT"; }));
  // A snapshot of where the buttons are, compared later to show that the status line has not moved
  // them.
  const auto places = [&] {
    std::vector<QRect> geometries;
    for (QWidget* button : bar.ToolbarButtons()) geometries.push_back(button->geometry());
    return geometries;
  };
  const std::vector<QRect> before = places();
  // Keeps the order at the exchange, so the state between click and answer lasts long enough to be
  // checked.
  bar.Hold();
  bar.Order5->click();
  ASSERT_TRUE(WaitFor([&] { return bar.Calls().size() == 1; }));
  EXPECT_FALSE(bar.Order5->isEnabled());
  bar.Order5->click();  // queued meanwhile: the disabled button ignores it
  // No button holds the keyboard focus, so a second key press cannot reach the next button either.
  for (QWidget* button : bar.ToolbarButtons()) {
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << button->objectName().toStdString();
  }
  bar.Release();
  ASSERT_TRUE(WaitFor([&] { return bar.Order5->isEnabled(); }));
  EXPECT_EQ(bar.Calls().size(), 1U);
  EXPECT_TRUE(bar.lblOrderStatus->isVisible());
  EXPECT_EQ(bar.lblOrderStatus->text(), "BUY LIMIT 2.5 BTCUSDT at 95.00 — order 42 NEW");
  // The status takes no room from the buttons: none of them moves under the mouse.
  QCoreApplication::processEvents();
  EXPECT_EQ(places(), before);

  // A double click answered faster than the second press: still one order.
  const QPointF inside(bar.Order5->width() / 4.0, bar.Order5->height() / 2.0);
  const QPointF global = bar.Order5->mapToGlobal(inside);
  // Sends the event straight to the button, so it is handled before the call returns. On a release
  // the left button is no longer among the buttons held down.
  auto send = [&](QEvent::Type aType) {
    QMouseEvent event(aType, inside, global, Qt::LeftButton,
                      aType == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar.Order5, &event);
  };
  // Press and release make one click and so the second order of this test. The bar is not held
  // now, so the button is enabled again before the next event.
  send(QEvent::MouseButtonPress);
  send(QEvent::MouseButtonRelease);
  ASSERT_TRUE(WaitFor([&] { return bar.Calls().size() == 2 && !bar.OrderRequestsRunning(); }));
  // Qt reports the second press of a double click with this type. The disabled state no longer
  // protects here, so the button itself has to ignore it: the count stays at 2.
  send(QEvent::MouseButtonDblClick);
  send(QEvent::MouseButtonRelease);
  ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning(); }));
  EXPECT_EQ(bar.Calls().size(), 2U);
}

// Runs the four ways a sent order can end without a plain answer: refused, refused with a derived
// exception, failed in the program, and unknown. The first three give one error and no status
// line; the unknown one asks Query and shows order 43.
TEST_F(TradeBarWindow, OutcomesOfTheWorker) {
  WriteFileText(FPath, kOrderDefinitions);
  TestTradeBar bar;
  bar.show();
  struct TCase {
    std::function<std::string()> Answer;
    QString Error;   // the box; empty: none
    QString Status;  // the status line; empty: hidden
  };
  // Unlike in the application's exception handler, a derived class counts as a refusal here and
  // its text is shown.
  class TDerivedException : public TkyrTradeBarException {
   public:
    using TkyrTradeBarException::TkyrTradeBarException;
  };
  const TCase cases[] = {
      // The exchange's code and text, not its JSON.
      {[]() -> std::string {
         throw TkyrTradeBarException(
             R"(HTTP/1.1 400 Bad Request. {"code":-1013,"msg":"Filter failure: LOT_SIZE"})");
       },
       "BUY LIMIT 2.5 BTCUSDT at 95.00 refused: Code -1013: Filter failure: LOT_SIZE", ""},
      {[]() -> std::string { throw TDerivedException("derived"); }, "refused: derived", ""},
      // A failure here is said, not swallowed.
      {[]() -> std::string { throw std::runtime_error("other"); }, "failed here: other", ""},
      // An open fate is resolved by asking for the order: found, it is open.
      {[]() -> std::string { throw TkyrTradeBarUnknownOutcomeException("Read timed out"); }, "",
       "BUY LIMIT 2.5 BTCUSDT at 95.00: open — order 43 NEW"},
  };
  for (const TCase& test : cases) {
    bar.Errors.clear();
    // Hidden by hand, so that a status line seen afterwards comes from this case.
    bar.lblOrderStatus->hide();
    // Possible without a lock because the previous case has waited for its request to end.
    bar.Answer = test.Answer;
    bar.Order5->click();
    ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning(); }));
    EXPECT_TRUE(bar.Order5->isEnabled());
    if (test.Error.isEmpty()) {
      EXPECT_TRUE(bar.Errors.isEmpty()) << bar.Errors.join("|").toStdString();
    } else {
      ASSERT_EQ(bar.Errors.size(), 1);
      EXPECT_TRUE(bar.Errors[0].contains(test.Error)) << bar.Errors[0].toStdString();
    }
    EXPECT_EQ(bar.lblOrderStatus->isVisible(), !test.Status.isEmpty());
    if (!test.Status.isEmpty()) EXPECT_EQ(bar.lblOrderStatus->text(), test.Status);
  }
  // Four clicks and four calls: the order with the unknown outcome was looked up, not sent again.
  EXPECT_EQ(bar.Calls().size(), 4U) << "never sent twice";
}

TEST_F(TradeBarWindow, OnlyTheTradeBarExceptionIsShown) {
  TestTradeBar bar;
  class TDerivedException : public TkyrTradeBarException {
   public:
    using TkyrTradeBarException::TkyrTradeBarException;
  };
  // The parameter takes the argument's own class, so the rethrown exception has exactly that type.
  // The type decides: TDerivedException is not shown although it derives from the class that is.
  auto raise = [](auto aException) {
    try {
      throw aException;
    } catch (...) {
      TApplicationEvents::HandleException(nullptr, std::current_exception());
    }
  };
  raise(TkyrTradeBarException("refused"));
  raise(TDerivedException("derived"));
  raise(std::runtime_error("runtime"));
  raise(TkyrTradeBarINIFileException("Unable to write to x"));
  raise(42);
  EXPECT_EQ(bar.Errors, QStringList{"refused"});
}

TEST_F(TradeBarWindow, CancelOrdersSendsTheShownSymbolOnAWorker) {
  TestTradeBar bar;
  bar.Hold();
  bar.btnCancelOpenOrders->click();
  ASSERT_TRUE(WaitFor([&] { return bar.Calls().size() == 1; }));
  // Held at the exchange, the cancel keeps its button disabled, which stops a second one from
  // starting.
  EXPECT_FALSE(bar.btnCancelOpenOrders->isEnabled());
  bar.Release();
  ASSERT_TRUE(WaitFor([&] { return bar.btnCancelOpenOrders->isEnabled(); }));
  // The login's symbol, also before the first ticker has filled the field.
  EXPECT_EQ(bar.Calls()[0], (TOrderCall{"Cancel", tbosBuy, "BTCUSDT", 0, {}, {}}));
  EXPECT_TRUE(bar.Notes.isEmpty());
  // Nothing open is information, not an error.
  bar.CancelAnswer = []() -> std::string {
    // The same exception class as a refusal; the code -2011 in its text is what turns the message
    // into a note.
    throw TkyrTradeBarException(R"(HTTP/1.1 400 Bad Request. {"code":-2011,"msg":"Unknown order sent."})");
  };
  bar.btnCancelOpenOrders->click();
  ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning(); }));
  EXPECT_EQ(bar.Notes, QStringList{"No open orders for BTCUSDT."});
  EXPECT_TRUE(bar.Errors.isEmpty());
}

// Logged in, the mark beside the price always shows the links' health; its tooltip gives every figure.
// A price that is not live turns it red whatever the client's figures say, until the next ticker.
TEST_F(TradeBarWindow, TheHealthMarkShowsTheLevelAndItsTooltipEveryFigure) {
  TestTradeBar bar;
  bar.show();
  TkyrHealthFigures figures;
  // Above the limit of one second, so this alone makes the mark amber. The weight comes to 600 of
  // 6000, which is the 10% in the tooltip.
  figures.StreamDelayMs = 1500;
  figures.UsedWeight = 600;
  figures.WeightLimit = 6000;
  figures.ClockOffsetMs = 12;
  figures.OrderRoundTripMs = 85;
  // Built from a local date and time, so the tooltip's 09:30:05 holds in whatever time zone the
  // test runs. The other link starts at 0, whose local time depends on the zone, so only the text
  // before the time is checked for it.
  figures.Links.at(hkMarketData) = {true, csConnected,
                                    QDateTime(QDate(2026, 1, 2), QTime(9, 30, 5)).toMSecsSinceEpoch()};
  figures.Links.at(hkUserData) = {true, csConnected, 0};
  bar.Health = figures;
  bar.OnTickerEvent(nullptr, "BTCUSDT", "100.10");
  ASSERT_TRUE(WaitFor([&] { return bar.txtLast->text() == "100.10"; }));
  EXPECT_FALSE(bar.lblPriceState->isHidden());
  EXPECT_EQ(bar.lblPriceState->property("kyrHealth").toString(), "amber");
  const QString tip = bar.lblPriceState->toolTip();
  for (const char* line : {"Health: amber (stream delay over 1 s)", "Stream delay: 1500 ms",
                           "Last order round trip: 85 ms", "REST weight: 600 of 6000 a minute (10%)",
                           "Clock offset: +12 ms", "Market data: connected since 09:30:05",
                           "User data: connected since", "Order session (REST): a request per order"}) {
    EXPECT_TRUE(tip.contains(line)) << line << " in\n" << tip.toStdString();
  }
  EXPECT_EQ(bar.lblPriceState->accessibleName(), "Health: amber");

  // The timer picks up new figures without a ticker.
  bar.Health->StreamDelayMs = 80;
  // No ticker and no call to UpdateStateMark here: the green has to come from the bar's own timer.
  ASSERT_TRUE(WaitFor([&] { return bar.lblPriceState->property("kyrHealth").toString() == "green"; }));
  const QString green = bar.lblPriceState->styleSheet();

  // The figures still say green at this point, so the red can come only from the connection state.
  bar.SetConnectionState(csStale);
  ASSERT_TRUE(WaitFor([&] { return bar.lblPriceState->property("kyrHealth").toString() == "red"; }));
  EXPECT_NE(bar.lblPriceState->styleSheet(), green);
  EXPECT_TRUE(bar.lblPriceState->toolTip().startsWith("Price not live (stale) since"));
  EXPECT_TRUE(bar.lblPriceState->toolTip().contains("Market data: stale since"));
  // Being connected again does not make the old price live. UpdateStateMark is called directly, so
  // a wrong early green would show at once; the ticker below is what clears the red.
  bar.SetConnectionState(csConnected);
  bar.UpdateStateMark();
  EXPECT_EQ(bar.lblPriceState->property("kyrHealth").toString(), "red") << "connected, no new price yet";
  bar.OnTickerEvent(nullptr, "BTCUSDT", "100.20");
  ASSERT_TRUE(WaitFor([&] { return bar.lblPriceState->property("kyrHealth").toString() == "green"; }));

  // Logged out: no figures, and a live price needs no mark.
  bar.Health.reset();
  bar.UpdateStateMark();
  EXPECT_TRUE(bar.lblPriceState->isHidden());
}

// Without an X11 desktop the setting says that it is not available, and keeps what the file says.
TEST_F(TradeBarWindow, GlobalHotkeysSayTheyAreNotAvailableWithoutX11) {
  WriteFileText(FPath, "[FRMCoinbaseTradeBar]\nGlobalHotkeys=1\n[Order1]\nHotkey=Ctrl+1\n");
  TestTradeBar bar;
  // The menu brings its items up to date on this signal. Emitting it has that effect without
  // opening the menu.
  emit bar.popupMenuForm->aboutToShow();
  EXPECT_FALSE(bar.mnuFormGlobalHotkeys->isEnabled());
  EXPECT_FALSE(bar.mnuFormGlobalHotkeys->isChecked());
  EXPECT_TRUE(bar.mnuFormGlobalHotkeys->text().contains("not available"))
      << bar.mnuFormGlobalHotkeys->text().toStdString();
  EXPECT_TRUE(bar.GlobalHotkeysProblems().isEmpty());
  // Neither the start nor the menu may write the setting back as off, or it would be lost for the
  // next start under X11.
  EXPECT_NE(ReadFileText(FPath).find("GlobalHotkeys=1"), std::string::npos);
}

TEST_F(TradeBarWindow, TickerUpdatesArriveInOrderAndStalePricesAreMarked) {
  TestTradeBar bar;
  bar.setWindowTitle("Binance Trade Bar - Telvoran");
  // Tickers come in on another thread and reach the widgets through the event loop. The thread is
  // joined before the checks, so three updates wait in order: the text that is no price is passed
  // over and the last one, 100.20, stays.
  std::thread reader([&] {
    bar.OnTickerEvent(nullptr, "BTCUSDT", "100.10");
    bar.OnTickerEvent(nullptr, "BTCUSDT", "not a price");
    bar.OnTickerEvent(nullptr, "BTCUSDT", "100.20");
  });
  reader.join();
  ASSERT_TRUE(WaitFor([&] { return bar.txtLast->text() == "100.20"; }));
  EXPECT_EQ(bar.windowTitle(), "$100.20 - BTCUSDT");
  EXPECT_EQ(bar.txtSymbol->text(), "BTCUSDT");

  const QColor live = bar.txtLast->palette().color(QPalette::Text);
  // Health is unset in this test, so a live price shows no mark at all and the mark's visibility
  // alone tells whether the price is live.
  EXPECT_TRUE(bar.lblPriceState->isHidden());
  std::thread([&] { bar.SetConnectionState(csReconnecting); }).join();
  // The state shows in the bar itself, beside the price; the caption stays "$" + price + " - " + symbol.
  ASSERT_TRUE(WaitFor([&] { return !bar.lblPriceState->isHidden(); }));
  EXPECT_EQ(bar.windowTitle(), "$100.20 - BTCUSDT");
  EXPECT_TRUE(bar.lblPriceState->toolTip().startsWith("Price not live (reconnecting) since"));
  EXPECT_TRUE(bar.txtLast->toolTip().contains("since"));
  EXPECT_NE(bar.txtLast->palette().color(QPalette::Text), live);
  const QString reconnecting = bar.lblPriceState->styleSheet();
  // Both states are set before the event loop runs. The mark has to end on stale, because the
  // connection that follows brings no new price.
  bar.SetConnectionState(csStale);
  bar.SetConnectionState(csConnected);  // connected, but no new price yet
  ASSERT_TRUE(WaitFor([&] { return bar.lblPriceState->toolTip().contains("(stale)"); }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(bar.lblPriceState->isHidden());
  // Stale is as red as reconnecting: the price may be far off either way; the tooltip tells which.
  EXPECT_EQ(bar.lblPriceState->property("kyrHealth").toString(), "red");
  EXPECT_EQ(bar.lblPriceState->styleSheet(), reconnecting);
  EXPECT_EQ(bar.windowTitle(), "$100.20 - BTCUSDT");
  bar.OnTickerEvent(nullptr, "BTCUSDT", "100.30");
  ASSERT_TRUE(WaitFor([&] { return bar.windowTitle() == "$100.30 - BTCUSDT"; }));
  EXPECT_TRUE(bar.lblPriceState->isHidden());
  EXPECT_EQ(bar.txtLast->palette().color(QPalette::Text), live);
  EXPECT_EQ(bar.txtLast->toolTip(), "Last price");
}

TEST_F(TradeBarWindow, BidAndAskShowAtTheTickAndDimWithAStalePrice) {
  TestTradeBar bar;
  bar.show();
  bar.SetPriceDecimals(2);
  EXPECT_EQ(bar.lblBidAsk->text(), "") << "nothing before a book ticker";
  std::thread([&] {
    bar.OnTickerEvent(nullptr, "BTCUSDT", "100.10");
    // The exchange sends eight decimals; two are shown, as set above. The spread in the tooltip is
    // 100.12 - 100.09 = 0.03.
    bar.OnBookTickerEvent("BTCUSDT", "100.09000000", "100.12000000");
    // One unreadable side discards the whole update, so the previous pair stays on show.
    bar.OnBookTickerEvent("BTCUSDT", "not a price", "100.12");
  }).join();
  ASSERT_TRUE(WaitFor([&] { return bar.lblBidAsk->text() == "100.09 / 100.12"; }))
      << bar.lblBidAsk->text().toStdString();
  EXPECT_EQ(bar.lblBidAsk->toolTip(), "Bid 100.09, ask 100.12, spread 0.03");
  const QColor live = bar.lblBidAsk->palette().color(QPalette::WindowText);
  bar.SetConnectionState(csStale);
  ASSERT_TRUE(WaitFor([&] { return !bar.lblPriceState->isHidden(); }));
  EXPECT_NE(bar.lblBidAsk->palette().color(QPalette::WindowText), live);
  bar.OnTickerEvent(nullptr, "BTCUSDT", "100.11");
  ASSERT_TRUE(WaitFor([&] { return bar.lblPriceState->isHidden(); }));
  EXPECT_EQ(bar.lblBidAsk->palette().color(QPalette::WindowText), live);
}

// A size in money or as a share: the bar shows what it comes to, the confirmation shows both and what a
// share was taken of.
TEST_F(TradeBarWindow, ASizeInMoneyShowsItsQuantityAndTheConfirmationBoth) {
  TestTradeBar bar;
  bar.show();
  bar.OnTickerEvent(nullptr, "BTCUSDT", "100");
  ASSERT_TRUE(WaitFor([&] { return bar.txtLast->text() == "100"; }));
  EXPECT_TRUE(bar.lblSizeQuantity->isHidden());
  // 250 USDT at a last price of 100 comes to 2.5 BTC. The label follows the text field directly,
  // so no wait is needed.
  bar.txtSize->setText("250 USDT");
  EXPECT_EQ(bar.lblSizeQuantity->text(), "Size = 2.5 BTC");
  // A share needs a balance to be taken of, and no account snapshot has been fed: the label says
  // so instead of showing a quantity.
  bar.txtSize->setText("25%");
  EXPECT_TRUE(bar.lblSizeQuantity->text().contains("needs the account's balances"))
      << bar.lblSizeQuantity->text().toStdString();
  bar.txtSize->setText("2.5");
  EXPECT_TRUE(bar.lblSizeQuantity->isHidden());

  TkyrOrderPlan plan;
  plan.Symbol = "BTCUSDT";
  plan.Type = tbotMarket;
  plan.QuantityText = "0.00500";
  plan.SizeTyped = "25%";
  plan.SizeBasisText = "25% of 1000 USDT free";
  // Filled by SetPlan but not executed, so the texts can be read without a dialog to answer.
  TFRMTradeBarConfirmation confirmation;
  confirmation.SetPlan(plan, {});
  EXPECT_EQ(confirmation.txtSize->text(), "25% = 0.00500");
  EXPECT_TRUE(confirmation.lblNotice->text().contains("Size: 25% of 1000 USDT free."));
  // With a quote amount in the plan, the order is placed for the money and the quantity is only an
  // estimate, hence "about" in place of the equals sign.
  plan.QuoteOrderQtyText = "250.00000000";
  plan.SizeTyped = "250 USDT";
  confirmation.SetPlan(plan, {});
  EXPECT_EQ(confirmation.txtSize->text(), "250 USDT (about 0.00500)");
}

TEST_F(TradeBarWindow, ThePriceShowsAtTheSymbolsPrecisionAndFitsItsField) {
  TestTradeBar bar;
  bar.show();
  // Set before the ticker whose price it applies to: 60000.12345678 is shown as 60000.12. With
  // eight decimals, 123456789.1 is filled up with zeros to 123456789.10000000.
  bar.SetPriceDecimals(2);
  bar.OnTickerEvent(nullptr, "BTCUSDT", "60000.12345678");
  ASSERT_TRUE(WaitFor([&] { return bar.windowTitle() == "$60000.12 - BTCUSDT"; }));
  EXPECT_EQ(bar.txtLast->text(), "60000.12");
  bar.SetPriceDecimals(8);
  bar.OnTickerEvent(nullptr, "BTCUSDT", "123456789.1");
  ASSERT_TRUE(WaitFor([&] { return bar.txtLast->text() == "123456789.10000000"; }));
  EXPECT_EQ(bar.windowTitle(), "$123456789.10000000 - BTCUSDT");
  // The whole price is in view.
  EXPECT_GT(bar.txtLast->contentsRect().width(),
            bar.txtLast->fontMetrics().horizontalAdvance(bar.txtLast->text()));
}

TEST_F(TradeBarWindow, HiddenButtonsComeBackWithResetButtons) {
  WriteFileText(FPath, "[Order3]\nVisible=0\n[btnCancelOpenOrders]\nEnabled=0\n[ToolButton9]\nVisible=0\n");
  TestTradeBar bar;
  EXPECT_TRUE(bar.Order3->isHidden());
  EXPECT_FALSE(bar.btnCancelOpenOrders->isEnabled());
  EXPECT_TRUE(bar.findChild<QWidget*>("ToolButton9")->isHidden());

  // The cancel button's menu offers no editor but keeps Enabled and Visible.
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  // The shared menu acts on the button the mouse entered last, which Button() returns. Without
  // this event the menu items would have no button to work on.
  QApplication::sendEvent(bar.btnCancelOpenOrders, &enter);
  ASSERT_EQ(bar.Button(), bar.btnCancelOpenOrders);
  emit bar.popupMenuOrders->aboutToShow();
  EXPECT_FALSE(bar.mnuEditOrder->isVisible());
  EXPECT_FALSE(bar.mnuButtonEnabled->isChecked());
  EXPECT_TRUE(bar.mnuButtonVisible->isChecked());

  // Moves the menu to Order5. The signal has to be emitted again, because the items still show the
  // state of the cancel button.
  QApplication::sendEvent(bar.Order5, &enter);
  emit bar.popupMenuOrders->aboutToShow();
  EXPECT_TRUE(bar.mnuEditOrder->isVisible());
  bar.mnuEditOrder->trigger();
  EXPECT_EQ(bar.Edited, std::vector<QWidget*>{bar.Order5});
  bar.mnuButtonVisible->trigger();
  EXPECT_TRUE(bar.Order5->isHidden());
  bar.mnuButtonEnabled->trigger();
  EXPECT_FALSE(bar.Order5->isEnabled());
  // The exact text shows that existing sections stay as they were and new ones are added at the
  // end: first the size that is written at the start, then Order5 with its keys in the order they
  // were changed.
  EXPECT_EQ(ReadFileText(FPath),
            "[Order3]\nVisible=0\n[btnCancelOpenOrders]\nEnabled=0\n[ToolButton9]\nVisible=0\n"
            "\n[FRMCoinbaseTradeBar]\nSize=0.00\n\n[Order5]\nVisible=0\nEnabled=0\n");

  bar.mnuFormResetButtons->trigger();
  for (QWidget* button : bar.ToolbarButtons()) {
    EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    EXPECT_FALSE(button->isHidden()) << button->objectName().toStdString();
    const std::string section = button->objectName().toStdString();
    // Reset writes an explicit 1 for buttons that had no entry too, so the file does not depend on
    // a default.
    EXPECT_EQ(GetTradeBarINIFile().ReadString(section, "Enabled", ""), "1") << section;
    EXPECT_EQ(GetTradeBarINIFile().ReadString(section, "Visible", ""), "1") << section;
  }
}

TEST_F(TradeBarWindow, ADisabledButtonOpensItsOwnMenuToBeEnabledAgain) {
  WriteFileText(FPath, "[Order2]\nEnabled=0\n");
  TestTradeBar bar;
  bar.show();
  ASSERT_FALSE(bar.Order2->isEnabled());
  // A press anywhere on the disabled button, the arrow included, opens its menu.
  const QPoint arrow(bar.Order2->width() - 3, bar.Order2->height() / 2);
  // Sent as an event because click() does nothing on a disabled button. The point is 3 pixels from
  // the right edge, which is on the arrow.
  QMouseEvent press(QEvent::MouseButtonPress, arrow, bar.Order2->mapToGlobal(arrow), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(bar.Order2, &press);
  EXPECT_TRUE(bar.popupMenuOrders->isVisible());
  EXPECT_EQ(bar.Button(), bar.Order2);
  EXPECT_FALSE(bar.mnuButtonEnabled->isChecked());
  bar.mnuButtonEnabled->trigger();
  // Triggering an action from code does not close the menu, so it is hidden by hand; otherwise the
  // later check that no menu opened would fail.
  bar.popupMenuOrders->hide();
  EXPECT_TRUE(bar.Order2->isEnabled());
  EXPECT_EQ(GetTradeBarINIFile().ReadString("Order2", "Enabled", ""), "1");
  // An enabled button's press on its face is its own again: no menu.
  const QPoint face(3, bar.Order2->height() / 2);
  QMouseEvent pressFace(QEvent::MouseButtonPress, face, bar.Order2->mapToGlobal(face), Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(bar.Order2, &pressFace);
  EXPECT_FALSE(bar.popupMenuOrders->isVisible());
  // Ends the press, so the button is not left down when the bar is destroyed.
  QMouseEvent release(QEvent::MouseButtonRelease, face, bar.Order2->mapToGlobal(face), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(bar.Order2, &release);
}

// A desktop that keeps every strip it is asked for and has nothing else docked.
class TFakeShell final : public kyr::platform::IAppBarShell {
 public:
  void New() override {}
  void Remove() override {}
  // Returns the strip as asked for, and WorkArea returns the whole monitor, so the docked geometry
  // is what the bar works out itself.
  TRect QueryPos(TAppBarEdge /*aEdge*/, const TRect& aRect) override { return aRect; }
  TRect WorkArea(const TRect& aMonitor) override { return aMonitor; }
  void SetPos(TAppBarEdge /*aEdge*/, TRect& /*aRect*/) override {}
  bool SetAutohideBar(TAppBarEdge /*aEdge*/, bool /*aAutohide*/) override { return true; }
  void SetAbove(bool /*aAbove*/) override {}
};

TEST_F(TradeBarWindow, WindowOptionsPersistAndTheMagnetEdgeComesBack) {
  // Declared before both bars, which keep using it until they are destroyed.
  TFakeShell shell;
  QRect floating;
  {
    TestTradeBar bar(&shell);
    bar.show();
    bar.txtSize->setText("0.25");
    emit bar.popupMenuForm->aboutToShow();
    EXPECT_TRUE(bar.mnuFormAlwaysVisible->isChecked());
    EXPECT_FALSE(bar.mnuFormMagnet->isChecked());
    EXPECT_EQ(bar.mnuFormMagnet->text(), "Magnet Form");
    bar.mnuFormAlwaysVisible->trigger();
    EXPECT_FALSE(bar.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Taken before docking, because this is the place that has to come back from FloatRect at the
    // end of the test.
    floating = bar.geometry();
    bar.mnuFormMagnet->trigger();
    EXPECT_TRUE(bar.GetMagnet());
    EXPECT_EQ(bar.GetEdge(), TAppBarEdge::abeTop);
    // The strip fits the row.
    EXPECT_EQ(bar.height(), bar.sizeHint().height());
    EXPECT_LT(bar.height(), 70);
    // Calls the handler directly, which the class makes public for this. The block then ends and
    // destroys the first bar before the file is read and the second one is built.
    QCloseEvent close;
    bar.closeEvent(&close);
  }
  // The floating place is kept beside the edge, for undocking after the next start.
  const std::string kept = std::to_string(floating.x()) + "," + std::to_string(floating.y()) + "," +
                           std::to_string(floating.width()) + "," + std::to_string(floating.height());
  EXPECT_EQ(ReadFileText(FPath),
            "[FRMCoinbaseTradeBar]\nSize=0.25\nAlwaysVisible=0\nFormMagnet=1\nFormMagnetEdge=1\n"
            "FloatRect=" +
                kept + "\n");
  TestTradeBar again(&shell);
  EXPECT_EQ(again.txtSize->text(), "0.25");
  EXPECT_FALSE(again.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(again.GetMagnet());
  EXPECT_EQ(again.GetEdge(), TAppBarEdge::abeTop);
  EXPECT_EQ(again.height(), again.sizeHint().height());
  // Undocked, it goes back to that place (within the screen).
  again.SetEdge(TAppBarEdge::abeFloat);
  // The position may have been adjusted to the screen but has to match here. Had the docked strip
  // been saved instead, this and the height would differ.
  EXPECT_EQ(again.geometry().topLeft(), floating.topLeft());
  EXPECT_EQ(again.geometry().height(), floating.height());
}

TEST_F(TradeBarWindow, WithoutAnXServerTheBarFloatsAndTheMagnetItemSaysWhy) {
  WriteFileText(FPath, "[FRMCoinbaseTradeBar]\nFormMagnet=1\nFormMagnetEdge=1\n");
  TestTradeBar bar;
  // The wish and the actual state are separate: the magnet stays on as the file says, while the
  // edge is floating because no shell was given.
  EXPECT_TRUE(bar.GetMagnet());
  EXPECT_EQ(bar.GetEdge(), TAppBarEdge::abeFloat);
  emit bar.popupMenuForm->aboutToShow();
  EXPECT_TRUE(bar.mnuFormMagnet->isChecked());
  EXPECT_FALSE(bar.mnuFormMagnet->isEnabled());
  EXPECT_TRUE(bar.mnuFormMagnet->text().startsWith("Magnet Form"));
  EXPECT_TRUE(bar.mnuFormMagnet->text().contains("X11"));
  QCloseEvent close;
  bar.closeEvent(&close);
  // The edge stays for the next start on a desktop that docks.
  EXPECT_EQ(ReadFileText(FPath),
            "[FRMCoinbaseTradeBar]\nFormMagnet=1\nFormMagnetEdge=1\nSize=0.00\nFloatRect=0,0,1269,36\n");
}

TEST_F(TradeBarWindow, MinimiseWithoutATrayIconifies) {
  TestTradeBar bar;
  bar.show();
  // The test has meaning only without a tray, so it stops here if there is one.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  bar.mnuFormMinimize->trigger();
  // Qt counts a minimised window as visible. This tells iconifying apart from hiding, which would
  // leave no way back without a tray icon.
  EXPECT_TRUE(bar.isVisible());
  EXPECT_TRUE(bar.windowState().testFlag(Qt::WindowMinimized));
  EXPECT_FALSE(bar.TrayIcon1->isVisible());
  // An ordinary window from now on, so that a task bar lists it, still frameless and on top.
  EXPECT_FALSE(bar.windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(bar.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(bar.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

// ---- The account from the user data -----------------------------------------------------------------

kyr::TkyrBinanceUserEvent OrderEvent(std::int64_t aId, const std::string& aClient, const char* aSide,
                                     const char* aStatus, std::int64_t aTime, const char* aExecuted = "0",
                                     const char* aPrice = "", const char* aFee = "") {
  // Builds an update for an order of 2.5 BTCUSDT at 95.00, the size and price that Order5 sends.
  // Status, time and fill come from the caller.
  kyr::TkyrBinanceUserEvent event;
  event.Kind = kyr::bueOrder;
  event.EventTime = aTime;
  kyr::TkyrBinanceOrderUpdate& o = event.Order;
  o.Symbol = "BTCUSDT";
  o.Side = aSide;
  o.Type = "LIMIT";
  o.Status = aStatus;
  // Tests the first character, so an empty price means that nothing was traded. With a price the
  // event is one trade that covers the whole executed quantity, which is why LastQty repeats
  // aExecuted and the last price equals the average.
  o.ExecutionType = *aPrice != 0 ? "TRADE" : "NEW";
  o.ClientOrderId = aClient;
  o.OrderId = aId;
  o.Quantity = "2.50000000";
  o.Price = "95.00000000";
  o.ExecutedQty = aExecuted;
  o.AveragePrice = aPrice;
  o.LastQty = *aPrice != 0 ? aExecuted : "";
  o.LastPrice = aPrice;
  o.Commission = aFee;
  o.CommissionAsset = *aFee != 0 ? "BNB" : "";
  o.TransactionTime = aTime;
  return event;
}

// Fed as the exchange client does: on a thread of its own.
void Feed(TFRMTradeBar& aBar, const std::function<void(TkyrTradeBarAccount&)>& aFeed) {
  // The references are good because the thread is joined before the return. What the bar shows
  // still changes later, in the GUI thread, so callers follow up with WaitFor.
  std::thread feeder([&] { aFeed(aBar.Account()); });
  feeder.join();
}

TEST_F(TradeBarWindow, TheStatusLineFollowsTheClickedOrderAndFillsAreShown) {
  WriteFileText(FPath, kOrderDefinitions);
  TestTradeBar bar;
  bar.show();
  bar.OnTickerEvent(nullptr, "BTCUSDT", "100");
  ASSERT_TRUE(WaitFor([&] { return bar.txtLast->text() == "100"; }));
  bar.Order5->click();
  ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning(); }));
  // The answer's text stays until the user data says more.
  EXPECT_EQ(bar.lblOrderStatus->text(), "BUY LIMIT 2.5 BTCUSDT at 95.00 — order 42 NEW");
  // Read from what SubmitOrder was given. An event has to carry this id for the bar to treat it as
  // news of the clicked order.
  const std::string id = bar.LastClientOrderId();
  ASSERT_FALSE(id.empty());
  // From here on the user data replaces the answer's text: the status NEW is shown as "open", and
  // the order number is gone.
  Feed(bar, [&](TkyrTradeBarAccount& a) { a.AccountEvent(OrderEvent(42, id, "BUY", "NEW", 100)); });
  ASSERT_TRUE(WaitFor([&] { return bar.lblOrderStatus->text() == "BUY LIMIT 2.5 @ 95.00 - open"; }));
  Feed(bar, [&](TkyrTradeBarAccount& a) {
    a.AccountEvent(OrderEvent(42, id, "BUY", "FILLED", 200, "2.50000000", "94.99", "0.0010000"));
  });
  ASSERT_TRUE(WaitFor([&] {
    return bar.lblOrderStatus->text() == "BUY LIMIT 2.5 @ 95.00 - filled 2.5 @ 94.99, fee 0.0010000 BNB";
  }));
  EXPECT_TRUE(bar.lblOrderStatus->isVisible());
  // An order placed elsewhere fills: shown in the bar; no desktop notification while the bar is in sight.
  Feed(bar, [&](TkyrTradeBarAccount& a) {
    // Its client id is not one of the bar's, so the line names the symbol and describes the fill:
    // 1.0 of the order's 2.5.
    a.AccountEvent(OrderEvent(50, "web_1", "SELL", "PARTIALLY_FILLED", 300, "1.00000000", "101.00"));
  });
  ASSERT_TRUE(WaitFor(
      [&] { return bar.lblOrderStatus->text() == "BTCUSDT SELL LIMIT filled 1.0 @ 101.00 (1.0 of 2.5)"; }));
  EXPECT_TRUE(bar.Notified.isEmpty());

  // Out of sight: the fill goes to the desktop as well, once; with notifications off, not at all.
  bar.hide();
  Feed(bar, [&](TkyrTradeBarAccount& a) {
    a.AccountEvent(OrderEvent(51, "web_2", "SELL", "FILLED", 400, "2.50000000", "102.00"));
    // The same fill a second time, as an exchange may repeat it. It must not lead to a second
    // notification.
    a.AccountEvent(OrderEvent(51, "web_2", "SELL", "FILLED", 400, "2.50000000", "102.00"));
  });
  ASSERT_TRUE(WaitFor([&] { return !bar.Notified.isEmpty(); }));
  // Gives a wrongly queued second notification the chance to arrive before the list is compared.
  QCoreApplication::processEvents();
  EXPECT_EQ(bar.Notified, QStringList{"BTCUSDT SELL LIMIT filled 2.5 @ 102.00"});
  emit bar.popupMenuForm->aboutToShow();
  EXPECT_TRUE(bar.mnuFormNotifications->isChecked()) << "on by default";
  bar.mnuFormNotifications->trigger();
  EXPECT_NE(ReadFileText(FPath).find("[SETTINGS]\nNotifications=0\n"), std::string::npos)
      << ReadFileText(FPath);
  Feed(bar, [&](TkyrTradeBarAccount& a) {
    a.AccountEvent(OrderEvent(52, "web_3", "SELL", "FILLED", 500, "2.50000000", "103.00"));
  });
  // The status line shows that this fill has been handled, so the unchanged count below really
  // means that it was not notified.
  ASSERT_TRUE(WaitFor([&] { return bar.lblOrderStatus->text().contains("103.00"); }));
  EXPECT_EQ(bar.Notified.size(), 1);
  // The setting holds at the next start.
  TestTradeBar again;
  emit again.popupMenuForm->aboutToShow();
  EXPECT_FALSE(again.mnuFormNotifications->isChecked());
}

TEST_F(TradeBarWindow, TheAccountFieldShowsBalancesOrThePositionAndDimsWhileTheUserDataIsDown) {
  TFakeShell shell;
  TestTradeBar bar(&shell);
  bar.show();
  EXPECT_FALSE(bar.lblAccount->isVisible()) << "nothing before the account is known";
  const TkyrSymbolFilters rules = BtcUsdtRules(3);
  Feed(bar, [&](TkyrTradeBarAccount& a) {
    // The symbol and its rules come first, since they say which balances matter and how many
    // decimals they get: BTC takes the step's three and USDT the tick's two, so 1000.5 is shown as
    // 1000.50.
    a.SetSymbol(bmSpot, rules);
    kyr::TkyrBinanceAccountSnapshot snapshot;
    snapshot.Balances = {{"BTC", "0.50000000", "0", "", "", ""}, {"USDT", "1000.5", "0", "", "", ""}};
    a.AccountSnapshot(snapshot);
  });
  ASSERT_TRUE(WaitFor([&] { return bar.lblAccount->isVisible(); }));
  EXPECT_EQ(bar.lblAccount->text(), "BTC 0.500 | USDT 1000.50");
  EXPECT_FALSE(bar.lblAccount->property("kyrAccountStale").toBool());
  Feed(bar, [&](TkyrTradeBarAccount& a) { a.AccountStreamState(false); });
  ASSERT_TRUE(WaitFor([&] { return bar.lblAccount->property("kyrAccountStale").toBool(); }));
  EXPECT_TRUE(
      bar.lblAccount->styleSheet().contains(bar.palette().color(QPalette::Disabled, QPalette::Text).name()));
  Feed(bar, [&](TkyrTradeBarAccount& a) { a.AccountStreamState(true); });
  ASSERT_TRUE(WaitFor([&] { return !bar.lblAccount->property("kyrAccountStale").toBool(); }));

  // Futures: the position, in its side's colours (the caption readable on them).
  Feed(bar, [&](TkyrTradeBarAccount& a) {
    // Changing the market to futures switches the field from balances to the position.
    a.SetSymbol(bmUSDT, rules);
    kyr::TkyrBinanceUserEvent position;
    position.Kind = kyr::buePosition;
    // A negative quantity is a short position. The sign becomes the word SHORT, the size is shown
    // as 0.010, and the price and profit get the tick's two decimals.
    position.Positions = {{"BTCUSDT", "BOTH", "-0.010", "64210.5", "", "-1.5", "", "", ""}};
    a.AccountEvent(position);
  });
  ASSERT_TRUE(WaitFor([&] { return bar.lblAccount->text().startsWith("SHORT"); }));
  EXPECT_EQ(bar.lblAccount->text(), "SHORT 0.010 @ 64210.50 PnL -1.50");
  EXPECT_EQ(bar.lblAccount->property("kyrAccountSign").toString(), "SHORT");
  const QColor window = bar.palette().color(QPalette::Window);
  // The expected colour is worked out from the bar's own window colour, so the check holds with a
  // light and with a dark palette.
  const TkyrButtonColours sell = OrderSideColours(
      tbosSell,
      IsDarkColour({static_cast<std::uint8_t>(window.red()), static_cast<std::uint8_t>(window.green()),
                    static_cast<std::uint8_t>(window.blue())}));
  EXPECT_TRUE(bar.lblAccount->styleSheet().contains(QColor(sell.Face.R, sell.Face.G, sell.Face.B).name()))
      << bar.lblAccount->styleSheet().toStdString();

  // Docked at a side the field flows in the column, under the buttons and inside it.
  bar.SetMagnet(true);
  bar.SetEdge(TAppBarEdge::abeLeft);
  QCoreApplication::processEvents();
  const QRect field = bar.lblAccount->geometry();
  EXPECT_GE(field.top(), bar.btnReset->geometry().bottom());
  EXPECT_LE(field.right(), bar.toolTradeBar->width());
  bar.SetEdge(TAppBarEdge::abeFloat);
}

TEST_F(TradeBarWindow, OpenOrdersListsTheSymbolsOrdersAndCancelsOneAtATime) {
  TestTradeBar bar;
  bar.show();
  const TkyrSymbolFilters rules = BtcUsdtRules(1);
  Feed(bar, [&](TkyrTradeBarAccount& a) {
    a.SetSymbol(bmUSDT, rules);
    kyr::TkyrBinanceAccountSnapshot snapshot;
    // The rows of the list follow this order: row 0 is the plain order 7, row 1 the conditional
    // order 8.
    snapshot.OpenOrders = {OrderEvent(7, "web_1", "BUY", "NEW", 100).Order,
                           OrderEvent(8, "algo_1", "SELL", "NEW", 200).Order};
    // This flag makes the list show "Conditional" instead of "Order", and it has to travel with
    // the cancel so that the exchange gets the right kind of order.
    snapshot.OpenOrders[1].Algo = true;
    snapshot.OpenOrders[1].Type = "STOP_MARKET";
    // A market stop has no limit price, so the price that matters is the stop price in column 5,
    // and the status text after the cancel uses it as well.
    snapshot.OpenOrders[1].Price = "0";
    snapshot.OpenOrders[1].StopPrice = "90.00";
    a.AccountSnapshot(snapshot);
  });
  ASSERT_TRUE(WaitFor([&] { return bar.Account().OpenOrders().size() == 2; }));
  emit bar.popupMenuForm->aboutToShow();
  bar.mnuFormOpenOrders->trigger();
  TFRMTradeBarOpenOrders* list = bar.OpenOrdersDialog();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->grdOrders->rowCount(), 2);
  EXPECT_EQ(list->grdOrders->item(0, 0)->text(), "Order");
  EXPECT_EQ(list->grdOrders->item(0, 4)->text(), "95.00");
  EXPECT_EQ(list->grdOrders->item(1, 0)->text(), "Conditional");
  EXPECT_EQ(list->grdOrders->item(1, 2)->text(), "STOP MARKET");
  EXPECT_EQ(list->grdOrders->item(1, 5)->text(), "90.00");

  // The conditional one's cancel goes to the exchange with its id and flag, on the worker; meanwhile no
  // other cancel can start.
  bar.Hold();
  list->CancelButton(1)->click();
  ASSERT_TRUE(WaitFor([&] { return bar.Calls().size() == 1; }));
  EXPECT_FALSE(list->CancelButton(0)->isEnabled());
  // Ignored because the button is disabled. The single cancelled order counted after Release
  // confirms it.
  list->CancelButton(0)->click();
  bar.Release();
  ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning(); }));
  ASSERT_EQ(bar.CancelledOrders().size(), 1U);
  EXPECT_EQ(bar.CancelledOrders()[0].OrderId, 8);
  EXPECT_TRUE(bar.CancelledOrders()[0].Algo);
  EXPECT_TRUE(list->CancelButton(0)->isEnabled());
  EXPECT_EQ(bar.lblOrderStatus->text(), "Cancelled conditional order 8 (SELL STOP MARKET 2.5 @ 90.00)");
  // The user data removes it from the list.
  Feed(bar, [&](TkyrTradeBarAccount& a) {
    kyr::TkyrBinanceUserEvent cancelled = OrderEvent(8, "algo_1", "SELL", "CANCELED", 300);
    cancelled.Order.Algo = true;
    a.AccountEvent(cancelled);
  });
  ASSERT_TRUE(WaitFor([&] { return list->grdOrders->rowCount() == 1; }));
  // An order that is gone meanwhile is information, not an error.
  bar.CancelOneAnswer = []() -> std::string {
    // Here the JSON follows the status text without a full stop, unlike in the earlier refusals;
    // the code is found all the same.
    throw TkyrTradeBarException(R"(HTTP/1.1 400 Bad Request {"code":-2011,"msg":"Unknown order sent."})");
  };
  list->CancelButton(0)->click();
  // Waits for the second cancel as well as for idle, so the moment before the request has started
  // cannot pass for its end.
  ASSERT_TRUE(WaitFor([&] { return !bar.OrderRequestsRunning() && bar.CancelledOrders().size() == 2; }));
  EXPECT_EQ(bar.CancelledOrders()[1].OrderId, 7);
  EXPECT_EQ(bar.Notes, QStringList{"The order 7 (BUY LIMIT 2.5 @ 95.00) is no longer open."});
  EXPECT_TRUE(bar.Errors.isEmpty());
  // Also on the Cancel Orders button's own menu.
  list->close();
  // The bar has to forget the closed dialog before the menu opens a new one, or the last check
  // could be met by the old pointer.
  ASSERT_TRUE(WaitFor([&] { return bar.OpenOrdersDialog() == nullptr; }));
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(bar.btnCancelOpenOrders, &enter);
  emit bar.popupMenuOrders->aboutToShow();
  EXPECT_TRUE(bar.mnuOpenOrders->isVisible());
  bar.mnuOpenOrders->trigger();
  EXPECT_NE(bar.OpenOrdersDialog(), nullptr);
}

}  // namespace
}  // namespace tradebar
