// The server's Sec-WebSocket-Extensions answer, then received messages for whatever became active.
// Input: the answer text up to the first newline; after it, messages as
// [first byte][length][length bytes of payload], repeated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "websocket/kyrWebSocket_Extensions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view lInput(reinterpret_cast<const char*>(aData), aSize);
  const std::size_t lEol = lInput.find('\n');
  const std::string_view lAnswer = lInput.substr(0, lEol);

  kyr::TkyrWSExtensions lSet;
  lSet.SetMode(kyr::appClient);
  lSet.PerMessage_Deflate().Enabled = true;
  lSet.DeflateFrame().Enabled = true;
  // Keeps a decompression bomb from eating the fuzzer's memory.
  lSet.SetMaxOutput(std::size_t{1} << 20);
  try {
    lSet.DecodeExtensions(lAnswer);
  } catch (const kyr::Exception&) {
    return 0;
  }
  if (!lSet.ExtensionNegotiated() || lEol == std::string_view::npos) return 0;

  // The server's side of the same connection restores what the client compresses.
  kyr::TkyrWSExtensions lServer;
  lServer.Assign(lSet);
  lServer.SetMode(kyr::appServer);
  lServer.PerMessage_Deflate().Active = lSet.PerMessage_Deflate().Active.load();
  lServer.DeflateFrame().Active = lSet.DeflateFrame().Active.load();

  std::size_t lPos = lEol + 1;
  while (lPos + 2 <= aSize) {
    const std::uint8_t lFirst = aData[lPos];
    const std::size_t lLen = std::min<std::size_t>(aData[lPos + 1], aSize - lPos - 2);
    kyr::TBytes lPayload(aData + lPos + 2, aData + lPos + 2 + lLen);
    lPos += 2 + lLen;
    lSet.DecodeHeader(lFirst);
    try {
      lSet.ReadStream(lPayload);
    } catch (const kyr::TkyrWSException&) {
      continue;
    }
    // Whatever came out goes back through the compressor and must come out again unchanged.
    const kyr::TBytes lPlain = lPayload;
    lSet.WriteStream(lPayload);
    std::uint8_t lHeader = 0x82;
    lSet.EncodeHeader(lHeader);
    lServer.DecodeHeader(lHeader);
    lServer.ReadStream(lPayload);
    if (lPayload != lPlain) __builtin_trap();
  }
  return 0;
}
