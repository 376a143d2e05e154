// The published stream components.
#pragma once

#include "binance/kyrWebSocket_API_Binance.h"

namespace kyr {

// Adds no state of its own; the destructor override exists to call Close while the object is still
// whole. A derived class whose own members are used by hooks needs the same call in its
// destructor.
class TkyrWSAPI_Binance : public TkyrWS_API_Binance {
 public:
  TkyrWSAPI_Binance() = default;
  ~TkyrWSAPI_Binance() override;
  TkyrWSAPI_Binance(const TkyrWSAPI_Binance&) = delete;
  TkyrWSAPI_Binance& operator=(const TkyrWSAPI_Binance&) = delete;
};

class TkyrWSAPI_Binance_Futures : public TkyrWS_API_Binance_Futures {
 public:
  TkyrWSAPI_Binance_Futures() = default;
  ~TkyrWSAPI_Binance_Futures() override;
  TkyrWSAPI_Binance_Futures(const TkyrWSAPI_Binance_Futures&) = delete;
  TkyrWSAPI_Binance_Futures& operator=(const TkyrWSAPI_Binance_Futures&) = delete;
};

}  // namespace kyr
