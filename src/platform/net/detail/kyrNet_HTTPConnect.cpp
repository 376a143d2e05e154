/*
 * Asks an HTTP proxy for a tunnel with a single CONNECT request and decides from the answer's
 * status line whether it opened. Start builds the request; Feed then gathers the answer in FHeader
 * across as many calls as it takes and runs ParseHeader once the header is complete. A refusal or
 * malformed answer leaves as EProxyError, so Done implies a 2xx status. FHeader is not reset, so
 * one object serves one handshake.
 */
#include "platform/net/detail/kyrNet_HTTPConnect.h"

#include <cctype>
#include <utility>

#include "platform/net/kyrNet_Exceptions.h"
#include "platform/net/kyrNet_Socket.h"

namespace kyr::platform::detail {

THTTPConnectNegotiation::THTTPConnectNegotiation(std::string aHost, std::uint16_t aPort,
                                                 std::string aUsername, std::string aPassword)
    : FHost(std::move(aHost)),
      FPort(aPort),
      FUsername(std::move(aUsername)),
      FPassword(std::move(aPassword)) {}

TBytes THTTPConnectNegotiation::Start() {
  // The host is copied unescaped into the request line and the Host header: a line break would
  // start a new header line, and a space would split the request target.
  for (const char c : FHost) {
    if (c == '\r' || c == '\n' || c == ' ')
      throw EProxyError("The host name \"" + FHost + "\" is not valid.");
  }
  const std::string authority = HostPortText(FHost, FPort);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!FUsername.empty()) {
    const std::string credentials = FUsername + ":" + FPassword;
    request +=
        "Proxy-Authorization: Basic " + EncodeBase64Bytes(credentials.data(), credentials.size()) + "\r\n";
  }
  request += "\r\n";
  return {request.begin(), request.end()};
}

THTTPConnectNegotiation::TStatus THTTPConnectNegotiation::Feed(const std::uint8_t* aData, std::size_t aSize,
                                                               std::size_t& aConsumed, TBytes& /*aSend*/) {
  aConsumed = 0;
  const auto complete = [this] {
    const std::size_t size = FHeader.size();
    return (size >= 2 && FHeader.compare(size - 2, 2, "\n\n") == 0) ||
           (size >= 4 && FHeader.compare(size - 4, 4, "\r\n\r\n") == 0);
  };
  // Byte by byte, so that nothing after the blank line is taken from the tunnel.
  bool done = false;
  while (!done && aConsumed < aSize) {
    FHeader.push_back(static_cast<char>(aData[aConsumed++]));
    // Checked after the byte is stored: a header of exactly 16384 bytes still passes, the next
    // byte throws.
    if (FHeader.size() > MaxHeaderSize) throw EProxyError("The HTTP proxy's answer is too long.");
    done = complete();
  }
  if (!done) return TStatus::NeedMore;
  ParseHeader();
  return TStatus::Done;
}

void THTTPConnectNegotiation::ParseHeader() {
  // Feed calls this only after a blank line, so a line feed is present. An answer that starts with
  // the blank line leaves an empty line here and is rejected below.
  std::string line = FHeader.substr(0, FHeader.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "HTTP/1.x SSS reason"
  const bool http = line.size() >= 12 && line.compare(0, 5, "HTTP/") == 0 && line[8] == ' ' &&
                    std::isdigit(static_cast<unsigned char>(line[9])) != 0 &&
                    std::isdigit(static_cast<unsigned char>(line[10])) != 0 &&
                    std::isdigit(static_cast<unsigned char>(line[11])) != 0 &&
                    (line.size() == 12 || line[12] == ' ');
  if (!http) throw EProxyError("The HTTP proxy answered something that is not HTTP.");
  // "HTTP/1.1 200 OK" has its digits at 9 to 11: 2 * 100 + 0 * 10 + 0 = 200.
  FStatusCode = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (FStatusCode >= 200 && FStatusCode < 300) return;
  std::string message = "The HTTP proxy refused the tunnel to " + HostPortText(FHost, FPort) + ": " + line;
  if (FStatusCode == 407) {
    message += FUsername.empty() ? " (the proxy needs a user name and password)"
                                 : " (the proxy did not accept the user name and password)";
  }
  throw EProxyError(message + ".");
}

}  // namespace kyr::platform::detail
