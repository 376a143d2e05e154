#pragma once

#include <cstddef>
#include <cstdint>

#include "base/kyrBase_Helpers.h"

namespace kyr::platform::detail {

// A proxy's handshake as a pure byte exchange: what to send, and what the proxy's bytes mean. It never
// touches a socket, so it is tested and fuzzed on its own. Failures raise EProxyError.
class TProxyNegotiation {
 public:
  enum class TStatus { NeedMore, Done };

  TProxyNegotiation() = default;
  virtual ~TProxyNegotiation() = default;
  TProxyNegotiation(const TProxyNegotiation&) = delete;
  TProxyNegotiation& operator=(const TProxyNegotiation&) = delete;

  // The bytes to send before anything is received.
  virtual TBytes Start() = 0;
  // Offers received bytes. aConsumed says how many of them belong to the proxy (with NeedMore: all of
  // them; with Done: the bytes after them already belong to the tunnel). aSend receives the bytes to send
  // next, if any.
  virtual TStatus Feed(const std::uint8_t* aData, std::size_t aSize, std::size_t& aConsumed,
                       TBytes& aSend) = 0;
};

}  // namespace kyr::platform::detail
