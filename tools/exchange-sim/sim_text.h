// Decoding what clients put in URLs and form bodies, the same way for every part of the simulator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace exsim {

// Percent-decoding of one form or URL component ('+' is a blank); nullopt when an escape is broken
// ("%" not followed by two hex digits), which the exchange refuses rather than guesses at.
std::optional<std::string> FormDecode(std::string_view text);

// Percent-encoding with upper-case hex digits: every byte but RFC 3986's unreserved characters, or with
// aAsciiStays only the bytes beyond ASCII (a stream name's letters beyond ASCII).
std::string PercentEncode(std::string_view text, bool aAsciiStays = false);

// The decoded value of the first parameter `name` of a query string; nullopt when it is absent or
// its encoding is broken.
std::optional<std::string> QueryParameter(std::string_view query, std::string_view name);

}  // namespace exsim
