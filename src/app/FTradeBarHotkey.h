#pragma once
// The small dialog that takes a button's keyboard shortcut: the combination is pressed, not typed,
// and one that breaks the rules is refused with the reason while the dialog stays open.

#include <QDialog>
#include <QString>

#include <functional>
#include <string>

class QKeySequenceEdit;
class QLabel;
class QPushButton;

namespace tradebar {

class TFRMTradeBarHotkey : public QDialog {
  Q_OBJECT

 public:
  TFRMTradeBarHotkey(QWidget* aParent, const QString& aButton, const QString& aCurrent);

  QKeySequenceEdit* edtHotkey = nullptr;
  QLabel* lblHotkeyError = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnClear = nullptr;
  QPushButton* btnCancel = nullptr;

  // The reason a shortcut is refused, empty when it is taken.
  std::function<std::string(const std::string& aHotkey)> Check;

  // The chosen shortcut in the settings file's form; empty for none.
  std::string Chosen() const;

 private:
  void btnOkClick();
};

}  // namespace tradebar
