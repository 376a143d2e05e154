// A client and a server connection in memory, each writing what a fuzzed script says and reading what the
// other wrote: what arrives must be exactly what was sent, in order, under every compression setting.
//
// Input: a settings header, then script steps.
//   byte 0: bits 0-1 extension: none, permessage-deflate, x-webkit-deflate-frame, permessage-deflate;
//           bit 2 client_no_context_takeover, bit 3 server_no_context_takeover, bit 4
//           client_max_window_bits=N, bit 5 server_max_window_bits=M, bit 6 readers deliver fragments too
//           (frgAll), bit 7 UTF-8 checks.
//   byte 1: low nibble N - 8, high nibble M - 8 (window bits 8 to 15; deflate-frame uses N).
//   byte 2: MaxMessageSize of both readers: 0 none, else v * 16 bytes (a message above it is not sent).
//   byte 3: bit 0 the script ends with a close (bit 1: from the server, else from the client).
// Each step: one byte, bit 0 the side that sends (0 client, 1 server), bits 1-3 the kind, bits 4-7 a
// parameter p; then the kind's data, each payload as a length byte and that many bytes:
//   0 text, whole                         1 binary, whole (p of 7 and more: the payload repeated
//                                           2^(p - 6) times, up to some 130 kB, for the long length forms)
//   2 text in fragments of p + 1 bytes    3 binary in fragments of p + 1 bytes
//   4 text streamed, 5 binary streamed: first piece, (p & 3) middle pieces, last piece (each a payload);
//     p & 4 puts a ping between the pieces; p & 8 sends the last piece with stmContinueAndLast in
//     fragments of 3 bytes
//   6 ping (payload cut to 60 bytes)
//   7 the bytes written so far by that side reach the other side in pieces of p bytes (0: at once)
// Text payloads are turned into valid UTF-8 first. At the end everything written reaches the other side,
// pongs included, and every ping must have been answered.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "websocket/testing/kyrWebSocket_Connection_Memory.h"

namespace {

constexpr std::size_t cHeaderSize = 4;
constexpr std::size_t cMaxInput = 64 * 1024;

[[noreturn]] void Fault(const std::string& aWhat) {
  std::fprintf(stderr, "\n*** round-trip fault: %s\n", aWhat.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

std::string Hex(const std::string& aBytes) {
  static const char cDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : aBytes.substr(0, 48)) {
    text += cDigits[b >> 4];
    text += cDigits[b & 15];
  }
  return aBytes.size() > 48 ? text + "..(" + std::to_string(aBytes.size()) + ")" : text;
}

// Reads the script; past its end every read gives nothing.
class TScript {
 public:
  TScript(const std::uint8_t* aData, std::size_t aSize) : FData(aData), FSize(aSize) {}
  bool AtEnd() const { return FPos >= FSize; }
  std::uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  std::string Payload() {
    const std::size_t len = std::min<std::size_t>(Byte(), FSize - std::min(FPos, FSize));
    std::string result(reinterpret_cast<const char*>(FData + FPos), len);
    FPos += len;
    return result;
  }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

// Every byte becomes one character: ASCII stays, 80 to EF become U+0080 to U+00EF, F0 to FF become
// emoji (four bytes).
std::string AsUTF8(const std::string& aBytes) {
  std::string text;
  for (unsigned char b : aBytes) {
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else if (b < 0xF0) {
      text += static_cast<char>(0xC0 | b >> 6);
      text += static_cast<char>(0x80 | (b & 0x3F));
    } else {
      const std::uint32_t code = 0x1F600 + (b & 15U);
      text += static_cast<char>(0xF0 | code >> 18);
      text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

std::string Repeated(const std::string& aText, int p) {
  if (p < 7) return aText;
  std::string result;
  for (int i = 0; i < 1 << (p - 6); ++i) result += aText;
  return result;
}

kyr::TBytes AsBytes(const std::string& aText) {
  return kyr::TBytes(aText.begin(), aText.end());
}

struct TSide {
  kyr::TkyrWSConnection_Memory Conn;
  bool Server = false;
  const char* Name = "client";
  // Messages the other side sent to this one, and what arrived.
  std::vector<std::string> Expected;
  std::vector<std::string> Received;
  // Pings this side sent.
  std::string LastPing;
  int Pings = 0;
};

void Setup(TSide& aSide, bool aServer, const std::uint8_t* h) {
  kyr::TkyrWSConnection_Memory& c = aSide.Conn;
  aSide.Server = aServer;
  aSide.Name = aServer ? "server" : "client";
  c.Masked = !aServer;
  c.CleanDisconnect = false;
  c.RaiseDisconnectExceptions = true;
  c.ValidateUTF8 = (h[0] & 128) != 0;
  c.FragmentedMessages = (h[0] & 64) != 0 ? kyr::frgAll : kyr::frgOnlyBuffer;
  c.MaxMessageSize = std::int64_t{h[2]} * 16;
  c.Extensions.SetMode(aServer ? kyr::appServer : kyr::appClient);
  const int extension = h[0] & 3;
  if (extension == 0) return;
  const int clientBits = 8 + (h[1] & 7);
  const int serverBits = 8 + ((h[1] >> 4) & 7);
  std::string answer;
  if (extension == 2) {
    c.Extensions.DeflateFrame().Enabled = true;
    c.Extensions.DeflateFrame().SetWindowBits(clientBits);
    answer = "x-webkit-deflate-frame";
  } else {
    c.Extensions.PerMessage_Deflate().Enabled = true;
    answer = "permessage-deflate";
    if ((h[0] & 4) != 0) answer += "; client_no_context_takeover";
    if ((h[0] & 8) != 0) answer += "; server_no_context_takeover";
    if ((h[0] & 16) != 0) answer += "; client_max_window_bits=" + std::to_string(clientBits);
    if ((h[0] & 32) != 0) answer += "; server_max_window_bits=" + std::to_string(serverBits);
  }
  c.Extensions.DecodeExtensions(answer);
  if (!c.Extensions.Compression()) Fault("the answer activated nothing: " + answer);
}

// The frames aFrom wrote follow RFC 6455 and RFC 7692 by themselves: masked from the client only, the
// shortest length form, no RSV2/RSV3, control frames whole, plain and short, RSV1 on the first frame of a
// message only and only while compression is active.
void CheckWire(TSide& aFrom, const kyr::TBytes& aWire) {
  std::size_t p = 0;
  while (p < aWire.size()) {
    if (aWire.size() - p < 2) Fault(std::string("the ") + aFrom.Name + " wrote a cut frame");
    const std::uint8_t b0 = aWire[p];
    const std::uint8_t b1 = aWire[p + 1];
    const int op = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    if (masked == aFrom.Server) Fault(std::string("the ") + aFrom.Name + " got the masking wrong");
    std::uint64_t len = b1 & 0x7F;
    std::size_t h = 2;
    if (len == 126 || len == 127) {
      const std::size_t bytes = len == 126 ? 2 : 8;
      if (aWire.size() - p < 2 + bytes) Fault(std::string("the ") + aFrom.Name + " wrote a cut frame");
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = len << 8 | aWire[p + 2 + i];
      if (len <= 125 || (bytes == 8 && len <= 0xFFFF))
        Fault(std::string("the ") + aFrom.Name + " did not use the shortest length form");
      h += bytes;
    }
    if (masked) h += 4;
    if (aWire.size() - p < h || aWire.size() - p - h < len)
      Fault(std::string("the ") + aFrom.Name + " wrote a cut frame");
    if ((b0 & 0x30) != 0) Fault(std::string("the ") + aFrom.Name + " set RSV2 or RSV3");
    if (op >= 8 && ((b0 & 0x80) == 0 || (b0 & 0x40) != 0 || len > 125))
      Fault(std::string("the ") + aFrom.Name +
            " wrote a control frame that is fragmented, compressed or long");
    // permessage-deflate marks a message's first frame; x-webkit-deflate-frame marks every frame it
    // compressed, continuation frames included.
    if ((b0 & 0x40) != 0 &&
        ((op == 0 && !aFrom.Conn.Extensions.PerFrame()) || !aFrom.Conn.Extensions.Compression()))
      Fault(std::string("the ") + aFrom.Name + " set RSV1 on a continuation frame or without compression");
    p += h + static_cast<std::size_t>(len);
  }
}

// What aFrom wrote reaches aTo, in pieces of aPiece bytes (0: at once).
void Transfer(TSide& aFrom, TSide& aTo, std::size_t aPiece) {
  const kyr::TBytes wire = aFrom.Conn.TakeOutput();
  CheckWire(aFrom, wire);
  if (aPiece == 0) aPiece = wire.size();
  for (std::size_t pos = 0; pos < wire.size(); pos += aPiece) {
    aTo.Conn.Feed(wire.data() + pos, std::min(aPiece, wire.size() - pos));
    try {
      aTo.Conn.ReadData(aTo.Server);
    } catch (const std::exception& e) {
      Fault(std::string("the ") + aTo.Name + " refused what the " + aFrom.Name + " sent: " + e.what());
    }
  }
  if (aTo.Conn.GetDisconnected()) Fault(std::string("the ") + aTo.Name + " ended the connection");
  if (aTo.Received.size() > aTo.Expected.size() ||
      !std::equal(aTo.Received.begin(), aTo.Received.end(), aTo.Expected.begin())) {
    for (std::size_t i = 0; i < std::max(aTo.Received.size(), aTo.Expected.size()); ++i) {
      std::fprintf(stderr, "  %zu sent %s\n     got  %s\n", i,
                   i < aTo.Expected.size() ? Hex(aTo.Expected[i]).c_str() : "-",
                   i < aTo.Received.size() ? Hex(aTo.Received[i]).c_str() : "-");
    }
    Fault(std::string("the ") + aTo.Name + " received other messages than the " + aFrom.Name + " sent");
  }
}

template <typename F>
void Send(TSide& aSide, F aAction) {
  try {
    aAction();
  } catch (const std::exception& e) {
    Fault(std::string("the ") + aSide.Name + " could not send: " + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < cHeaderSize || aSize > cMaxInput) return 0;
  const std::uint8_t* h = aData;
  TSide client;
  TSide server;
  Setup(client, false, h);
  Setup(server, true, h);
  const std::size_t limit = std::size_t{h[2]} * 16;
  for (TSide* side : {&client, &server}) {
    side->Conn.OnMessage = [side](kyr::TkyrWSConnection*, const std::string& aText) {
      side->Received.push_back("T" + aText);
    };
    side->Conn.OnBinary = [side](kyr::TkyrWSConnection*, const kyr::TBytes& aBytes) {
      side->Received.push_back("B" + std::string(aBytes.begin(), aBytes.end()));
    };
  }

  TScript s(aData + cHeaderSize, aSize - cHeaderSize);
  while (!s.AtEnd()) {
    const std::uint8_t step = s.Byte();
    TSide& from = (step & 1) != 0 ? server : client;
    TSide& to = (step & 1) != 0 ? client : server;
    kyr::TkyrWSConnection_Memory& c = from.Conn;
    const int kind = (step >> 1) & 7;
    const int p = step >> 4;
    auto Fits = [&](std::size_t aSize2) { return limit == 0 || aSize2 <= limit; };
    switch (kind) {
      case 0:
      case 2: {
        const std::string text = Repeated(AsUTF8(s.Payload()), kind == 0 ? p : 0);
        if (!Fits(text.size())) break;
        to.Expected.push_back("T" + text);
        Send(from, [&] { c.WriteData(text, kind == 0 ? 0 : p + 1); });
        break;
      }
      case 1:
      case 3: {
        const std::string bytes = Repeated(s.Payload(), kind == 1 ? p : 0);
        if (!Fits(bytes.size())) break;
        to.Expected.push_back("B" + bytes);
        Send(from, [&] { c.WriteData(AsBytes(bytes), kind == 1 ? 0 : p + 1); });
        break;
      }
      case 4:
      case 5: {
        const bool text = kind == 4;
        std::vector<std::string> pieces;
        const int count = 2 + (p & 3);
        std::string whole;
        for (int i = 0; i < count; ++i) {
          pieces.push_back(text ? AsUTF8(s.Payload()) : s.Payload());
          whole += pieces.back();
        }
        if (!Fits(whole.size())) break;
        to.Expected.push_back((text ? "T" : "B") + whole);
        for (int i = 0; i < count; ++i) {
          const bool last = i == count - 1;
          const kyr::TwsStreaming mode = i == 0         ? kyr::stmFirst
                                         : !last        ? kyr::stmContinue
                                         : (p & 8) != 0 ? kyr::stmContinueAndLast
                                                        : kyr::stmLast;
          const int size = mode == kyr::stmContinueAndLast ? 3 : 0;
          const std::string& piece = pieces[static_cast<std::size_t>(i)];
          Send(from, [&] {
            if (text) {
              c.WriteData(piece, size, mode);
            } else {
              c.WriteData(AsBytes(piece), size, mode);
            }
          });
          if ((p & 4) != 0 && !last) {
            from.LastPing = "between " + std::to_string(i);
            ++from.Pings;
            Send(from, [&] { c.Ping(from.LastPing); });
          }
        }
        break;
      }
      case 6: {
        std::string text = AsUTF8(s.Payload().substr(0, 30));
        from.LastPing = text;
        ++from.Pings;
        Send(from, [&] { c.Ping(text); });
        break;
      }
      case 7:
        Transfer(from, to, static_cast<std::size_t>(p));
        break;
      default:
        break;
    }
  }
  // Pings, then their pongs.
  for (int round = 0; round < 2; ++round) {
    Transfer(client, server, 0);
    Transfer(server, client, 0);
  }
  for (TSide* side : {&client, &server}) {
    if (side->Received != side->Expected)
      Fault(std::string("the ") + side->Name + " got " + std::to_string(side->Received.size()) + " of " +
            std::to_string(side->Expected.size()) + " messages");
    if (!side->Conn.QueuePingList().IsEmpty())
      Fault(std::string("a ping of the ") + side->Name + " went unanswered");
    if (side->Pings > 0 && side->Conn.FPong.Get() != side->LastPing)
      Fault(std::string("the ") + side->Name + "'s last pong is '" + side->Conn.FPong.Get() + "', not '" +
            side->LastPing + "'");
  }

  if ((h[3] & 1) == 0) return 0;
  TSide& closer = (h[3] & 2) != 0 ? server : client;
  TSide& peer = (h[3] & 2) != 0 ? client : server;
  Send(closer, [&] { closer.Conn.Close(); });
  // Sending on after the close frame: refused with an error or quietly, never on the wire.
  try {
    closer.Conn.WriteData(std::string("late"));
    closer.Conn.WriteData(kyr::TBytes{1, 2, 3});
    closer.Conn.Ping("late");
  } catch (const std::exception&) {
  }
  const kyr::TBytes wire = closer.Conn.TakeOutput();
  // The close frame is two header bytes, the key on the client, and the code.
  const std::size_t closeSize = 2 + (closer.Server ? 0 : 4) + 2;
  if (wire.size() < closeSize || (wire[0] & 0x0F) != 0x8) Fault("no close frame was sent");
  if (wire.size() > closeSize)
    Fault(std::to_string(wire.size() - closeSize) + " bytes were sent after the close frame");
  peer.Conn.Feed(wire.data(), closeSize);
  try {
    peer.Conn.ReadData(peer.Server);
  } catch (const std::exception& e) {
    Fault(std::string("the close frame was refused: ") + e.what());
  }
  if (!peer.Conn.GetDisconnected() || peer.Conn.CloseCode.load() != 1000)
    Fault("the close frame did not end the connection with 1000");
  return 0;
}
