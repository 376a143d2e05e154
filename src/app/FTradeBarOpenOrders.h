#pragma once

#include <QDialog>
#include <functional>
#include <vector>

#include "app/uTradeBarSymbolRules.h"
#include "binance/kyrBinance_UserData.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace tradebar {

// The symbol's open orders, conditional ones included, one row each with a cancel of its own. The bar
// keeps the list current from the user data while it is open; a cancel runs on the bar's worker, one at
// a time, and its outcome goes to the bar's status line.
class TFRMTradeBarOpenOrders : public QDialog {
  Q_OBJECT

 public:
  explicit TFRMTradeBarOpenOrders(QWidget* aParent = nullptr);

  QTableWidget* grdOrders = nullptr;
  QLabel* lblEmpty = nullptr;
  QPushButton* btnClose = nullptr;

  // Asked to cancel the order of a row.
  std::function<void(const kyr::TkyrBinanceOrderUpdate&)> OnCancel;

  void SetOrders(const std::vector<kyr::TkyrBinanceOrderUpdate>& aOrders, const TkyrSymbolFilters& aRules);
  // While a cancel runs, no other can be asked for.
  void SetBusy(bool aBusy);
  const std::vector<kyr::TkyrBinanceOrderUpdate>& Orders() const { return FOrders; }
  // The cancel button of a row; null outside the rows.
  QPushButton* CancelButton(int aRow) const;

 private:
  std::vector<kyr::TkyrBinanceOrderUpdate> FOrders;
  bool FBusy = false;
};

}  // namespace tradebar
