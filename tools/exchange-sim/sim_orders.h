#pragma once
// Matching of the simulated exchange. The engine is a price-taker: market orders fill at the last
// price, resting limit orders fill at their own price once the market trades through it, stop orders
// wait for their trigger. The operations are members of Core (sim_exchange.h); this header holds the
// fee schedule and helpers they share with the REST handlers.

#include <string>

#include "sim_market.h"

namespace exsim {

inline constexpr Dec kSpotFeeRate = 100000;         // 0.1 %
inline constexpr Dec kFuturesTakerFeeRate = 40000;  // 0.04 %
inline constexpr Dec kFuturesMakerFeeRate = 20000;  // 0.02 %

// A fresh client order id in the exchange's style (22 letters and digits).
std::string NewClientOrderId();

// Spot: BUY stop types trigger on a rise for STOP_LOSS*, on a fall for TAKE_PROFIT*; futures STOP* and
// TAKE_PROFIT* alike. True when the stop condition holds at reference price ref.
bool StopTriggered(const std::string& type, bool buy, Dec stopPrice, Dec ref);

}  // namespace exsim
