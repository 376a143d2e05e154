/*
 * Picks the negotiation for a proxy type and drives it over the connected socket. The negotiation
 * only turns received bytes into bytes to send; the sending, waiting and deadline are handled in
 * RunProxyNegotiation. This must finish before a TLS session starts on the same socket, since the
 * tunnel's bytes follow the proxy's answer.
 */
#include "platform/net/kyrNet_Proxy.h"

#include <netinet/in.h>

#include <array>
#include <cstring>

#include "platform/net/detail/kyrNet_HTTPConnect.h"
#include "platform/net/detail/kyrNet_Socks4.h"
#include "platform/net/detail/kyrNet_Socks5.h"
#include "platform/net/kyrNet_Exceptions.h"

namespace kyr::platform {

std::unique_ptr<detail::TProxyNegotiation> CreateProxyNegotiation(const TkyrSocketProxy_Options& aProxy,
                                                                  const std::string& aHost,
                                                                  std::uint16_t aPort) {
  switch (aProxy.ProxyType) {
    case pxyHTTP:
      return std::make_unique<detail::THTTPConnectNegotiation>(aHost, aPort, aProxy.Username,
                                                               aProxy.Password);
    case pxySocks4: {
      const std::vector<TSocketAddress> addresses = ResolveHost(aHost, aPort, ipV4);
      std::array<std::uint8_t, 4> address{};
      const auto* ip = reinterpret_cast<const sockaddr_in*>(&addresses.front().Addr);
      // The address is stored in network order, so its first octet is also first in memory and a
      // plain copy gives the order sent on the wire.
      std::memcpy(address.data(), &ip->sin_addr.s_addr, address.size());
      return std::make_unique<detail::TSocks4Negotiation>(address, aPort, aProxy.Username);
    }
    case pxySocks4A:
      return std::make_unique<detail::TSocks4Negotiation>(aHost, aPort, aProxy.Username);
    case pxySocks5:
      return std::make_unique<detail::TSocks5Negotiation>(aHost, aPort, aProxy.Username, aProxy.Password);
  }
  throw EProxyError("Unknown proxy type.");
}

void RunProxyNegotiation(TSocket& aSocket, detail::TProxyNegotiation& aNegotiation, TDeadline aDeadline) {
  TBytes send = aNegotiation.Start();
  std::array<std::uint8_t, 4096> received{};
  for (;;) {
    if (!send.empty()) {
      aSocket.SendAll(send.data(), send.size());
      send.clear();
    }
    bool eof = false;
    // Peek first: the negotiation says how many of the bytes are the proxy's, and only those are taken.
    const std::size_t count = aSocket.Peek(received.data(), received.size(), eof);
    if (count == 0) {
      if (eof) throw EProxyError("The proxy closed the connection during its negotiation.");
      const int left = RemainingMs(aDeadline);
      if (left == 0 || !aSocket.WaitReadable(left))
        throw EConnectTimeout("The proxy did not answer in time.");
      continue;
    }
    std::size_t consumed = 0;
    // An unfinished Feed must consume something: unconsumed bytes would be peeked again at once,
    // without a wait.
    const auto status = aNegotiation.Feed(received.data(), count, consumed, send);
    // If a 10-byte answer is followed by 5 tunnel bytes, Peek shows 15, Feed consumes 10 and only
    // those are taken; the 5 stay in the socket for the next reader.
    if (consumed > 0) aSocket.Receive(received.data(), consumed, eof);
    if (status == detail::TProxyNegotiation::TStatus::Done) return;
  }
}

}  // namespace kyr::platform
