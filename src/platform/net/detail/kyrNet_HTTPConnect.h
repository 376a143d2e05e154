#pragma once

#include <cstdint>
#include <string>

#include "platform/net/detail/kyrNet_ProxyNegotiation.h"

namespace kyr::platform::detail {

// HTTP CONNECT (RFC 9110 9.3.6): asks the proxy for a tunnel to host:port, with basic credentials when a
// user name is given, and reads the answer up to its blank line. Any 2xx opens the tunnel; anything else
// refuses it with the proxy's status line in the message.
class THTTPConnectNegotiation : public TProxyNegotiation {
 public:
  // An answer's header longer than this is not a proxy talking.
  static constexpr std::size_t MaxHeaderSize = 16384;

  THTTPConnectNegotiation(std::string aHost, std::uint16_t aPort, std::string aUsername,
                          std::string aPassword);

  TBytes Start() override;
  TStatus Feed(const std::uint8_t* aData, std::size_t aSize, std::size_t& aConsumed, TBytes& aSend) override;

  // After Done: the proxy's status code.
  int StatusCode() const { return FStatusCode; }

 private:
  void ParseHeader();

  std::string FHost;
  std::uint16_t FPort;
  std::string FUsername;
  std::string FPassword;
  std::string FHeader;  // the answer so far
  int FStatusCode = 0;
};

}  // namespace kyr::platform::detail
