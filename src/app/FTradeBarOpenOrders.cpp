/*
 * Shows open orders in a table and hands a row's order to the owner's OnCancel when its button is
 * clicked. SetOrders keeps its own copy of the list and rebuilds the cells from it, reusing the
 * items and buttons that rows already have. The buttons know only their row number, so a click
 * looks up the order in the stored list at that moment. SetBusy and SetOrders share the busy flag,
 * so a list refresh in the middle of a cancel does not enable the buttons again.
 */
#include "app/FTradeBarOpenOrders.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>
#include <string>

#include "app/uTradeBarHelpers.h"

namespace tradebar {

namespace {

// The order must match both the header labels and the cells array in SetOrders, which is indexed
// by these values. colCancel stays last, since the column count is colCancel + 1.
enum TColumn : std::uint8_t {
  colKind,
  colSide,
  colType,
  colQuantity,
  colPrice,
  colTrigger,
  colFilled,
  colStatus,
  colCancel
};

QString Text(const std::string& aText) {
  return QString::fromStdString(aText);
}

// Turns a name such as PARTIALLY_FILLED into "PARTIALLY FILLED".
QString Words(std::string aText) {
  std::replace(aText.begin(), aText.end(), '_', ' ');
  return Text(aText);
}

// A number at the symbol's decimals; blank where the order has none.
QString Amount(const std::string& aText, int aDecimals) {
  if (aText.empty()) return {};
  const std::string text = TradeBarPriceText(aText, aDecimals);
  // The test runs on the formatted text: one made of zeros and points alone, such as "0.00",
  // leaves the cell blank.
  return text.find_first_not_of("0.") == std::string::npos ? QString() : Text(text);
}

}  // namespace

TFRMTradeBarOpenOrders::TFRMTradeBarOpenOrders(QWidget* aParent) : QDialog(aParent) {
  setObjectName("FRMTradeBarOpenOrders");
  setWindowTitle("Open Orders");
  auto* layout = new QVBoxLayout(this);
  grdOrders = new QTableWidget(0, colCancel + 1, this);
  grdOrders->setObjectName("grdOrders");
  grdOrders->setHorizontalHeaderLabels(
      {"Kind", "Side", "Type", "Quantity", "Price", "Trigger", "Filled", "Status", ""});
  grdOrders->verticalHeader()->hide();
  grdOrders->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grdOrders->setSelectionMode(QAbstractItemView::NoSelection);
  grdOrders->setFocusPolicy(Qt::NoFocus);
  grdOrders->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  layout->addWidget(grdOrders);
  lblEmpty = new QLabel("No open orders.", this);
  lblEmpty->setObjectName("lblEmpty");
  layout->addWidget(lblEmpty);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnClose = new QPushButton("Close", this);
  btnClose->setObjectName("btnClose");
  buttons->addWidget(btnClose);
  layout->addLayout(buttons);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::close);
  resize(720, 260);
}

void TFRMTradeBarOpenOrders::SetOrders(const std::vector<kyr::TkyrBinanceOrderUpdate>& aOrders,
                                       const TkyrSymbolFilters& aRules) {
  FOrders = aOrders;
  // Shrinking the count deletes the surplus rows with their items and buttons; the rows that
  // remain are updated in place below.
  grdOrders->setRowCount(static_cast<int>(FOrders.size()));
  const int price = aRules.PriceDecimals();
  const int quantity = aRules.QuantityDecimals();
  for (int row = 0; row < static_cast<int>(FOrders.size()); ++row) {
    const kyr::TkyrBinanceOrderUpdate& order = FOrders.at(static_cast<std::size_t>(row));
    const QString cells[] = {order.Algo ? QString("Conditional") : QString("Order"),
                             Text(order.Side),
                             Words(order.Type.empty() ? order.OriginalType : order.Type),
                             Amount(order.Quantity, quantity),
                             Amount(order.Price, price),
                             Amount(order.StopPrice, price),
                             Amount(order.ExecutedQty, quantity),
                             Words(order.Status)};
    for (int column = colKind; column <= colStatus; ++column) {
      auto* item = grdOrders->item(row, column);
      if (item == nullptr) {
        item = new QTableWidgetItem;
        grdOrders->setItem(row, column, item);
      }
      item->setText(cells[column]);
      if (column >= colQuantity && column <= colFilled)
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    auto* cancel = qobject_cast<QPushButton*>(grdOrders->cellWidget(row, colCancel));
    if (cancel == nullptr) {
      cancel = new QPushButton("Cancel");
      grdOrders->setCellWidget(row, colCancel, cancel);
      // The row is read when clicked: the list may have changed under the button since it was made.
      connect(cancel, &QPushButton::clicked, this, [this, row] {
        // A click can come after the list became shorter than this row, and OnCancel may be unset.
        // The order is passed by reference into FOrders, so the reference holds only until the
        // next SetOrders.
        if (FBusy || row >= static_cast<int>(FOrders.size()) || !OnCancel) return;
        OnCancel(FOrders.at(static_cast<std::size_t>(row)));
      });
    }
    cancel->setObjectName(QString("btnCancelOrder%1").arg(row));
    cancel->setToolTip(QString("Cancel order %1").arg(order.OrderId));
    // A row added while a cancel runs starts disabled as well.
    cancel->setEnabled(!FBusy);
  }
  lblEmpty->setVisible(FOrders.empty());
}

void TFRMTradeBarOpenOrders::SetBusy(bool aBusy) {
  // Kept for the rows SetOrders makes later and for the check in the click handler; the loop
  // reaches only the rows that exist now.
  FBusy = aBusy;
  for (int row = 0; row < grdOrders->rowCount(); ++row) {
    if (QPushButton* cancel = CancelButton(row); cancel != nullptr) cancel->setEnabled(!aBusy);
  }
}

QPushButton* TFRMTradeBarOpenOrders::CancelButton(int aRow) const {
  if (aRow < 0 || aRow >= grdOrders->rowCount()) return nullptr;
  return qobject_cast<QPushButton*>(grdOrders->cellWidget(aRow, colCancel));
}

}  // namespace tradebar
