#pragma once
// Public market data answers of every venue (no key): ping, time, exchangeInfo, depth, trades,
// klines, tickers, and the futures premium index, funding, open interest and statistics.

namespace exsim {
class Core;
void AddMarketRoutes(Core& core);
}  // namespace exsim
