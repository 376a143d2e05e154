// The frame reader fed arbitrary bytes as the peer would send them, through the in-memory connection.
//
// Input: a settings header, then cut positions, then the wire bytes.
//   byte 0: bits 0-1 fragment mode (mod 3), bit 2 UTF-8 checks, bit 3 clean disconnect (a close frame is
//           sent back), bit 4 quiet disconnects (no exceptions), bit 5 read as the server (frames must be
//           masked, nothing sent is masked), bit 6 a ping is outstanding, bit 7 a second one.
//   byte 1: bits 0-1 the extension the peer's answer names: none, permessage-deflate, x-webkit-deflate-frame,
//           both offered and both named; bit 2 client_no_context_takeover, bit 3 server_no_context_takeover,
//           bit 4 client_max_window_bits=N, bit 5 server_max_window_bits=M, bit 6 the answer names an
//           extension that was never offered (nothing becomes active), bit 7 the wire bytes are made from
//           the input by the peer's compressor (see TGenerator).
//   byte 2: bits 0-2 N - 8, bits 4-6 M - 8 (window bits 8 to 15; deflate-frame uses N); for TGenerator,
//           bit 3 compression level 1 (else 9), bit 7 fixed Huffman codes only.
//   byte 3: MaxMessageSize: 0 means none; 1 to 128 that many bytes; above, (v - 128) * 512 bytes.
//   byte 4: low nibble the number of explicit cut positions that follow (two bytes each, big-endian,
//           taken modulo the wire size); high nibble k > 0 also cuts every k bytes.
//
// The same bytes go to two connections with the same settings, one at once and one in the pieces that the
// cuts make; both must raise the same events, end the same way and send the same frames. What is delivered
// is checked against the settings (limit, UTF-8, nothing after the end) and against a plain scan of the
// wire bytes (nothing delivered after a frame that the protocol refuses; such a frame ends the connection;
// a valid close frame ends it with its code and reason).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <zlib.h>

#include "websocket/testing/kyrWebSocket_Connection_Memory.h"

namespace {

constexpr std::size_t cHeaderSize = 5;
// Bounds every buffer the reader can fill, inflated messages included (deflate expands about 1000 times).
constexpr std::size_t cMaxInput = 64 * 1024;

[[noreturn]] void Fault(const std::string& aWhat) {
  std::fprintf(stderr, "\n*** frame reader fault: %s\n", aWhat.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

// Well-formed UTF-8 (RFC 3629), written apart from the reader's own check. A lone F4 as the very last
// byte is let through: the reader may accept it.
bool IsUTF8(const std::uint8_t* p, std::size_t n, bool aLoneF4 = true) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t b = p[i];
    std::size_t len = 0;
    std::uint32_t code = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      code = b & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return aLoneF4 && b == 0xF4 && i + 1 == n;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (p[i + k] & 0x3F);
    }
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char cDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    text += cDigits[p[i] >> 4];
    text += cDigits[p[i] & 15];
  }
  return text;
}

struct TSettings {
  int Fragments = 0;
  bool ValidateUTF8 = false;
  bool CleanDisconnect = false;
  bool Quiet = false;
  bool Server = false;
  int Pings = 0;
  int Extension = 0;  // 0 none, 1 permessage-deflate, 2 x-webkit-deflate-frame, 3 both
  bool ClientNoContext = false;
  bool ServerNoContext = false;
  bool ClientBits = false;
  bool ServerBits = false;
  bool Unoffered = false;
  bool Generate = false;
  int Level = 9;
  int Strategy = Z_DEFAULT_STRATEGY;
  int ClientWindow = 15;
  int ServerWindow = 15;
  std::int64_t Limit = 0;
};

TSettings ReadSettings(const std::uint8_t* h) {
  TSettings s;
  s.Fragments = (h[0] & 3) % 3;
  s.ValidateUTF8 = (h[0] & 4) != 0;
  s.CleanDisconnect = (h[0] & 8) != 0;
  s.Quiet = (h[0] & 16) != 0;
  s.Server = (h[0] & 32) != 0;
  s.Pings = ((h[0] & 64) != 0 ? 1 : 0) + ((h[0] & 128) != 0 ? 1 : 0);
  s.Extension = h[1] & 3;
  s.ClientNoContext = (h[1] & 4) != 0;
  s.ServerNoContext = (h[1] & 8) != 0;
  s.ClientBits = (h[1] & 16) != 0;
  s.ServerBits = (h[1] & 32) != 0;
  s.Unoffered = (h[1] & 64) != 0;
  s.Generate = (h[1] & 128) != 0;
  s.Level = (h[2] & 8) != 0 ? 1 : 9;
  s.Strategy = (h[2] & 128) != 0 ? Z_FIXED : Z_DEFAULT_STRATEGY;
  s.ClientWindow = 8 + (h[2] & 7);
  s.ServerWindow = 8 + ((h[2] >> 4) & 7);
  s.Limit = h[3] == 0 ? 0 : h[3] <= 128 ? h[3] : std::int64_t{h[3] - 128} * 512;
  return s;
}

std::string Answer(const TSettings& s) {
  std::string pmd = "permessage-deflate";
  if (s.ClientNoContext) pmd += "; client_no_context_takeover";
  if (s.ServerNoContext) pmd += "; server_no_context_takeover";
  if (s.ClientBits) pmd += "; client_max_window_bits=" + std::to_string(s.ClientWindow);
  if (s.ServerBits) pmd += "; server_max_window_bits=" + std::to_string(s.ServerWindow);
  switch (s.Extension) {
    case 1:
      return pmd;
    case 2:
      return "x-webkit-deflate-frame";
    case 3:
      return "x-webkit-deflate-frame, " + pmd;
    default:
      return std::string();
  }
}

// What one connection did with the bytes.
struct TRun {
  // Events in order, each with the count of wire bytes taken when it was raised.
  std::vector<std::string> Events;
  std::vector<std::size_t> EventAt;
  int Exceptions = 0;
  bool ExtensionActive = false;
  bool PerMessage = false;
  bool PerFrame = false;
  bool Disconnected = false;
  int CloseCode = 0;
  std::string CloseReason;
  // Frames sent: first byte and unmasked payload.
  std::vector<std::string> Sent;
  // What a text frame "ok" fed after the input raised (with aProbe).
  std::vector<std::string> Probe;
};

void CheckSent(const TSettings& s, const kyr::TBytes& aOut, TRun& aRun) {
  std::size_t p = 0;
  bool closed = false;
  while (p < aOut.size()) {
    if (aOut.size() - p < 2) Fault("a sent frame is cut short");
    const std::uint8_t b0 = aOut[p];
    const std::uint8_t b1 = aOut[p + 1];
    const bool masked = (b1 & 0x80) != 0;
    if (masked == s.Server)
      Fault(s.Server ? "the server masked a frame" : "the client sent an unmasked frame");
    std::uint64_t n = b1 & 0x7F;
    std::size_t h = 2;
    if (n >= 126) Fault("a control answer longer than 125 bytes");  // only pongs and closes are sent here
    if (masked) h += 4;
    if (aOut.size() - p < h + n) Fault("a sent frame is cut short");
    const int op = b0 & 0x0F;
    if ((b0 & 0x80) == 0 || (b0 & 0x70) != 0 || (op != 0x8 && op != 0x9 && op != 0xA))
      Fault("a sent frame is not a whole plain control frame: " + Hex(&b0, 1));
    if (closed) Fault("a frame was sent after the close frame");
    if (op == 0x8) closed = true;
    std::string payload(reinterpret_cast<const char*>(aOut.data() + p + h), static_cast<std::size_t>(n));
    if (masked) {
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ aOut[p + 2 + (i & 3)]);
    }
    aRun.Sent.push_back(Hex(&b0, 1) + ":" +
                        Hex(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    p += h + static_cast<std::size_t>(n);
  }
}

TRun Run(const TSettings& s, const std::uint8_t* aData, std::size_t aSize,
         const std::vector<std::size_t>& aCuts, bool aProbe) {
  TRun r;
  std::vector<std::string>* sink = &r.Events;
  kyr::TkyrWSConnection_Memory c;
  c.Masked = !s.Server;
  c.RaiseDisconnectExceptions = !s.Quiet;
  c.CleanDisconnect = s.CleanDisconnect;
  c.ValidateUTF8 = s.ValidateUTF8;
  c.MaxMessageSize = s.Limit;
  c.FragmentedMessages = static_cast<kyr::TwsFragmentedMessages>(s.Fragments);
  c.Extensions.SetMode(s.Server ? kyr::appServer : kyr::appClient);
  if (s.Extension != 0) {
    const bool pmd = (s.Extension & 1) != 0;
    const bool frame = (s.Extension & 2) != 0;
    c.Extensions.PerMessage_Deflate().Enabled = pmd && !s.Unoffered;
    c.Extensions.DeflateFrame().Enabled = frame && !s.Unoffered;
    c.Extensions.DeflateFrame().SetWindowBits(s.ClientWindow);
    c.Extensions.DecodeExtensions(Answer(s));
  }
  r.ExtensionActive = c.Extensions.ExtensionNegotiated();
  r.PerMessage = c.Extensions.PerMessage_Deflate().Active;
  r.PerFrame = c.Extensions.DeflateFrame().Active;

  std::int64_t soFar = 0;  // bytes of the message delivered in fragments so far (frgAll: the latest)
  auto Record = [&](std::string aEvent) {
    if (c.GetDisconnected()) Fault("an event after the connection ended: " + aEvent.substr(0, 64));
    if (sink == &r.Events) r.EventAt.push_back(static_cast<std::size_t>(c.RecBytes.load()));
    sink->push_back(std::move(aEvent));
  };
  // A message is held to the limit exactly. The fragments of a compressed message go out as received,
  // and the reader allows a compressed message's wire form a little more than the limit (deflate may
  // make a payload slightly larger than what it restores): fragments get that allowance while an
  // extension is active.
  const std::int64_t fragmentLimit =
      r.ExtensionActive ? s.Limit + s.Limit / 1024 + 1024 : static_cast<std::int64_t>(s.Limit);
  auto CheckSize = [&](std::size_t aSize2, std::int64_t aLimit) {
    if (s.Limit > 0 && static_cast<std::int64_t>(aSize2) > aLimit)
      Fault("delivered " + std::to_string(aSize2) + " bytes past the limit of " + std::to_string(aLimit));
  };
  c.OnMessage = [&](kyr::TkyrWSConnection*, const std::string& aText) {
    if (s.Fragments == kyr::frgOnlyFragmented) Fault("a message event in fragment-only mode");
    CheckSize(aText.size(), s.Limit);
    const auto* p = reinterpret_cast<const std::uint8_t*>(aText.data());
    if (s.ValidateUTF8 && !IsUTF8(p, aText.size()))
      Fault("a text message that is not UTF-8: " + Hex(p, aText.size()));
    soFar = 0;
    Record("T:" + Hex(p, aText.size()));
  };
  c.OnBinary = [&](kyr::TkyrWSConnection*, const kyr::TBytes& aBytes) {
    if (s.Fragments == kyr::frgOnlyFragmented) Fault("a binary event in fragment-only mode");
    CheckSize(aBytes.size(), s.Limit);
    soFar = 0;
    Record("B:" + Hex(aBytes.data(), aBytes.size()));
  };
  c.OnFragmented = [&](kyr::TkyrWSConnection*, const kyr::TBytes& aBytes, kyr::TOpcode aOpCode, bool aMore) {
    if (s.Fragments == kyr::frgOnlyBuffer) Fault("a fragment event in buffer-only mode");
    if (aOpCode != kyr::opText && aOpCode != kyr::opBinary) Fault("a fragment of a control frame");
    CheckSize(aBytes.size(), fragmentLimit);
    if (s.Fragments == kyr::frgOnlyFragmented) {
      soFar += static_cast<std::int64_t>(aBytes.size());
      CheckSize(static_cast<std::size_t>(soFar), fragmentLimit);
      if (!aMore) soFar = 0;
    }
    Record("F" + std::to_string(static_cast<int>(aOpCode)) + (aMore ? "+" : ".") + ":" +
           Hex(aBytes.data(), aBytes.size()));
  };

  auto Step = [&](auto&& aAction) {
    try {
      aAction();
    } catch (const kyr::TkyrWSException& e) {
      ++r.Exceptions;
      r.Events.push_back(std::string("X:") + e.what());
      r.EventAt.push_back(static_cast<std::size_t>(c.RecBytes.load()));
      if (!c.GetDisconnected()) Fault(std::string("an exception left the connection open: ") + e.what());
    } catch (const std::exception& e) {
      Fault(std::string("an unexpected exception: ") + e.what());
    }
  };
  for (int i = 0; i < s.Pings; ++i) Step([&] { c.Ping(i == 0 ? "ping" : "\xC3\xA9t\xC3\xA9"); });
  c.ClearOutput();

  std::size_t pos = 0;
  for (std::size_t cut : aCuts) {
    if (cut <= pos || cut > aSize) continue;
    c.Feed(aData + pos, cut - pos);
    pos = cut;
    // Read on after an exception: a refused stream must stay refused.
    Step([&] { c.ReadData(s.Server); });
  }
  if (pos < aSize) c.Feed(aData + pos, aSize - pos);
  Step([&] { c.ReadData(s.Server); });

  r.Disconnected = c.GetDisconnected();
  r.CloseCode = c.CloseCode.load();
  r.CloseReason = c.CloseReason.Get();
  CheckSent(s, c.TakeOutput(), r);
  if (aProbe && !r.Disconnected) {
    sink = &r.Probe;
    static const std::uint8_t cPlain[] = {0x81, 0x02, 'o', 'k'};
    static const std::uint8_t cMasked[] = {0x81, 0x82, 0, 0, 0, 0, 'o', 'k'};
    if (s.Server) {
      c.Feed(cMasked, sizeof cMasked);
    } else {
      c.Feed(cPlain, sizeof cPlain);
    }
    try {
      c.ReadData(s.Server);
    } catch (const std::exception& e) {
      r.Probe.push_back(std::string("X:") + e.what());
    }
  }
  return r;
}

// A plain scan of the wire bytes for what the reader must do regardless of its leniencies.
struct TExpect {
  // Where the first frame the protocol refuses becomes recognisable; nothing is delivered from there on,
  // and the connection must have ended when the input reaches it.
  std::size_t FatalAt = SIZE_MAX;
  std::string FatalWhy;
  // Where a frame that ends the connection legitimately is complete.
  std::size_t EndAt = SIZE_MAX;
  // That frame was a valid close frame with this code and reason.
  bool Close = false;
  int CloseCode = 0;
  std::string CloseReason;
  // The input ends where a frame ends, and no fragmented message is open there.
  bool AtRest = false;
  // Whole messages that must be delivered (fragment modes aside), each with the end of its last frame.
  std::vector<std::pair<std::size_t, std::string>> Messages;
};

// Raw inflate with zlib itself, for the messages that the reader must restore.
class TInflater {
 public:
  explicit TInflater(int aBits)
      : FInitialized(inflateInit2(&FStream, -aBits) == Z_OK),
        FReady(FInitialized),
        FWindow(std::size_t{1} << aBits) {}
  ~TInflater() {
    if (FInitialized) inflateEnd(&FStream);
  }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
  void Reset() {
    FReady = FReady && inflateReset(&FStream) == Z_OK;
    FHistory.clear();
  }
  // Appends the plain bytes of one compressed unit (the sync-flush tail added); false when the data is
  // corrupt, stops inside a block or grows beyond aMax. A unit that ends the deflate stream (BFINAL) ends
  // there; the next one starts a new stream that still sees the history unless aKeep is false.
  bool Restore(const std::vector<std::uint8_t>& aData, std::string& aOut, std::size_t aMax, bool aKeep) {
    if (!FReady) return false;
    if (aData.empty()) return true;  // nothing compressed is nothing at all
    std::vector<std::uint8_t> in(aData);
    in.insert(in.end(), {0x00, 0x00, 0xFF, 0xFF});
    FStream.next_in = in.data();
    FStream.avail_in = static_cast<uInt>(in.size());
    const std::size_t start = aOut.size();
    unsigned char buf[4096];
    bool ended = false;
    for (;;) {
      FStream.next_out = buf;
      FStream.avail_out = sizeof buf;
      const int res = inflate(&FStream, Z_SYNC_FLUSH);
      aOut.append(reinterpret_cast<const char*>(buf), sizeof buf - FStream.avail_out);
      if (aOut.size() > aMax) return FReady = false;
      if (res == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (res != Z_OK && res != Z_BUF_ERROR) return FReady = false;
      if (FStream.avail_in == 0 && FStream.avail_out != 0) break;
      if (res == Z_BUF_ERROR) return FReady = false;
    }
    if (!ended && (FStream.data_type & 128) == 0) return FReady = false;
    FHistory.append(aOut, start);
    if (FHistory.size() > FWindow) FHistory.erase(0, FHistory.size() - FWindow);
    if (ended) {
      FReady = inflateReset(&FStream) == Z_OK;
      if (!aKeep) FHistory.clear();
      if (FReady && !FHistory.empty())
        FReady = inflateSetDictionary(&FStream, reinterpret_cast<const Bytef*>(FHistory.data()),
                                      static_cast<uInt>(FHistory.size())) == Z_OK;
    }
    return FReady;
  }

 private:
  z_stream FStream{};
  bool FInitialized;
  bool FReady;
  std::size_t FWindow;
  std::string FHistory;  // the last plain bytes, up to the window
};

bool ValidCloseCode(int aCode) {
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1014) ||
         (aCode >= 3000 && aCode <= 4999);
}

TExpect Scan(const TSettings& s, const TRun& aRun, const std::uint8_t* d, std::size_t n) {
  TExpect e;
  const bool aExtension = aRun.ExtensionActive;
  // The message model: plain and restored messages that the reader must deliver, until something the model
  // leaves open (a message over the limit or not UTF-8, a pong while pings are outstanding, data zlib
  // refuses); from there on only the protocol rules are checked.
  bool model = true;
  const bool fragments = s.Fragments != kyr::frgOnlyBuffer;
  const int bits = s.Server ? (s.ClientBits ? s.ClientWindow : 15) : (s.ServerBits ? s.ServerWindow : 15);
  const bool noContext = s.Server ? s.ClientNoContext : s.ServerNoContext;
  TInflater inflater(aRun.PerFrame ? s.ClientWindow : bits);
  const std::size_t max = s.Limit > 0 ? static_cast<std::size_t>(s.Limit) : cMaxInput * 2048;
  std::vector<std::uint8_t> wire;  // payload of the message so far as received
  std::string plain;               // deflate-frame: what the frames restored so far
  bool compressed = false;
  bool text = false;
  auto Fatal = [&](std::size_t aAt, const char* aWhy) {
    e.FatalAt = aAt;
    e.FatalWhy = aWhy;
  };
  bool open = false;  // a fragmented data message is in progress
  std::size_t p = 0;
  while (p < n) {
    const std::uint8_t b0 = d[p];
    const int op = b0 & 0x0F;
    const bool fin = (b0 & 0x80) != 0;
    const int rsv = b0 & 0x70;
    const bool control = op >= 8;
    if ((op >= 3 && op <= 7) || op >= 0xB) return Fatal(p + 1, "reserved opcode"), e;
    if (op == 0 && !open) return Fatal(p + 1, "continuation with no message open"), e;
    if ((op == 1 || op == 2) && open) return Fatal(p + 1, "new data message while one is open"), e;
    if (control && !fin) return Fatal(p + 1, "fragmented control frame"), e;
    // With no extension the RSV bits of a continuation frame go unchecked (a deliberate leniency); with one,
    // RSV2/RSV3 are refused on every frame, continuation frames included.
    if (rsv != 0) {
      if (!aExtension && op != 0) return Fatal(p + 1, "RSV with no extension"), e;
      if (aExtension && ((rsv & 0x30) != 0 || control))
        return Fatal(p + 1, "RSV2/RSV3, or RSV1 on a control frame, with an extension"), e;
    }
    if (n - p < 2) break;
    const std::uint8_t b1 = d[p + 1];
    const bool masked = (b1 & 0x80) != 0;
    const std::uint64_t len7 = b1 & 0x7F;
    if (s.Server && !masked) return Fatal(p + 2, "unmasked frame to a server"), e;
    if (control && len7 > 125) return Fatal(p + 2, "control frame with an extended length"), e;
    std::size_t h = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (n - p < h) break;
    std::uint64_t len = len7;
    if (len7 >= 126) {
      len = 0;
      for (std::size_t i = 2; i < h; ++i) len = len << 8 | d[p + i];
      if (len > 0x7FFFFFFF) return Fatal(p + h, "frame of 2 GiB or more"), e;
    }
    if (masked) h += 4;
    if (n - p < h) break;
    if (!masked && len7 >= 126 && len == 0) {
      e.EndAt = p + h;  // the reader finds no payload to take and ends the connection quietly
      return e;
    }
    if (n - p - h < len) break;
    const std::size_t end = p + h + static_cast<std::size_t>(len);
    std::vector<std::uint8_t> payload(d + p + h, d + end);
    if (masked) {
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= d[p + h - 4 + (i & 3)];
    }
    if (op == 0x8) {
      if (payload.size() == 1) return Fatal(end, "close body of one byte"), e;
      int code = 0;
      if (payload.size() >= 2) {
        code = payload[0] * 256 + payload[1];
        if (!ValidCloseCode(code)) return Fatal(end, "invalid close code"), e;
        if (s.ValidateUTF8 && !IsUTF8(payload.data() + 2, payload.size() - 2))
          return Fatal(end, "close reason not UTF-8"), e;
      }
      e.EndAt = end;
      // A reason ending in a lone F4 may be taken or refused.
      e.Close =
          !(s.ValidateUTF8 && payload.size() > 2 && !IsUTF8(payload.data() + 2, payload.size() - 2, false));
      e.CloseCode = code;
      if (payload.size() > 2) e.CloseReason.assign(payload.begin() + 2, payload.end());
      return e;
    }
    if (op == 0xA && s.Pings > 0) model = false;
    if (model && op <= 2) {
      if (op != 0) {
        wire.clear();
        plain.clear();
        compressed = aRun.PerMessage && (rsv & 0x40) != 0;
        text = op == 1;
      }
      wire.insert(wire.end(), payload.begin(), payload.end());
      if (s.Limit > 0 && wire.size() > static_cast<std::size_t>(s.Limit)) model = false;
      if (aRun.PerFrame) {
        if ((rsv & 0x40) == 0) {
          plain.append(payload.begin(), payload.end());
        } else if (!inflater.Restore(payload, plain, max, true)) {
          model = false;
        }
      }
      const std::string fragment = std::string("F") + (text ? "1" : "2") + (fin ? "." : "+") + ":";
      if (model && !fin && fragments && !aRun.PerFrame) {
        // Fragments of a compressed message go out as received; only the last one is restored.
        if (s.Fragments == kyr::frgOnlyFragmented) {
          e.Messages.emplace_back(end, fragment + Hex(payload.data(), payload.size()));
        } else {
          e.Messages.emplace_back(end, fragment + Hex(wire.data(), wire.size()));
        }
      }
      if (model && fin) {
        std::string message;
        if (aRun.PerFrame) {
          message = plain;
        } else if (compressed) {
          if (noContext) inflater.Reset();
          model = inflater.Restore(wire, message, max, !noContext);
        } else {
          message.assign(wire.begin(), wire.end());
        }
        const auto* m = reinterpret_cast<const std::uint8_t*>(message.data());
        if (message.size() > max) model = false;
        if (model && fragments && !aRun.PerFrame) {
          // Text fragments are passed on without UTF-8 checks.
          const bool one = s.Fragments == kyr::frgOnlyFragmented && !compressed;
          e.Messages.emplace_back(
              end, fragment + (one ? Hex(payload.data(), payload.size()) : Hex(m, message.size())));
        }
        if (text && s.ValidateUTF8 && !IsUTF8(m, message.size(), false)) model = false;
        if (model && s.Fragments != kyr::frgOnlyFragmented)
          e.Messages.emplace_back(end, (text ? "T:" : "B:") + Hex(m, message.size()));
      }
    }
    if (op <= 2) open = !fin;
    p = end;
  }
  e.AtRest = p == n && !open;
  return e;
}

// The peer's side: frames [first byte][length][payload] of the input become real frames. Data payloads
// that the active extension marks compressed (RSV1 on the first frame for permessage-deflate, on each frame
// for x-webkit-deflate-frame) are compressed by zlib with the peer's settings; a message's last frame
// ends it with, by RSV2/RSV3 of its first byte: a sync flush, a full flush, a final block (BFINAL) or two
// sync flushes (the message then ends in an empty stored block). RSV2/RSV3 are then cleared. Frames are
// masked on the way to a server.
class TGenerator {
 public:
  TGenerator(const TSettings& s, bool aPerMessage, bool aPerFrame)
      : FSettings(s), FPerMessage(aPerMessage), FPerFrame(aPerFrame) {
    const int bits = aPerFrame  ? s.ClientWindow
                     : s.Server ? (s.ClientBits ? s.ClientWindow : 15)
                                : (s.ServerBits ? s.ServerWindow : 15);
    FNoContext = !aPerFrame && (s.Server ? s.ClientNoContext : s.ServerNoContext);
    // zlib's raw deflate has no 256-byte window; with 512 it reaches back no further than 250 bytes.
    FInitialized =
        deflateInit2(&FStream, s.Level, Z_DEFLATED, -(bits == 8 ? 9 : bits), 8, s.Strategy) == Z_OK;
  }
  ~TGenerator() {
    if (FInitialized) deflateEnd(&FStream);
  }
  TGenerator(const TGenerator&) = delete;
  TGenerator& operator=(const TGenerator&) = delete;

  std::vector<std::uint8_t> Make(const std::uint8_t* d, std::size_t n) {
    std::vector<std::uint8_t> out;
    std::size_t p = 0;
    while (FInitialized && n - p >= 2) {
      std::uint8_t b0 = d[p];
      const std::size_t len = std::min<std::size_t>(d[p + 1], n - p - 2);
      std::vector<std::uint8_t> payload(d + p + 2, d + p + 2 + len);
      p += 2 + len;
      const int op = b0 & 0x0F;
      if (op <= 2 && (FPerMessage || FPerFrame)) {
        const int ending = (b0 >> 4) & 3;
        b0 &= 0xCF;
        if (op != 0) FCompressed = (b0 & 0x40) != 0;
        const bool fin = (b0 & 0x80) != 0;
        if (FPerFrame && (b0 & 0x40) != 0) {
          payload = Compress(payload, Z_SYNC_FLUSH, true);
        } else if (FPerMessage && FCompressed) {
          if (op != 0 && FNoContext && FUsed) Restart(false);
          FUsed = true;
          static constexpr int cFlush[4] = {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_FINISH, Z_SYNC_FLUSH};
          payload = Compress(payload, fin ? cFlush[ending] : Z_NO_FLUSH, fin && ending < 2);
          // The header byte of one more empty stored block; the reader's tail completes it.
          if (fin && ending == 3) payload.push_back(0x00);
          if (fin && ending == 2) Restart(true);
        }
      }
      out.push_back(b0);
      const std::uint8_t maskBit = FSettings.Server ? 0x80 : 0x00;
      const std::size_t size = payload.size();
      if (size <= 125) {
        out.push_back(static_cast<std::uint8_t>(maskBit | size));
      } else if (size <= 0xFFFF) {
        out.insert(out.end(), {static_cast<std::uint8_t>(maskBit | 126), static_cast<std::uint8_t>(size >> 8),
                               static_cast<std::uint8_t>(size)});
      } else {
        out.push_back(static_cast<std::uint8_t>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
      }
      static const std::uint8_t cKey[4] = {0x37, 0xFA, 0x21, 0x3D};
      if (FSettings.Server) out.insert(out.end(), cKey, cKey + 4);
      for (std::size_t i = 0; i < size; ++i)
        out.push_back(FSettings.Server ? static_cast<std::uint8_t>(payload[i] ^ cKey[i & 3]) : payload[i]);
    }
    return out;
  }

 private:
  std::vector<std::uint8_t> Compress(const std::vector<std::uint8_t>& aPlain, int aFlush, bool aStripTail) {
    FHistory.append(aPlain.begin(), aPlain.end());
    if (FHistory.size() > 32768) FHistory.erase(0, FHistory.size() - 32768);
    std::vector<std::uint8_t> in(aPlain);
    std::vector<std::uint8_t> out;
    FStream.next_in = in.data();
    FStream.avail_in = static_cast<uInt>(in.size());
    // Output held back by earlier calls without a flush comes out now too: grow until all is out.
    do {
      const std::size_t done = out.size();
      out.resize(done + deflateBound(&FStream, static_cast<uLong>(in.size())) + 64);
      FStream.next_out = out.data() + done;
      FStream.avail_out = static_cast<uInt>(out.size() - done);
      const int res = deflate(&FStream, aFlush);
      if (res != Z_OK && res != Z_STREAM_END && res != Z_BUF_ERROR) Fault("zlib could not compress");
      out.resize(out.size() - FStream.avail_out);
    } while (FStream.avail_in != 0 || FStream.avail_out == 0);
    static const std::uint8_t cTail[4] = {0x00, 0x00, 0xFF, 0xFF};
    if (aStripTail && out.size() >= 4 && std::equal(cTail, cTail + 4, out.end() - 4))
      out.resize(out.size() - 4);
    return out;
  }

  // A new deflate stream; with aKeep it starts from the history so far.
  void Restart(bool aKeep) {
    deflateReset(&FStream);
    if (!aKeep || FNoContext) {
      FHistory.clear();
      return;
    }
    if (!FHistory.empty())
      deflateSetDictionary(&FStream, reinterpret_cast<const Bytef*>(FHistory.data()),
                           static_cast<uInt>(FHistory.size()));
  }

  const TSettings& FSettings;
  bool FPerMessage;
  bool FPerFrame;
  bool FNoContext = false;
  z_stream FStream{};
  bool FInitialized = false;
  bool FCompressed = false;
  bool FUsed = false;
  std::string FHistory;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < cHeaderSize || aSize > cMaxInput) return 0;
  const TSettings s = ReadSettings(aData);
  std::size_t pos = cHeaderSize;
  const std::size_t cutCount = aData[4] & 15;
  const std::size_t chop = aData[4] >> 4;
  if (aSize - pos < cutCount * 2) return 0;
  std::vector<std::uint16_t> rawCuts;
  for (std::size_t i = 0; i < cutCount; ++i, pos += 2)
    rawCuts.push_back(static_cast<std::uint16_t>(aData[pos] << 8 | aData[pos + 1]));
  const std::uint8_t* wire = aData + pos;
  std::size_t wireSize = aSize - pos;
  std::vector<std::uint8_t> generated;
  if (s.Generate) {
    // Which extension the reader ends up with decides what the peer compresses.
    kyr::TkyrWSExtensions set;
    set.SetMode(s.Server ? kyr::appServer : kyr::appClient);
    set.PerMessage_Deflate().Enabled = (s.Extension & 1) != 0 && !s.Unoffered;
    set.DeflateFrame().Enabled = (s.Extension & 2) != 0 && !s.Unoffered;
    set.DecodeExtensions(Answer(s));
    TGenerator peer(s, set.PerMessage_Deflate().Active, set.DeflateFrame().Active);
    generated = peer.Make(wire, wireSize);
    if (generated.size() > cMaxInput) return 0;
    wire = generated.data();
    wireSize = generated.size();
  }

  std::vector<std::size_t> cuts;
  for (std::uint16_t cut : rawCuts) cuts.push_back(cut % (wireSize + 1));
  if (chop > 0) {
    for (std::size_t k = chop; k < wireSize; k += chop) cuts.push_back(k);
  }
  std::sort(cuts.begin(), cuts.end());

  const TRun whole = Run(s, wire, wireSize, {}, true);
  const TRun pieces = Run(s, wire, wireSize, cuts, false);

  // An error may be found a byte or two earlier when fewer header bytes are waiting: only where messages
  // were delivered must agree.
  auto Where = [](const TRun& r) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < r.Events.size(); ++i) at.push_back(r.Events[i][0] == 'X' ? 0 : r.EventAt[i]);
    return at;
  };
  auto Same = [&](const TRun& a, const TRun& b) {
    return a.Events == b.Events && Where(a) == Where(b) && a.Disconnected == b.Disconnected &&
           a.CloseCode == b.CloseCode && a.CloseReason == b.CloseReason && a.Sent == b.Sent;
  };
  if (!Same(whole, pieces)) {
    auto Show = [](const char* aName, const TRun& r) {
      std::fprintf(stderr, "%s: disconnected %d, close %d '%s'\n", aName, r.Disconnected, r.CloseCode,
                   r.CloseReason.c_str());
      for (std::size_t i = 0; i < r.Events.size(); ++i)
        std::fprintf(stderr, "  @%zu %.120s\n", r.EventAt[i], r.Events[i].c_str());
      for (const std::string& sent : r.Sent) std::fprintf(stderr, "  sent %.120s\n", sent.c_str());
    };
    Show("whole", whole);
    Show("pieces", pieces);
    Fault("the same bytes in pieces gave other events");
  }

  const TExpect e = Scan(s, whole, wire, wireSize);
  for (const auto& [at, event] : e.Messages) {
    bool found = false;
    for (std::size_t i = 0; i < whole.Events.size() && !found; ++i)
      found = whole.EventAt[i] == at && whole.Events[i] == event;
    if (!found) {
      for (std::size_t i = 0; i < whole.Events.size(); ++i)
        std::fprintf(stderr, "  @%zu %.120s\n", whole.EventAt[i], whole.Events[i].c_str());
      Fault("a valid message was not delivered at " + std::to_string(at) + ": " + event.substr(0, 120));
    }
  }
  for (std::size_t i = 0; i < whole.Events.size(); ++i) {
    if (whole.Events[i][0] == 'X') continue;
    if (whole.EventAt[i] >= e.FatalAt)
      Fault("delivered at " + std::to_string(whole.EventAt[i]) + " after a refused frame (" + e.FatalWhy +
            ", at " + std::to_string(e.FatalAt) + ")");
    if (whole.EventAt[i] > e.EndAt) Fault("delivered after the frame that ended the connection");
  }
  if (e.FatalAt <= wireSize && e.FatalAt < e.EndAt) {
    if (!whole.Disconnected) Fault("a refused frame (" + e.FatalWhy + ") left the connection open");
    if (!s.Quiet && whole.Exceptions == 0) Fault("a refused frame (" + e.FatalWhy + ") raised no error");
  }
  // A reader that ended no connection and stands between messages reads the next one.
  if (e.AtRest && e.FatalAt > wireSize && e.EndAt > wireSize && !whole.Disconnected && s.Limit != 1) {
    const std::string want = s.Fragments == kyr::frgOnlyFragmented ? "F1.:6f6b" : "T:6f6b";
    if (std::find(whole.Probe.begin(), whole.Probe.end(), want) == whole.Probe.end()) {
      for (const std::string& event : whole.Probe) std::fprintf(stderr, "  probe %.120s\n", event.c_str());
      Fault("after the input the reader does not read a plain text frame");
    }
  }
  if (e.EndAt <= wireSize && e.EndAt < e.FatalAt) {
    if (!whole.Disconnected) Fault("the connection stays open after a close frame");
    // Any error on the way (UTF-8, size, pong) ends the connection earlier and explains another code.
    if (e.Close && !s.Quiet && whole.Exceptions == 0 &&
        (whole.CloseCode != e.CloseCode || whole.CloseReason != e.CloseReason))
      Fault("close code " + std::to_string(whole.CloseCode) + " '" + whole.CloseReason + "', sent " +
            std::to_string(e.CloseCode) + " '" + e.CloseReason + "'");
    if (e.Close && !s.Quiet && whole.Exceptions > 0 && whole.CloseCode == e.CloseCode &&
        whole.EventAt.back() == e.EndAt)
      Fault("a valid close frame (code " + std::to_string(e.CloseCode) +
            ") raised an error: " + whole.Events.back());
  }
  return 0;
}
