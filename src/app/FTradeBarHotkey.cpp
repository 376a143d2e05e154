/*
 * Takes a shortcut in a key-sequence field and closes as accepted only when Check, if set, has no
 * objection. OK hands Check the text from Chosen, the same text a later Chosen call returns while
 * the field is unchanged.
 */
#include "app/FTradeBarHotkey.h"

#include <QDialogButtonBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tradebar {

TFRMTradeBarHotkey::TFRMTradeBarHotkey(QWidget* aParent, const QString& aButton, const QString& aCurrent)
    : QDialog(aParent) {
  setObjectName("FRMTradeBarHotkey");
  setWindowTitle("Shortcut - " + aButton);
  auto* layout = new QVBoxLayout(this);
  auto* prompt =
      new QLabel("Press the key combination for \"" + aButton + "\" (with Ctrl, Alt or Meta):", this);
  prompt->setWordWrap(true);
  layout->addWidget(prompt);
  // PortableText reads key names untranslated, the form Chosen writes, so a shortcut reads back
  // alike under any interface language.
  edtHotkey = new QKeySequenceEdit(QKeySequence(aCurrent, QKeySequence::PortableText), this);
  edtHotkey->setObjectName("edtHotkey");
  layout->addWidget(edtHotkey);
  lblHotkeyError = new QLabel(this);
  lblHotkeyError->setObjectName("lblHotkeyError");
  lblHotkeyError->setWordWrap(true);
  lblHotkeyError->setStyleSheet("color: #B00020;");
  lblHotkeyError->hide();
  layout->addWidget(lblHotkeyError);
  auto* buttons = new QDialogButtonBox(this);
  btnOk = buttons->addButton(QDialogButtonBox::Ok);
  btnOk->setObjectName("btnOk");
  btnClear = buttons->addButton("Clear", QDialogButtonBox::ResetRole);
  btnClear->setObjectName("btnClear");
  btnCancel = buttons->addButton(QDialogButtonBox::Cancel);
  btnCancel->setObjectName("btnCancel");
  layout->addWidget(buttons);
  // As large as the prompt and a refusal need, wrapped: the dialog grows when the refusal shows.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  connect(btnOk, &QPushButton::clicked, this, &TFRMTradeBarHotkey::btnOkClick);
  // Clear only empties the field; OK must still follow for "no shortcut" to be taken.
  connect(btnClear, &QPushButton::clicked, edtHotkey, &QKeySequenceEdit::clear);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::string TFRMTradeBarHotkey::Chosen() const {
  const QKeySequence sequence = edtHotkey->keySequence();
  // The edit takes up to four combinations; a shortcut is the first one.
  if (sequence.isEmpty()) return {};
  // With Ctrl+1, Ctrl+2 in the field, sequence[0] is Ctrl+1 and the result is "Ctrl+1".
  return QKeySequence(sequence[0]).toString(QKeySequence::PortableText).toStdString();
}

void TFRMTradeBarHotkey::btnOkClick() {
  // Calling an empty std::function throws, so an unset Check counts as no objection; a cleared
  // field reaches Check as an empty string.
  const std::string reason = Check ? Check(Chosen()) : std::string();
  if (!reason.empty()) {
    lblHotkeyError->setText(QString::fromStdString(reason));
    lblHotkeyError->show();
    return;
  }
  accept();
}

}  // namespace tradebar
