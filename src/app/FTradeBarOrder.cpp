/*
 * Edits one order definition in place, through the pointer given to SetOrder. LoadOrder fills the
 * fields, and the order type decides which price page is shown, read and checked. OK runs through
 * done, which calls ValidateOrder and then SaveOrder, and closes the dialog only if both succeed;
 * other ways of closing leave the definition alone. The hotkey is kept apart from the definition:
 * SetHotkey sets the starting value, done notes whether it changed, and SaveSettings, called after
 * that, writes it. Problems are shown by marking the field and filling one shared error line.
 */
#include "app/FTradeBarOrder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "app/FTradeBarOrderConfirmation.h"
#include "app/uTradeBarHelpers.h"
#include "app/uTradeBarHotkeys.h"
#include "app/uTradeBarINIFiles.h"

namespace tradebar {

namespace {

// An aSelected of -1 leaves the box with no item chosen, which ValidateOrder later refuses for a
// price that is in use.
QComboBox* NewCombo(const QString& aName, const QStringList& aItems, int aSelected, QWidget* aParent) {
  auto* combo = new QComboBox(aParent);
  combo->setObjectName(aName);
  // A choice of the items only: typed text would leave no item (index -1) behind a live button.
  combo->setEditable(false);
  combo->addItems(aItems);
  // Must follow addItems: Qt selects the first item when items go into an empty box, which would
  // undo a -1.
  combo->setCurrentIndex(aSelected);
  return combo;
}

QLineEdit* NewMargin(const QString& aName, QWidget* aParent) {
  auto* edit = new QLineEdit("0.00", aParent);
  edit->setObjectName(aName);
  edit->setAlignment(Qt::AlignRight);
  return edit;
}

// The item chosen, or -1 before one is.
int ItemIndex(const QComboBox* aCombo) {
  return aCombo->currentIndex();
}

// Digits with at most aDecimals after one ".": no sign, the operator gives the direction.
QRegularExpression MarginPattern(int aDecimals) {
  // Without decimals the point itself is refused: "5" fits, "5." does not.
  if (aDecimals <= 0) return QRegularExpression("[0-9]*");
  // For two decimals this gives [0-9]*(\.[0-9]{0,2})?, and the validator matches it against the
  // whole text: "12.34" fits, "12.345" does not.
  return QRegularExpression(QString("[0-9]*(\\.[0-9]{0,%1})?").arg(aDecimals));
}

// Item indexes go into the one-byte fields as they are: -1 is stored as 255.
template <typename TEnum>
TEnum ByteOf(int aIndex) {
  return static_cast<TEnum>(static_cast<std::uint8_t>(aIndex));
}

// The four fields that together describe one price. It holds plain pointers and owns nothing, so
// it can be copied freely, into lambdas too; the widgets belong to their Qt parents.
struct TPriceControls {
  QComboBox* Price;
  QComboBox* Operator;
  QLineEdit* Margin;
  QComboBox* Unit;
};

// Decimals allowed in a margin given in percent, whatever the symbol's tick.
constexpr int kPercentDecimals = 4;

// Builds one page of the order type stack: a titled group with two form rows for each price, first
// the price box, then operator, margin and unit side by side. Each caption holds both row labels,
// split at the "|": "Stop Price|Stop Margin" labels the first row "Stop Price" and the second
// "Stop Margin".
QWidget* NewPricePage(const QString& aName, const QString& aCaption,
                      const std::vector<std::pair<QString, TPriceControls>>& aRows, QWidget* aParent) {
  auto* page = new QWidget(aParent);
  page->setObjectName(aName);
  auto* group = new QGroupBox(aCaption, page);
  auto* form = new QFormLayout(group);
  for (const auto& [caption, controls] : aRows) {
    // The fields were created as children of the dialog; from here the group owns them, so they
    // are shown, hidden and destroyed with their page.
    controls.Price->setParent(group);
    controls.Operator->setParent(group);
    controls.Margin->setParent(group);
    controls.Unit->setParent(group);
    const auto separator = caption.indexOf('|');
    form->addRow(caption.left(separator), controls.Price);
    auto* margin = new QHBoxLayout();
    margin->addWidget(controls.Operator);
    margin->addWidget(controls.Margin, 1);
    margin->addWidget(controls.Unit);
    form->addRow(caption.mid(separator + 1), margin);
  }
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(group);
  return page;
}

}  // namespace

TFRMTradeBarOrder::TFRMTradeBarOrder(QWidget* aParent) : QDialog(aParent) {
  setObjectName("FRMTradeBarOrder");
  setWindowTitle("Order");
  // CustomizeWindowHint turns off the default title bar buttons, so just the title and the close
  // box asked for here appear.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowStaysOnTopHint);
  setFont(QFont("Tahoma", 8));
  // At least the design's size, and as tall as the page shown needs: a stop-limit's two prices never
  // squeeze the rows.
  setMinimumSize(258, 249);

  GroupBox1 = new QGroupBox("Order", this);
  GroupBox1->setObjectName("GroupBox1");
  Label2 = new QLabel("Description", GroupBox1);
  Label2->setObjectName("Label2");
  txtDescription = new QLineEdit(GroupBox1);
  txtDescription->setObjectName("txtDescription");
  Label1 = new QLabel("Order Type", GroupBox1);
  Label1->setObjectName("Label1");
  cboOrderType = NewCombo("cboOrderType", {"None", "Market", "Limit", "Stop", "Stop Limit"}, 0, GroupBox1);
  chkConfirmation = new QCheckBox("Confirmation", GroupBox1);
  chkConfirmation->setObjectName("chkConfirmation");
  Label11 = new QLabel("Order Side", GroupBox1);
  Label11->setObjectName("Label11");
  cboOrderSide = NewCombo("cboOrderSide", {"Buy", "Sell"}, 0, GroupBox1);

  // In the order of TkyrTradeBarOrderPrice and TkyrTradeBarMarginUnit: an item's index is the value.
  const QStringList priceItems{"Fixed Price", "<Last>", "<Bid>", "<Ask>", "<Mid>"};
  const QStringList operatorItems{"+", "-"};
  const QStringList unitItems{"Price", "Ticks", "%"};
  cboLimitMarginUnit = NewCombo("cboLimitMarginUnit", unitItems, 0, this);
  cboStopMarginUnit = NewCombo("cboStopMarginUnit", unitItems, 0, this);
  cboStopLimitStopPriceMarginUnit = NewCombo("cboStopLimitStopPriceMarginUnit", unitItems, 0, this);
  cboStopLimitLimitPriceMarginUnit = NewCombo("cboStopLimitLimitPriceMarginUnit", unitItems, 0, this);
  // The price boxes start with nothing chosen, so a newly picked order type makes the user choose
  // a base price before OK is accepted.
  cboLimitPrice = NewCombo("cboLimitPrice", priceItems, -1, this);
  cboLimitMarginOperator = NewCombo("cboLimitMarginOperator", operatorItems, 0, this);
  txtLimitMarginValue = NewMargin("txtLimitMarginValue", this);
  cboStopPrice = NewCombo("cboStopPrice", priceItems, -1, this);
  cboStopMarginOperator = NewCombo("cboStopMarginOperator", operatorItems, 0, this);
  txtStopMarginValue = NewMargin("txtStopMarginValue", this);
  cboStopLimitStopPrice = NewCombo("cboStopLimitStopPrice", priceItems, -1, this);
  cboStopLimitStopPriceMarginOperator =
      NewCombo("cboStopLimitStopPriceMarginOperator", operatorItems, 0, this);
  txtStopLimitStopPriceMarginValue = NewMargin("txtStopLimitStopPriceMarginValue", this);
  cboStopLimitLimitPrice = NewCombo("cboStopLimitLimitPrice", priceItems, -1, this);
  cboStopLimitLimitPriceMarginOperator =
      NewCombo("cboStopLimitLimitPriceMarginOperator", operatorItems, 0, this);
  txtStopLimitLimitPriceMarginValue = NewMargin("txtStopLimitLimitPriceMarginValue", this);

  // The pages are found by widget, not by index, in UpdateOrderTypePage, so the order in which
  // they are added does not matter.
  pageOrderType = new QStackedWidget(GroupBox1);
  pageOrderType->setObjectName("pageOrderType");
  tabOrderLimit = NewPricePage(
      "tabOrderLimit", "Limit",
      {{"Price|Margin", {cboLimitPrice, cboLimitMarginOperator, txtLimitMarginValue, cboLimitMarginUnit}}},
      pageOrderType);
  tabOrderStop = NewPricePage(
      "tabOrderStop", "Stop",
      {{"Price|Margin", {cboStopPrice, cboStopMarginOperator, txtStopMarginValue, cboStopMarginUnit}}},
      pageOrderType);
  tabOrderStopLimit = NewPricePage("tabOrderStopLimit", "Stop Limit",
                                   {{"Stop Price|Stop Margin",
                                     {cboStopLimitStopPrice, cboStopLimitStopPriceMarginOperator,
                                      txtStopLimitStopPriceMarginValue, cboStopLimitStopPriceMarginUnit}},
                                    {"Limit Price|Limit Margin",
                                     {cboStopLimitLimitPrice, cboStopLimitLimitPriceMarginOperator,
                                      txtStopLimitLimitPriceMarginValue, cboStopLimitLimitPriceMarginUnit}}},
                                   pageOrderType);
  for (QWidget* page : {tabOrderLimit, tabOrderStop, tabOrderStopLimit}) {
    pageOrderType->addWidget(page);
  }

  chkReduceOnly = new QCheckBox("Reduce only", GroupBox1);
  chkReduceOnly->setObjectName("chkReduceOnly");
  chkReduceOnly->setToolTip("The order may only reduce a position, never open or grow one");
  // Hidden until SetFutures(true) shows it.
  chkReduceOnly->hide();

  lblHotkey = new QLabel("Hotkey", GroupBox1);
  lblHotkey->setObjectName("lblHotkey");
  edtHotkey = new QKeySequenceEdit(GroupBox1);
  edtHotkey->setObjectName("edtHotkey");
  edtHotkey->setClearButtonEnabled(true);
  edtHotkey->setToolTip(
      "Press the key combination (with Ctrl, Alt or Meta) that acts like a click of "
      "this button while the bar has the keyboard");
  lblHotkey->setBuddy(edtHotkey);
  // Room for a combination of three modifiers and a long key name beside the clear button.
  if (const auto* field = edtHotkey->findChild<QLineEdit*>(); field != nullptr)
    edtHotkey->setMinimumWidth(TradeBarFieldWidthFor(*field, "Ctrl+Alt+Shift+PgDown"));

  pnlButtons = new QDialogButtonBox(this);
  pnlButtons->setObjectName("pnlButtons");
  btnOk = pnlButtons->addButton("OK", QDialogButtonBox::AcceptRole);
  btnOk->setObjectName("btnOk");
  btnOk->setDefault(true);
  btnCancel = pnlButtons->addButton("Cancel", QDialogButtonBox::RejectRole);
  btnCancel->setObjectName("btnCancel");
  // The base class's accept and reject both end in the virtual done, where the checking and saving
  // happen.
  connect(pnlButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(pnlButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  lblError = new QLabel(this);
  lblError->setObjectName("lblError");
  lblError->setWordWrap(true);
  lblError->setStyleSheet("color: #b00000;");
  lblError->hide();

  auto* form = new QFormLayout();
  form->addRow(Label2, txtDescription);
  form->addRow(Label1, cboOrderType);
  form->addRow(QString(), chkConfirmation);
  form->addRow(Label11, cboOrderSide);
  form->addRow(QString(), chkReduceOnly);
  form->addRow(lblHotkey, edtHotkey);
  auto* groupLayout = new QVBoxLayout(GroupBox1);
  groupLayout->addLayout(form);
  groupLayout->addWidget(pageOrderType);
  groupLayout->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->addWidget(GroupBox1, 1);
  layout->addWidget(lblError);
  layout->addWidget(pnlButtons);
  // Ties the dialog's minimum size to the layout, so the window grows when the price page or the
  // error line appears.
  layout->setSizeConstraint(QLayout::SetMinimumSize);

  for (QComboBox* combo : {cboOrderType, cboOrderSide}) {
    connect(combo, &QComboBox::currentIndexChanged, this, &TFRMTradeBarOrder::cboOrderTypeChange);
    connect(combo, &QComboBox::editTextChanged, this, &TFRMTradeBarOrder::cboOrderTypeChange);
  }
  // activated comes only from a choice by the user. currentIndexChanged would also fire when
  // LoadOrder sets the box, and would then replace the stored reduce-only setting with a default.
  connect(cboOrderType, &QComboBox::activated, this, &TFRMTradeBarOrder::OrderTypeChosen);
  connect(edtHotkey, &QKeySequenceEdit::editingFinished, this, &TFRMTradeBarOrder::KeepFirstCombination);
  // Sent for changes made by code as well, so SetHotkey and KeepFirstCombination also clear the
  // mark and refit the width.
  connect(edtHotkey, &QKeySequenceEdit::keySequenceChanged, this, [this] {
    ClearInvalid(edtHotkey);
    FitHotkey();
  });
  for (QLineEdit* margin : {txtLimitMarginValue, txtStopMarginValue, txtStopLimitStopPriceMarginValue,
                            txtStopLimitLimitPriceMarginValue}) {
    // textEdited is not sent for setText, so only typing takes the mark away here.
    connect(margin, &QLineEdit::textEdited, this, [this, margin] { ClearInvalid(margin); });
  }
  for (QComboBox* price : {cboOrderType, cboOrderSide, cboLimitPrice, cboStopPrice, cboStopLimitStopPrice,
                           cboStopLimitLimitPrice}) {
    connect(price, &QComboBox::activated, this, [this, price] { ClearInvalid(price); });
  }
  for (const TPriceControls& controls : std::initializer_list<TPriceControls>{
           {cboLimitPrice, cboLimitMarginOperator, txtLimitMarginValue, cboLimitMarginUnit},
           {cboStopPrice, cboStopMarginOperator, txtStopMarginValue, cboStopMarginUnit},
           {cboStopLimitStopPrice, cboStopLimitStopPriceMarginOperator, txtStopLimitStopPriceMarginValue,
            cboStopLimitStopPriceMarginUnit},
           {cboStopLimitLimitPrice, cboStopLimitLimitPriceMarginOperator, txtStopLimitLimitPriceMarginValue,
            cboStopLimitLimitPriceMarginUnit}}) {
    // Captures the four pointers by value, because the list being looped over is gone once the
    // constructor ends.
    const auto update = [this, controls] {
      ClearInvalid(controls.Margin);
      UpdateMarginField(controls.Price, controls.Unit, controls.Margin);
    };
    // Both the price and the unit decide how many decimals are allowed, so a change of either one,
    // by the user or by LoadOrder, sets the margin's rules anew.
    connect(controls.Price, &QComboBox::currentIndexChanged, this, update);
    connect(controls.Unit, &QComboBox::currentIndexChanged, this, update);
  }
  // Gives each margin field its first validator and width; until this call they would accept any
  // text.
  SetMarginDecimals(FMarginDecimals);
  // The type box was set before its signal was connected, so the page is brought in line by hand;
  // with "None" chosen it is hidden.
  UpdateOrderTypePage();
}

// Changes only whether the box can be seen. LoadOrder, OrderTypeChosen and SaveOrder handle its
// value the same way while it is hidden.
void TFRMTradeBarOrder::SetFutures(bool aFutures) {
  chkReduceOnly->setVisible(aFutures);
}

// Takes the number of decimals for margins in price units and applies it to all four margin fields
// at once. A negative count is treated as 0. Text already in a field is not altered; if it no
// longer fits, ValidateOrder refuses it.
void TFRMTradeBarOrder::SetMarginDecimals(int aDecimals) {
  FMarginDecimals = std::max(0, aDecimals);
  // Wide enough for a price of nine digits with every decimal the tick allows, in the font in use.
  const QString widest = QString(9, '0') + (FMarginDecimals > 0 ? "." + QString(FMarginDecimals, '0') : "");
  for (QLineEdit* margin : {txtLimitMarginValue, txtStopMarginValue, txtStopLimitStopPriceMarginValue,
                            txtStopLimitLimitPriceMarginValue}) {
    margin->setMinimumWidth(TradeBarFieldWidthFor(*margin, widest));
  }
  UpdateMarginField(cboLimitPrice, cboLimitMarginUnit, txtLimitMarginValue);
  UpdateMarginField(cboStopPrice, cboStopMarginUnit, txtStopMarginValue);
  UpdateMarginField(cboStopLimitStopPrice, cboStopLimitStopPriceMarginUnit, txtStopLimitStopPriceMarginValue);
  UpdateMarginField(cboStopLimitLimitPrice, cboStopLimitLimitPriceMarginUnit,
                    txtStopLimitLimitPriceMarginValue);
}

// Decimals allowed for the unit chosen: none for ticks, which are counted whole, four for percent,
// and the symbol's own for price units or when no unit is chosen.
int TFRMTradeBarOrder::MarginDecimalsOf(const QComboBox* aUnit) const {
  switch (ItemIndex(aUnit)) {
    case tbmuTicks:
      return 0;
    case tbmuPercent:
      return kPercentDecimals;
    default:
      return FMarginDecimals;
  }
}

// Brings the unit box and the margin's validator in line with the chosen price. Call it after
// changing any of these by code, because Qt sends no change signal when an index is set to the
// value it already has.
void TFRMTradeBarOrder::UpdateMarginField(QComboBox* aPrice, QComboBox* aUnit, QLineEdit* aMargin) {
  // A fixed price is the margin itself: in price units only.
  const bool fixed = ItemIndex(aPrice) == tbopValue;
  // Once the constructor has connected the signals, this change calls the method again from
  // within. The inner call finds the unit already at price, so it goes no deeper.
  if (fixed && ItemIndex(aUnit) != tbmuPrice) aUnit->setCurrentIndex(tbmuPrice);
  aUnit->setEnabled(!fixed);
  // setValidator does not delete the validator it replaces, and as a child of the field the old
  // one would stay until the field dies, one more for each change.
  delete aMargin->validator();
  aMargin->setValidator(new QRegularExpressionValidator(MarginPattern(MarginDecimalsOf(aUnit)), aMargin));
}

// Sets the reduce-only box after the user picks a type. Going back to the type the definition
// already has brings back its stored setting: for a limit order stored without reduce-only,
// choosing Stop and then Limit again leaves the box unticked.
void TFRMTradeBarOrder::OrderTypeChosen(int aIndex) {
  // A new kind of order starts with that kind's protection: a stop reduces only, unless unticked.
  if (FOrder == nullptr || aIndex != FOrder->OrderType) {
    chkReduceOnly->setChecked(DefaultReduceOnly(static_cast<TkyrTradeBarOrderType>(aIndex)));
  } else {
    chkReduceOnly->setChecked(FOrder->ReduceOnly);
  }
}

// Sets the hotkey the dialog starts from and makes it the value later changes are measured
// against. SetOrder does not load the hotkey, so the caller gives it here for each order.
void TFRMTradeBarOrder::SetHotkey(const std::string& aHotkey) {
  edtHotkey->setKeySequence(QKeySequence(QString::fromStdString(aHotkey), QKeySequence::PortableText));
  // In the field's own spelling, so that "ctrl+1" from a hand-edited file is no change.
  FHotkey = Hotkey();
  FHotkeyChanged = false;
  FitHotkey();
}

// The first combination in the field as portable text, such as "Ctrl+1", which does not depend on
// the user's language; empty when none is set.
std::string TFRMTradeBarOrder::Hotkey() const {
  const QKeySequence sequence = edtHotkey->keySequence();
  if (sequence.isEmpty()) return {};
  return QKeySequence(sequence[0]).toString(QKeySequence::PortableText).toStdString();
}

// Only ever widens: a shorter combination leaves the field at the width it has reached.
void TFRMTradeBarOrder::FitHotkey() {
  // A combination longer than the room kept for one (Meta as well) widens the field.
  if (const auto* field = edtHotkey->findChild<QLineEdit*>(); field != nullptr)
    edtHotkey->setMinimumWidth(
        std::max(edtHotkey->minimumWidth(), TradeBarFieldWidthFor(*field, field->text())));
}

// Runs when recording ends: Ctrl+1 followed by Ctrl+2 leaves Ctrl+1, the same one Hotkey()
// returns.
void TFRMTradeBarOrder::KeepFirstCombination() {
  // The field records up to four combinations in a row; a shortcut is one, and the field shows what is
  // kept.
  const QKeySequence sequence = edtHotkey->keySequence();
  if (sequence.count() > 1) edtHotkey->setKeySequence(QKeySequence(sequence[0]));
}

// Writes the definition and, only if the last accepted close found a new one, the hotkey under the
// order's ID. An emptied hotkey counts as a change and is written as empty text. Without an order
// nothing is written.
void TFRMTradeBarOrder::SaveSettings() {
  if (FOrder == nullptr) return;
  FOrder->SaveSettings();
  if (FHotkeyChanged) GetTradeBarINIFile().WriteString(FOrder->ID, "Hotkey", Hotkey());
}

// Keeps the pointer, not a copy: the order must live as long as the dialog may load, save or close
// with it. Null detaches the dialog and leaves the fields as they are; OK then closes without
// checking or saving.
void TFRMTradeBarOrder::SetOrder(TkyrTradeBarOrder* aOrder) {
  FOrder = aOrder;
  if (FOrder != nullptr) {
    LoadOrder();
  }
}

void TFRMTradeBarOrder::cboOrderTypeChange() {
  UpdateOrderTypePage();
}

// Shows the page of the chosen type. None, Market and no choice at all have no price to enter, so
// the whole page area is hidden.
void TFRMTradeBarOrder::UpdateOrderTypePage() {
  switch (ItemIndex(cboOrderType)) {
    case tbotLimit:
      pageOrderType->setCurrentWidget(tabOrderLimit);
      pageOrderType->show();
      break;
    case tbotStop:
      pageOrderType->setCurrentWidget(tabOrderStop);
      pageOrderType->show();
      break;
    case tbotStopLimit:
      pageOrderType->setCurrentWidget(tabOrderStopLimit);
      pageOrderType->show();
      break;
    default:
      pageOrderType->hide();
      break;
  }
}

// Copies the definition into the fields; FOrder must be set. Only the price fields of the order's
// own type are filled, and the other pages keep what they held before.
void TFRMTradeBarOrder::LoadOrder() {
  const TkyrTradeBarOrder& order = *FOrder;
  const auto show = [this](const TPriceControls& aControls, TkyrTradeBarOrderPrice aPrice,
                           TkyrTradeBarOrderOperator aOperator, TkyrTradeBarMarginUnit aUnit,
                           long double aMargin) {
    // The signals sent here may already adjust the fields: with a fixed price, a stored unit of
    // ticks is switched back to price as soon as it is set.
    aControls.Price->setCurrentIndex(aPrice);
    aControls.Operator->setCurrentIndex(aOperator);
    aControls.Unit->setCurrentIndex(aUnit);
    aControls.Margin->setText(QString::fromStdString(TradeBarFormatMargin(aMargin)));
    // Needed even though the boxes report changes: if both already had these indexes, no signal
    // came and the validator was not renewed.
    UpdateMarginField(aControls.Price, aControls.Unit, aControls.Margin);
  };
  txtDescription->setText(QString::fromStdString(order.Description));
  cboOrderType->setCurrentIndex(order.OrderType);
  // Called directly as well, since the box sends no signal when the type equals the one already
  // shown.
  UpdateOrderTypePage();
  cboOrderSide->setCurrentIndex(order.Side);
  chkConfirmation->setChecked(order.Confirmation);
  chkReduceOnly->setChecked(order.ReduceOnly);
  switch (order.OrderType) {
    case tbotLimit:
      show({cboLimitPrice, cboLimitMarginOperator, txtLimitMarginValue, cboLimitMarginUnit}, order.LimitPrice,
           order.LimitPriceOperator, order.LimitPriceUnit, order.LimitPriceMargin);
      break;
    case tbotStop:
      show({cboStopPrice, cboStopMarginOperator, txtStopMarginValue, cboStopMarginUnit}, order.StopPrice,
           order.StopPriceOperator, order.StopPriceUnit, order.StopPriceMargin);
      break;
    case tbotStopLimit:
      show({cboStopLimitStopPrice, cboStopLimitStopPriceMarginOperator, txtStopLimitStopPriceMarginValue,
            cboStopLimitStopPriceMarginUnit},
           order.StopPrice, order.StopPriceOperator, order.StopPriceUnit, order.StopPriceMargin);
      show({cboStopLimitLimitPrice, cboStopLimitLimitPriceMarginOperator, txtStopLimitLimitPriceMarginValue,
            cboStopLimitLimitPriceMarginUnit},
           order.LimitPrice, order.LimitPriceOperator, order.LimitPriceUnit, order.LimitPriceMargin);
      break;
    default:
      break;
  }
}

// Copies the fields into the definition, which must be set. Margins are parsed along the way, so
// an exception can leave the definition half changed; done keeps a copy to restore. Only prices of
// the chosen type are written: after a change from Limit to Market the definition still holds its
// former limit price settings.
void TFRMTradeBarOrder::SaveOrder() {
  TkyrTradeBarOrder& order = *FOrder;
  order.Description = txtDescription->text().toStdString();
  order.OrderType = ByteOf<TkyrTradeBarOrderType>(ItemIndex(cboOrderType));
  order.Side = ByteOf<TkyrTradeBarOrderSide>(ItemIndex(cboOrderSide));
  order.Confirmation = chkConfirmation->isChecked();
  order.ReduceOnly = chkReduceOnly->isChecked();
  const auto readLimit = [this, &order](const TPriceControls& aControls) {
    order.LimitPrice = ByteOf<TkyrTradeBarOrderPrice>(ItemIndex(aControls.Price));
    order.LimitPriceOperator = ByteOf<TkyrTradeBarOrderOperator>(ItemIndex(aControls.Operator));
    order.LimitPriceUnit = ByteOf<TkyrTradeBarMarginUnit>(ItemIndex(aControls.Unit));
    order.LimitPriceMargin = MarginOf(aControls.Margin);
  };
  const auto readStop = [this, &order](const TPriceControls& aControls) {
    order.StopPrice = ByteOf<TkyrTradeBarOrderPrice>(ItemIndex(aControls.Price));
    order.StopPriceOperator = ByteOf<TkyrTradeBarOrderOperator>(ItemIndex(aControls.Operator));
    order.StopPriceUnit = ByteOf<TkyrTradeBarMarginUnit>(ItemIndex(aControls.Unit));
    order.StopPriceMargin = MarginOf(aControls.Margin);
  };
  // Uses the type just stored above, not the former one. Stop and Stop Limit have separate fields
  // on screen but write to the same stop price members.
  switch (order.OrderType) {
    case tbotLimit:
      readLimit({cboLimitPrice, cboLimitMarginOperator, txtLimitMarginValue, cboLimitMarginUnit});
      break;
    case tbotStop:
      readStop({cboStopPrice, cboStopMarginOperator, txtStopMarginValue, cboStopMarginUnit});
      break;
    case tbotStopLimit:
      readStop({cboStopLimitStopPrice, cboStopLimitStopPriceMarginOperator, txtStopLimitStopPriceMarginValue,
                cboStopLimitStopPriceMarginUnit});
      readLimit({cboStopLimitLimitPrice, cboStopLimitLimitPriceMarginOperator,
                 txtStopLimitLimitPriceMarginValue, cboStopLimitLimitPriceMarginUnit});
      break;
    default:
      break;
  }
}

// Parses one margin for SaveOrder. On failure it marks the field and passes the exception on, so
// that done can undo the save and keep the dialog open.
long double TFRMTradeBarOrder::MarginOf(QLineEdit* aField) {
  try {
    return TradeBarStrToFloat(aField->text().toStdString());
  } catch (const TkyrTradeBarConvertError& error) {
    MarkInvalid(aField, QString::fromStdString(error.what()) + ". Use digits and a \".\" point.");
    throw;
  }
}

// Checks type, side, the prices on the shown page and then the hotkey, stopping at the first
// problem, so that one field is marked with one message. It changes nothing in the definition.
// Fields on hidden pages are not checked, as SaveOrder does not read them.
bool TFRMTradeBarOrder::ValidateOrder() {
  // A definition read with a type or side beyond the lists shows none chosen: saving it would keep a dead
  // button.
  if (ItemIndex(cboOrderType) < 0) {
    MarkInvalid(cboOrderType, "Choose an order type.");
    return false;
  }
  if (ItemIndex(cboOrderSide) < 0) {
    MarkInvalid(cboOrderSide, "Choose a side.");
    return false;
  }
  // Collects the prices that the chosen type uses: one for Limit or Stop, stop and then limit for
  // Stop Limit, none for Market or None.
  std::vector<TPriceControls> shown;
  switch (ItemIndex(cboOrderType)) {
    case tbotLimit:
      shown.push_back({cboLimitPrice, cboLimitMarginOperator, txtLimitMarginValue, cboLimitMarginUnit});
      break;
    case tbotStop:
      shown.push_back({cboStopPrice, cboStopMarginOperator, txtStopMarginValue, cboStopMarginUnit});
      break;
    case tbotStopLimit:
      shown.push_back({cboStopLimitStopPrice, cboStopLimitStopPriceMarginOperator,
                       txtStopLimitStopPriceMarginValue, cboStopLimitStopPriceMarginUnit});
      shown.push_back({cboStopLimitLimitPrice, cboStopLimitLimitPriceMarginOperator,
                       txtStopLimitLimitPriceMarginValue, cboStopLimitLimitPriceMarginUnit});
      break;
    default:
      break;
  }
  for (const TPriceControls& controls : shown) {
    if (ItemIndex(controls.Price) < 0) {
      MarkInvalid(controls.Price, R"(Choose "Fixed Price" or a price to start from for this price.)");
      return false;
    }
    const QString text = controls.Margin->text().trimmed();
    // The validator keeps a minus from being typed, but text set by LoadOrder does not pass
    // through it, so a negative stored margin can still turn up here.
    if (text.startsWith('-')) {
      MarkInvalid(controls.Margin, R"(A margin is never negative: "+" or "-" gives the direction.)");
      return false;
    }
    try {
      // Only the exception matters here; SaveOrder parses the value again when it stores it.
      static_cast<void>(TradeBarStrToFloat(text.toStdString()));
    } catch (const TkyrTradeBarConvertError& error) {
      MarkInvalid(controls.Margin, QString::fromStdString(error.what()) + ". Use digits and a \".\" point.");
      return false;
    }
    // Catches numbers that parse but break the unit's rule. "1.5" entered as a price stays in the
    // field when the unit is switched to ticks, where only whole numbers fit; "0.12345" is one
    // decimal too long for percent.
    if (!controls.Margin->hasAcceptableInput()) {
      const int unit = ItemIndex(controls.Unit);
      MarkInvalid(controls.Margin,
                  unit == tbmuTicks ? QString("A margin in ticks is a whole number.")
                  : unit == tbmuPercent
                      ? QString("At most %1 decimals in percent.").arg(kPercentDecimals)
                      : QString("At most %1 decimals: the symbol's tick.").arg(FMarginDecimals));
      return false;
    }
  }
  const std::string hotkey = Hotkey();
  std::string refused = CheckHotkey(hotkey, {});
  // The owner's check is asked only if one is set, the general check found nothing, and the hotkey
  // differs from the one the dialog started with.
  if (refused.empty() && HotkeyCheck && hotkey != FHotkey) refused = HotkeyCheck(hotkey);
  if (!refused.empty()) {
    MarkInvalid(edtHotkey, QString::fromStdString(refused));
    return false;
  }
  return true;
}

// Colours the field, moves the focus to it and shows the message in the shared error line. The
// "invalid" property records the mark so that ClearInvalid can tell whether there is one to
// remove.
void TFRMTradeBarOrder::MarkInvalid(QWidget* aField, const QString& aMessage) {
  aField->setProperty("invalid", true);
  // The shortcut field draws itself with a line edit inside.
  aField->setStyleSheet(QString("%1, %1 QLineEdit { background: #ffd6d6; border: 1px solid #c00000; }")
                            .arg(QString::fromLatin1(aField->metaObject()->className())));
  aField->setFocus();
  // Selects the faulty text, so that typing replaces it.
  if (auto* edit = qobject_cast<QLineEdit*>(aField); edit != nullptr) edit->selectAll();
  lblError->setText(aMessage);
  lblError->show();
}

// Does nothing for a field that is not marked, so editing some other field leaves the mark and its
// message in place.
void TFRMTradeBarOrder::ClearInvalid(QWidget* aField) {
  if (aField->property("invalid").toBool()) {
    aField->setProperty("invalid", false);
    aField->setStyleSheet(QString());
    lblError->hide();
  }
}

// Every close passes through here. An accepted one checks the fields, saves them and notes a
// hotkey change before the base class closes the dialog; returning early keeps it open.
void TFRMTradeBarOrder::done(int aResult) {
  // Only "OK" changes the definition; every other way out leaves it as it was.
  if (aResult == QDialog::Accepted && FOrder != nullptr) {
    if (!ValidateOrder()) return;  // stays open on the marked field
    // A full copy taken before SaveOrder writes directly into the definition, used to put it back
    // if a margin fails to parse.
    const TkyrTradeBarOrder before = *FOrder;
    try {
      SaveOrder();
    } catch (const TkyrTradeBarConvertError&) {
      *FOrder = before;  // nothing half-saved
      return;
    }
    // Set only after a successful save, and read by SaveSettings; a cancelled close leaves the
    // flag as it was.
    FHotkeyChanged = Hotkey() != FHotkey;
  }
  QDialog::done(aResult);
}

}  // namespace tradebar
