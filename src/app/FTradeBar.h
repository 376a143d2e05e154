#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/uMagnetForm.h"
#include "app/uTradeBarAccount.h"
#include "app/uTradeBarClient.h"
#include "app/uTradeBarController.h"
#include "app/uTradeBarHealth.h"
#include "app/uTradeBarHotkeys.h"
#include "app/uTradeBarNotifications.h"
#include "app/uTradeBarOrders.h"
#include "base/kyrBase_Exception.h"

class QLabel;
class QDialog;
class QLineEdit;
class QMenu;
class QAction;
class QShortcut;
class QSystemTrayIcon;
class QToolButton;

namespace tradebar {

class TFRMTradeBarOpenOrders;

// The application's exception hook: the application object hands every exception that reaches its
// event loop to the newest hook's OnException.
class TApplicationEvents : public QObject {
  Q_OBJECT

 public:
  explicit TApplicationEvents(QObject* aParent = nullptr);
  ~TApplicationEvents() override;
  TApplicationEvents(const TApplicationEvents&) = delete;
  TApplicationEvents& operator=(const TApplicationEvents&) = delete;
  TApplicationEvents(TApplicationEvents&&) = delete;
  TApplicationEvents& operator=(TApplicationEvents&&) = delete;

  std::function<void(QObject* Sender, const std::exception& E)> OnException;

  // On the user-interface thread; an exception that is no std::exception is dropped.
  static void HandleException(QObject* aSender, const std::exception_ptr& aException);
};

// The trade bar: symbol, last price, order size, eight order buttons, "Cancel Orders" and the window
// menu. Everything that does not depend on an exchange lives here; a derived window hands the order
// controller its exchange and binds the order editor. Orders and cancels run on a worker thread: the
// clicked button stays disabled until the exchange has answered, so a second click cannot send a second
// order.
class TFRMTradeBar : public TAppBar {
  Q_OBJECT

 public:
  ~TFRMTradeBar() override;
  TFRMTradeBar(const TFRMTradeBar&) = delete;
  TFRMTradeBar& operator=(const TFRMTradeBar&) = delete;
  TFRMTradeBar(TFRMTradeBar&&) = delete;
  TFRMTradeBar& operator=(TFRMTradeBar&&) = delete;

  QWidget* toolTradeBar = nullptr;
  // The logged-in symbol; while logged in it takes another one: Enter switches to what was typed (the
  // exchange checks it first), Escape or a refusal brings the current one back.
  QLineEdit* txtSymbol = nullptr;
  // Beside it: the recent symbols ([SETTINGS] RecentSymbols), one click switches.
  QToolButton* btnSymbols = nullptr;
  QMenu* popupMenuSymbols = nullptr;
  QWidget* ToolButton2 = nullptr;
  QLineEdit* txtLast = nullptr;
  // A coloured mark beside the price: the links' health (green, amber, red) while the exchange client
  // reports it, and red whenever the price is not live; its tooltip gives every figure and since when.
  // The frameless bar has no caption to carry it.
  QLabel* lblPriceState = nullptr;
  // The book ticker's best bid and ask, at the tick's decimals, in the price's box; dimmed with the price
  // while it is not live; empty before the first book ticker.
  QLabel* lblBidAsk = nullptr;
  QWidget* ToolButton3 = nullptr;
  QLineEdit* txtSize = nullptr;
  // What a size in money or as a share comes to for a market order ("Size = 0.00500 BTC"), after the
  // buttons; hidden for a quantity.
  QLabel* lblSizeQuantity = nullptr;
  QWidget* ToolButton4 = nullptr;
  QToolButton* Order1 = nullptr;
  QToolButton* Order2 = nullptr;
  QWidget* ToolButton5 = nullptr;
  QToolButton* Order3 = nullptr;
  QToolButton* Order4 = nullptr;
  QWidget* ToolButton1 = nullptr;
  QToolButton* Order5 = nullptr;
  QToolButton* Order6 = nullptr;
  QWidget* ToolButton8 = nullptr;
  QToolButton* Order7 = nullptr;
  QToolButton* Order8 = nullptr;
  QWidget* ToolButton7 = nullptr;
  QToolButton* btnCancelOpenOrders = nullptr;
  QWidget* ToolButton9 = nullptr;
  QToolButton* btnReset = nullptr;
  // The account in a few words: spot free balances, a futures position coloured by its side; dimmed while
  // the user data is down.
  QLabel* lblAccount = nullptr;
  QLabel* lblOrderStatus = nullptr;  // what the last order or cancel did, for a few seconds

  QMenu* popupMenuOrders = nullptr;
  QAction* mnuEditOrder = nullptr;
  QAction* mnuButtonEnabled = nullptr;
  QAction* mnuButtonVisible = nullptr;
  QAction* mnuButtonShortcut = nullptr;  // the button's keyboard shortcut
  QAction* mnuOpenOrders = nullptr;      // on the Cancel Orders button's menu
  QMenu* popupMenuForm = nullptr;
  QAction* mnuFormOpenOrders = nullptr;
  QAction* mnuFormNotifications = nullptr;
  QAction* mnuFormAlwaysVisible = nullptr;
  QAction* mnuFormMagnet = nullptr;
  QAction* mnuFormAutohide = nullptr;
  QAction* mnuFormGlobalHotkeys = nullptr;
  QAction* mnuFormResetButtons = nullptr;
  QAction* mnuFormMinimize = nullptr;
  QAction* mnuFormExit = nullptr;
  QSystemTrayIcon* TrayIcon1 = nullptr;
  QMenu* popupMenuTray = nullptr;  // the tray icon's menu
  QAction* mnuTrayShow = nullptr;
  QAction* mnuTrayCancelOrders = nullptr;
  QAction* mnuTrayExit = nullptr;

  // Every button of the tool bar (order buttons, cancel, "..." and the separators), left to right.
  const std::vector<QWidget*>& ToolbarButtons() const { return FToolbarButtons; }
  // The button's number: 1 to 8 for the order buttons, 99 for "Cancel Orders", 0 for the others.
  static int Tag(const QWidget* aButton);
  QWidget* Button() const { return FButton; }

  // The exchange client's ticker; called on its read thread. The window is updated on the
  // user-interface thread; a price that is not a number is dropped.
  void OnTickerEvent(QObject* Sender, const std::string& aSymbol, const std::string& aLast);
  // The exchange client's book ticker; called on its read thread like the ticker.
  void OnBookTickerEvent(const std::string& aSymbol, const std::string& aBid, const std::string& aAsk);
  // The price stream's state, from any thread: anything but connected marks the price as old until
  // the next ticker arrives.
  void SetConnectionState(TkyrConnectionState aState);
  // The symbol's price precision (its tick's decimals): the price field and the caption show the price
  // with that many decimals. -1 (the default): as received.
  void SetPriceDecimals(int aDecimals);

  // What the user data says of the account: fed by the exchange client on its threads, shown here.
  TkyrTradeBarAccount& Account() { return FAccount; }
  // The Open Orders list while it is open; null otherwise.
  TFRMTradeBarOpenOrders* OpenOrdersDialog() const;

  // Shows the health figures now (a timer does so every second).
  void UpdateStateMark();
  // The shortcuts that could not be made global, one "button: reason" a line; empty when all were.
  QString GlobalHotkeysProblems() const { return FGlobalHotkeysProblems; }
  // Why global shortcuts cannot work here ("" when they can: an X11 session).
  static QString GlobalHotkeysUnavailableReason();

  virtual void OnApplicationException(QObject* Sender, const std::exception& E);
  bool OrderRequestsRunning() const { return !FRequests.empty(); }
  // The symbol the bar trades ("" before a login) and whether a switch is under way.
  const std::string& CurrentSymbol() const { return FCurrentSymbol; }
  bool SymbolSwitching() const { return FSwitchRequest != 0; }
  // Switches to aSymbol as Enter in the symbol field does (nothing when it is the current one).
  void RequestSymbolSwitch(const QString& aSymbol);

 protected:
  // aName is the window's name, which is also the settings section of its keys.
  TFRMTradeBar(const QString& aName, QWidget* aParent);

  // The start sequence; a derived window calls it at the end of its constructor, when its overrides
  // are in place.
  void FormCreate();

  virtual void EditOrder(QWidget* aControl) = 0;
  // On a worker thread: moves the exchange session to aSymbol and returns its rules; a refusal raises
  // TkyrTradeBarException with the reason. None without an exchange.
  virtual TkyrSymbolFilters SwitchExchangeSymbol(const std::string& aSymbol);
  // After a login: the symbol the session trades (as the exchange lists it) and its tick's decimals; the
  // symbol field takes other symbols from now on, and the recent symbols start with it.
  void SetLoggedInSymbol(const std::string& aSymbol, int aPriceDecimals);
  // The exchange the orders and cancels go to; null: none (nothing is sent, and the bar says so). It must
  // outlive the requests it is given (WaitForRequests).
  virtual TkyrTradeBarExchange* GetExchange() { return nullptr; }

  // Plans the button's order, refuses what the checks refuse (a box naming the reason), confirms it when
  // the definition asks and runs it on a worker.
  virtual void DoOrder(const TkyrTradeBarOrder* aOrder);
  virtual void LoadOrders();
  virtual void LoadButtons();
  virtual void LoadSettings();

  // Modal boxes; tests replace them. aStale: why the price is not live ("" when it is).
  virtual bool ConfirmOrder(const TkyrOrderPlan& aPlan, const QString& aStale);
  virtual void ShowErrorMessage(const QString& aText);
  virtual void ShowInformationMessage(const QString& aText);
  // Why the price shown is not live, for the confirmation; "" when it is.
  QString StaleText() const;
  // Shows a fill on the desktop (tests replace it to see the call).
  virtual void NotifyDesktop(const QString& aSummary, const QString& aBody);
  // The bar cannot be seen: hidden, minimised, or docked with auto-hide and slid away.
  bool OutOfSight() const;
  // Asks for a button's shortcut (tests replace it); false when the user cancelled.
  virtual bool AskHotkey(QWidget* aButton, std::string& aHotkey);

  // A button's shortcut ("Ctrl+1"; empty: none), taken at once and acting like a click of it.
  void SetHotkey(QWidget* aButton, const std::string& aHotkey);
  QString Hotkey(const QWidget* aButton) const;
  std::vector<TkyrButtonHotkey> OtherHotkeys(const QWidget* aButton) const;
  // Why aHotkey cannot be aButton's shortcut ("" when it can): the bar's rules, and while global
  // shortcuts are on, theirs.
  std::string HotkeyRefusal(const QWidget* aButton, const std::string& aHotkey) const;
  // The exchange links' health while logged in; none otherwise.
  virtual std::optional<TkyrHealthFigures> HealthFigures() { return std::nullopt; }

  // Waits for the order and cancel requests still running; a derived window whose operations use
  // its own members calls it first thing in its destructor.
  void WaitForRequests();

  std::string WindowSection() const { return objectName().toStdString(); }

  // Docked left or right the controls form a column, elsewhere a row; the strip fits them.
  void ArrangeForEdge(TAppBarEdge aEdge) override;

  void closeEvent(QCloseEvent* aEvent) override;
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

 protected Q_SLOTS:
  void OrderClick();
  void btnCancelOpenOrdersClick();
  void popupMenuOrdersPopup();
  void mnuEditOrderClick();
  void mnuButtonEnabledClick();
  void mnuButtonVisibleClick();
  void mnuButtonShortcutClick();
  void btnResetClick();
  void popupMenuFormPopup();
  void mnuFormOpenOrdersClick();
  void mnuFormNotificationsClick();
  void mnuFormAlwaysVisibleClick();
  void mnuFormMagnetClick();
  void mnuFormAutohideClick();
  void mnuFormGlobalHotkeysClick();
  void mnuFormResetButtonsClick();
  void mnuFormMinimizeClick();
  void mnuFormExitClick();
  void TrayIcon1DblClick();
  void txtSizeChange();

 private:
  struct TGlobalHotkeys;  // the X11 grabs and their event filter

  QWidget* FButton = nullptr;
  std::string FSymbol;
  long double FLast = 0;
  std::string FBid, FAsk;  // the last book ticker's, as the exchange wrote them; "" before one
  TApplicationEvents* FApplicationEvents = nullptr;
  std::vector<QWidget*> FToolbarButtons;
  QTimer FStatusTimer;
  int FPriceDecimals = -1;
  TkyrConnectionState FConnectionState = csConnected;
  QDateTime FConnectionStateSince;
  int FNextRequest = 0;
  std::map<int, std::thread> FRequests;
  std::map<QWidget*, QShortcut*> FShortcuts;  // owned by the window, one per order and cancel button
  bool FGlobalHotkeysOn = false;              // the setting, also where it cannot work
  std::unique_ptr<TGlobalHotkeys> FGlobalHotkeys;
  QString FGlobalHotkeysProblems;
  QTimer FHealthTimer;
  TkyrTradeBarAccount FAccount;
  std::atomic<bool> FAccountPending{false};  // a change is posted to this thread and not yet shown
  std::string FShownOrderStatus;             // the model's status line last shown
  TkyrDesktopNotifier FNotifier;
  QPointer<TFRMTradeBarOpenOrders> FOpenOrders;  // null once the list is closed (it deletes itself)
  int FCancelOneRequest = 0;                     // the Open Orders cancel that runs; 0: none
  std::string FCurrentSymbol;                    // the session's symbol; "" before a login
  int FSwitchRequest = 0;                        // the symbol switch that runs; 0: none

  void BuildControls();
  QToolButton* NewOrderButton(const QString& aName, int aTag);
  QWidget* NewSeparator(const QString& aName, int aWidth);
  void Guarded(const std::function<void()>& aHandler);
  // Runs aRequest on a worker with aButton disabled; its outcome is shown when it ends.
  int StartRequest(QWidget* aButton, std::function<TkyrOrderOutcome()> aRequest);
  void FinishRequest(int aID, QWidget* aButton, const TkyrOrderOutcome& aOutcome);
  // "Order3", or "Order3 (Buy the dip)" when the button has a caption of its own.
  QString ButtonName(const QWidget* aButton) const;
  // aMilliseconds -1: the status line's usual time.
  void ShowOrderStatus(const QString& aText, int aMilliseconds = -1);
  // On the user-interface thread: what the account model says now.
  void ApplyAccount();
  void ApplyAccountField(const TkyrAccountField& aField);
  void CancelOneOrder(const kyr::TkyrBinanceOrderUpdate& aOrder);
  void ApplyTicker(const std::string& aSymbol, const std::string& aLast, long double aPrice);
  void ApplyBookTicker(const std::string& aSymbol, const std::string& aBid, const std::string& aAsk);
  void FinishSymbolSwitch(int aID, const std::string& aTyped, const std::optional<TkyrSymbolFilters>& aRules,
                          const std::string& aError);
  void UpdateSymbolField();
  void RestoreSymbolField();
  void popupMenuSymbolsPopup();
  // Remembers aSymbol as the one the next start opens, first among the recent ones.
  void RememberSymbol(const std::string& aSymbol);
  // The size field's resulting quantity, from the size, the prices and the account now.
  void UpdateSizeQuantity();
  void ApplyConnectionState(TkyrConnectionState aState, const QDateTime& aSince);
  void SetStayOnTop(bool aOn);
  void UpdateMagnetItem();
  void HotkeyPressed(QWidget* aButton);
  // Grabs the shortcuts whatever window has the focus while the setting is on, and gives them back
  // otherwise; aReport shows the ones that could not be grabbed in a box.
  void ApplyGlobalHotkeys(bool aReport);
  void UpdateGlobalHotkeysItem();
  static QString ButtonCaption(const QWidget* aButton);
  // An order button in its side's colours (none: the bar's own).
  void ApplySideColours(QToolButton* aButton, std::optional<TkyrTradeBarOrderSide> aSide);
  void UpdateTrayToolTip();
  // Widens aField to show aText whole; true when it grew.
  static bool FitFieldToText(QLineEdit* aField, const QString& aText);
};

}  // namespace tradebar
