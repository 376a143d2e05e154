#pragma once

#include <QDialog>

#include "app/uTradeBarOrders.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QPushButton;
class QGroupBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QWidget;

namespace tradebar {

// The editor of one order button's definition. "OK" writes the controls back into the definition (a
// margin that is not a number, negative or finer than the tick, or a price without its kind keeps the
// editor open with that field marked); "Cancel", Escape and the close box leave the definition as it was.
// Every list is a choice of its items only.
class TFRMTradeBarOrder : public QDialog {
  Q_OBJECT

 public:
  explicit TFRMTradeBarOrder(QWidget* aParent = nullptr);

  TkyrTradeBarOrder* Order() const { return FOrder; }
  // Not owned; a definition (not null) is loaded into the controls at once.
  void SetOrder(TkyrTradeBarOrder* aOrder);

  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* txtDescription = nullptr;
  QLabel* Label1 = nullptr;
  QComboBox* cboOrderType = nullptr;
  QCheckBox* chkConfirmation = nullptr;
  QLabel* Label11 = nullptr;
  QComboBox* cboOrderSide = nullptr;
  QStackedWidget* pageOrderType = nullptr;
  QWidget* tabOrderLimit = nullptr;
  QComboBox* cboLimitPrice = nullptr;
  QComboBox* cboLimitMarginOperator = nullptr;
  QLineEdit* txtLimitMarginValue = nullptr;
  QWidget* tabOrderStop = nullptr;
  QComboBox* cboStopPrice = nullptr;
  QComboBox* cboStopMarginOperator = nullptr;
  QLineEdit* txtStopMarginValue = nullptr;
  QWidget* tabOrderStopLimit = nullptr;
  QComboBox* cboStopLimitStopPrice = nullptr;
  QComboBox* cboStopLimitStopPriceMarginOperator = nullptr;
  QLineEdit* txtStopLimitStopPriceMarginValue = nullptr;
  QComboBox* cboStopLimitLimitPrice = nullptr;
  QComboBox* cboStopLimitLimitPriceMarginOperator = nullptr;
  QLineEdit* txtStopLimitLimitPriceMarginValue = nullptr;
  QCheckBox* chkReduceOnly = nullptr;  // futures only
  QDialogButtonBox* pnlButtons = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
  QLabel* lblError = nullptr;  // what is wrong with a marked field

  // "Reduce only" is offered after a futures login only; on spot it is kept as it is, unseen.
  void SetFutures(bool aFutures);
  // The decimals a margin may have: the symbol's tick (8 until a login says otherwise).
  void SetMarginDecimals(int aDecimals);
  int MarginDecimals() const { return FMarginDecimals; }

  virtual void LoadOrder();
  // Throws TkyrTradeBarConvertError for a margin that is not a number (the fields before it are set).
  virtual void SaveOrder();
  // False, with the first faulty field marked, when "OK" cannot save.
  bool ValidateOrder();

  void done(int aResult) override;

 protected Q_SLOTS:
  void cboOrderTypeChange();

 private:
  TkyrTradeBarOrder* FOrder = nullptr;
  int FMarginDecimals = 8;

  void UpdateOrderTypePage();
  long double MarginOf(QLineEdit* aField);
  void MarkInvalid(QWidget* aField, const QString& aMessage);
  void ClearInvalid(QWidget* aField);
  void OrderTypeChosen(int aIndex);
};

}  // namespace tradebar
