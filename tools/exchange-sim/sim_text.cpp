/*
 * Decodes and encodes URL and form text and looks up query parameters, working on bytes and
 * keeping no state. A parameter lookup passes the value it finds through the form decoder, so a
 * broken escape makes the whole lookup come back empty.
 */
#include "sim_text.h"

namespace exsim {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%41" passes at i = 0 because 2 < 3, while "%4" is
      // refused because 2 >= 2.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text, bool aAsciiStays) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the c < 0x80 test and give
    // a bad index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool stays = aAsciiStays
                           ? c < 0x80
                           : (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_' || c == '.' || c == '~';
    if (stays) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4U];
      out += kHex[c & 0x0FU];
    }
  }
  return out;
}

std::optional<std::string> QueryParameter(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  // With <=, an empty last piece is still examined; setting start to size + 1 then ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    // Without '=', eq is npos and the whole piece is the name, with an empty value. Names are
    // compared undecoded.
    if (pair.substr(0, eq) == name) {
      return FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace exsim
