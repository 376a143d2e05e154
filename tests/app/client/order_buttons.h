// An order button as a user sets one up, shared by the client's tests that place orders on the simulator.
#pragma once

#include "app/uTradeBarOrders.h"

namespace tradebar_test {

// Limit and stop prices below the last trade (the limit by 1000 ticks); a stop closes a position.
inline tradebar::TkyrTradeBarOrder Button(tradebar::TkyrTradeBarOrderType aType,
                                          tradebar::TkyrTradeBarOrderSide aSide,
                                          long double aStopMargin = 0) {
  tradebar::TkyrTradeBarOrder order;
  order.OrderType = aType;
  order.Side = aSide;
  order.LimitPrice = order.StopPrice = tradebar::tbopLast;
  order.LimitPriceOperator = order.StopPriceOperator = tradebar::tbomMinus;
  order.LimitPriceMargin = 1000;
  order.StopPriceMargin = aStopMargin;
  order.ReduceOnly = aType == tradebar::tbotStop || aType == tradebar::tbotStopLimit;
  return order;
}

}  // namespace tradebar_test
