// The frame reader fed arbitrary bytes as a server would send them, through the in-memory connection.
// The first byte picks the settings: fragment mode, UTF-8 checks, clean close, permessage-deflate, an
// outstanding ping, and whether the bytes arrive at once or in pieces.

#include <cstddef>
#include <cstdint>
#include <string>

#include "websocket/testing/kyrWebSocket_Connection_Memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize == 0) return 0;
  const std::uint8_t lSelect = aData[0];
  ++aData;
  --aSize;

  kyr::TkyrWSConnection_Memory c;
  c.RaiseDisconnectExceptions = true;
  c.MaxMessageSize = 1 << 20;
  c.FragmentedMessages = static_cast<kyr::TwsFragmentedMessages>((lSelect & 3) % 3);
  c.ValidateUTF8 = (lSelect & 4) != 0;
  c.CleanDisconnect = (lSelect & 8) != 0;
  if ((lSelect & 16) != 0) {
    c.Extensions.PerMessage_Deflate().Enabled = true;
    c.Extensions.SetMode(kyr::appClient);
    c.Extensions.DecodeExtensions("permessage-deflate");
  }
  std::size_t lSeen = 0;
  c.OnMessage = [&](kyr::TkyrWSConnection*, const std::string& aText) { lSeen += aText.size(); };
  c.OnBinary = [&](kyr::TkyrWSConnection*, const kyr::TBytes& aBytes) { lSeen += aBytes.size(); };
  c.OnFragmented = [&](kyr::TkyrWSConnection*, const kyr::TBytes& aBytes, kyr::TOpcode, bool) {
    lSeen += aBytes.size();
  };
  try {
    if ((lSelect & 64) != 0) c.Ping("ping");
    if ((lSelect & 32) == 0) {
      c.Feed(aData, aSize);
      c.ReadAvailable();
    } else {
      // Pieces of 1 to 7 bytes.
      std::size_t lPos = 0;
      std::size_t lStep = 1;
      while (lPos < aSize && !c.GetDisconnected()) {
        const std::size_t n = lStep < aSize - lPos ? lStep : aSize - lPos;
        c.Feed(aData + lPos, n);
        c.ReadAvailable();
        lPos += n;
        lStep = lStep % 7 + 1;
      }
    }
  } catch (const kyr::TkyrWSException&) {
    // A refused stream: the connection has ended.
  }
  // Whatever was answered must itself be a whole number of well-formed frames.
  const kyr::TBytes lOut = c.TakeOutput();
  std::size_t p = 0;
  while (p < lOut.size()) {
    if (lOut.size() - p < 6) __builtin_trap();
    std::uint64_t n = lOut[p + 1] & 0x7F;
    std::size_t lHeader = 2;
    if (n == 126) {
      n = static_cast<std::uint64_t>(lOut[p + 2]) << 8 | lOut[p + 3];
      lHeader = 4;
    } else if (n == 127) {
      __builtin_trap();  // the client never answers with such a long frame
    }
    lHeader += 4;
    if ((lOut[p + 1] & 0x80) == 0 || lOut.size() - p < lHeader + n) __builtin_trap();
    p += lHeader + n;
  }
  return lSeen == static_cast<std::size_t>(-1) ? 1 : 0;
}
