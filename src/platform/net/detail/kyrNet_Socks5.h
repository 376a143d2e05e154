#pragma once

#include <cstdint>
#include <string>

#include "platform/net/detail/kyrNet_ProxyNegotiation.h"

namespace kyr::platform::detail {

// SOCKS 5 CONNECT (RFC 1928) with no authentication, or with user name and password (RFC 1929) exactly
// when a user name is given. Host names are resolved by the proxy; address literals are sent as addresses.
class TSocks5Negotiation : public TProxyNegotiation {
 public:
  TSocks5Negotiation(std::string aHost, std::uint16_t aPort, std::string aUsername, std::string aPassword);

  TBytes Start() override;
  TStatus Feed(const std::uint8_t* aData, std::size_t aSize, std::size_t& aConsumed, TBytes& aSend) override;

 private:
  enum class TState { Method, Authentication, Reply };

  // Bytes of the current answer still missing (0 when it is complete).
  std::size_t Missing() const;
  // Handles the complete answer of the current state; true when the tunnel is open.
  bool Answer(TBytes& aSend);
  TBytes ConnectRequest() const;

  std::string FHost;
  std::uint16_t FPort;
  std::string FUsername;
  std::string FPassword;
  TState FState = TState::Method;
  TBytes FAnswer;
};

}  // namespace kyr::platform::detail
