/*
 * Copies TLS options while holding one field back, passes token results to optional handlers, and
 * looks up a header by scanning raw lines.
 */
#include "http/kyrHTTP_Classes.h"

#include "base/kyrBase_Helpers.h"

namespace kyr {

void TkyrIdHTTPTLS_Options::Assign(const TkyrSocketTLS_Options_Base& aSource) {
  // Saved first because the inherited copy may overwrite it.
  const int depth = VerifyDepth;
  TkyrTCPTLS_Options::Assign(aSource);
  VerifyDepth = depth;
}

void TkyrHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& TokenType,
                                                        const std::string& Token, const std::string& Data) {
  // Calling an empty std::function would throw, so without a handler the token is dropped
  // silently.
  if (OnAuthToken) OnAuthToken(this, TokenType, Token, Data);
}

void TkyrHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& Error,
                                                             const std::string& ErrorDescription,
                                                             const std::string& Data) {
  if (OnAuthTokenError) OnAuthTokenError(this, Error, ErrorDescription, Data);
}

std::string HeaderValue(const std::vector<std::string>& aHeaders, std::string_view aName) {
  std::string value;
  for (const std::string& line : aHeaders) {
    const std::size_t colon = line.find(':');
    // A line without a colon gives npos, which matches no name length; "Age: 5" has its colon at
    // 3, the length of "Age".
    if (colon != aName.size() || !SameText(std::string_view(line).substr(0, colon), aName)) continue;
    std::size_t start = colon + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    // No break here, so a later duplicate wins, even an empty one.
    value = line.substr(start);
  }
  return value;
}

}  // namespace kyr
