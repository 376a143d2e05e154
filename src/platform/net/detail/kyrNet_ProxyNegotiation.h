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
  // Offers received bytes. aConsumed says how many of them were taken: with Done, the bytes after them
  // belong to the tunnel; with NeedMore, all of them unless aSend is not empty, and then the rest is offered
  // again once aSend has gone out (the proxy's next answer follows our next request). aSend receives the
  // bytes to send next, if any.
  virtual TStatus Feed(const std::uint8_t* aData, std::size_t aSize, std::size_t& aConsumed,
                       TBytes& aSend) = 0;
};

}  // namespace kyr::platform::detail
