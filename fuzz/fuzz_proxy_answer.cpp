// The proxy handshakes fed arbitrary answers in arbitrary pieces: no crash, failures only as EProxyError, and
// a negotiation never takes bytes that belong to the tunnel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/net/detail/kyrNet_HTTPConnect.h"
#include "platform/net/detail/kyrNet_Socks4.h"
#include "platform/net/detail/kyrNet_Socks5.h"
#include "platform/net/kyrNet_Exceptions.h"

using kyr::platform::detail::TProxyNegotiation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 2) return 0;
  // The first byte picks the proxy and whether a user is given, the second the size of the pieces.
  const std::uint8_t kind = aData[0];
  const std::size_t piece = 1 + aData[1] % 64;
  aData += 2;
  aSize -= 2;
  const std::string user = (kind & 4) != 0 ? "user" : "";
  std::unique_ptr<TProxyNegotiation> negotiation;
  switch (kind & 3) {
    case 0:
      negotiation = std::make_unique<kyr::platform::detail::THTTPConnectNegotiation>("host", 443, user, "pw");
      break;
    case 1:
      negotiation = std::make_unique<kyr::platform::detail::TSocks4Negotiation>("host", 443, user);
      break;
    default:
      negotiation = std::make_unique<kyr::platform::detail::TSocks5Negotiation>("host", 443, user, "pw");
      break;
  }
  try {
    negotiation->Start();
    for (std::size_t at = 0; at < aSize;) {
      const std::size_t size = aSize - at < piece ? aSize - at : piece;
      std::size_t consumed = 0;
      kyr::TBytes send;
      const auto status = negotiation->Feed(aData + at, size, consumed, send);
      if (consumed > size) std::abort();
      if (status == TProxyNegotiation::TStatus::Done) break;
      // Bytes may be left over only when a request must go out before the proxy's next answer is read.
      if (consumed != size && send.empty()) std::abort();
      at += consumed;
    }
  } catch (const kyr::platform::EProxyError&) {
  }
  return 0;
}
