/*
 * Builds, fills, sizes and places the modal dialog that shows an order for a last yes or no before
 * it goes out. ShowOrderConfirmation drives it: it constructs the dialog, has SetPlan copy the
 * plan's texts into read-only fields, then runs exec. Showing the dialog triggers showEvent, which
 * hides unused price rows, fits the window and places it beside the bar. The order type shown in
 * its field is also the state that row hiding reads, so the plan must be set before the dialog is
 * shown.
 */
#include "app/FTradeBarOrderConfirmation.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

namespace tradebar {

namespace {

// The design's client area: the least the dialog is.
constexpr int kDesignWidth = 258;
constexpr int kDesignHeight = 216;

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
  // On top as the bar is, so that the bar (always on top itself) cannot cover its rows.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setFont(QFont("Tahoma", 8));

  pnlBody = new QWidget(this);
  pnlBody->setObjectName("pnlBody");
  auto* grid = new QGridLayout(pnlBody);
  lblSymbol = NewLabel("lblSymbol", "Symbol", pnlBody);
  txtSymbol = NewField("txtSymbol", Qt::AlignLeft, pnlBody);
  // The palette is changed on a copy and set on this field alone, so the other fields keep the
  // standard background.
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
  for (QLineEdit* number : {txtSize, txtLimitPrice, txtStopPrice}) number->setText("0.00");
  // The order here is the order on screen, from top to bottom.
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
  // After the loop row is 6, an empty row below the last field. It takes the spare height, so the
  // fields stay together at the top when the design height exceeds what they need.
  grid->setRowStretch(row, 1);

  lblNotice = new QLabel(this);
  lblNotice->setObjectName("lblNotice");
  lblNotice->setWordWrap(true);
  lblNotice->setContentsMargins(8, 0, 8, 0);
  lblNotice->hide();

  pnlBottom = new QWidget(this);
  pnlBottom->setObjectName("pnlBottom");
  btnOk = new QPushButton("Ok", pnlBottom);
  btnOk->setObjectName("btnOk");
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
  outer->addWidget(lblNotice);
  outer->addWidget(pnlBottom);

  // These two results are what exec returns, and so what ShowOrderConfirmation tests.
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFRMTradeBarConfirmation::SetPlan(const TkyrOrderPlan& aPlan, const QString& aStale) {
  txtSymbol->setText(QString::fromStdString(aPlan.Symbol));
  txtOrderType->setText(QString::fromStdString(aPlan.TypeText()));
  txtOrderSide->setText(QString::fromStdString(aPlan.SideText()));
  // As they will be sent: on the symbol's grid, with its decimals.
  // A size typed in money or as a share shows both what was typed and the quantity it came to; a market
  // buy in the quote asset is sized by the exchange, so its quantity is an estimate.
  if (aPlan.SizeTyped.empty()) {
    txtSize->setText(QString::fromStdString(aPlan.QuantityText));
  } else if (!aPlan.QuoteOrderQtyText.empty()) {
    // With "100 USDT" typed and a quantity text of "0.002", this shows "100 USDT (about 0.002)";
    // the branch below would show "100 USDT = 0.002".
    txtSize->setText(QString::fromStdString(aPlan.SizeTyped + " (about " + aPlan.QuantityText + ")"));
  } else {
    txtSize->setText(QString::fromStdString(aPlan.SizeTyped + " = " + aPlan.QuantityText));
  }
  txtLimitPrice->setText(QString::fromStdString(aPlan.LimitPriceText));
  txtStopPrice->setText(QString::fromStdString(aPlan.StopPriceText));
  // The stale-price text comes first, then the size basis, then the warnings, each starting its
  // own line. An empty list hides the label, so it takes no height.
  QStringList notice;
  if (!aStale.isEmpty()) notice << aStale;
  if (!aPlan.SizeBasisText.empty()) notice << QString::fromStdString("Size: " + aPlan.SizeBasisText + ".");
  for (const std::string& warning : aPlan.Warnings) notice << QString::fromStdString(warning);
  lblNotice->setText(notice.join("\n"));
  lblNotice->setVisible(!notice.isEmpty());
  // An old price: Return must not send what the trader may not have meant.
  const bool stale = !aStale.isEmpty();
  // Both flags matter: a button with autoDefault on answers Return when it has the focus. With it
  // off on Ok, Return still goes to Cancel after the user has tabbed to Ok.
  btnOk->setDefault(!stale);
  btnOk->setAutoDefault(!stale);
  btnCancel->setDefault(stale);
  btnCancel->setAutoDefault(stale);
  (stale ? btnCancel : btnOk)->setFocus();
  // Each value whole: a long symbol or a price with many decimals widens its field, and the dialog.
  for (QLineEdit* field : {txtSymbol, txtOrderType, txtOrderSide, txtSize, txtLimitPrice, txtStopPrice})
    field->setMinimumWidth(TradeBarFieldWidthFor(*field, field->text()));
  FitToContents();
}

void TFRMTradeBarConfirmation::FitToContents() {
  // Texts, minimum widths and row visibility may have just changed; activating the layout makes
  // the sizes read below reflect them.
  layout()->activate();
  const int width = std::max(kDesignWidth, layout()->minimumSize().width());
  // The notice wraps, so its height depends on the width, which is therefore settled first. A
  // layout needing 300 by 190 gives a dialog of 300 by 216.
  const int height =
      std::max(kDesignHeight, layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                                            : layout()->minimumSize().height());
  setFixedSize(width, height);
}

// The order counts: hiding rows changes the size needed, and the placement works from the final
// size. All of it is done before the base class handles the event.
void TFRMTradeBarConfirmation::showEvent(QShowEvent* aEvent) {
  FormShow();
  FitToContents();
  PlaceByBar();
  QDialog::showEvent(aEvent);
}

void TFRMTradeBarConfirmation::PlaceByBar() {
  // The parent may be a widget inside the bar, so its top-level window is the one used.
  const QWidget* bar = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
  const QScreen* screen =
      bar != nullptr && bar->screen() != nullptr ? bar->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  QRect frame = frameGeometry();
  if (bar == nullptr || !bar->isVisible()) {
    frame.moveCenter(area.center());
  } else {
    const QRect barFrame = bar->frameGeometry();
    frame.moveCenter(QPoint(barFrame.center().x(), frame.center().y()));
    // With the bar's top at 400, a height of 216 and the area starting at 0, 184 fits and the
    // dialog covers 184 to 399. With the bar's top at 100 the result is -116, so it goes below.
    if (barFrame.top() - frame.height() >= area.top()) {
      frame.moveBottom(barFrame.top() - 1);
    } else {
      frame.moveTop(barFrame.bottom() + 1);
    }
    // Kept on the bar's screen.
    if (frame.right() > area.right()) frame.moveRight(area.right());
    // Left is corrected after right, and top after bottom, so a dialog larger than the area keeps
    // its top left corner visible.
    if (frame.left() < area.left()) frame.moveLeft(area.left());
    if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
    if (frame.top() < area.top()) frame.moveTop(area.top());
  }
  move(frame.topLeft());
}

void TFRMTradeBarConfirmation::FormShow() {
  // Read back from the field SetPlan filled; an empty or unknown text leaves both price rows
  // visible.
  const QString type = txtOrderType->text();
  const bool limitRow = type != "MARKET" && type != "STOP";
  const bool stopRow = type != "MARKET" && type != "LIMIT";
  lblLimitPrice->setVisible(limitRow);
  txtLimitPrice->setVisible(limitRow);
  lblStopPrice->setVisible(stopRow);
  txtStopPrice->setVisible(stopRow);
}

int TradeBarFieldWidthFor(const QLineEdit& aField, const QString& aText) {
  // The field's own hint is 17 "x" wide plus its frame and margins: the same frame around this text.
  const QFontMetrics metrics = aField.fontMetrics();
  // If "x" is 6 pixels wide and the hint is 112, the frame and margins are 112 - 102 = 10, so a
  // text of 150 pixels needs 160.
  int width = aField.sizeHint().width() - metrics.horizontalAdvance(QLatin1Char('x')) * 17 +
              metrics.horizontalAdvance(aText);
  for (const QToolButton* inside : aField.findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
    width += inside->sizeHint().width();
  return width;
}

std::string TradeBarConfirmationNumber(long double aValue) {
  std::array<char, 64> text{};
  // General format drops trailing zeros, so 1234.50 gives "1234.5", but it turns to an exponent
  // for very small or large values: 0.00001 gives "1e-05". Fifteen digits with sign, point and
  // exponent fit well within the 64 characters, and result.ptr marks the end since no terminator
  // is written.
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), aValue, std::chars_format::general, 15);
  return {text.data(), result.ptr};
}

bool ShowOrderConfirmation(const TkyrOrderPlan& aPlan, const QString& aStale, QWidget* aBar) {
  // The bar as parent makes the dialog transient for it: the window manager keeps it above the bar.
  const auto dialog = std::make_unique<TFRMTradeBarConfirmation>(aBar);
  dialog->SetPlan(aPlan, aStale);
  // exec blocks in its own event loop until the dialog closes; Cancel and Escape both give false.
  return dialog->exec() == QDialog::Accepted;
}

}  // namespace tradebar
