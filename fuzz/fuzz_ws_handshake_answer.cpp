// The server's answer to the opening handshake, checked as the client checks it once the header block has
// been read: the answer lines, the accept value, the subprotocol and the extensions. The first byte picks
// what the client offered (extensions and subprotocols); the rest is the header block as it comes off the
// wire, cut into lines at LF with a CR before it dropped, up to the empty line.
// A failed check raises a kyr::Exception; what is accepted must carry the accept value of the key sent and
// leave the extensions in a state the frame layer can use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/kyrBase_Exception.h"
#include "websocket/kyrWebSocket_ConnectionClient.h"

namespace {

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// As the client's header reader: lines end at LF, a CR before it is dropped, the empty line ends the block.
std::vector<std::string> HeaderLines(std::string_view aInput) {
  std::vector<std::string> lines;
  std::string line;
  for (const char ch : aInput.substr(0, kyr::cMaxHandshakeSize)) {
    if (ch != '\n') {
      line.push_back(ch);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    lines.push_back(std::move(line));
    line.clear();
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 1) return 0;
  const std::uint8_t offer = aData[0];
  const std::vector<std::string> lines =
      HeaderLines(std::string_view(reinterpret_cast<const char*>(aData) + 1, aSize - 1));

  kyr::TkyrWSConnectionClient client;
  client.Extensions.SetMode(kyr::appClient);
  client.Extensions.PerMessage_Deflate().Enabled = (offer & 1) != 0;
  client.Extensions.DeflateFrame().Enabled = (offer & 2) != 0;
  client.Extensions.SetMaxOutput(std::size_t{1} << 20);
  if ((offer & 4) != 0) client.Protocol.Set("chat, superchat");

  try {
    const kyr::TkyrWSHandShakeClient handshake(lines);
    // The key of a real request is random; its accept value is all the check compares.
    if (handshake.Accept != kyr::GetAcceptKey(kKey)) return 0;
    client.CheckProtocol(handshake.Protocols);
    client.Protocol.Set(handshake.Protocols);
    client.CheckExtensions(handshake.Extensions);
    client.Extensions.DecodeExtensions(handshake.Extensions);
    // An active extension must be one that was offered.
    if (client.Extensions.PerMessage_Deflate().Active.load() && (offer & 1) == 0) std::abort();
    if (client.Extensions.DeflateFrame().Active.load() && (offer & 2) == 0) std::abort();
    if (client.Extensions.ExtensionNegotiated()) {
      // The compressor starts with the parameters agreed (window bits, context takeover).
      kyr::TBytes payload{'h', 'e', 'l', 'l', 'o'};
      client.Extensions.WriteStream(payload);
    }
  } catch (const kyr::Exception&) {
  }
  return 0;
}
