/*
 * Drives the SOCKS 5 handshake as a small state machine: method choice, optional user name and
 * password login, then the connect reply. Start checks the lengths, resets the state and offers
 * one method. Feed gathers each answer in FAnswer, with Missing telling how many bytes it still
 * lacks, and passes it to Answer, which moves FState on and fills the next request, or throws
 * EProxyError. FState and FAnswer must change together, because Missing interprets the collected
 * bytes by the current state.
 */
#include "platform/net/detail/kyrNet_Socks5.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/net/kyrNet_Exceptions.h"
#include "platform/net/kyrNet_Socket.h"

namespace kyr::platform::detail {

namespace {

constexpr std::uint8_t Version = 5;
constexpr std::uint8_t MethodNone = 0;
constexpr std::uint8_t MethodUserPass = 2;
constexpr std::uint8_t MethodRefused = 0xFF;
constexpr std::uint8_t UserPassVersion = 1;
constexpr std::uint8_t CommandConnect = 1;
constexpr std::uint8_t AddressIPv4 = 1;
constexpr std::uint8_t AddressName = 3;
constexpr std::uint8_t AddressIPv6 = 4;

std::string ReplyText(std::uint8_t aCode) {
  switch (aCode) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code " + std::to_string(aCode);
  }
}

}  // namespace

TSocks5Negotiation::TSocks5Negotiation(std::string aHost, std::uint16_t aPort, std::string aUsername,
                                       std::string aPassword)
    : FHost(UnbracketedHost(std::move(aHost))),
      FPort(aPort),
      FUsername(std::move(aUsername)),
      FPassword(std::move(aPassword)) {}

TBytes TSocks5Negotiation::Start() {
  // The protocol stores each of these lengths in one byte. Checking here is what keeps the
  // narrowing casts in Answer and ConnectRequest from truncating a length.
  if (FHost.empty() || FHost.size() > 255) throw EProxyError("SOCKS 5 needs a host name of 1 to 255 bytes.");
  if (FUsername.size() > 255 || FPassword.size() > 255) {
    throw EProxyError("SOCKS 5 user names and passwords have at most 255 bytes.");
  }
  FState = TState::Method;
  FAnswer.clear();
  return {Version, 1, FUsername.empty() ? MethodNone : MethodUserPass};
}

// Bytes the current answer still lacks, 0 when it is complete. Method and login answers are always
// two bytes; a connect reply reveals its length only as it arrives, so the total is worked out
// anew on each call.
std::size_t TSocks5Negotiation::Missing() const {
  std::size_t total = 2;
  if (FState == TState::Reply) {
    // VER REP RSV ATYP, the bound address, the bound port.
    total = 5;
    // The first five bytes can be requested blindly, as every known address type needs more than
    // that. An IPv4 reply then grows the total from 5 to 10, leaving 5 missing.
    if (FAnswer.size() >= 4) {
      switch (FAnswer[3]) {
        case AddressIPv4:
          total = 4 + 4 + 2;
          break;
        case AddressIPv6:
          total = 4 + 16 + 2;
          break;
        case AddressName:
          // The fifth byte is the name's length: for 11 the total is 5 + 11 + 2 = 18. Until it is
          // there, the total stays 5.
          if (FAnswer.size() >= 5) total = 5 + FAnswer[4] + 2;
          break;
        default:
          total = 4;  // judged by Answer
          break;
      }
    }
  }
  return total > FAnswer.size() ? total - FAnswer.size() : 0;
}

TSocks5Negotiation::TStatus TSocks5Negotiation::Feed(const std::uint8_t* aData, std::size_t aSize,
                                                     std::size_t& aConsumed, TBytes& aSend) {
  aConsumed = 0;
  while (aConsumed < aSize) {
    // Never takes more than the current answer needs, so bytes of the tunnel stay with the caller.
    // If 14 bytes arrive with an IPv4 reply in front, two rounds take 5 and 5, and Done reports 10
    // consumed.
    const std::size_t take = std::min(Missing(), aSize - aConsumed);
    FAnswer.insert(FAnswer.end(), aData + aConsumed, aData + aConsumed + take);
    aConsumed += take;
    // A failed reply is judged as soon as its code is known.
    if (FState == TState::Reply && FAnswer.size() >= 2 && FAnswer[1] != 0) Answer(aSend);
    // Either the input ran out, which ends the loop with NeedMore, or the reply's real length has
    // just become known and the next round fetches the rest.
    if (Missing() > 0) continue;
    if (Answer(aSend)) return TStatus::Done;
    // The proxy speaks again only after our next request.
    if (!aSend.empty()) break;
  }
  return TStatus::NeedMore;
}

// Judges the answer in FAnswer. True means the tunnel is open; false means the state has advanced
// and aSend holds the next request. Refusals throw.
bool TSocks5Negotiation::Answer(TBytes& aSend) {
  switch (FState) {
    case TState::Method: {
      if (FAnswer[0] != Version)
        throw EProxyError("The SOCKS 5 proxy answered something that is not SOCKS 5.");
      const std::uint8_t method = FAnswer[1];
      // The next answer must start from an empty buffer, or Missing would count these two bytes
      // towards it; the method is therefore copied out first.
      FAnswer.clear();
      if (method == MethodRefused) {
        throw EProxyError(FUsername.empty()
                              ? "The SOCKS 5 proxy needs a user name and password."
                              : "The SOCKS 5 proxy does not take user name and password logins.");
      }
      if (method == MethodUserPass && !FUsername.empty()) {
        FState = TState::Authentication;
        // Each field is preceded by its length: user "bob" with password "xy" is sent as 1, 3,
        // "bob", 2, "xy".
        aSend = {UserPassVersion, static_cast<std::uint8_t>(FUsername.size())};
        aSend.insert(aSend.end(), FUsername.begin(), FUsername.end());
        aSend.push_back(static_cast<std::uint8_t>(FPassword.size()));
        aSend.insert(aSend.end(), FPassword.begin(), FPassword.end());
        return false;
      }
      if (method != MethodNone) {
        throw EProxyError("The SOCKS 5 proxy chose an authentication method that was not offered.");
      }
      FState = TState::Reply;
      aSend = ConnectRequest();
      return false;
    }
    case TState::Authentication: {
      const bool accepted = FAnswer[0] == UserPassVersion && FAnswer[1] == 0;
      FAnswer.clear();
      if (!accepted) throw EProxyError("The SOCKS 5 proxy did not accept the user name and password.");
      FState = TState::Reply;
      aSend = ConnectRequest();
      return false;
    }
    case TState::Reply:
      if (FAnswer[0] != Version)
        throw EProxyError("The SOCKS 5 proxy answered something that is not SOCKS 5.");
      // Must come before the address type is looked at: Feed calls this for a failed reply with as
      // few as two bytes collected.
      if (FAnswer[1] != 0) {
        throw EProxyError("The SOCKS 5 proxy could not connect to " + FHost + ":" + std::to_string(FPort) +
                          ": " + ReplyText(FAnswer[1]) + ".");
      }
      if (FAnswer.size() >= 4 && FAnswer[3] != AddressIPv4 && FAnswer[3] != AddressIPv6 &&
          FAnswer[3] != AddressName) {
        throw EProxyError("The SOCKS 5 proxy answered an unknown address type.");
      }
      return true;
  }
  return false;
}

TBytes TSocks5Negotiation::ConnectRequest() const {
  TBytes request{Version, CommandConnect, 0};
  // Sized for IPv6; an IPv4 address fills only the first four bytes. A host that parses as neither
  // is sent as a name for the proxy to resolve.
  std::array<std::uint8_t, 16> address{};
  if (inet_pton(AF_INET, FHost.c_str(), address.data()) == 1) {
    request.push_back(AddressIPv4);
    request.insert(request.end(), address.begin(), address.begin() + 4);
  } else if (inet_pton(AF_INET6, FHost.c_str(), address.data()) == 1) {
    request.push_back(AddressIPv6);
    request.insert(request.end(), address.begin(), address.end());
  } else {
    request.push_back(AddressName);
    request.push_back(static_cast<std::uint8_t>(FHost.size()));
    request.insert(request.end(), FHost.begin(), FHost.end());
  }
  // High byte first: port 443 becomes 1, 187.
  request.push_back(static_cast<std::uint8_t>(FPort >> 8));
  request.push_back(static_cast<std::uint8_t>(FPort & 0xFF));
  return request;
}

}  // namespace kyr::platform::detail
