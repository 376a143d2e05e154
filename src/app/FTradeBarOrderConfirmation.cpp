/*
 * Builds a frameless modal dialog from the values of one order and turns the user's answer into a
 * bool. ShowOrderConfirmation fills the read-only fields and then runs the dialog; showing it
 * triggers showEvent, where FormShow reads the order type back out of its own text field to decide
 * which price rows stay visible. The fields therefore have to be filled before exec. Numbers pass
 * through TradeBarConfirmationNumber, so their text does not follow the locale.
 */
#include "app/FTradeBarOrderConfirmation.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <array>
#include <charconv>
#include <memory>

namespace tradebar {

namespace {

QLineEdit* NewField(const QString& aName, Qt::Alignment aAlignment, QWidget* aParent) {
  auto* field = new QLineEdit(aParent);
  field->setObjectName(aName);
  field->setReadOnly(true);
  field->setAlignment(aAlignment);
  return field;
}

QLabel* NewLabel(const QString& aName, const QString& aText, QWidget* aParent) {
  auto* label = new QLabel(aText, aParent);
  label->setObjectName(aName);
  return label;
}

}  // namespace

TFRMTradeBarConfirmation::TFRMTradeBarConfirmation(QWidget* aParent) : QDialog(aParent) {
  setObjectName("FRMTradeBarConfirmation");
  setWindowTitle("TradeBar - Confirmation");
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setFont(QFont("Tahoma", 8));
  setFixedSize(258, 216);

  pnlBody = new QWidget(this);
  pnlBody->setObjectName("pnlBody");
  auto* grid = new QGridLayout(pnlBody);
  lblSymbol = NewLabel("lblSymbol", "Symbol", pnlBody);
  txtSymbol = NewField("txtSymbol", Qt::AlignLeft, pnlBody);
  // A copy of the field's own palette is changed, so only the background differs from the other
  // fields.
  QPalette sky = txtSymbol->palette();
  sky.setColor(QPalette::Base, QColor(0xA6, 0xCA, 0xF0));
  txtSymbol->setPalette(sky);
  lblOrderType = NewLabel("lblOrderType", "Order Type", pnlBody);
  txtOrderType = NewField("txtOrderType", Qt::AlignLeft, pnlBody);
  lblOrderSide = NewLabel("lblOrderSide", "Order Side", pnlBody);
  txtOrderSide = NewField("txtOrderSide", Qt::AlignLeft, pnlBody);
  lblSize = NewLabel("lblSize", "Size", pnlBody);
  txtSize = NewField("txtSize", Qt::AlignRight, pnlBody);
  lblLimitPrice = NewLabel("lblLimitPrice", "Limit Price", pnlBody);
  txtLimitPrice = NewField("txtLimitPrice", Qt::AlignRight, pnlBody);
  lblStopPrice = NewLabel("lblStopPrice", "Stop Price", pnlBody);
  txtStopPrice = NewField("txtStopPrice", Qt::AlignRight, pnlBody);
  // Placeholder text only: ShowOrderConfirmation overwrites all three before the dialog appears.
  for (QLineEdit* number : {txtSize, txtLimitPrice, txtStopPrice}) number->setText("0.00");
  const std::array<std::pair<QLabel*, QLineEdit*>, 6> rows = {{{lblSymbol, txtSymbol},
                                                               {lblOrderType, txtOrderType},
                                                               {lblOrderSide, txtOrderSide},
                                                               {lblSize, txtSize},
                                                               {lblLimitPrice, txtLimitPrice},
                                                               {lblStopPrice, txtStopPrice}}};
  int row = 0;
  for (const auto& [label, field] : rows) {
    grid->addWidget(label, row, 0);
    grid->addWidget(field, row, 1);
    ++row;
  }
  // After the loop row is 6, the first unused row. Giving it all the stretch keeps the rows packed
  // at the top, also when FormShow hides some of them and the fixed dialog size leaves a gap.
  grid->setRowStretch(row, 1);

  pnlBottom = new QWidget(this);
  pnlBottom->setObjectName("pnlBottom");
  btnOk = new QPushButton("Ok", pnlBottom);
  btnOk->setObjectName("btnOk");
  // Enter presses this button, so it confirms the order.
  btnOk->setDefault(true);
  btnCancel = new QPushButton("Cancel", pnlBottom);
  btnCancel->setObjectName("btnCancel");
  auto* buttons = new QHBoxLayout(pnlBottom);
  buttons->addStretch(1);
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(pnlBody, 1);
  outer->addWidget(pnlBottom);

  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Runs on each show. Rows are hidden before the base handler runs, and the centre comes from the
// available area of the primary screen, which leaves out panels and docks.
void TFRMTradeBarConfirmation::showEvent(QShowEvent* aEvent) {
  FormShow();
  if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
    QRect frame = geometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  QDialog::showEvent(aEvent);
}

void TFRMTradeBarConfirmation::FormShow() {
  const QString type = txtOrderType->text();
  // Each test lists the types that lack the row, and the comparison is exact and case-sensitive.
  // "STOP LIMIT" equals none of the three texts, so both rows show; "LIMIT" gives limitRow true
  // and stopRow false.
  const bool limitRow = type != "MARKET" && type != "STOP";
  const bool stopRow = type != "MARKET" && type != "LIMIT";
  lblLimitPrice->setVisible(limitRow);
  txtLimitPrice->setVisible(limitRow);
  lblStopPrice->setVisible(stopRow);
  txtStopPrice->setVisible(stopRow);
}

// General format at precision 15 picks fixed or exponent notation by magnitude: 0.5 gives "0.5",
// 0.00001 gives "1e-05". At 15 digits the longest result, with sign, point and exponent, stays far
// below 64 characters, so the error code is not consulted. to_chars writes no terminating null;
// result.ptr marks the end.
std::string TradeBarConfirmationNumber(long double aValue) {
  std::array<char, 64> text{};
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), aValue, std::chars_format::general, 15);
  return {text.data(), result.ptr};
}

bool ShowOrderConfirmation(const std::string& aSymbol, const std::string& aOrderType,
                           TkyrTradeBarOrderSide aSide, long double aSize, long double aLimitPrice,
                           long double aStopPrice) {
  const auto dialog = std::make_unique<TFRMTradeBarConfirmation>();
  dialog->txtSymbol->setText(QString::fromStdString(aSymbol));
  dialog->txtOrderType->setText(QString::fromStdString(aOrderType));
  // A side that is neither buy nor sell leaves the field empty.
  dialog->txtOrderSide->setText(aSide == tbosBuy ? "BUY" : aSide == tbosSell ? "SELL" : "");
  dialog->txtSize->setText(QString::fromStdString(TradeBarConfirmationNumber(aSize)));
  dialog->txtLimitPrice->setText(QString::fromStdString(TradeBarConfirmationNumber(aLimitPrice)));
  dialog->txtStopPrice->setText(QString::fromStdString(TradeBarConfirmationNumber(aStopPrice)));
  // exec blocks in a nested event loop until a button or Escape closes the dialog; Escape counts
  // as a rejection.
  return dialog->exec() == QDialog::Accepted;
}

}  // namespace tradebar
