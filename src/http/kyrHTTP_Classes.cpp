/*
 * Supplies a TLS option copy that leaves VerifyDepth alone, and the two calls through which a
 * token source passes its result or its error to the assigned handler, doing nothing when none is
 * assigned.
 */
#include "http/kyrHTTP_Classes.h"

namespace kyr {

void TkyrIdHTTPTLS_Options::Assign(const TkyrSocketTLS_Options_Base& aSource) {
  // Saved first because the base Assign may overwrite it.
  const int depth = VerifyDepth;
  TkyrTCPTLS_Options::Assign(aSource);
  VerifyDepth = depth;
}

void TkyrHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& TokenType,
                                                        const std::string& Token, const std::string& Data) {
  if (OnAuthToken) OnAuthToken(this, TokenType, Token, Data);
}

void TkyrHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& Error,
                                                             const std::string& ErrorDescription,
                                                             const std::string& Data) {
  if (OnAuthTokenError) OnAuthTokenError(this, Error, ErrorDescription, Data);
}

}  // namespace kyr
