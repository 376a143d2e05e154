// What the exchange client reads from the exchange: the exchange-information answer (price tick and size
// step of a symbol), the listen-key answer, and stream messages (the ticker and the listen-key expiry).
// The first byte picks the reader; the rest is the answer or message text.
// The rounding that uses the filters must stay sound whatever they say: a size never grows beyond what was
// typed, a buy limit never rises and a sell limit never falls (beyond the 8 decimals the order is written
// with and the slack for the division's error), and a finite price stays finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/uTradeBarBinance.h"
#include "base/kyrBase_Exception.h"
#include "binance/kyrWebSocket_API_Binance.h"

namespace {

// The stream's message handler, without a stream.
class TFuzzBinance : public tradebar::TkyrBinance {
 public:
  using tradebar::TkyrBinance::DoMessage;
  std::string Symbol;
  std::string Last;
  int Tickers = 0;

 protected:
  void DoTicker(const std::string& aSymbol, const std::string& aLast) override {
    Symbol = aSymbol;
    Last = aLast;
    ++Tickers;
  }
};

// Half of the last decimal the REST clients write.
constexpr double kWritten = 0.5e-8;

// Beyond the written decimals, the rounding forgives the division's error with a slack of a millionth of a
// millionth of the value (a value that close below a step counts as on it).
bool NotAbove(double aValue, double aLimit) {
  return aValue <= aLimit + kWritten + std::fabs(aLimit) * 2e-12;
}

void CheckRounding(const tradebar::TkyrSymbolFilters& aFilters) {
  if (!std::isfinite(aFilters.TickSize) || aFilters.TickSize < 0) std::abort();
  if (!std::isfinite(aFilters.StepSize) || aFilters.StepSize < 0) std::abort();
  for (const double value : {1e-8, 0.1, 1.0, 123.456789, 65000.01, 3e9, 1e15}) {
    const double size = tradebar::RoundToStep(value, aFilters.StepSize);
    if (!std::isfinite(size) || size < 0 || !NotAbove(size, value)) std::abort();
    const double buy = tradebar::RoundToTick(value, aFilters.TickSize, tradebar::trDown);
    if (!std::isfinite(buy) || buy < 0 || !NotAbove(buy, value)) std::abort();
    const double sell = tradebar::RoundToTick(value, aFilters.TickSize, tradebar::trUp);
    if (!std::isfinite(sell) || !NotAbove(value, sell)) std::abort();
    const double stop = tradebar::RoundToTick(value, aFilters.TickSize, tradebar::trNearest);
    if (!std::isfinite(stop) || stop < 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(aData) + 1, aSize - 1);
  switch (aData[0] % 4) {
    case 0: {
      tradebar::TkyrSymbolFilters filters;
      if (!filters.Read(text, "BTCUSDT") && (filters.TickSize != 0 || filters.StepSize != 0)) std::abort();
      CheckRounding(filters);
      break;
    }
    case 1: {
      static auto* const client = new TFuzzBinance;  // lives for the whole run
      const int before = client->Tickers;
      client->DoMessage(nullptr, text);
      // A ticker is delivered only for a message that is one.
      if (client->Tickers != before && text.find("24hrTicker") == std::string::npos) std::abort();
      break;
    }
    case 2: {
      // Without an API key the expiry's reaction (a new key, a reconnection) has nothing to do.
      static auto* const spot = new kyr::TkyrWS_API_Binance;
      static auto* const futures = new kyr::TkyrWS_API_Binance_Futures;
      spot->DoNotifyRawMessage(nullptr, text);
      futures->DoNotifyRawMessage(nullptr, text);
      break;
    }
    default: {
      std::string key;
      try {
        key = kyr::ReadListenKey(text);
      } catch (const kyr::Exception&) {
        break;
      }
      for (const char c : key) {
        if (c == '/' || c == '?' || c == '#' || c == '&' || c == '%' || static_cast<unsigned char>(c) <= ' ')
          std::abort();
      }
      break;
    }
  }
  return 0;
}
