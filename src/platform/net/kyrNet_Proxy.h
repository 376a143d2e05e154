#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kyrSocket_Classes.h"
#include "platform/net/detail/kyrNet_ProxyNegotiation.h"
#include "platform/net/kyrNet_Socket.h"

namespace kyr::platform {

// The negotiation for aProxy.ProxyType towards aHost:aPort. SOCKS 4 resolves aHost here (IPv4 only);
// SOCKS 4A and 5 and HTTP CONNECT leave names to the proxy.
std::unique_ptr<detail::TProxyNegotiation> CreateProxyNegotiation(const TkyrSocketProxy_Options& aProxy,
                                                                  const std::string& aHost,
                                                                  std::uint16_t aPort);

// Runs a negotiation over a socket connected to the proxy, within aDeadline. Only the proxy's own bytes are
// taken from the socket: what follows them is the tunnel's. Raises EProxyError, EConnectTimeout or
// ESocketError.
void RunProxyNegotiation(TSocket& aSocket, detail::TProxyNegotiation& aNegotiation, TDeadline aDeadline);

}  // namespace kyr::platform
