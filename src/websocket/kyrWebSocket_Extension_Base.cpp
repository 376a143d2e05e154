/*
 * Holds what the compression extensions share: strict parsing and range checks for negotiated
 * numbers, the header line, and neutral defaults that a concrete extension overrides or extends.
 */
#include "websocket/kyrWebSocket_Extension_Base.h"

#include <charconv>
#include <string>

namespace kyr {

void CheckWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15) throw Exception("Invalid Value for WindowBits " + std::to_string(aValue));
}

int ExtensionParamToInt(std::string_view aText) {
  int value = 0;
  const char* end = aText.data() + aText.size();
  const char* begin = aText.data();
  // from_chars takes no leading plus, so one is skipped: "+12" gives 12. "+-5" keeps its plus and
  // fails, as do "12a", through ptr, and a number too large for int, through err.
  if (begin != end && *begin == '+' && begin + 1 != end && begin[1] != '-') ++begin;
  const auto [ptr, err] = std::from_chars(begin, end, value);
  if (aText.empty() || err != std::errc() || ptr != end)
    throw Exception("'" + std::string(aText) + "' is not a valid integer value");
  return value;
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
