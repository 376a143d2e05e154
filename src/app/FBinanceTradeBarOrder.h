#pragma once

#include "app/FTradeBarOrder.h"

namespace tradebar {

// The order editor of the Binance trade bar: only its caption differs.
class TFRMBinanceTradeBarOrder : public TFRMTradeBarOrder {
  Q_OBJECT

 public:
  explicit TFRMBinanceTradeBarOrder(QWidget* aParent = nullptr);
};

}  // namespace tradebar
