#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/net/detail/kyrNet_ProxyNegotiation.h"

namespace kyr::platform::detail {

// SOCKS 4 CONNECT to an IPv4 address resolved by the client, or SOCKS 4A, which lets the proxy resolve the
// host name. The user name is sent as the user ID; SOCKS 4 has no password. The answer is eight bytes, and
// only code 90 opens the tunnel.
class TSocks4Negotiation : public TProxyNegotiation {
 public:
  static constexpr std::size_t ReplySize = 8;

  // SOCKS 4 to an address.
  TSocks4Negotiation(const std::array<std::uint8_t, 4>& aAddress, std::uint16_t aPort, std::string aUserID);
  // SOCKS 4A to a host name (an IPv4 literal is sent as an address).
  TSocks4Negotiation(std::string aHost, std::uint16_t aPort, std::string aUserID);

  TBytes Start() override;
  TStatus Feed(const std::uint8_t* aData, std::size_t aSize, std::size_t& aConsumed, TBytes& aSend) override;

 private:
  std::array<std::uint8_t, 4> FAddress{};
  std::string FHost;  // empty: SOCKS 4 with FAddress
  std::uint16_t FPort;
  std::string FUserID;
  TBytes FReply;
};

}  // namespace kyr::platform::detail
