/*
 * Edits one trade bar order in a dialog, copying its fields into widgets and back. SetOrder keeps
 * a pointer to the caller's order and loads it, and done writes the widgets into that same object
 * before closing. Combo box indexes are used directly as enum values in both directions, so the
 * order of the items is part of the data format. The order type decides which price page is
 * visible and which price fields are loaded and saved. A margin that cannot be parsed is marked on
 * screen and keeps the dialog open.
 */
#include "app/FTradeBarOrder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <utility>
#include <vector>

#include "app/uTradeBarHelpers.h"

namespace tradebar {

namespace {

QComboBox* NewCombo(const QString& aName, const QStringList& aItems, int aSelected, QWidget* aParent) {
  auto* combo = new QComboBox(aParent);
  combo->setObjectName(aName);
  combo->setEditable(true);  // typed text is accepted; text that matches no item is index -1
  // Without NoInsert, pressing Enter on unknown text would append it as a new item, and its index
  // would then be saved as an enum value that does not exist.
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->addItems(aItems);
  // This has to follow addItems, because filling an empty combo selects its first item. With -1
  // the combo starts blank.
  combo->setCurrentIndex(aSelected);
  return combo;
}

QLineEdit* NewMargin(const QString& aName, QWidget* aParent) {
  auto* edit = new QLineEdit("0.00", aParent);
  edit->setObjectName(aName);
  edit->setAlignment(Qt::AlignRight);
  return edit;
}

// The item whose text the combo shows, or -1 when the typed text matches none.
int ItemIndex(const QComboBox* aCombo) {
  // The text is looked up because currentIndex need not follow what is being typed.
  // MatchFixedString ignores case, so "limit" finds "Limit" and gives 2.
  return aCombo->findText(aCombo->currentText(), Qt::MatchFixedString);
}

// Item indexes go into the one-byte fields as they are: -1 is stored as 255.
template <typename TEnum>
TEnum ByteOf(int aIndex) {
  return static_cast<TEnum>(static_cast<std::uint8_t>(aIndex));
}

// Groups the three widgets that describe one price, so the page builder and the load and save
// helpers can serve limit and stop prices alike. It does not own them.
struct TPriceControls {
  QComboBox* Price;
  QComboBox* Operator;
  QLineEdit* Margin;
};

// Each row's caption holds two labels split at the bar: "Stop Price|Stop Margin" has it at index
// 10, giving "Stop Price" for the price combo and "Stop Margin" for the line with operator and
// margin.
QWidget* NewPricePage(const QString& aName, const QString& aCaption,
                      const std::vector<std::pair<QString, TPriceControls>>& aRows, QWidget* aParent) {
  auto* page = new QWidget(aParent);
  page->setObjectName(aName);
  auto* group = new QGroupBox(aCaption, page);
  auto* form = new QFormLayout(group);
  for (const auto& [caption, controls] : aRows) {
    // The controls were created as children of the dialog; moving them into the group makes them
    // show and hide together with their page.
    controls.Price->setParent(group);
    controls.Operator->setParent(group);
    controls.Margin->setParent(group);
    const auto separator = caption.indexOf('|');
    form->addRow(caption.left(separator), controls.Price);
    auto* margin = new QHBoxLayout();
    margin->addWidget(controls.Operator);
    margin->addWidget(controls.Margin, 1);
    form->addRow(caption.mid(separator + 1), margin);
  }
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(group);
  return page;
}

}  // namespace

// The price controls are created before the pages that take them in, and the signals are connected
// last, so no slot can run while pageOrderType is still null.
TFRMTradeBarOrder::TFRMTradeBarOrder(QWidget* aParent) : QDialog(aParent) {
  setObjectName("FRMTradeBarOrder");
  setWindowTitle("Order");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::WindowStaysOnTopHint);
  setFont(QFont("Tahoma", 8));
  setFixedSize(258, 249);

  GroupBox1 = new QGroupBox("Order", this);
  GroupBox1->setObjectName("GroupBox1");
  Label2 = new QLabel("Description", GroupBox1);
  Label2->setObjectName("Label2");
  txtDescription = new QLineEdit(GroupBox1);
  txtDescription->setObjectName("txtDescription");
  Label1 = new QLabel("Order Type", GroupBox1);
  Label1->setObjectName("Label1");
  // Item positions must match the values of TkyrTradeBarOrderType, since the index is cast to it
  // on saving and compared with it when choosing the page. The side, price and operator lists
  // follow the same rule with their own enums.
  cboOrderType = NewCombo("cboOrderType", {"None", "Market", "Limit", "Stop", "Stop Limit"}, 0, GroupBox1);
  chkConfirmation = new QCheckBox("Confirmation", GroupBox1);
  chkConfirmation->setObjectName("chkConfirmation");
  Label11 = new QLabel("Order Side", GroupBox1);
  Label11->setObjectName("Label11");
  cboOrderSide = NewCombo("cboOrderSide", {"Buy", "Sell"}, 0, GroupBox1);

  const QStringList priceItems{"Fixed Price", "<Last>"};
  const QStringList operatorItems{"+", "-"};
  // The price combos start with nothing selected; one left blank on the page in use is saved as
  // 255.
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

  pageOrderType = new QStackedWidget(GroupBox1);
  pageOrderType->setObjectName("pageOrderType");
  tabOrderLimit = NewPricePage(
      "tabOrderLimit", "Limit",
      {{"Price|Margin", {cboLimitPrice, cboLimitMarginOperator, txtLimitMarginValue}}}, pageOrderType);
  tabOrderStop = NewPricePage("tabOrderStop", "Stop",
                              {{"Price|Margin", {cboStopPrice, cboStopMarginOperator, txtStopMarginValue}}},
                              pageOrderType);
  tabOrderStopLimit = NewPricePage(
      "tabOrderStopLimit", "Stop Limit",
      {{"Stop Price|Stop Margin",
        {cboStopLimitStopPrice, cboStopLimitStopPriceMarginOperator, txtStopLimitStopPriceMarginValue}},
       {"Limit Price|Limit Margin",
        {cboStopLimitLimitPrice, cboStopLimitLimitPriceMarginOperator, txtStopLimitLimitPriceMarginValue}}},
      pageOrderType);
  for (QWidget* page : {tabOrderLimit, tabOrderStop, tabOrderStopLimit}) {
    pageOrderType->addWidget(page);
  }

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
  auto* groupLayout = new QVBoxLayout(GroupBox1);
  groupLayout->addLayout(form);
  groupLayout->addWidget(pageOrderType);
  groupLayout->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->addWidget(GroupBox1, 1);
  layout->addWidget(lblError);

  // Picking an item and typing text arrive through different signals, so both are connected. The
  // side combo shares the slot, where a change of side just repeats the same page choice.
  for (QComboBox* combo : {cboOrderType, cboOrderSide}) {
    connect(combo, &QComboBox::currentIndexChanged, this, &TFRMTradeBarOrder::cboOrderTypeChange);
    connect(combo, &QComboBox::editTextChanged, this, &TFRMTradeBarOrder::cboOrderTypeChange);
  }
  for (QLineEdit* margin : {txtLimitMarginValue, txtStopMarginValue, txtStopLimitStopPriceMarginValue,
                            txtStopLimitLimitPriceMarginValue}) {
    // textEdited fires for the user's typing but not for setText, so filling the fields from an
    // order does not touch an error mark.
    connect(margin, &QLineEdit::textEdited, this, [this, margin] { ClearInvalid(margin); });
  }
  // No signal was sent for the initial "None", so the page area is hidden by this direct call.
  UpdateOrderTypePage();
}

// The order is not copied, so it must outlive its use here. Passing null detaches the dialog: the
// widgets keep their contents and done closes without saving.
void TFRMTradeBarOrder::SetOrder(TkyrTradeBarOrder* aOrder) {
  FOrder = aOrder;
  if (FOrder != nullptr) {
    LoadOrder();
  }
}

void TFRMTradeBarOrder::cboOrderTypeChange() {
  UpdateOrderTypePage();
}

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
    // None, Market and text that matches no item (-1) have no price to enter, so the whole page
    // area disappears.
    default:
      pageOrderType->hide();
      break;
  }
}

// Needs a non-null FOrder. Price controls are filled just for the order's own type; the other
// pages keep what they held.
void TFRMTradeBarOrder::LoadOrder() {
  const TkyrTradeBarOrder& order = *FOrder;
  const auto show = [&order](const TPriceControls& aControls, TkyrTradeBarOrderPrice aPrice,
                             TkyrTradeBarOrderOperator aOperator, long double aMargin) {
    // A stored 255 matches no item, so the combo comes up with nothing selected.
    aControls.Price->setCurrentIndex(aPrice);
    aControls.Operator->setCurrentIndex(aOperator);
    // The text shown through the order's CurrencyMask is also what SaveOrder later parses back
    // into the margin.
    aControls.Margin->setText(QString::fromStdString(TradeBarFormatFloat(aMargin, order.CurrencyMask)));
  };
  txtDescription->setText(QString::fromStdString(order.Description));
  cboOrderType->setCurrentIndex(order.OrderType);
  // setCurrentIndex sends no signal when the index is already the current one, so the page is set
  // directly.
  UpdateOrderTypePage();
  cboOrderSide->setCurrentIndex(order.Side);
  chkConfirmation->setChecked(order.Confirmation);
  switch (order.OrderType) {
    case tbotLimit:
      show({cboLimitPrice, cboLimitMarginOperator, txtLimitMarginValue}, order.LimitPrice,
           order.LimitPriceOperator, order.LimitPriceMargin);
      break;
    case tbotStop:
      show({cboStopPrice, cboStopMarginOperator, txtStopMarginValue}, order.StopPrice,
           order.StopPriceOperator, order.StopPriceMargin);
      break;
    case tbotStopLimit:
      show({cboStopLimitStopPrice, cboStopLimitStopPriceMarginOperator, txtStopLimitStopPriceMarginValue},
           order.StopPrice, order.StopPriceOperator, order.StopPriceMargin);
      show({cboStopLimitLimitPrice, cboStopLimitLimitPriceMarginOperator, txtStopLimitLimitPriceMarginValue},
           order.LimitPrice, order.LimitPriceOperator, order.LimitPriceMargin);
      break;
    default:
      break;
  }
}

// OrderType is assigned before the switch that reads it back. Price fields the chosen type does
// not use are left alone: changing a Limit order to Market keeps its old limit price settings in
// the order.
void TFRMTradeBarOrder::SaveOrder() {
  TkyrTradeBarOrder& order = *FOrder;
  order.Description = txtDescription->text().toStdString();
  order.OrderType = ByteOf<TkyrTradeBarOrderType>(ItemIndex(cboOrderType));
  order.Side = ByteOf<TkyrTradeBarOrderSide>(ItemIndex(cboOrderSide));
  order.Confirmation = chkConfirmation->isChecked();
  // Serves both the Limit page and the limit half of the Stop Limit page. Choosing "<Last>" and
  // "-" stores 1 and 1, while typing "last" without the brackets matches nothing and stores 255.
  const auto readLimit = [this, &order](const TPriceControls& aControls) {
    order.LimitPrice = ByteOf<TkyrTradeBarOrderPrice>(ItemIndex(aControls.Price));
    order.LimitPriceOperator = ByteOf<TkyrTradeBarOrderOperator>(ItemIndex(aControls.Operator));
    order.LimitPriceMargin = MarginOf(aControls.Margin);
  };
  const auto readStop = [this, &order](const TPriceControls& aControls) {
    order.StopPrice = ByteOf<TkyrTradeBarOrderPrice>(ItemIndex(aControls.Price));
    order.StopPriceOperator = ByteOf<TkyrTradeBarOrderOperator>(ItemIndex(aControls.Operator));
    order.StopPriceMargin = MarginOf(aControls.Margin);
  };
  switch (order.OrderType) {
    case tbotLimit:
      readLimit({cboLimitPrice, cboLimitMarginOperator, txtLimitMarginValue});
      break;
    case tbotStop:
      readStop({cboStopPrice, cboStopMarginOperator, txtStopMarginValue});
      break;
    case tbotStopLimit:
      // The stop price is read first, so when both margins are unreadable the stop margin is the
      // one that gets marked.
      readStop(
          {cboStopLimitStopPrice, cboStopLimitStopPriceMarginOperator, txtStopLimitStopPriceMarginValue});
      readLimit(
          {cboStopLimitLimitPrice, cboStopLimitLimitPriceMarginOperator, txtStopLimitLimitPriceMarginValue});
      break;
    default:
      break;
  }
}

long double TFRMTradeBarOrder::MarginOf(QLineEdit* aField) {
  try {
    return TradeBarStrToFloat(aField->text().toStdString());
  } catch (const TkyrTradeBarConvertError& error) {
    MarkInvalid(aField, QString::fromStdString(error.what()) + ". Use digits and a \".\" point.");
    // Rethrown with its type intact, because done catches TkyrTradeBarConvertError to keep the
    // dialog open.
    throw;
  }
}

// The "invalid" property is the flag ClearInvalid tests. Selecting all the text lets the next
// keystroke replace the bad value, and that edit also removes the mark.
void TFRMTradeBarOrder::MarkInvalid(QLineEdit* aField, const QString& aMessage) {
  aField->setProperty("invalid", true);
  aField->setStyleSheet("QLineEdit { background: #ffd6d6; border: 1px solid #c00000; }");
  aField->setFocus();
  aField->selectAll();
  lblError->setText(aMessage);
  lblError->show();
}

void TFRMTradeBarOrder::ClearInvalid(QLineEdit* aField) {
  // The test keeps the message in place while the user edits a different margin than the marked
  // one.
  if (aField->property("invalid").toBool()) {
    aField->setProperty("invalid", false);
    aField->setStyleSheet(QString());
    lblError->hide();
  }
}

// aResult plays no part in saving, so Escape and the close box write the order just as accepting
// does. Returning before QDialog::done leaves the dialog visible, with the failed field focused by
// MarkInvalid.
void TFRMTradeBarOrder::done(int aResult) {
  if (FOrder != nullptr) {
    try {
      SaveOrder();
    } catch (const TkyrTradeBarConvertError&) {
      return;  // stays open on the marked field
    }
  }
  QDialog::done(aResult);
}

}  // namespace tradebar
