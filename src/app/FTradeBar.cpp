/*
 * Runs the trade bar's window: it turns button clicks and shortcuts into exchange requests and
 * shows prices, account, open orders and connection state. Widgets and bar state belong to the
 * user-interface thread; requests run on threads of their own, and their results, like ticker and
 * connection events, come back as queued calls. An order click goes through OrderClick and DoOrder
 * to StartRequest and ends in FinishRequest; a symbol switch goes from RequestSymbolSwitch to
 * FinishSymbolSwitch. FRequests holds the threads of both, and FSwitchRequest keeps orders out
 * while a switch runs. The constructor only builds the controls, so FormCreate has to follow it to
 * load orders, buttons and settings.
 */
#include "app/FTradeBar.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/FTradeBarHotkey.h"
#include "app/FTradeBarOpenOrders.h"
#include "app/FTradeBarOrderConfirmation.h"
#include "app/uTradeBarHelpers.h"
#include "app/uTradeBarINIFiles.h"
#include "app/uTradeBarLook.h"
#include "platform/ui/kyrUI_GlobalKeys.h"
#ifdef KYR_HAVE_XCB
#include "platform/ui/kyrUI_X11GlobalKeyShell.h"
#endif

namespace tradebar {

namespace {

// Outside 1 to 8, the tags of the order buttons, and not 0, which Tag gives for a widget that has
// none. The drop-down menu tells the cancel button from the order buttons by it.
constexpr int kCancelTag = 99;
// How long a status stays when ShowOrderStatus gets a negative time.
constexpr int kOrderStatusMilliseconds = 6000;
// A fill of any order of the symbol, shown in the status line.
constexpr int kFillNoticeMilliseconds = 5000;
// What the account field shows, for style sheets and tests: "LONG", "SHORT" or none; and whether it is
// dimmed.
constexpr const char* kAccountSignProperty = "kyrAccountSign";
constexpr const char* kAccountStaleProperty = "kyrAccountStale";
// Read back through Tag; a widget without this property counts as tag 0.
constexpr const char* kTagProperty = "Tag";
// A button's own enabled state (menu, settings) apart from "disabled while its request runs".
constexpr const char* kUserEnabledProperty = "kyrUserEnabled";
// Set by StartRequest and taken back by FinishRequest. It is kept apart from the user's flag so
// that the end of a request does not switch on a button the user turned off in the meantime.
constexpr const char* kBusyProperty = "kyrRequestBusy";
// A button's keyboard shortcut as the settings file keeps it ("Ctrl+1"); empty for none.
constexpr const char* kHotkeyProperty = "kyrHotkey";
// The side an order button trades ("BUY", "SELL"), for style sheets and tests; none for the others.
constexpr const char* kSideProperty = "kyrSide";
// A separator's gap along the row; in a column it is a short vertical gap.
constexpr const char* kSeparatorExtentProperty = "kyrSeparatorExtent";
constexpr int kColumnSeparatorHeight = 4;
// The hooks in the order they were made; the newest one gets the exceptions. User-interface thread only.
std::vector<TApplicationEvents*> gApplicationEvents;

QString FromUtf8(const std::string& aText) {
  return QString::fromStdString(aText);
}

// A button is enabled only when the user allows it and no request of its own runs. A missing
// property reads as false: an unset busy flag does no harm, but an unset user flag would leave the
// button disabled, which is why BuildControls sets it for each toolbar widget.
void UpdateEnabled(QWidget* aButton) {
  aButton->setEnabled(aButton->property(kUserEnabledProperty).toBool() &&
                      !aButton->property(kBusyProperty).toBool());
}

// Changes only the user's half of the state. Switched on while its request runs, the button stays
// disabled until FinishRequest clears the busy flag.
void SetUserEnabled(QWidget* aButton, bool aEnabled) {
  aButton->setProperty(kUserEnabledProperty, aEnabled);
  UpdateEnabled(aButton);
}

// Not the same as isEnabled, which is also false while a request runs. Settings and menu marks go
// by this one, so a busy button is not taken for one the user turned off.
bool UserEnabled(const QWidget* aButton) {
  return aButton->property(kUserEnabledProperty).toBool();
}

}  // namespace

// ---- TApplicationEvents ---------------------------------------------------------------------------

TApplicationEvents::TApplicationEvents(QObject* aParent) : QObject(aParent) {
  gApplicationEvents.push_back(this);
}

TApplicationEvents::~TApplicationEvents() {
  // Takes the hook out wherever it stands, so hooks may go in any order. If the newest goes, the
  // one made before it gets the exceptions again.
  std::erase(gApplicationEvents, this);
}

// Rethrows to get the type back, then hands a std::exception to the newest hook. With no hook, or
// one without a handler, the exception ends here unseen. The pointer must not be null, as
// std::rethrow_exception requires; Guarded calls this inside a catch block, where there is a
// current exception.
void TApplicationEvents::HandleException(QObject* aSender, const std::exception_ptr& aException) {
  try {
    std::rethrow_exception(aException);
  } catch (const std::exception& e) {
    if (!gApplicationEvents.empty() && gApplicationEvents.back()->OnException) {
      gApplicationEvents.back()->OnException(aSender, e);
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): not ours to show
  }
}

// ---- TFRMTradeBar: controls -------------------------------------------------------------------------

#ifdef KYR_HAVE_XCB
// The grabbed combinations reach the application's native event filters on the root window, not any
// window of ours.
struct TFRMTradeBar::TGlobalHotkeys final : public QAbstractNativeEventFilter {
  // The filter is installed in the body, when the shell, the engine and the callback are already
  // built, since events may use them from then on.
  TGlobalHotkeys(xcb_connection_t* aConnection, std::function<void(int)> aPressed)
      : Shell(aConnection), Engine(Shell), Pressed(std::move(aPressed)) {
    qGuiApp->installNativeEventFilter(this);
  }
  // The body runs before the members are destroyed, so no event can reach a shell or engine that
  // is gone.
  ~TGlobalHotkeys() override { qGuiApp->removeNativeEventFilter(this); }
  TGlobalHotkeys(const TGlobalHotkeys&) = delete;
  TGlobalHotkeys& operator=(const TGlobalHotkeys&) = delete;
  TGlobalHotkeys(TGlobalHotkeys&&) = delete;
  TGlobalHotkeys& operator=(TGlobalHotkeys&&) = delete;

  // Returning false lets Qt go on with the message, true ends its handling here. A message that
  // the shell takes as a key event is kept from Qt even when the engine answers with a negative
  // tag, which means that no button is to be pressed for it.
  bool nativeEventFilter(const QByteArray& aEventType, void* aMessage, qintptr* /*aResult*/) override {
    if (aEventType != "xcb_generic_event_t") return false;
    bool press = false;
    std::uint8_t code = 0;
    std::uint16_t state = 0;
    std::uint32_t time = 0;
    if (!Shell.KeyEventOf(aMessage, press, code, state, time)) return false;
    const int tag = Engine.KeyEvent(press, code, state, time);
    if (tag >= 0) Pressed(tag);
    return true;
  }

  kyr::platform::TX11GlobalKeyShell Shell;
  kyr::platform::TGlobalKeyEngine Engine;  // after the shell: its grabs are given back first
  std::function<void(int)> Pressed;
};
#else
// Without XCB nothing is ever put in FGlobalHotkeys, but the type still has to be complete,
// because the bar's destructor resets the pointer in both builds.
struct TFRMTradeBar::TGlobalHotkeys {};
#endif

// Builds the controls before the timers are connected, since their handlers use the labels.
// Orders, button states and shortcuts are not read here but in FormCreate.
TFRMTradeBar::TFRMTradeBar(const QString& aName, QWidget* aParent) : TAppBar(aParent) {
  setObjectName(aName);
  setWindowTitle("FRMTradeBar");
  setFont(QFont("Tahoma", 8));
  BuildControls();
  FStatusTimer.setSingleShot(true);
  FStatusTimer.setInterval(kOrderStatusMilliseconds);
  connect(&FStatusTimer, &QTimer::timeout, this, [this] {
    lblOrderStatus->clear();
    lblOrderStatus->hide();
  });
  // One posted update at a time: a burst of user data is shown once, as it stands when it is shown.
  FAccount.SetOnChange([this] {
    // A true old value means that an update is posted and has not started yet; it will read the
    // account with this change in it, so nothing more is posted. Ten changes before the event loop
    // gets there make one ApplyAccount.
    if (FAccountPending.exchange(true)) return;
    QMetaObject::invokeMethod(
        this, [this] { ApplyAccount(); }, Qt::QueuedConnection);
  });
  // Tickers and connection changes refresh the mark too; the timer covers the health figures,
  // which can change between them without any call to the bar.
  FHealthTimer.setInterval(1000);
  connect(&FHealthTimer, &QTimer::timeout, this, [this] { UpdateStateMark(); });
  FHealthTimer.start();
}

TFRMTradeBar::~TFRMTradeBar() {
  // Waits for a change callback that is running; none comes after.
  FAccount.SetOnChange(nullptr);
  // The threads hold a pointer to the bar, so they are joined while it still exists; a std::thread
  // destroyed while joinable would also end the program. Results already posted have the bar as
  // their context, and Qt drops them with it.
  WaitForRequests();
  // The callback inside holds the bar too. Letting it go here removes the event filter while the
  // members the callback uses are still there.
  FGlobalHotkeys.reset();
}

// Appends to the row, so the order of the calls is the order on screen. The width is also kept as
// a property, because ArrangeForEdge replaces the fixed width in a column and needs the old one to
// go back to a row. Being in FToolbarButtons, a separator has enabled and visible settings under
// its name like a button.
QWidget* TFRMTradeBar::NewSeparator(const QString& aName, int aWidth) {
  auto* separator = new QFrame(toolTradeBar);
  separator->setObjectName(aName);
  separator->setFrameShape(QFrame::NoFrame);
  separator->setFixedWidth(aWidth);
  separator->setProperty(kSeparatorExtentProperty, aWidth);
  toolTradeBar->layout()->addWidget(separator);
  FToolbarButtons.push_back(separator);
  return separator;
}

// The tool bar, its layout and popupMenuOrders must exist already. One menu serves every button
// made here; which button it acts on is FButton, set before the menu opens. The object name is
// also the button's section in the settings file, so renaming a button would lose its stored state
// and shortcut.
QToolButton* TFRMTradeBar::NewOrderButton(const QString& aName, int aTag) {
  auto* button = new QToolButton(toolTradeBar);
  button->setObjectName(aName);
  button->setProperty(kTagProperty, aTag);
  button->setPopupMode(QToolButton::MenuButtonPopup);
  button->setMenu(popupMenuOrders);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  button->setMinimumHeight(29);
  // A tool bar's buttons take no keyboard focus: a focused button that its own request disables hands
  // the focus to its neighbour, and a second key press would then send the neighbour's order.
  button->setFocusPolicy(Qt::NoFocus);
  // The filter notes which button the mouse is over, swallows double clicks and opens the menu of
  // a button the user has disabled.
  button->installEventFilter(this);
  toolTradeBar->layout()->addWidget(button);
  FToolbarButtons.push_back(button);
  return button;
}

// The menus come first because NewOrderButton attaches popupMenuOrders. After that the row is
// filled from left to right, so moving a call moves the control on screen. The loops over
// FToolbarButtons have to stay behind the last button made, or later ones would miss their height
// and enabled flag.
void TFRMTradeBar::BuildControls() {
  popupMenuOrders = new QMenu(this);
  popupMenuOrders->setObjectName("popupMenuOrders");
  mnuEditOrder = popupMenuOrders->addAction("Edit Order");
  mnuEditOrder->setObjectName("mnuEditOrder");
  popupMenuOrders->addSeparator();
  mnuButtonEnabled = popupMenuOrders->addAction("Enabled");
  mnuButtonEnabled->setObjectName("mnuButtonEnabled");
  mnuButtonEnabled->setCheckable(true);
  mnuButtonVisible = popupMenuOrders->addAction("Visible");
  mnuButtonVisible->setObjectName("mnuButtonVisible");
  mnuButtonVisible->setCheckable(true);
  popupMenuOrders->addSeparator();
  mnuButtonShortcut = popupMenuOrders->addAction("Shortcut...");
  mnuButtonShortcut->setObjectName("mnuButtonShortcut");
  mnuOpenOrders = popupMenuOrders->addAction("Open Orders...");
  mnuOpenOrders->setObjectName("mnuOpenOrders");
  connect(mnuOpenOrders, &QAction::triggered, this, &TFRMTradeBar::mnuFormOpenOrdersClick);
  connect(popupMenuOrders, &QMenu::aboutToShow, this, &TFRMTradeBar::popupMenuOrdersPopup);
  connect(mnuButtonShortcut, &QAction::triggered, this, &TFRMTradeBar::mnuButtonShortcutClick);
  connect(mnuEditOrder, &QAction::triggered, this, &TFRMTradeBar::mnuEditOrderClick);
  // Qt flips a checkable action before it emits triggered, so the handlers of such items read
  // isChecked as the state the user has just chosen.
  connect(mnuButtonEnabled, &QAction::triggered, this, &TFRMTradeBar::mnuButtonEnabledClick);
  connect(mnuButtonVisible, &QAction::triggered, this, &TFRMTradeBar::mnuButtonVisibleClick);

  popupMenuForm = new QMenu(this);
  popupMenuForm->setObjectName("popupMenuForm");
  mnuFormOpenOrders = popupMenuForm->addAction("Open Orders...");
  mnuFormOpenOrders->setObjectName("mnuFormOpenOrders");
  mnuFormNotifications = popupMenuForm->addAction("Desktop Notifications");
  mnuFormNotifications->setObjectName("mnuFormNotifications");
  mnuFormNotifications->setCheckable(true);
  mnuFormNotifications->setToolTip("Show fills on the desktop while the bar is out of sight");
  popupMenuForm->addSeparator();
  mnuFormAlwaysVisible = popupMenuForm->addAction("Always Visible");
  mnuFormAlwaysVisible->setObjectName("mnuFormAlwaysVisible");
  mnuFormAlwaysVisible->setCheckable(true);
  popupMenuForm->addSeparator();
  mnuFormMagnet = popupMenuForm->addAction("Magnet Form");
  mnuFormMagnet->setObjectName("mnuFormMagnet");
  mnuFormMagnet->setCheckable(true);
  mnuFormAutohide = popupMenuForm->addAction("Auto-hide");
  mnuFormAutohide->setObjectName("mnuFormAutohide");
  mnuFormAutohide->setCheckable(true);
  popupMenuForm->addSeparator();
  mnuFormGlobalHotkeys = popupMenuForm->addAction("Global Hotkeys");
  mnuFormGlobalHotkeys->setObjectName("mnuFormGlobalHotkeys");
  mnuFormGlobalHotkeys->setCheckable(true);
  popupMenuForm->addSeparator();
  mnuFormResetButtons = popupMenuForm->addAction("Reset Buttons");
  mnuFormResetButtons->setObjectName("mnuFormResetButtons");
  popupMenuForm->addSeparator();
  mnuFormMinimize = popupMenuForm->addAction("Minimize");
  mnuFormMinimize->setObjectName("mnuFormMinimize");
  mnuFormExit = popupMenuForm->addAction("Exit");
  mnuFormExit->setObjectName("mnuFormExit");
  connect(popupMenuForm, &QMenu::aboutToShow, this, &TFRMTradeBar::popupMenuFormPopup);
  connect(mnuFormOpenOrders, &QAction::triggered, this, &TFRMTradeBar::mnuFormOpenOrdersClick);
  connect(mnuFormNotifications, &QAction::triggered, this, &TFRMTradeBar::mnuFormNotificationsClick);
  connect(mnuFormAlwaysVisible, &QAction::triggered, this, &TFRMTradeBar::mnuFormAlwaysVisibleClick);
  connect(mnuFormMagnet, &QAction::triggered, this, &TFRMTradeBar::mnuFormMagnetClick);
  connect(mnuFormAutohide, &QAction::triggered, this, &TFRMTradeBar::mnuFormAutohideClick);
  connect(mnuFormGlobalHotkeys, &QAction::triggered, this, &TFRMTradeBar::mnuFormGlobalHotkeysClick);
  connect(mnuFormResetButtons, &QAction::triggered, this, &TFRMTradeBar::mnuFormResetButtonsClick);
  connect(mnuFormMinimize, &QAction::triggered, this, &TFRMTradeBar::mnuFormMinimizeClick);
  connect(mnuFormExit, &QAction::triggered, this, &TFRMTradeBar::mnuFormExitClick);

  toolTradeBar = new QWidget(this);
  toolTradeBar->setObjectName("toolTradeBar");
  auto* row = new QHBoxLayout(toolTradeBar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(3, 3, 3, 3);
  outer->addWidget(toolTradeBar);

  QFont fieldFont("Tahoma");
  fieldFont.setPixelSize(20);
  txtSymbol = new QLineEdit(toolTradeBar);
  txtSymbol->setObjectName("txtSymbol");
  // Stays read-only until a login sets the current symbol; UpdateSymbolField decides from then on.
  txtSymbol->setReadOnly(true);
  txtSymbol->setFixedWidth(121);
  txtSymbol->setFont(fieldFont);
  txtSymbol->setToolTip("Symbol Name");
  QPalette symbolColours = txtSymbol->palette();
  symbolColours.setColor(QPalette::Base, palette().color(QPalette::Window).darker(160));
  symbolColours.setColor(QPalette::Text, Qt::white);
  txtSymbol->setPalette(symbolColours);
  // The longest symbol an exchange could list (IsSymbolText).
  txtSymbol->setMaxLength(64);
  row->addWidget(txtSymbol);
  popupMenuSymbols = new QMenu(this);
  popupMenuSymbols->setObjectName("popupMenuSymbols");
  connect(popupMenuSymbols, &QMenu::aboutToShow, this, &TFRMTradeBar::popupMenuSymbolsPopup);
  btnSymbols = new QToolButton(toolTradeBar);
  btnSymbols->setObjectName("btnSymbols");
  // The menu is opened by hand: a tool button holding a menu draws a second, smaller arrow of its own.
  btnSymbols->setArrowType(Qt::DownArrow);
  connect(btnSymbols, &QToolButton::clicked, this,
          [this] { popupMenuSymbols->popup(btnSymbols->mapToGlobal(QPoint(0, btnSymbols->height()))); });
  btnSymbols->setToolTip("Recent symbols");
  btnSymbols->setFocusPolicy(Qt::NoFocus);
  row->addWidget(btnSymbols);
  connect(txtSymbol, &QLineEdit::returnPressed, this, [this] { RequestSymbolSwitch(txtSymbol->text()); });
  ToolButton2 = NewSeparator("ToolButton2", 8);
  txtLast = new QLineEdit("0.00", toolTradeBar);
  txtLast->setObjectName("txtLast");
  txtLast->setAlignment(Qt::AlignRight);
  txtLast->setFixedWidth(121);
  txtLast->setFont(fieldFont);
  txtLast->setToolTip("Last price");
  // Typing is limited to digits with at most one point, and either side of the point may be empty:
  // "12", "12." and ".5" pass, "-1", "1,5" and "1.2.3" do not. An empty field passes too. The
  // field is the validator's parent and frees it.
  txtLast->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*\\.?[0-9]*"), txtLast));
  QPalette lastColours = txtLast->palette();
  lastColours.setColor(QPalette::Base, QColor(0xC0, 0xDC, 0xC0));
  txtLast->setPalette(lastColours);
  row->addWidget(txtLast);
  // In the price's own box, touching it: one block of colour, so the prices read together and nothing
  // after them moves when the first book ticker fills it.
  lblBidAsk = new QLabel(toolTradeBar);
  lblBidAsk->setObjectName("lblBidAsk");
  lblBidAsk->setContentsMargins(4, 0, 6, 0);
  lblBidAsk->setToolTip("Bid / ask");
  lblBidAsk->setAutoFillBackground(true);
  QPalette bidAskColours = lblBidAsk->palette();
  bidAskColours.setColor(QPalette::Window, lastColours.color(QPalette::Base));
  bidAskColours.setColor(QPalette::WindowText, lastColours.color(QPalette::Text));
  lblBidAsk->setPalette(bidAskColours);
  row->addWidget(lblBidAsk);
  // A block of colour rather than a glyph: every desktop's fonts draw it.
  lblPriceState = new QLabel(toolTradeBar);
  lblPriceState->setObjectName("lblPriceState");
  lblPriceState->setFixedWidth(16);
  QSizePolicy statePolicy = lblPriceState->sizePolicy();
  statePolicy.setRetainSizeWhenHidden(true);  // nothing moves when the mark comes or goes
  lblPriceState->setSizePolicy(statePolicy);
  lblPriceState->hide();
  row->addWidget(lblPriceState);
  ToolButton3 = NewSeparator("ToolButton3", 7);
  txtSize = new QLineEdit("1.00", toolTradeBar);
  txtSize->setObjectName("txtSize");
  txtSize->setAlignment(Qt::AlignRight);
  txtSize->setFixedWidth(112);
  txtSize->setFont(fieldFont);
  txtSize->setToolTip("Size");
  row->addWidget(txtSize);
  ToolButton4 = NewSeparator("ToolButton4", 29);
  // Tag n trades the order at index n - 1: Order1 takes index 0 and Order8 index 7. LoadOrders and
  // OrderClick both count this way, so the tags must stay 1 to 8 in this order.
  Order1 = NewOrderButton("Order1", 1);
  Order2 = NewOrderButton("Order2", 2);
  ToolButton5 = NewSeparator("ToolButton5", 8);
  Order3 = NewOrderButton("Order3", 3);
  Order4 = NewOrderButton("Order4", 4);
  ToolButton1 = NewSeparator("ToolButton1", 8);
  Order5 = NewOrderButton("Order5", 5);
  Order6 = NewOrderButton("Order6", 6);
  ToolButton8 = NewSeparator("ToolButton8", 8);
  Order7 = NewOrderButton("Order7", 7);
  Order8 = NewOrderButton("Order8", 8);
  ToolButton7 = NewSeparator("ToolButton7", 8);
  btnCancelOpenOrders = NewOrderButton("btnCancelOpenOrders", kCancelTag);
  btnCancelOpenOrders->setText("Cancel Orders");
  ToolButton9 = NewSeparator("ToolButton9", 8);
  btnReset = new QToolButton(toolTradeBar);
  btnReset->setObjectName("btnReset");
  btnReset->setText("...");
  btnReset->setMinimumHeight(29);
  btnReset->setFocusPolicy(Qt::NoFocus);
  row->addWidget(btnReset);
  // It carries no tag, so it gets no shortcut and no drop-down menu, but its enabled and visible
  // states are loaded and reset with those of the other toolbar widgets.
  FToolbarButtons.push_back(btnReset);
  // After every button, so that its text changing moves none of them.
  lblSizeQuantity = new QLabel(toolTradeBar);
  lblSizeQuantity->setObjectName("lblSizeQuantity");
  lblSizeQuantity->setMargin(2);
  lblSizeQuantity->setToolTip(
      "What the size comes to for a market order at the last price; a limit or stop "
      "order's own price decides its quantity, shown in the confirmation");
  lblSizeQuantity->hide();
  row->addSpacing(8);
  row->addWidget(lblSizeQuantity);
  lblAccount = new QLabel(toolTradeBar);
  lblAccount->setObjectName("lblAccount");
  lblAccount->setMargin(3);
  lblAccount->hide();
  row->addSpacing(8);
  row->addWidget(lblAccount);
  lblOrderStatus = new QLabel(toolTradeBar);
  lblOrderStatus->setObjectName("lblOrderStatus");
  lblOrderStatus->hide();
  // The text takes the room the bar has; it never widens the bar, and it keeps that room while hidden,
  // so that no button moves under the mouse when a status comes or goes.
  QSizePolicy statusPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusPolicy.setRetainSizeWhenHidden(true);
  lblOrderStatus->setSizePolicy(statusPolicy);
  row->addSpacing(8);
  row->addWidget(lblOrderStatus, 1);
  // One height for every control of the row: the fields' (their larger font sets it).
  const int rowHeight = std::max(txtLast->sizeHint().height(), btnReset->sizeHint().height());
  for (QWidget* control : std::initializer_list<QWidget*>{txtSymbol, btnSymbols, txtLast, lblBidAsk, txtSize})
    control->setFixedHeight(rowHeight);
  // Two thirds of the row's height but at least 16 pixels: a row of 30 gives 20, a row of 21 gives
  // 14 and is raised to 16.
  btnSymbols->setFixedWidth(std::max(16, rowHeight * 2 / 3));
  UpdateSymbolField();
  for (QWidget* button : FToolbarButtons) {
    if (qobject_cast<QToolButton*>(button) != nullptr) button->setFixedHeight(rowHeight);
  }
  // Gives each widget its user flag. Without it the first request of a button would leave it
  // disabled for good, since UpdateEnabled reads a missing flag as false.
  for (QWidget* button : FToolbarButtons) SetUserEnabled(button, true);
  // The order buttons got the filter when they were made. These controls need it so that a click
  // on them activates the bar, and txtSymbol also for Escape and for losing the focus.
  for (QWidget* field : std::initializer_list<QWidget*>{txtSymbol, txtLast, txtSize, btnReset})
    field->installEventFilter(this);

  for (QToolButton* order : {Order1, Order2, Order3, Order4, Order5, Order6, Order7, Order8}) {
    connect(order, &QToolButton::clicked, this, &TFRMTradeBar::OrderClick);
  }
  connect(btnCancelOpenOrders, &QToolButton::clicked, this, &TFRMTradeBar::btnCancelOpenOrdersClick);
  connect(btnReset, &QToolButton::clicked, this, &TFRMTradeBar::btnResetClick);

  // The program's own icon when it is installed (the application icon); a stock one in a build tree.
  const QIcon programIcon = QApplication::windowIcon();
  // Created hidden: the icon shows only while the bar is minimized to the tray.
  TrayIcon1 = new QSystemTrayIcon(
      programIcon.isNull() ? style()->standardIcon(QStyle::SP_ComputerIcon) : programIcon, this);
  TrayIcon1->setObjectName("TrayIcon1");
  connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason aReason) {
    if (aReason == QSystemTrayIcon::DoubleClick) TrayIcon1DblClick();
  });
  popupMenuTray = new QMenu(this);
  popupMenuTray->setObjectName("popupMenuTray");
  mnuTrayShow = popupMenuTray->addAction("Show");
  mnuTrayShow->setObjectName("mnuTrayShow");
  mnuTrayCancelOrders = popupMenuTray->addAction("Cancel Orders");
  mnuTrayCancelOrders->setObjectName("mnuTrayCancelOrders");
  popupMenuTray->addSeparator();
  mnuTrayExit = popupMenuTray->addAction("Exit");
  mnuTrayExit->setObjectName("mnuTrayExit");
  connect(mnuTrayShow, &QAction::triggered, this, &TFRMTradeBar::TrayIcon1DblClick);
  connect(mnuTrayCancelOrders, &QAction::triggered, this, &TFRMTradeBar::btnCancelOpenOrdersClick);
  connect(mnuTrayExit, &QAction::triggered, this, &TFRMTradeBar::mnuFormExitClick);
  TrayIcon1->setContextMenu(popupMenuTray);
  UpdateTrayToolTip();

  resize(1269, 36);
}

// Zero for null and for a widget without the property. Callers take zero as "neither an order
// button nor the cancel button".
int TFRMTradeBar::Tag(const QWidget* aButton) {
  return aButton != nullptr ? aButton->property(kTagProperty).toInt() : 0;
}

// ---- Start sequence and persistence ----------------------------------------------------------------

void TFRMTradeBar::FormCreate() {
  // Starting sizes. ArrangeForEdge replaces the width for a column and the height for a strip at
  // another screen edge with what the controls need.
  SetAppbarWidth(140);
  SetAppbarHeight(70);
  SetEdge(TAppBarEdge::abeFloat);

  // Installed before anything is loaded, so that an exception from the loads below, passed on by
  // Guarded, finds a handler. The bar is its parent and deletes it.
  FApplicationEvents = new TApplicationEvents(this);
  FApplicationEvents->OnException = [this](QObject* aSender, const std::exception& E) {
    OnApplicationException(aSender, E);
  };

  // Connected before the settings are loaded: a stored size other than the field's first "1.00"
  // then passes through txtSizeChange, which also works out the quantity label.
  connect(txtSize, &QLineEdit::textChanged, this, &TFRMTradeBar::txtSizeChange);
  // The order matters. LoadOrders sets the captions that shortcut messages name, LoadButtons sets
  // the shortcuts, and LoadSettings then grabs them all at once if global shortcuts are on. A step
  // that throws skips the ones after it, while the magnet item is still updated.
  Guarded([this] {
    LoadOrders();
    LoadButtons();
    LoadSettings();
  });
  UpdateMagnetItem();
}

void TFRMTradeBar::LoadOrders() {
  TkyrTradeBarOrders& orders = GetTradeBarOrders();
  orders.LoadSettings();
  const std::array<QToolButton*, 8> buttons = {Order1, Order2, Order3, Order4,
                                               Order5, Order6, Order7, Order8};
  for (int n = 1; n <= 8; ++n) {
    const TkyrTradeBarOrder* order = orders.GetOrder(n - 1);
    const bool configured = order != nullptr && order->OrderType != tbotNone;
    // A missing order, or one of type tbotNone, leaves the plain caption: "Order3" for the third
    // button. Such a button gets no side colour either, nor does an order whose side is neither
    // buy nor sell.
    buttons.at(n - 1)->setText(configured ? FromUtf8(order->Description) : QString("Order%1").arg(n));
    const bool sided = configured && (order->Side == tbosBuy || order->Side == tbosSell);
    ApplySideColours(buttons.at(n - 1), sided ? std::optional(order->Side) : std::nullopt);
  }
}

// Without a side the button goes back to the bar's own look, so the function can be called again
// after an order has changed. It starts from the bar's palette rather than the button's, and so
// nothing of an earlier side is left.
void TFRMTradeBar::ApplySideColours(QToolButton* aButton, std::optional<TkyrTradeBarOrderSide> aSide) {
  QPalette colours = palette();
  if (aSide) {
    const QColor window = colours.color(QPalette::Window);
    // The window's own colour tells a dark theme from a light one, and the pair of face and
    // caption colours is chosen to suit it.
    const TkyrButtonColours side = OrderSideColours(
        *aSide,
        IsDarkColour({static_cast<std::uint8_t>(window.red()), static_cast<std::uint8_t>(window.green()),
                      static_cast<std::uint8_t>(window.blue())}));
    const QColor face(side.Face.R, side.Face.G, side.Face.B);
    const QColor caption(side.Caption.R, side.Caption.G, side.Caption.B);
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
      colours.setColor(group, QPalette::Button, face);
      colours.setColor(group, QPalette::ButtonText, caption);
    }
    // Flat faces: a style's gradient would lighten part of the face under the caption. Hovered and
    // pressed faces move away from the caption's colour, so the contrast only grows.
    const QColor hover = side.Caption == TkyrRGB{0xFF, 0xFF, 0xFF} ? face.darker(115) : face.lighter(112);
    const QColor border = face.darker(135);
    // The 20 pixels of padding on the right keep the caption clear of the 14 pixel drop-down part.
    // The border colour stands in two places in the text, and one arg call fills both.
    aButton->setStyleSheet(
        QString("QToolButton { background-color: %1; color: %2; border: 1px solid %3; "
                "border-radius: 3px; padding: 0 20px 0 8px; }"
                "QToolButton:hover, QToolButton:pressed { background-color: %4; }"
                "QToolButton::menu-button { border: none; border-left: 1px solid %3; width: 14px; }")
            .arg(face.name(), caption.name(), border.name(), hover.name()));
  } else {
    aButton->setStyleSheet({});
  }
  aButton->setPalette(colours);
  // An invalid QVariant removes the property, so a button that lost its side no longer carries the
  // old one.
  aButton->setProperty(kSideProperty, aSide ? QVariant(aSide == tbosSell ? "SELL" : "BUY") : QVariant());
}

void TFRMTradeBar::LoadButtons() {
  const TkyrTradeBarINIFile& ini = GetTradeBarINIFile();
  for (QWidget* button : FToolbarButtons) {
    TkyrTradeBarButtonSettings settings;
    settings.Load(ini, button->objectName().toStdString());
    SetUserEnabled(button, settings.Enabled);
    button->setVisible(settings.Visible);
  }
  // Shortcuts in button order; one that breaks the rules (a hand-edited file) is left out.
  for (QWidget* button : FToolbarButtons) {
    // Separators and btnReset have tag 0 and take no shortcut.
    if (Tag(button) == 0) continue;
    const std::string hotkey = ini.ReadString(button->objectName().toStdString(), "Hotkey", "");
    // On the first load OtherHotkeys knows only the shortcuts given to the buttons before this
    // one, so in a clash the later button is checked against the earlier and not the other way
    // round. A refused text is not applied, but it stays in the file, as nothing is written here.
    SetHotkey(button, CheckHotkey(hotkey, OtherHotkeys(button)).empty() ? hotkey : std::string());
  }
}

// The shortcuts a new one must not clash with, each with the caption of its button for the
// message. The button itself is left out, so that it may keep its own key. Cleared shortcuts are
// skipped, because SetHotkey keeps their entry with an empty key.
std::vector<TkyrButtonHotkey> TFRMTradeBar::OtherHotkeys(const QWidget* aButton) const {
  std::vector<TkyrButtonHotkey> others;
  for (const auto& [button, shortcut] : FShortcuts) {
    if (button == aButton || shortcut->key().isEmpty()) continue;
    others.push_back({ButtonCaption(button).toStdString(),
                      shortcut->key().toString(QKeySequence::PortableText).toStdString()});
  }
  return others;
}

// The bare caption, or the object name for a widget that is no tool button. Unlike ButtonName it
// needs a widget that is not null.
QString TFRMTradeBar::ButtonCaption(const QWidget* aButton) {
  const auto* button = qobject_cast<const QToolButton*>(aButton);
  return button != nullptr ? button->text() : aButton->objectName();
}

// Applies the text without checking or saving it; callers do both. An empty text clears the
// shortcut but keeps its QShortcut object for the next one, so a button has one such object at
// most.
void TFRMTradeBar::SetHotkey(QWidget* aButton, const std::string& aHotkey) {
  // A reference into the map: a button seen for the first time gets a null entry, and the
  // assignment below fills that entry.
  QShortcut*& shortcut = FShortcuts[aButton];
  if (shortcut == nullptr) {
    shortcut = new QShortcut(this);
    shortcut->setContext(Qt::WindowShortcut);
    // A key held down repeats: the order goes once, at the press.
    shortcut->setAutoRepeat(false);
    connect(shortcut, &QShortcut::activated, this, [this, aButton] { HotkeyPressed(aButton); });
  }
  shortcut->setKey(QKeySequence(FromUtf8(aHotkey), QKeySequence::PortableText));
  aButton->setProperty(kHotkeyProperty, FromUtf8(aHotkey));
  aButton->setToolTip(aHotkey.empty() ? QString() : "Shortcut: " + FromUtf8(aHotkey));
  // Takes the whole set anew, which also gives up the grab of the key this button had before. What
  // cannot be taken is told in a message box.
  if (FGlobalHotkeysOn) ApplyGlobalHotkeys(true);
}

// Returns why the shortcut cannot be used, or an empty text when it can; the first reason found is
// the one given. The rules for global keys count only while global shortcuts are on and the
// desktop allows them, so a key refused now may be accepted with them off.
std::string TFRMTradeBar::HotkeyRefusal(const QWidget* aButton, const std::string& aHotkey) const {
  std::string refusal = CheckHotkey(aHotkey, OtherHotkeys(aButton));
  if (refusal.empty() && FGlobalHotkeysOn && GlobalHotkeysUnavailableReason().isEmpty())
    refusal = CheckGlobalHotkey(aHotkey);
  return refusal;
}

// Empty when global shortcuts can work. Otherwise the text is written to fit in brackets after the
// menu item's name and also serves as its tooltip.
QString TFRMTradeBar::GlobalHotkeysUnavailableReason() {
#ifdef KYR_HAVE_XCB
  // Qt gives a null interface when the application does not run on X11, for example on Wayland.
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 != nullptr && x11->connection() != nullptr) return {};
#endif
  return "not available: they need an X11 desktop";
}

// Makes the grabs match FGlobalHotkeysOn and the shortcuts as they stand: it drops the old ones
// first and then adds each anew, so with the setting off none is left. A key that cannot be taken
// is noted and the others still go on. The window's own shortcuts are untouched, so a failed one
// still works while the bar has the focus.
void TFRMTradeBar::ApplyGlobalHotkeys(bool aReport) {
#ifdef KYR_HAVE_XCB
  // Dropped before any is added, so that a combination moved from one button to another is free
  // again.
  if (FGlobalHotkeys) FGlobalHotkeys->Engine.Clear();
  FGlobalHotkeysProblems.clear();
  if (FGlobalHotkeysOn && GlobalHotkeysUnavailableReason().isEmpty()) {
    if (!FGlobalHotkeys) {
      auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
      // Posted: a press may open the confirmation, which must not run inside the event filter.
      FGlobalHotkeys = std::make_unique<TGlobalHotkeys>(x11->connection(), [this](int aTag) {
        QMetaObject::invokeMethod(
            this,
            [this, aTag] {
              for (QWidget* button : FToolbarButtons) {
                if (Tag(button) == aTag) HotkeyPressed(button);
              }
            },
            Qt::QueuedConnection);
      });
    }
    QStringList problems;
    for (QWidget* button : FToolbarButtons) {
      const int tag = Tag(button);
      const std::string text = Hotkey(button).toStdString();
      if (tag == 0 || text.empty()) continue;
      // Checked again although the dialog checks too: a shortcut may have been chosen while global
      // shortcuts were off, or come from the settings file.
      std::string refusal = CheckGlobalHotkey(text);
      TkyrHotkey hotkey;
      if (refusal.empty() && ParseHotkey(text, hotkey)) {
        kyr::platform::TGlobalKey key;
        key.KeySym = kyr::platform::GlobalKeySym(hotkey.Key);
        key.Modifiers = static_cast<std::uint16_t>((hotkey.Shift ? kyr::platform::GlobalKeyShift : 0U) |
                                                   (hotkey.Ctrl ? kyr::platform::GlobalKeyControl : 0U) |
                                                   (hotkey.Alt ? kyr::platform::GlobalKeyAlt : 0U) |
                                                   (hotkey.Meta ? kyr::platform::GlobalKeyMeta : 0U));
        // The engine gives this tag back from KeyEvent at a press, and the posted call then looks
        // for the button that has it.
        switch (FGlobalHotkeys->Engine.Add(tag, key)) {
          case kyr::platform::TGlobalKeyGrab::Taken:
            break;
          case kyr::platform::TGlobalKeyGrab::HeldByAnother:
            refusal = "\"" + text + "\" is held by another program.";
            break;
          case kyr::platform::TGlobalKeyGrab::NoSuchKey:
            refusal = "no key of this keyboard gives \"" + text + "\".";
            break;
          case kyr::platform::TGlobalKeyGrab::Failed:
            refusal = "the X server refused \"" + text + "\".";
            break;
        }
      }
      if (!refusal.empty()) problems << ButtonName(button) + ": " + FromUtf8(refusal);
    }
    FGlobalHotkeysProblems = problems.join('\n');
  }
#endif
  UpdateGlobalHotkeysItem();
  if (FGlobalHotkeysProblems.isEmpty()) return;
  const QString report = "These shortcuts work only while the bar has the focus:\n" + FGlobalHotkeysProblems;
  if (aReport) {
    ShowInformationMessage(report);
  } else {
    // The status line has one line, so the problems are joined with semicolons, and it stays 15
    // seconds instead of the usual 6.
    ShowOrderStatus("Not global: " + FGlobalHotkeysProblems.split('\n').join("; "), 15000);
  }
}

// Shows one of three states: not possible here, on with some keys missing, or plain. An impossible
// setting appears unchecked, yet FGlobalHotkeysOn keeps the user's wish. setChecked does not emit
// triggered, so nothing is applied or saved from here.
void TFRMTradeBar::UpdateGlobalHotkeysItem() {
  const QString reason = GlobalHotkeysUnavailableReason();
  mnuFormGlobalHotkeys->setEnabled(reason.isEmpty());
  mnuFormGlobalHotkeys->setChecked(FGlobalHotkeysOn && reason.isEmpty());
  if (!reason.isEmpty()) {
    mnuFormGlobalHotkeys->setText("Global Hotkeys (" + reason + ")");
    mnuFormGlobalHotkeys->setToolTip(reason);
  } else if (FGlobalHotkeysOn && !FGlobalHotkeysProblems.isEmpty()) {
    mnuFormGlobalHotkeys->setText("Global Hotkeys (some not taken)");
    mnuFormGlobalHotkeys->setToolTip(FGlobalHotkeysProblems);
  } else {
    mnuFormGlobalHotkeys->setText("Global Hotkeys");
    mnuFormGlobalHotkeys->setToolTip("The buttons' shortcuts work whatever window has the focus");
  }
}

void TFRMTradeBar::mnuFormGlobalHotkeysClick() {
  Guarded([this] {
    FGlobalHotkeysOn = mnuFormGlobalHotkeys->isChecked();
    // Saved before the keys are grabbed: the choice holds for the next session even when some
    // cannot be taken now.
    WriteTradeBarGlobalHotkeys(GetTradeBarINIFile(), WindowSection(), FGlobalHotkeysOn);
    ApplyGlobalHotkeys(true);
  });
}

QString TFRMTradeBar::Hotkey(const QWidget* aButton) const {
  return aButton->property(kHotkeyProperty).toString();
}

void TFRMTradeBar::HotkeyPressed(QWidget* aButton) {
  // As a click would: a hidden, switched-off or busy button does nothing. Hidden is the user's setting:
  // a global shortcut also works while the bar itself is in the tray.
  auto* button = qobject_cast<QToolButton*>(aButton);
  if (button == nullptr || !button->isVisibleTo(toolTradeBar) || !UserEnabled(button) || !button->isEnabled())
    return;
  // Goes through the clicked signal, so that the slot finds the button as its sender and a
  // shortcut takes the same path as the mouse, confirmation included.
  button->click();
}

void TFRMTradeBar::LoadSettings() {
  TkyrTradeBarWindowSettings settings;
  settings.Load(GetTradeBarINIFile(), WindowSection());
  txtSize->setText(FromUtf8(settings.Size));
  FNotifier.Enabled = ReadTradeBarNotifications(GetTradeBarINIFile());
  // Changing this flag can hide and show the window again, so it is settled before the place and
  // the edge are restored.
  SetStayOnTop(settings.AlwaysVisible);
  // The floating place of the last session, kept inside a screen of this one.
  if (const std::optional<TRect> floating = kyr::platform::RectFromText(settings.FloatRect))
    SetFloatRect(*floating);
  // Must be set before the test below, which asks GetMagnet. With the magnet off no edge is read,
  // and the bar keeps the floating one from FormCreate.
  SetMagnet(settings.FormMagnet);
  SetAutohide(settings.FormAutohide);
  FGlobalHotkeysOn = ReadTradeBarGlobalHotkeys(GetTradeBarINIFile(), WindowSection());
  // Problems go to the status line here; a message box would hold up the start until it is closed.
  ApplyGlobalHotkeys(false);
  if (GetMagnet()) {
    const int edge = settings.FormMagnetEdge;
    // A number that names no edge leaves the bar floating rather than guessing a strip to take.
    const bool known =
        edge >= static_cast<int>(TAppBarEdge::abeLeft) && edge <= static_cast<int>(TAppBarEdge::abeFloat);
    // The range test relies on abeLeft being the lowest and abeFloat the highest value of the
    // enumeration.
    SetEdge(known ? static_cast<TAppBarEdge>(edge) : TAppBarEdge::abeFloat);
  }
}

// Runs at every change of the text, so half-typed sizes are stored as well; whether the size makes
// sense is decided when an order is planned. The label is updated outside Guarded, so it follows
// even when the file cannot be written.
void TFRMTradeBar::txtSizeChange() {
  Guarded(
      [this] { GetTradeBarINIFile().WriteString(WindowSection(), "Size", txtSize->text().toStdString()); });
  UpdateSizeQuantity();
}

// Asks the controller to price the typed size as a market order, with the last price, bid and ask
// shown at this moment. The label is hidden when there is no exchange, no market or no text to
// show. It has to be called after any change of size, price, account or symbol.
void TFRMTradeBar::UpdateSizeQuantity() {
  if (lblSizeQuantity == nullptr) return;
  TkyrTradeBarExchange* exchange = GetExchange();
  std::string text;
  if (exchange != nullptr && exchange->GetMarket() != bmNone) {
    TkyrTradeBarController controller(*exchange);
    controller.Account = &FAccount;
    TkyrTradeBarOrder market;
    market.OrderType = tbotMarket;
    text = controller.PreviewSize(&market, txtSize->text().toStdString(), txtLast->text().toStdString(), FBid,
                                  FAsk);
  }
  // A text that starts with "=" is a result and reads on from the word: "= 0.5" becomes "Size =
  // 0.5". Other texts are shown as they come.
  lblSizeQuantity->setText(text.starts_with("=") ? "Size " + FromUtf8(text) : FromUtf8(text));
  lblSizeQuantity->setVisible(!text.empty());
}

void TFRMTradeBar::closeEvent(QCloseEvent* aEvent) {
  // Guarded, so that a settings file that cannot be written does not keep the bar from closing.
  Guarded([this] {
    // Where the bar could not dock at all (no X server) the edge kept from a session that could stays.
    TkyrTradeBarINIFile& ini = GetTradeBarINIFile();
    if (GetMagnet() && CanDock())
      ini.WriteInteger(WindowSection(), "FormMagnetEdge", static_cast<int>(GetEdge()));
    // A docked bar's bounds are the strip, so the remembered floating rectangle is stored instead;
    // a floating bar stores where it is now. An empty rectangle is not written, which leaves the
    // earlier place in the file.
    const TRect floating = kyr::platform::IsScreenEdge(GetEdge()) ? GetFloatRect() : GetBounds();
    if (!floating.IsEmpty())
      ini.WriteString(WindowSection(), "FloatRect", kyr::platform::RectToText(floating));
  });
  TAppBar::closeEvent(aEvent);
}

// Turns the row into a column for the left and right edges and back for the others, then sets the
// strip's size from what the controls need. It must run again when a field in a column grows, and
// UpdateAppBarPosition after it moves the docked window. A floating bar changes neither width nor
// height here.
void TFRMTradeBar::ArrangeForEdge(TAppBarEdge aEdge) {
  const bool column = aEdge == TAppBarEdge::abeLeft || aEdge == TAppBarEdge::abeRight;
  auto* row = qobject_cast<QBoxLayout*>(toolTradeBar->layout());
  if (row == nullptr) return;
  row->setDirection(column ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  for (QWidget* widget : FToolbarButtons) {
    if (auto* button = qobject_cast<QToolButton*>(widget); button != nullptr) {
      // In a column every button is as wide as the column, so that they line up.
      button->setSizePolicy(column ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
      continue;
    }
    const QVariant extent = widget->property(kSeparatorExtentProperty);
    if (!extent.isValid()) continue;
    if (column) {
      // setFixedWidth had set both the lower and the upper limit, so both are opened again before
      // the height is fixed. The other branch undoes the height in the same way, and the stored
      // property gives the width back.
      widget->setMinimumWidth(0);
      widget->setMaximumWidth(QWIDGETSIZE_MAX);
      widget->setFixedHeight(kColumnSeparatorHeight);
    } else {
      widget->setMinimumHeight(0);
      widget->setMaximumHeight(QWIDGETSIZE_MAX);
      widget->setFixedWidth(extent.toInt());
    }
  }
  // The status line takes what the row leaves over; in a column it wraps under the buttons, and so does
  // the account field.
  lblOrderStatus->setWordWrap(column);
  lblAccount->setWordWrap(column);
  // Makes both layouts work out their sizes now, the inner one first; otherwise the size hints
  // below could still be those of the old direction.
  row->activate();
  layout()->activate();
  // The strip is as wide (a column) or as high (a row) as the controls need, no more.
  const QSize needed = sizeHint().expandedTo(minimumSizeHint());
  if (column) {
    SetAppbarWidth(needed.width());
  } else if (kyr::platform::IsScreenEdge(aEdge)) {
    SetAppbarHeight(needed.height());
  }
}

void TFRMTradeBar::SetStayOnTop(bool aOn) {
  // Changing a window flag makes Qt hide the window, so it is touched only when it differs, and a
  // bar that was visible is shown again. One in the tray stays hidden.
  if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) != aOn) {
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, aOn);
    if (shown) show();
  }
  // Told even when the Qt flag was right already, since the shell keeps its own idea of the
  // window's level.
  if (kyr::platform::IAppBarShell* shell = GetShell(); shell != nullptr) shell->SetAbove(aOn);
}

// ---- Menus ---------------------------------------------------------------------------------------

bool TFRMTradeBar::eventFilter(QObject* aWatched, QEvent* aEvent) {
  // A click anywhere on the bar gives it the keyboard, so that its shortcuts work: window managers
  // may not focus a dock window by themselves.
  if (aEvent->type() == QEvent::MouseButtonPress && !isActiveWindow()) activateWindow();
  // Escape is used up here and puts the current symbol back. While a switch runs, losing the focus
  // leaves the requested symbol in the field, and FinishSymbolSwitch settles what it shows.
  if (aWatched == txtSymbol) {
    if (aEvent->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(aEvent)->key() == Qt::Key_Escape) {
      RestoreSymbolField();
      return true;
    }
    // Left without Enter: the field shows what the bar trades, not what was half typed.
    if (aEvent->type() == QEvent::FocusOut && FSwitchRequest == 0) RestoreSymbolField();
  }
  if (auto* button = qobject_cast<QToolButton*>(aWatched); button != nullptr && Tag(button) != 0) {
    // The drop-down menu is shared, so it has to know its button: the mouse enters a button before
    // it can press that button's arrow.
    if (aEvent->type() == QEvent::Enter) FButton = button;  // OrderMouseEnter
    // The second press of a double click is no second order.
    if (aEvent->type() == QEvent::MouseButtonDblClick) return true;
    // A button the user disabled takes no clicks, so its drop-down would be out of reach: a press on it
    // opens its menu, whose "Enabled" brings it back.
    if ((aEvent->type() == QEvent::MouseButtonPress || aEvent->type() == QEvent::ContextMenu) &&
        !button->isEnabled() && !UserEnabled(button)) {
      // Reached only when the user has switched the button off. One disabled just by its running
      // request opens no menu here and comes back by itself.
      FButton = button;
      button->menu()->popup(button->mapToGlobal(QPoint(0, button->height())));
      return true;
    }
  }
  return TAppBar::eventFilter(aWatched, aEvent);
}

void TFRMTradeBar::popupMenuOrdersPopup() {
  if (FButton == nullptr) return;
  // The cancel button has no order to edit, so it offers the list of open orders in that place.
  mnuEditOrder->setVisible(Tag(FButton) != kCancelTag);
  mnuOpenOrders->setVisible(Tag(FButton) == kCancelTag);
  mnuButtonEnabled->setChecked(UserEnabled(FButton));
  // isVisibleTo tells the button's own setting, whether or not the bar itself is on screen.
  mnuButtonVisible->setChecked(FButton->isVisibleTo(toolTradeBar));
  const QString hotkey = Hotkey(FButton);
  mnuButtonShortcut->setText(hotkey.isEmpty() ? QString("Shortcut...") : "Shortcut (" + hotkey + ")...");
}

void TFRMTradeBar::mnuButtonShortcutClick() {
  Guarded([this] {
    if (FButton == nullptr || Tag(FButton) == 0) return;
    // Kept in a variable of its own, because the dialog runs an event loop and a global shortcut
    // pressed meanwhile can move FButton to another button.
    QWidget* button = FButton;
    std::string chosen;
    if (!AskHotkey(button, chosen)) return;
    SetHotkey(button, chosen);
    GetTradeBarINIFile().WriteString(button->objectName().toStdString(), "Hotkey", chosen);
  });
}

// The dialog asks HotkeyRefusal about the candidates, so the rules for a button's shortcut stay in
// one place. On cancel the result is false and aHotkey is left as it was; an accepted empty text
// means no shortcut.
bool TFRMTradeBar::AskHotkey(QWidget* aButton, std::string& aHotkey) {
  TFRMTradeBarHotkey dialog(this, ButtonCaption(aButton), Hotkey(aButton));
  dialog.Check = [this, aButton](const std::string& aText) { return HotkeyRefusal(aButton, aText); };
  if (dialog.exec() != QDialog::Accepted) return false;
  aHotkey = dialog.Chosen();
  return true;
}

void TFRMTradeBar::mnuEditOrderClick() {
  Guarded([this] {
    if (FButton != nullptr) EditOrder(FButton);
  });
}

void TFRMTradeBar::mnuButtonEnabledClick() {
  Guarded([this] {
    if (FButton == nullptr) return;
    SetUserEnabled(FButton, mnuButtonEnabled->isChecked());
    // Stores the user's flag, not isEnabled: a busy button would otherwise be saved as switched
    // off.
    GetTradeBarINIFile().WriteBool(FButton->objectName().toStdString(), "Enabled", UserEnabled(FButton));
  });
}

void TFRMTradeBar::mnuButtonVisibleClick() {
  Guarded([this] {
    if (FButton == nullptr) return;
    // A button hidden this way has no menu any more to bring it back; "Reset Buttons" shows it
    // again.
    FButton->setVisible(mnuButtonVisible->isChecked());
    GetTradeBarINIFile().WriteBool(FButton->objectName().toStdString(), "Visible",
                                   FButton->isVisibleTo(toolTradeBar));
  });
}

void TFRMTradeBar::btnResetClick() {
  popupMenuForm->popup(QCursor::pos());
}

void TFRMTradeBar::popupMenuFormPopup() {
  // The marks are read afresh at each opening, since these states also change by other ways than
  // this menu, such as the loading of the settings.
  mnuFormAlwaysVisible->setChecked(windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  mnuFormMagnet->setChecked(GetMagnet());
  mnuFormAutohide->setChecked(GetAutohide());
  mnuFormNotifications->setChecked(FNotifier.Enabled);
  UpdateMagnetItem();
  UpdateGlobalHotkeysItem();
}

void TFRMTradeBar::mnuFormNotificationsClick() {
  Guarded([this] {
    FNotifier.Enabled = mnuFormNotifications->isChecked();
    WriteTradeBarNotifications(GetTradeBarINIFile(), FNotifier.Enabled);
  });
}

TFRMTradeBarOpenOrders* TFRMTradeBar::OpenOrdersDialog() const {
  return FOpenOrders.data();
}

void TFRMTradeBar::mnuFormOpenOrdersClick() {
  Guarded([this] {
    TFRMTradeBarOpenOrders* list = FOpenOrders.data();
    if (list == nullptr) {
      list = new TFRMTradeBarOpenOrders(this);
      // The dialog is deleted when it closes and built anew the next time. Code that uses it later
      // therefore starts from FOpenOrders and tests it for null.
      list->setAttribute(Qt::WA_DeleteOnClose);
      list->setWindowFlag(Qt::WindowStaysOnTopHint, windowFlags().testFlag(Qt::WindowStaysOnTopHint));
      list->OnCancel = [this](const kyr::TkyrBinanceOrderUpdate& aOrder) { CancelOneOrder(aOrder); };
      FOpenOrders = list;
    }
    TkyrTradeBarExchange* exchange = GetExchange();
    list->SetOrders(FAccount.OpenOrders(),
                    exchange != nullptr ? exchange->GetFilters() : TkyrSymbolFilters());
    // A list opened again while a cancellation still runs has to start as busy.
    list->SetBusy(FCancelOneRequest != 0);
    list->show();
    list->raise();
    list->activateWindow();
  });
}

void TFRMTradeBar::CancelOneOrder(const kyr::TkyrBinanceOrderUpdate& aOrder) {
  if (FCancelOneRequest != 0) return;  // one at a time
  TkyrTradeBarExchange* exchange = GetExchange();
  if (exchange == nullptr) {
    ShowErrorMessage("Not logged in to an exchange: nothing was sent.");
    return;
  }
  TkyrTradeBarController controller(*exchange);
  // No button belongs to this request; the list shows it as busy instead, and FinishRequest knows
  // it by its number. The answer cannot come before the number is stored, because it is queued to
  // this same thread.
  FCancelOneRequest =
      StartRequest(nullptr, [controller, aOrder]() mutable { return controller.CancelOne(aOrder); });
  if (FOpenOrders != nullptr) FOpenOrders->SetBusy(true);
}

void TFRMTradeBar::UpdateMagnetItem() {
  // Without a desktop that keeps a strip free (no X server) there is no edge to snap to: the item
  // says why instead of doing nothing.
  const QString reason = DockingUnavailableReason();
  mnuFormMagnet->setEnabled(reason.isEmpty());
  mnuFormMagnet->setText(reason.isEmpty() ? QString("Magnet Form") : "Magnet Form (" + reason + ")");
  mnuFormMagnet->setToolTip(reason);
  // Hiding at an edge is a docked bar's: the item is there when the bar can dock.
  mnuFormAutohide->setEnabled(reason.isEmpty());
  mnuFormAutohide->setToolTip(
      reason.isEmpty() ? QString("A docked bar hides at its edge until the mouse touches it") : reason);
}

void TFRMTradeBar::mnuFormAlwaysVisibleClick() {
  Guarded([this] {
    // Goes by the window's real flag and not by the item's mark, then sets the mark to match.
    const bool onTop = !windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    SetStayOnTop(onTop);
    mnuFormAlwaysVisible->setChecked(onTop);
    GetTradeBarINIFile().WriteBool(WindowSection(), "AlwaysVisible", onTop);
  });
}

void TFRMTradeBar::mnuFormMagnetClick() {
  Guarded([this] {
    const bool magnet = mnuFormMagnet->isChecked();
    // Switching on starts at the top edge, whichever edge was used last. The edge the bar has at
    // the end of the session is stored by closeEvent.
    SetEdge(magnet ? TAppBarEdge::abeTop : TAppBarEdge::abeFloat);
    SetMagnet(magnet);
    GetTradeBarINIFile().WriteBool(WindowSection(), "FormMagnet", magnet);
  });
}

void TFRMTradeBar::mnuFormAutohideClick() {
  Guarded([this] {
    SetAutohide(mnuFormAutohide->isChecked());
    // Stores what the bar reports after the call, not what the menu item shows.
    GetTradeBarINIFile().WriteBool(WindowSection(), "FormAutohide", GetAutohide());
  });
}

void TFRMTradeBar::mnuFormResetButtonsClick() {
  Guarded([this] {
    TkyrTradeBarINIFile& ini = GetTradeBarINIFile();
    // Covers the separators and btnReset too. Shortcuts and orders are left as they are, and a
    // button whose request still runs stays disabled until that ends.
    for (QWidget* button : FToolbarButtons) {
      SetUserEnabled(button, true);
      button->setVisible(true);
      const std::string section = button->objectName().toStdString();
      ini.WriteBool(section, "Enabled", true);
      ini.WriteBool(section, "Visible", true);
    }
  });
}

void TFRMTradeBar::mnuFormMinimizeClick() {
  // Without a tray the icon could never be clicked again: the window manager keeps the window. A tool
  // window has no task-bar entry of its own (task bars skip it), so from here on a floating bar is an
  // ordinary window that task bars list; a docked bar stays what the window manager docks.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    if (!kyr::platform::IsScreenEdge(GetEdge()) && windowFlags().testFlag(Qt::Tool)) {
      // Qt hides the window when a flag changes; showMinimized below brings it back as an entry in
      // the task bar.
      setWindowFlag(Qt::Tool, false);
    }
    showMinimized();
    return;
  }
  hide();
  setWindowState(windowState() | Qt::WindowMinimized);
  // From here on the tray icon is the way back to the bar, so it appears exactly when the window
  // is hidden.
  TrayIcon1->show();
}

void TFRMTradeBar::mnuFormExitClick() {
  // Goes through closeEvent, which stores the edge and the floating place.
  close();
}

void TFRMTradeBar::TrayIcon1DblClick() {
  // Undoes the tray path of mnuFormMinimizeClick. Only the minimized bit is cleared below, so any
  // other window state is kept.
  TrayIcon1->hide();
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

// ---- Orders -------------------------------------------------------------------------------------

void TFRMTradeBar::OrderClick() {
  // Valid only inside a slot called by a signal: a shortcut gets here through click, and a direct
  // call would find no sender.
  auto* button = qobject_cast<QWidget*>(sender());
  if (button == nullptr) return;  // a click outside every button does nothing
  // DoOrder reads the button from FButton, both for its name in messages and to mark it busy.
  FButton = button;
  Guarded([this] {
    if (FButton->isEnabled()) DoOrder(GetTradeBarOrders().GetOrder(Tag(FButton) - 1));
  });
}

// Names a button for messages: "Order1 (Buy)" when it has a caption of its own, just "Order1" when
// the caption is missing or the same as the name. Null gives an empty text.
QString TFRMTradeBar::ButtonName(const QWidget* aButton) const {
  if (aButton == nullptr) return {};
  const QString name = aButton->objectName();
  const auto* button = qobject_cast<const QToolButton*>(aButton);
  const QString caption = button != nullptr ? button->text() : QString();
  return caption.isEmpty() || caption == name ? name : name + " (" + caption + ")";
}

// Refuses early, makes a plan, asks the user if the order wants that, and only then sends. Size
// and prices are read once, for the plan, so what was confirmed is what goes out even when the
// price on screen moves while the confirmation is open.
void TFRMTradeBar::DoOrder(const TkyrTradeBarOrder* aOrder) {
  TkyrTradeBarExchange* exchange = GetExchange();
  if (exchange == nullptr) {
    ShowErrorMessage("Not logged in to an exchange: nothing was sent.");
    return;
  }
  // The rules and the price on screen would be of two symbols.
  if (FSwitchRequest != 0) {
    ShowErrorMessage("The symbol is being switched: nothing was sent.");
    return;
  }
  TkyrTradeBarController controller(*exchange);
  // The plan is made on this thread, where the bar's account may be used; the controller is copied
  // for the worker only after the pointer has been taken out.
  controller.Account = &FAccount;
  const TkyrOrderPlanning planning =
      controller.Plan(aOrder, ButtonName(FButton).toStdString(), txtSize->text().toStdString(),
                      txtLast->text().toStdString(), FBid, FAsk);
  // The worker needs no account: the plan is made.
  controller.Account = nullptr;
  if (!planning) {
    ShowErrorMessage(FromUtf8(planning.Refusal));
    return;
  }
  // A copy that the worker's function copies again, as it runs on after this method has returned
  // and its local values are gone.
  const TkyrOrderPlan plan = *planning.Plan;
  if (aOrder->Confirmation && !ConfirmOrder(plan, StaleText())) return;
  // Followed from before it is sent: the user data may tell of it before the answer comes.
  FAccount.TrackOrder(plan);
  // Emptied so that the first status of the new order is shown even if it reads the same as the
  // last one of the order before.
  FShownOrderStatus.clear();
  // The button is busy until the answer is handled, so it cannot send a second order meanwhile;
  // the other buttons stay usable.
  StartRequest(FButton, [controller, plan]() mutable { return controller.Execute(plan); });
}

void TFRMTradeBar::btnCancelOpenOrdersClick() {
  FButton = btnCancelOpenOrders;
  TkyrTradeBarExchange* exchange = GetExchange();
  if (exchange == nullptr) {
    ShowErrorMessage("Not logged in to an exchange: nothing was sent.");
    return;
  }
  if (FSwitchRequest != 0) {
    ShowErrorMessage("The symbol is being switched: nothing was sent.");
    return;
  }
  // The login's symbol as the exchange lists it; before a login the shown one.
  std::string symbol = exchange->GetFilters().Symbol;
  if (symbol.empty()) symbol = txtSymbol->text().toStdString();
  TkyrTradeBarController controller(*exchange);
  StartRequest(btnCancelOpenOrders, [controller, symbol]() mutable { return controller.CancelAll(symbol); });
}

// Empty while the shown price is live. Otherwise it is the warning the confirmation shows, with
// the state and the time since when the price has been old.
QString TFRMTradeBar::StaleText() const {
  if (FConnectionState == csConnected) return {};
  return QString("The price is not live: the stream is %1 since %2.")
      .arg(QString::fromStdString(GetConnectionStateText(FConnectionState)),
           FConnectionStateSince.toString("HH:mm:ss"));
}

bool TFRMTradeBar::ConfirmOrder(const TkyrOrderPlan& aPlan, const QString& aStale) {
  return ShowOrderConfirmation(aPlan, aStale, this);
}

// Runs the request on a thread of its own and returns its number at once; the outcome comes to
// FinishRequest on the user-interface thread. Call it from that thread only, since FRequests has
// no lock. The request must own what it uses and must not touch widgets; the button is merely
// handed through. A null button is allowed.
int TFRMTradeBar::StartRequest(QWidget* aButton, std::function<TkyrOrderOutcome()> aRequest) {
  // Counted up before use, because 0 stands for "none" in FSwitchRequest and FCancelOneRequest.
  // Symbol switches draw from the same counter, so the numbers stay distinct within FRequests.
  const int id = ++FNextRequest;
  if (aButton != nullptr) {
    aButton->setProperty(kBusyProperty, true);
    UpdateEnabled(aButton);
  }
  FRequests.emplace(id, std::thread([this, id, aButton, request = std::move(aRequest)] {
                      TkyrOrderOutcome outcome;
                      // An exception that leaves a thread's function ends the program, so whatever
                      // is thrown becomes a failed outcome and reaches the user as a message.
                      try {
                        outcome = request();
                      } catch (const std::exception& e) {
                        outcome.Kind = okFailed;
                        outcome.Text = std::string("The request failed here: ") + e.what();
                      } catch (...) {
                        outcome.Kind = okFailed;
                        outcome.Text = "The request failed here.";
                      }
                      QMetaObject::invokeMethod(
                          this, [this, id, aButton, outcome] { FinishRequest(id, aButton, outcome); },
                          Qt::QueuedConnection);
                    }));
  return id;
}

void TFRMTradeBar::FinishRequest(int aID, QWidget* aButton, const TkyrOrderOutcome& aOutcome) {
  // The entry may be gone already: WaitForRequests can have joined the thread before this queued
  // call ran. The outcome is still handled then.
  if (auto request = FRequests.find(aID); request != FRequests.end()) {
    // Short, as posting this call was the last thing the worker did. It has to come before the
    // erase, since destroying a joinable thread ends the program.
    request->second.join();
    FRequests.erase(request);
  }
  // Released before the outcome is shown: a message box waits for the user, and the button would
  // stay locked until then.
  if (aButton != nullptr) {
    aButton->setProperty(kBusyProperty, false);
    UpdateEnabled(aButton);
  }
  if (aID == FCancelOneRequest) {
    FCancelOneRequest = 0;
    if (FOpenOrders != nullptr) FOpenOrders->SetBusy(false);
  }
  switch (aOutcome.Kind) {
    case okSent: {
      // The answer says what the order was when it was taken; when the user data already told more, that.
      std::string status;
      // The test for an empty number keeps an outcome without one from matching an account that
      // follows no order.
      if (!aOutcome.ClientOrderId.empty() && aOutcome.ClientOrderId == FAccount.TrackedClientOrderId())
        status = FAccount.OrderStatus();
      // Noted as shown, so that the next ApplyAccount does not put the same status up again.
      if (!status.empty()) FShownOrderStatus = status;
      ShowOrderStatus(FromUtf8(status.empty() ? aOutcome.Text : status));
      break;
    }
    case okNothing:
      ShowInformationMessage(FromUtf8(aOutcome.Text));
      break;
    case okRefused:
    case okUnknown:
    case okFailed:
      ShowErrorMessage(FromUtf8(aOutcome.Text));
      break;
  }
}

// Blocks until the running requests have ended. The workers post their results without waiting for
// this thread, so the two cannot hold each other up. The queued results stay in the event queue
// and find no entry in FRequests later.
void TFRMTradeBar::WaitForRequests() {
  for (auto& [id, thread] : FRequests) thread.join();
  FRequests.clear();
}

void TFRMTradeBar::ShowOrderStatus(const QString& aText, int aMilliseconds) {
  lblOrderStatus->setText(aText);
  // The label may have less room than the text needs, so the tooltip carries the whole of it.
  lblOrderStatus->setToolTip(aText);
  lblOrderStatus->show();
  // Starting a running timer begins anew, so a newer status gets its full time and is not cleared
  // by the older one's.
  FStatusTimer.start(aMilliseconds >= 0 ? aMilliseconds : kOrderStatusMilliseconds);
}

// ---- The account ------------------------------------------------------------------------------------

void TFRMTradeBar::ApplyAccount() {
  // Cleared before the account is read: a change that comes during the reading then posts another
  // update instead of being missed.
  FAccountPending = false;
  UpdateSizeQuantity();
  const std::string status = FAccount.OrderStatus();
  // This runs for any change of the account. Without the comparison an unrelated change would
  // bring back a status the timer has already cleared.
  if (!status.empty() && status != FShownOrderStatus) {
    FShownOrderStatus = status;
    ShowOrderStatus(FromUtf8(status));
  }
  const bool outOfSight = OutOfSight();
  for (const TkyrAccountNotice& notice : FAccount.TakeNotices()) {
    // The clicked order's fill is in its status line already.
    if (!notice.Tracked) ShowOrderStatus(FromUtf8(notice.Text), kFillNoticeMilliseconds);
    // Also for the clicked order's own fill, since the status line cannot be seen while the bar is
    // out of sight.
    if (outOfSight && FNotifier.Enabled) NotifyDesktop("Order filled", FromUtf8(notice.Text));
  }
  ApplyAccountField(FAccount.AccountField());
  if (FOpenOrders != nullptr) {
    TkyrTradeBarExchange* exchange = GetExchange();
    FOpenOrders->SetOrders(FAccount.OpenOrders(),
                           exchange != nullptr ? exchange->GetFilters() : TkyrSymbolFilters());
  }
}

// Shows position and account text in one of three looks: dimmed when stale, with the buy or sell
// colours when long or short, and plain otherwise. Stale is tested first, so an old position loses
// its colours. An empty text hides the field.
void TFRMTradeBar::ApplyAccountField(const TkyrAccountField& aField) {
  if (aField.Text.empty()) {
    lblAccount->hide();
    return;
  }
  lblAccount->setText(FromUtf8(aField.Text));
  lblAccount->setToolTip(FromUtf8(aField.ToolTip));
  lblAccount->setProperty(kAccountStaleProperty, aField.Stale);
  lblAccount->setProperty(kAccountSignProperty, aField.Sign == asLong    ? QVariant("LONG")
                                                : aField.Sign == asShort ? QVariant("SHORT")
                                                                         : QVariant());
  if (aField.Stale) {
    // Dimmed like a price that is not live; without the side's face, whose caption contrast dimming would
    // break.
    lblAccount->setStyleSheet(
        QString("QLabel { color: %1; }").arg(palette().color(QPalette::Disabled, QPalette::Text).name()));
  } else if (aField.Sign != asNone) {
    const QColor window = palette().color(QPalette::Window);
    const TkyrButtonColours side = OrderSideColours(
        aField.Sign == asLong ? tbosBuy : tbosSell,
        IsDarkColour({static_cast<std::uint8_t>(window.red()), static_cast<std::uint8_t>(window.green()),
                      static_cast<std::uint8_t>(window.blue())}));
    lblAccount->setStyleSheet(QString("QLabel { background-color: %1; color: %2; border-radius: 3px; }")
                                  .arg(QColor(side.Face.R, side.Face.G, side.Face.B).name(),
                                       QColor(side.Caption.R, side.Caption.G, side.Caption.B).name()));
  } else {
    lblAccount->setStyleSheet({});
  }
  // isHidden asks about the label's own setting, so a bar in the tray does not look like a newly
  // shown field each time.
  if (lblAccount->isHidden()) {
    lblAccount->show();
    // A column docked at a side makes room for the new field.
    if (GetEdge() == TAppBarEdge::abeLeft || GetEdge() == TAppBarEdge::abeRight) {
      ArrangeForEdge(GetEdge());
      UpdateAppBarPosition();
    }
  }
}

bool TFRMTradeBar::OutOfSight() const {
  if (!isVisible() || isMinimized()) return true;
  if (!GetAutohide() || !kyr::platform::IsScreenEdge(GetEdge())) return false;
  // Auto-hidden: slid into its edge but for a sliver.
  const bool column = GetEdge() == TAppBarEdge::abeLeft || GetEdge() == TAppBarEdge::abeRight;
  // Compares the real size across the edge with the full strip: a bar 4 pixels high in a strip of
  // 40 is hidden, one of 40 is in sight.
  return column ? width() < GetAppbarWidth() : height() < GetAppbarHeight();
}

void TFRMTradeBar::NotifyDesktop(const QString& aSummary, const QString& aBody) {
  FNotifier.Notify(aSummary, aBody);
}

// ---- Ticker and price freshness ----------------------------------------------------------------------

void TFRMTradeBar::OnTickerEvent(QObject* /*Sender*/, const std::string& aSymbol, const std::string& aLast) {
  // Only parses and posts, touching no widget, so it may be called on a thread other than the
  // bar's. A price that is no number is dropped here, and the shown one stays.
  long double price = 0;
  try {
    price = TradeBarStrToFloat(aLast);
  } catch (const TkyrTradeBarConvertError&) {
    return;
  }
  // The strings are copied into the call, because the caller's may be gone by the time it runs.
  QMetaObject::invokeMethod(
      this, [this, aSymbol, aLast, price] { ApplyTicker(aSymbol, aLast, price); }, Qt::QueuedConnection);
}

void TFRMTradeBar::OnBookTickerEvent(const std::string& aSymbol, const std::string& aBid,
                                     const std::string& aAsk) {
  long double bid = 0;
  long double ask = 0;
  try {
    bid = TradeBarStrToFloat(aBid);
    ask = TradeBarStrToFloat(aAsk);
  } catch (const TkyrTradeBarConvertError&) {
    return;
  }
  // Written as "not above zero" so that a value that is not a number is refused as well as zero
  // and negatives; "bid <= 0" would let it pass.
  if (!(bid > 0) || !(ask > 0) || aSymbol.empty()) return;
  QMetaObject::invokeMethod(
      this, [this, aSymbol, aBid, aAsk] { ApplyBookTicker(aSymbol, aBid, aAsk); }, Qt::QueuedConnection);
}

void TFRMTradeBar::ApplyBookTicker(const std::string& aSymbol, const std::string& aBid,
                                   const std::string& aAsk) {
  // Queued before a switch: never the old symbol's prices under the new name.
  if (!FCurrentSymbol.empty() && !SameSymbol(aSymbol, FCurrentSymbol)) return;
  // Kept as the exchange sent them, not rounded for the screen, since order planning and the size
  // preview use them.
  FBid = aBid;
  FAsk = aAsk;
  const auto shown = [this](const std::string& aPrice) {
    // A negative number of decimals means that the symbol's tick is not known, and the price is
    // shown as it came.
    return FromUtf8(FPriceDecimals >= 0 ? TradeBarPriceText(aPrice, FPriceDecimals) : aPrice);
  };
  const QString bid = shown(aBid);
  const QString ask = shown(aAsk);
  lblBidAsk->setText(bid + " / " + ask);
  // Stays zero should a price not parse. A bid of 100.10 and an ask of 100.12 give a spread of
  // 0.02; without known decimals it is written with 8.
  long double spread = 0;
  try {
    spread = TradeBarStrToFloat(aAsk) - TradeBarStrToFloat(aBid);
  } catch (const TkyrTradeBarConvertError&) {
  }
  const std::string spreadText =
      FormatDecimals(static_cast<double>(spread), FPriceDecimals >= 0 ? FPriceDecimals : 8);
  lblBidAsk->setToolTip("Bid " + bid + ", ask " + ask + ", spread " + FromUtf8(spreadText));
}

// Widens the field if the text does not fit and tells whether it did, so that the caller can
// arrange a column again. Needed are the text, the frame on both sides and 8 pixels of room: a
// text of 130 with a frame of 2 needs 142, so a field of 121 grows to 142.
bool TFRMTradeBar::FitFieldToText(QLineEdit* aField, const QString& aText) {
  const int needed = aField->fontMetrics().horizontalAdvance(aText) +
                     2 * aField->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 8;
  if (needed <= aField->width()) return false;
  aField->setFixedWidth(needed);
  return true;
}

void TFRMTradeBar::SetPriceDecimals(int aDecimals) {
  FPriceDecimals = aDecimals;
}

void TFRMTradeBar::ApplyTicker(const std::string& aSymbol, const std::string& aLast, long double aPrice) {
  // Drops prices of another symbol, such as those queued before a switch. Before a login has set
  // the current symbol any ticker is taken.
  if (!FCurrentSymbol.empty() && !SameSymbol(aSymbol, FCurrentSymbol)) return;
  FSymbol = aSymbol;
  FLast = aPrice;
  const QString price = FromUtf8(FPriceDecimals >= 0 ? TradeBarPriceText(aLast, FPriceDecimals) : aLast);
  // A price is what makes the display live again; ApplyConnectionState ignores the mere return of
  // the connection.
  FConnectionState = csConnected;
  setWindowTitle("$" + price + " - " + FromUtf8(aSymbol));
  // What the user is typing stays until Enter or Escape, and the symbol being switched to until the
  // switch ends.
  const bool ownField = !txtSymbol->isModified() && FSwitchRequest == 0;
  // Setting the text would also clear the field's modified mark, by which typing in progress is
  // recognised.
  if (ownField) txtSymbol->setText(FromUtf8(aSymbol));
  txtLast->setText(price);
  // Wide enough for the whole symbol and price: a field grows (never shrinks, so the buttons stay put)
  // when its text needs more room than the design's. A column docked at a side widens with it.
  const bool symbolGrew = FitFieldToText(txtSymbol, txtSymbol->text());
  // Measures one digit more than the price has, so that going from 99.99 to 100.00 does not move
  // the buttons.
  const bool priceGrew = FitFieldToText(txtLast, price + "0");
  if ((symbolGrew || priceGrew) &&
      (GetEdge() == TAppBarEdge::abeLeft || GetEdge() == TAppBarEdge::abeRight)) {
    ArrangeForEdge(GetEdge());
    UpdateAppBarPosition();
  }
  // After setText the cursor stands at the end, which would scroll a long text and hide its
  // beginning.
  if (ownField) txtSymbol->setCursorPosition(0);
  txtLast->setCursorPosition(0);
  QPalette colours = txtLast->palette();
  // Takes back the dimmed colour that a lost connection had set.
  colours.setColor(QPalette::Text, palette().color(QPalette::Text));
  txtLast->setPalette(colours);
  txtLast->setToolTip("Last price");
  QPalette bidAskColours = lblBidAsk->palette();
  bidAskColours.setColor(QPalette::WindowText, palette().color(QPalette::Text));
  lblBidAsk->setPalette(bidAskColours);
  // After the price field has been set, since the quantity and the tray's tooltip both read its
  // text.
  UpdateSizeQuantity();
  UpdateStateMark();
  setToolTip({});
  UpdateTrayToolTip();
}

void TFRMTradeBar::SetConnectionState(TkyrConnectionState aState) {
  // The time is taken at the call, not when the queued update gets its turn, so a busy interface
  // does not shift the "since" that is shown.
  const QDateTime now = QDateTime::currentDateTime();
  QMetaObject::invokeMethod(
      this, [this, aState, now] { ApplyConnectionState(aState, now); }, Qt::QueuedConnection);
}

void TFRMTradeBar::ApplyConnectionState(TkyrConnectionState aState, const QDateTime& aSince) {
  // Back online changes nothing yet: only a new price makes the shown one live again.
  if (aState == csConnected) return;
  // Taken only when the live state ends. A stream lost at 10:00:00 that changes to another offline
  // state at 10:00:05 is still shown as old since 10:00:00.
  if (FConnectionState == csConnected) FConnectionStateSince = aSince;
  FConnectionState = aState;
  const QString mark = QString::fromStdString(GetConnectionStateText(aState));
  QPalette colours = txtLast->palette();
  // The price stays readable but dimmed until the next ticker gives it the normal colour.
  colours.setColor(QPalette::Text, palette().color(QPalette::Disabled, QPalette::Text));
  txtLast->setPalette(colours);
  QPalette bidAskColours = lblBidAsk->palette();
  bidAskColours.setColor(QPalette::WindowText, palette().color(QPalette::Disabled, QPalette::Text));
  lblBidAsk->setPalette(bidAskColours);
  const QString tip =
      QString("Price not live (%1) since %2").arg(mark, FConnectionStateSince.toString("HH:mm:ss"));
  UpdateStateMark();
  txtLast->setToolTip(tip);
  setToolTip(tip);
  UpdateTrayToolTip();
}

void TFRMTradeBar::UpdateStateMark() {
  std::optional<TkyrHealthFigures> figures = HealthFigures();
  const bool live = FConnectionState == csConnected;
  // With no health figures and a live price there is nothing to report. If only the figures are
  // missing, the mark is made from empty ones with the market data link filled in below.
  if (!figures && live) {
    lblPriceState->hide();
    lblPriceState->setToolTip({});
    return;
  }
  TkyrHealthFigures shown = figures.value_or(TkyrHealthFigures());
  QString tip;
  if (!live) {
    // The price on screen decides: it stays old until a new ticker comes, even once connected again.
    TkyrHealthLinkStatus& market = shown.Links.at(hkMarketData);
    // Overwrites what the figures say of this link with the bar's own state and time, so that mark
    // and price agree.
    market = {true, FConnectionState, FConnectionStateSince.toMSecsSinceEpoch()};
    tip = QString("Price not live (%1) since %2")
              .arg(QString::fromStdString(GetConnectionStateText(FConnectionState)),
                   FConnectionStateSince.toString("HH:mm:ss"));
  }
  const TkyrHealthLevel level = GetHealthLevel(shown);
  if (figures) {
    if (!tip.isEmpty()) tip += "\n";
    tip += FromUtf8(GetHealthText(shown));
  }
  // Indexed by the health level, so the colours must stand in the order of that enumeration; at
  // throws for a level beyond the third.
  static constexpr std::array<const char*, 3> kColours{"#2e9d3a", "#e09000", "#d00000"};
  const QString style = QString("QLabel { background-color: %1; border-radius: 3px; margin: 6px 4px; }")
                            .arg(kColours.at(level));
  // Setting a style sheet makes Qt style the label again even when it is the same, and this runs
  // every second.
  if (lblPriceState->styleSheet() != style) lblPriceState->setStyleSheet(style);
  lblPriceState->setProperty("kyrHealth", FromUtf8(GetHealthLevelText(level)));
  // Never colour alone: the level is also the mark's accessible name and the tooltip's first words.
  lblPriceState->setAccessibleName("Health: " + FromUtf8(GetHealthLevelText(level)));
  lblPriceState->setToolTip(tip);
  lblPriceState->show();
}

void TFRMTradeBar::UpdateTrayToolTip() {
  // FSymbol is empty until a ticker or a finished switch sets it.
  if (FSymbol.empty()) {
    TrayIcon1->setToolTip("Trade Bar - not logged in");
    return;
  }
  QString tip = FromUtf8(FSymbol) + " " + txtLast->text() + " - " +
                QString::fromStdString(GetConnectionStateText(FConnectionState));
  if (FConnectionState != csConnected) tip += " since " + FConnectionStateSince.toString("HH:mm:ss");
  TrayIcon1->setToolTip(tip);
}

// ---- The symbol ---------------------------------------------------------------------------------

TkyrSymbolFilters TFRMTradeBar::SwitchExchangeSymbol(const std::string& /*aSymbol*/) {
  // What a bar without an exchange answers. RequestSymbolSwitch calls this on its worker thread,
  // where the exception turns into the refusal text; an override runs there too and must leave the
  // widgets alone.
  throw TkyrTradeBarException("Not logged in to an exchange.");
}

// Call this once the login is done: a current symbol that is not empty opens the symbol field and
// makes the bar drop tickers of other symbols.
void TFRMTradeBar::SetLoggedInSymbol(const std::string& aSymbol, int aPriceDecimals) {
  FCurrentSymbol = aSymbol;
  SetPriceDecimals(aPriceDecimals);
  txtSymbol->setText(FromUtf8(aSymbol));
  txtSymbol->setCursorPosition(0);
  FitFieldToText(txtSymbol, txtSymbol->text());
  // Guarded apart, so that the field is still unlocked when the settings file cannot be written.
  Guarded([this] { RememberSymbol(FCurrentSymbol); });
  UpdateSymbolField();
}

// Stores the symbol for the next login and puts it in the list of recent ones. File errors pass
// through to the caller, which guards the call.
void TFRMTradeBar::RememberSymbol(const std::string& aSymbol) {
  TkyrTradeBarINIFile& ini = GetTradeBarINIFile();
  ini.WriteString("SETTINGS", "Symbol", aSymbol);
  WriteTradeBarRecentSymbols(ini, AddRecentSymbol(ReadTradeBarRecentSymbols(ini), aSymbol));
}

// The field can be edited only when a symbol is set and no switch runs. Call it after a change of
// either, or the field stays in its old state.
void TFRMTradeBar::UpdateSymbolField() {
  const bool editable = !FCurrentSymbol.empty() && FSwitchRequest == 0;
  txtSymbol->setReadOnly(!editable);
  btnSymbols->setEnabled(editable);
  txtSymbol->setToolTip(editable ? QString("Symbol Name: type another and press Enter to switch")
                                 : "Symbol Name");
}

// setText also clears the modified mark, so tickers may write the field again.
void TFRMTradeBar::RestoreSymbolField() {
  if (FCurrentSymbol.empty()) return;
  txtSymbol->setText(FromUtf8(FCurrentSymbol));
  txtSymbol->setCursorPosition(0);
}

void TFRMTradeBar::popupMenuSymbolsPopup() {
  popupMenuSymbols->clear();
  std::vector<std::string> recent;
  // An unreadable list stays empty, and the menu then offers the current symbol alone.
  Guarded([&recent] { recent = ReadTradeBarRecentSymbols(GetTradeBarINIFile()); });
  if (!FCurrentSymbol.empty()) recent = AddRecentSymbol(recent, FCurrentSymbol);
  for (const std::string& symbol : recent) {
    QAction* item = popupMenuSymbols->addAction(FromUtf8(symbol));
    item->setCheckable(true);
    // Choosing the checked entry does nothing more: RequestSymbolSwitch finds the same symbol and
    // returns. A mark flipped by the click is put right when the menu is built next time.
    item->setChecked(SameSymbol(symbol, FCurrentSymbol));
    connect(item, &QAction::triggered, this, [this, symbol] { RequestSymbolSwitch(FromUtf8(symbol)); });
  }
}

// Takes the text from the field or the recent list, checks it here and lets a worker ask the
// exchange. It has its own thread code beside StartRequest because the result is the new symbol's
// rules and not an order outcome. An empty text or the current symbol only restores the field.
void TFRMTradeBar::RequestSymbolSwitch(const QString& aSymbol) {
  if (FCurrentSymbol.empty() || FSwitchRequest != 0) return;
  // Upper case in ASCII alone, as the settings keep symbols: other letters are the exchange's to match.
  const std::string typed = AsciiUpperCase(aSymbol.trimmed().toStdString());
  if (typed.empty() || SameSymbol(typed, FCurrentSymbol)) {
    RestoreSymbolField();
    return;
  }
  if (!IsSymbolText(typed)) {
    RestoreSymbolField();
    ShowOrderStatus("\"" + FromUtf8(typed) + "\" is no symbol: still " + FromUtf8(FCurrentSymbol) + ".");
    return;
  }
  const int id = ++FNextRequest;
  // Set before the thread starts. From here on orders and cancellations are refused, tickers leave
  // the symbol field alone and a second switch is turned away.
  FSwitchRequest = id;
  txtSymbol->setText(FromUtf8(typed));
  UpdateSymbolField();
  ShowOrderStatus("Switching to " + FromUtf8(typed) + "...");
  FRequests.emplace(id, std::thread([this, id, typed] {
                      // Left empty when the switch fails, which is how FinishSymbolSwitch tells
                      // failure from success; the error text then says why.
                      std::optional<TkyrSymbolFilters> rules;
                      std::string error;
                      try {
                        rules = SwitchExchangeSymbol(typed);
                      } catch (const std::exception& e) {
                        error = e.what();
                      } catch (...) {
                        error = "The switch failed here.";
                      }
                      QMetaObject::invokeMethod(
                          this,
                          [this, id, typed, rules, error] { FinishSymbolSwitch(id, typed, rules, error); },
                          Qt::QueuedConnection);
                    }));
}

void TFRMTradeBar::FinishSymbolSwitch(int aID, const std::string& aTyped,
                                      const std::optional<TkyrSymbolFilters>& aRules,
                                      const std::string& aError) {
  // As in FinishRequest, the thread may have been joined already.
  if (auto request = FRequests.find(aID); request != FRequests.end()) {
    request->second.join();
    FRequests.erase(request);
  }
  // Cleared before both ways out, because UpdateSymbolField opens the field only when no switch is
  // marked as running.
  FSwitchRequest = 0;
  // A refused switch leaves symbol, decimals and prices untouched: only the field goes back to the
  // symbol still traded.
  if (!aRules) {
    RestoreSymbolField();
    UpdateSymbolField();
    ShowOrderStatus(
        FromUtf8(aTyped + " refused: " + ExchangeErrorText(aError) + " Still " + FCurrentSymbol + "."),
        15000);
    return;
  }
  // The exchange's spelling, not the typed one. From this line on queued tickers of the old symbol
  // fail the comparison and are dropped.
  FCurrentSymbol = aRules->Symbol;
  FSymbol = aRules->Symbol;
  SetPriceDecimals(aRules->TickDecimals);
  // Empty until the new symbol's first tick: never the old price under the new name.
  FLast = 0;
  FBid.clear();
  FAsk.clear();
  txtLast->clear();
  lblBidAsk->clear();
  lblBidAsk->setToolTip("Bid / ask");
  setWindowTitle(FromUtf8(FCurrentSymbol));
  RestoreSymbolField();
  if (FitFieldToText(txtSymbol, txtSymbol->text()) &&
      (GetEdge() == TAppBarEdge::abeLeft || GetEdge() == TAppBarEdge::abeRight)) {
    ArrangeForEdge(GetEdge());
    UpdateAppBarPosition();
  }
  UpdateSymbolField();
  Guarded([this] { RememberSymbol(FCurrentSymbol); });
  ShowOrderStatus("Switched to " + FromUtf8(FCurrentSymbol));
  // Last, when the old prices are gone, so that neither the quantity nor the tray's tooltip uses
  // them with the new symbol.
  UpdateSizeQuantity();
  UpdateTrayToolTip();
}

// ---- Exceptions ---------------------------------------------------------------------------------

void TFRMTradeBar::Guarded(const std::function<void()>& aHandler) {
  try {
    // Exceptions must not travel through Qt's event loop, so slots run their work in here. One
    // that is thrown skips the rest of the handler, and the caller goes on as if it had returned.
    aHandler();
  } catch (...) {
    TApplicationEvents::HandleException(this, std::current_exception());
  }
}

// typeid compares the real class of the object, so classes derived from TkyrTradeBarException do
// not count, as they would in a catch clause.
void TFRMTradeBar::OnApplicationException(QObject* /*Sender*/, const std::exception& E) {
  // Exactly this class: what the exchange refused, shown as its code and text. Everything else is dropped
  // without a word.
  if (typeid(E) == typeid(TkyrTradeBarException))
    ShowErrorMessage(QString::fromStdString(ExchangeErrorText(E.what())));
}

// exec runs an event loop of its own: tickers, answers and account updates go on being handled
// while the box is open, so the caller's state should be settled before this call.
void TFRMTradeBar::ShowErrorMessage(const QString& aText) {
  QMessageBox box(QMessageBox::Critical, windowTitle(), aText, QMessageBox::Ok, this);
  box.exec();
}

void TFRMTradeBar::ShowInformationMessage(const QString& aText) {
  QMessageBox box(QMessageBox::Information, windowTitle(), aText, QMessageBox::Ok, this);
  box.exec();
}

}  // namespace tradebar
