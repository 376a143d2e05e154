#include "binance/kyrWebSocket_APIs.h"

namespace kyr {

// Closed before any member goes: hooks on the client's threads may still be running.
TkyrWSAPI_Binance::~TkyrWSAPI_Binance() {
  Close();
}

TkyrWSAPI_Binance_Futures::~TkyrWSAPI_Binance_Futures() {
  Close();
}

}  // namespace kyr
