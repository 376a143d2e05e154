/*
 * Performs the SOCKS 4 handshake: one request out, one fixed-size reply back. The constructors
 * settle which form is used, since an empty FHost means a plain address and a filled one means the
 * proxy resolves the name. Start encodes that choice, and Feed collects the reply in FReply until
 * it is whole, then returns Done or throws EProxyError.
 */
#include "platform/net/detail/kyrNet_Socks4.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "platform/net/kyrNet_Exceptions.h"

namespace kyr::platform::detail {

namespace {

constexpr std::uint8_t Version = 4;
constexpr std::uint8_t CommandConnect = 1;
constexpr std::uint8_t Granted = 90;

// The user ID and host name are sent zero-terminated, so a zero byte inside one would end the
// field early and shift what follows it.
void CheckNoZero(const std::string& aText, const char* aWhat) {
  if (aText.find('\0') != std::string::npos) {
    throw EProxyError(std::string("The SOCKS 4 ") + aWhat + " must not contain a zero byte.");
  }
}

}  // namespace

TSocks4Negotiation::TSocks4Negotiation(const std::array<std::uint8_t, 4>& aAddress, std::uint16_t aPort,
                                       std::string aUserID)
    : FAddress(aAddress), FPort(aPort), FUserID(std::move(aUserID)) {}

TSocks4Negotiation::TSocks4Negotiation(std::string aHost, std::uint16_t aPort, std::string aUserID)
    : FHost(std::move(aHost)), FPort(aPort), FUserID(std::move(aUserID)) {
  in_addr literal{};
  if (inet_pton(AF_INET, FHost.c_str(), &literal) == 1) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&literal.s_addr);
    std::copy(bytes, bytes + 4, FAddress.begin());
    FHost.clear();
  } else if (FHost.empty()) {
    throw EProxyError("SOCKS 4A needs a host name.");
  }
}

TBytes TSocks4Negotiation::Start() {
  CheckNoZero(FUserID, "user ID");
  CheckNoZero(FHost, "host name");
  // The port goes high byte first: 1080 (0x0438) becomes 4, 56.
  TBytes request{Version, CommandConnect, static_cast<std::uint8_t>(FPort >> 8),
                 static_cast<std::uint8_t>(FPort & 0xFF)};
  // 0.0.0.x with x not 0 tells a 4A proxy that the host name follows the user ID.
  const std::array<std::uint8_t, 4> marker{0, 0, 0, 1};
  for (const std::uint8_t byte : FHost.empty() ? FAddress : marker) request.push_back(byte);
  request.insert(request.end(), FUserID.begin(), FUserID.end());
  request.push_back(0);
  if (!FHost.empty()) {
    request.insert(request.end(), FHost.begin(), FHost.end());
    request.push_back(0);
  }
  return request;
}

TSocks4Negotiation::TStatus TSocks4Negotiation::Feed(const std::uint8_t* aData, std::size_t aSize,
                                                     std::size_t& aConsumed, TBytes& /*aSend*/) {
  // Takes no more than the reply still lacks, leaving tunnel bytes to the caller: with 5 bytes
  // held and 10 offered, 3 are taken. FReply never exceeds ReplySize, so the subtraction cannot
  // wrap.
  aConsumed = std::min(aSize, ReplySize - FReply.size());
  FReply.insert(FReply.end(), aData, aData + aConsumed);
  if (FReply.size() < ReplySize) return TStatus::NeedMore;
  // A reply starts with 0, not with the protocol version 4. The six bytes after the code are
  // consumed but not examined.
  if (FReply[0] != 0) throw EProxyError("The SOCKS 4 proxy answered something that is not SOCKS 4.");
  switch (FReply[1]) {
    case Granted:
      return TStatus::Done;
    case 91:
      throw EProxyError("The SOCKS 4 proxy rejected or failed the request.");
    case 92:
      throw EProxyError("The SOCKS 4 proxy could not reach the client's identd.");
    case 93:
      throw EProxyError("The SOCKS 4 proxy's identd check did not confirm the user ID.");
    default:
      throw EProxyError("The SOCKS 4 proxy answered the unknown code " + std::to_string(FReply[1]) + ".");
  }
}

}  // namespace kyr::platform::detail
