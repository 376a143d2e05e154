#pragma once
// Signed spot answers under /api/v3: orders, order lists, account, trades, user data stream keys.

namespace exsim {
class Core;
void AddSpotRoutes(Core& core);
}  // namespace exsim
