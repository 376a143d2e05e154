#pragma once

#include <QDialog>
#include <string>

#include "app/uTradeBarOrders.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tradebar {

// The last look at an order before it is sent: one read-only row per value, the price rows that the
// order type has no use for hidden.
class TFRMTradeBarConfirmation : public QDialog {
  Q_OBJECT

 public:
  explicit TFRMTradeBarConfirmation(QWidget* aParent = nullptr);

  QWidget* pnlBody = nullptr;
  QLabel* lblSymbol = nullptr;
  QLineEdit* txtSymbol = nullptr;
  QLabel* lblOrderType = nullptr;
  QLineEdit* txtOrderType = nullptr;
  QLabel* lblOrderSide = nullptr;
  QLineEdit* txtOrderSide = nullptr;
  QLabel* lblSize = nullptr;
  QLineEdit* txtSize = nullptr;
  QLabel* lblLimitPrice = nullptr;
  QLineEdit* txtLimitPrice = nullptr;
  QLabel* lblStopPrice = nullptr;
  QLineEdit* txtStopPrice = nullptr;
  QWidget* pnlBottom = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;

 protected:
  void showEvent(QShowEvent* aEvent) override;

 private:
  // "MARKET" has no price rows, "LIMIT" no stop row, "STOP" no limit row; other texts show both.
  void FormShow();
};

// A number as the confirmation shows it: up to 15 significant digits, no trailing zeros, "." as the
// decimal separator whatever the user's locale (the bar reads and writes numbers that way).
std::string TradeBarConfirmationNumber(long double aValue);

// Asks the user to confirm the order; true when "Ok" was pressed. aOrderType is "MARKET", "LIMIT",
// "STOP" or "STOP LIMIT".
bool ShowOrderConfirmation(const std::string& aSymbol, const std::string& aOrderType,
                           TkyrTradeBarOrderSide aSide, long double aSize, long double aLimitPrice,
                           long double aStopPrice);

}  // namespace tradebar
