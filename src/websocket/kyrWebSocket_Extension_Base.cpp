#include "websocket/kyrWebSocket_Extension_Base.h"

#include <charconv>
#include <string>

namespace kyr {

void CheckWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15) throw Exception("Invalid Value for WindowBits " + std::to_string(aValue));
}

int ExtensionParamToInt(std::string_view aText) {
  int lValue = 0;
  const char* lEnd = aText.data() + aText.size();
  const char* lBegin = aText.data();
  if (lBegin != lEnd && *lBegin == '+' && lBegin + 1 != lEnd && lBegin[1] != '-') ++lBegin;
  const auto [lPtr, lErr] = std::from_chars(lBegin, lEnd, lValue);
  if (aText.empty() || lErr != std::errc() || lPtr != lEnd)
    throw Exception("'" + std::string(aText) + "' is not a valid integer value");
  return lValue;
}

// ---------------------------------------------------------------------------------------------

TkyrWSExtension_Base::~TkyrWSExtension_Base() = default;

std::string TkyrWSExtension_Base::GetHeaderExtension() const {
  return "Sec-WebSocket-Extensions: " + FHeaderExtension;
}

bool TkyrWSExtension_Base::DecodeExtension(std::string_view /*aEntry*/) {
  return false;
}

void TkyrWSExtension_Base::Assign(const TkyrWSExtension_Base& aSource) {
  Enabled = aSource.Enabled;
  MaxOutput = aSource.MaxOutput;
}

}  // namespace kyr
