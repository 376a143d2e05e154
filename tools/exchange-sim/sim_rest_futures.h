#pragma once
// Signed futures answers under /fapi and /dapi: orders, conditional orders, account, positions,
// leverage and margin settings, trades, income, listen keys.

namespace exsim {
class Core;
void AddFuturesRoutes(Core& core);
}  // namespace exsim
