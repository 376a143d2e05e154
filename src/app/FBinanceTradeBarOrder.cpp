/*
 * Gives the shared order editor its Binance object name and window caption.
 */
#include "app/FBinanceTradeBarOrder.h"

namespace tradebar {

TFRMBinanceTradeBarOrder::TFRMBinanceTradeBarOrder(QWidget* aParent) : TFRMTradeBarOrder(aParent) {
  setObjectName("FRMBinanceTradeBarOrder");
  setWindowTitle("Binance Order");
}

}  // namespace tradebar
