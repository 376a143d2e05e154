/*
 * Finds an account's positions, leverage settings and orders; only the position lookup adds an
 * entry when there is none.
 */
#include "sim_account.h"

namespace exsim {

Position& Account::PositionOf(Venue v, const std::string& symbol, const std::string& side) {
  Position& p = Book(v).positions[symbol + "|" + side];
  // An empty symbol marks an entry that operator[] has just created.
  if (p.symbol.empty()) {
    p.symbol = symbol;
    p.positionSide = side;
  }
  return p;
}

int Account::LeverageOf(Venue v, const std::string& symbol) const {
  const auto& lev = Book(v).leverage;
  const auto it = lev.find(symbol);
  return it == lev.end() ? 20 : it->second;
}

Order* Account::FindOrder(Venue v, const std::string& symbol, std::int64_t orderId,
                          const std::string& clientId) {
  // A positive id decides alone: clientId is ignored, and another venue or symbol gives null.
  if (orderId > 0) {
    const auto it = orders.find(orderId);
    if (it == orders.end() || it->second.venue != v || it->second.symbol != symbol) return nullptr;
    return &it->second;
  }
  // The newest order with that client id (client ids are unique among open orders only).
  Order* found = nullptr;
  // The map runs by ascending id, so the last match has the highest.
  for (auto& [id, o] : orders) {
    if (o.venue == v && o.symbol == symbol && o.clientId == clientId) found = &o;
  }
  return found;
}

}  // namespace exsim
