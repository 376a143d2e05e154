// The server's Sec-WebSocket-Extensions answer, then received messages for whatever became active.
// Input: the answer text up to the first newline; after it, messages as
// [first byte][length][length bytes of payload], repeated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "websocket/kyrWebSocket_Extensions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view input(reinterpret_cast<const char*>(aData), aSize);
  const std::size_t eol = input.find('\n');
  const std::string_view answer = input.substr(0, eol);

  kyr::TkyrWSExtensions set;
  set.SetMode(kyr::appClient);
  set.PerMessage_Deflate().Enabled = true;
  set.DeflateFrame().Enabled = true;
  // Keeps a decompression bomb from eating the fuzzer's memory.
  set.SetMaxOutput(std::size_t{1} << 20);
  try {
    set.DecodeExtensions(answer);
  } catch (const kyr::Exception&) {
    return 0;
  }
  if (!set.ExtensionNegotiated() || eol == std::string_view::npos) return 0;

  // The server's side of the same connection restores what the client compresses.
  kyr::TkyrWSExtensions server;
  server.Assign(set);
  server.SetMode(kyr::appServer);
  server.PerMessage_Deflate().Active = set.PerMessage_Deflate().Active.load();
  server.DeflateFrame().Active = set.DeflateFrame().Active.load();

  std::size_t pos = eol + 1;
  while (pos + 2 <= aSize) {
    const std::uint8_t first = aData[pos];
    const std::size_t len = std::min<std::size_t>(aData[pos + 1], aSize - pos - 2);
    kyr::TBytes payload(aData + pos + 2, aData + pos + 2 + len);
    pos += 2 + len;
    set.DecodeHeader(first);
    try {
      set.ReadStream(payload);
    } catch (const kyr::TkyrWSException&) {
      continue;
    }
    // Whatever came out goes back through the compressor and must come out again unchanged.
    const kyr::TBytes plain = payload;
    set.WriteStream(payload);
    std::uint8_t header = 0x82;
    set.EncodeHeader(header);
    server.DecodeHeader(header);
    server.ReadStream(payload);
    if (payload != plain) __builtin_trap();
  }
  return 0;
}
