#pragma once

#include <QDialog>

#include "app/uTradeBarOrders.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QWidget;

namespace tradebar {

// The editor of one order button's definition. Closing it in any way writes the controls back into
// the definition; a margin that is not a number keeps it open with that field marked.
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
  QLabel* lblError = nullptr;  // what is wrong with a marked field

  virtual void LoadOrder();
  // Throws TkyrTradeBarConvertError for a margin that is not a number (the fields before it are set).
  virtual void SaveOrder();

  void done(int aResult) override;

 protected Q_SLOTS:
  void cboOrderTypeChange();

 private:
  TkyrTradeBarOrder* FOrder = nullptr;

  void UpdateOrderTypePage();
  long double MarginOf(QLineEdit* aField);
  void MarkInvalid(QLineEdit* aField, const QString& aMessage);
  void ClearInvalid(QLineEdit* aField);
};

}  // namespace tradebar
