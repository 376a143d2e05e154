#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "app/uTradeBarOrders.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QPushButton;
class QGroupBox;
class QKeySequenceEdit;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QWidget;

namespace tradebar {

// The editor of one order button's definition. "OK" writes the controls back into the definition (a
// margin that is not a number, negative or finer than the tick, or a price without its kind keeps the
// editor open with that field marked); "Cancel", Escape and the close box leave the definition as it was.
// Every list is a choice of its items only. The button's keyboard shortcut is edited here too: it is kept
// beside the definition in its section, and OK refuses one the bar's rules refuse, saving nothing.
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
  QComboBox* cboLimitMarginUnit = nullptr;  // price units, ticks or percent (of the price it starts from)
  QWidget* tabOrderStop = nullptr;
  QComboBox* cboStopPrice = nullptr;
  QComboBox* cboStopMarginOperator = nullptr;
  QLineEdit* txtStopMarginValue = nullptr;
  QComboBox* cboStopMarginUnit = nullptr;
  QWidget* tabOrderStopLimit = nullptr;
  QComboBox* cboStopLimitStopPrice = nullptr;
  QComboBox* cboStopLimitStopPriceMarginOperator = nullptr;
  QLineEdit* txtStopLimitStopPriceMarginValue = nullptr;
  QComboBox* cboStopLimitStopPriceMarginUnit = nullptr;
  QComboBox* cboStopLimitLimitPrice = nullptr;
  QComboBox* cboStopLimitLimitPriceMarginOperator = nullptr;
  QLineEdit* txtStopLimitLimitPriceMarginValue = nullptr;
  QComboBox* cboStopLimitLimitPriceMarginUnit = nullptr;
  QCheckBox* chkReduceOnly = nullptr;  // futures only
  QLabel* lblHotkey = nullptr;
  QKeySequenceEdit* edtHotkey = nullptr;  // pressed, not typed; its clear button removes the shortcut
  QDialogButtonBox* pnlButtons = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
  QLabel* lblError = nullptr;  // what is wrong with a marked field

  // "Reduce only" is offered after a futures login only; on spot it is kept as it is, unseen.
  void SetFutures(bool aFutures);
  // The decimals a margin in price units may have: the symbol's tick (8 until a login says otherwise). A
  // margin in ticks is whole, one in percent has up to four decimals.
  void SetMarginDecimals(int aDecimals);
  int MarginDecimals() const { return FMarginDecimals; }

  // The button's shortcut as the bar has it ("Ctrl+1"; empty: none), shown in the Hotkey field.
  void SetHotkey(const std::string& aHotkey);
  // The shortcut in the field in the settings file's form (Qt's portable text); empty for none.
  std::string Hotkey() const;
  // True once OK took a shortcut other than the one SetHotkey gave.
  bool HotkeyChanged() const { return FHotkeyChanged; }
  // Why the bar refuses a shortcut (another button's, Cancel Orders' included), "" when it takes it. The
  // rule that a shortcut needs Ctrl, Alt or Meta applies without it.
  std::function<std::string(const std::string& aHotkey)> HotkeyCheck;

  // Writes the definition into its section, and the shortcut when OK changed it: a definition whose
  // shortcut was left alone writes no Hotkey key.
  void SaveSettings();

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
  std::string FHotkey;  // as given by SetHotkey
  bool FHotkeyChanged = false;

  void UpdateOrderTypePage();
  // The margin field's pattern and the unit's use for the unit and source chosen.
  void UpdateMarginField(QComboBox* aPrice, QComboBox* aUnit, QLineEdit* aMargin);
  int MarginDecimalsOf(const QComboBox* aUnit) const;
  long double MarginOf(QLineEdit* aField);
  void MarkInvalid(QWidget* aField, const QString& aMessage);
  void ClearInvalid(QWidget* aField);
  void OrderTypeChosen(int aIndex);
  void KeepFirstCombination();
  void FitHotkey();
};

}  // namespace tradebar
