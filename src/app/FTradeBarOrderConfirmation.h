#pragma once

#include <QDialog>
#include <string>

#include "app/uTradeBarOrderPlan.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tradebar {

// The last look at an order before it is sent: one read-only row per value as it will be sent, the price
// rows that the order type has no use for hidden, and what the bar could not check or a price that is not
// live. Opened over its bar (transient for it, on its screen, beside it and on top of it), so that the bar
// never covers it.
class TFRMTradeBarConfirmation : public QDialog {
  Q_OBJECT

 public:
  explicit TFRMTradeBarConfirmation(QWidget* aParent = nullptr);

  // Fills the rows from the plan; aStale ("" when the price is live) makes "Cancel" the default button.
  void SetPlan(const TkyrOrderPlan& aPlan, const QString& aStale);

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
  QLabel* lblNotice = nullptr;  // warnings and a price that is not live; hidden when there are none
  QWidget* pnlBottom = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;

 protected:
  void showEvent(QShowEvent* aEvent) override;

 private:
  // "MARKET" has no price rows, "LIMIT" no stop row, "STOP" no limit row; other texts show both.
  void FormShow();
  // Beside the bar on the bar's screen: above it when there is room, else below; never over it.
  void PlaceByBar();
  // The design's size at least, and as large as the rows and the notice need in the font and scale in use.
  void FitToContents();
};

// The width aField needs to show aText whole in its font: the text, the field's frame and margins, and
// what sits inside it (a clear button).
int TradeBarFieldWidthFor(const QLineEdit& aField, const QString& aText);

// A number as the confirmation shows it: up to 15 significant digits, no trailing zeros, "." as the
// decimal separator whatever the user's locale (the bar reads and writes numbers that way).
std::string TradeBarConfirmationNumber(long double aValue);

// Asks the user to confirm the plan; true when "Ok" was pressed. aBar: the window it belongs to (null: the
// primary screen's centre).
bool ShowOrderConfirmation(const TkyrOrderPlan& aPlan, const QString& aStale, QWidget* aBar);

}  // namespace tradebar
