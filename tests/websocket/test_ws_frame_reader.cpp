// The frame reader: received byte sequences in, events, answers and refusals out.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "test_ws_frame_support.h"
#include "websocket/testing/kyrWebSocket_Connection_Memory.h"

using namespace kyr;
using namespace kyrtest;

namespace {

// A client connection that records what it delivers. CleanDisconnect is on so that the close code of
// every ending shows in the output as a close frame.
struct TRecorder {
  TkyrWSConnection_Memory Conn;
  // In order of delivery: "M:" text, "B:" binary, "F" a fragment, "X:" a refusal. The handlers
  // below capture this, so a recorder must stay where it was constructed.
  std::vector<std::string> Events;

  // aAnswer: the server's extension answer, negotiated before reading (none when null).
  explicit TRecorder(TwsFragmentedMessages aMode = frgOnlyBuffer, bool aValidateUTF8 = false,
                     const char* aAnswer = nullptr) {
    if (aAnswer != nullptr) {
      Conn.Extensions.SetMode(appClient);
      Conn.Extensions.PerMessage_Deflate().Enabled = true;
      Conn.Extensions.DeflateFrame().Enabled = true;
      Conn.Extensions.DecodeExtensions(aAnswer);
    }
    Conn.FragmentedMessages = aMode;
    Conn.ValidateUTF8 = aValidateUTF8;
    Conn.CleanDisconnect = true;
    Conn.OnMessage = [this](TkyrWSConnection*, const std::string& aText) {
      // Going through Show makes bytes outside printable ASCII visible as hex: a text message C3
      // 28 is recorded as "M:#c328".
      Events.push_back("M:" + Show(Text(aText)));
    };
    Conn.OnBinary = [this](TkyrWSConnection*, const TBytes& aData) { Events.push_back("B:" + Show(aData)); };
    Conn.OnFragmented = [this](TkyrWSConnection*, const TBytes& aData, TOpcode aOpCode, bool aContinuation) {
      // The digit is the message's opcode, and "+" means more fragments follow: "F1+:abc" is a
      // text fragment that is not the last, "F2-:#01" the final one of a binary message.
      Events.push_back("F" + std::to_string(aOpCode) + (aContinuation ? "+:" : "-:") + Show(aData));
    };
  }

  // Reads everything; a refusal shows as "X:message".
  void Read() {
    // Only the connection's own exception type is turned into an event; anything else escapes and
    // fails the test.
    try {
      Conn.ReadAvailable();
    } catch (const TkyrWSException& e) {
      Events.push_back(std::string("X:") + e.what());
    }
  }

  // Events, then each frame written as "O<opcode>:<payload>".
  std::string Result() {
    // Events and written frames are two separate groups, so the string does not show how they
    // interleaved. In "X:...|O10:|O8:#03ea" the pong was written before the refusal although it is
    // listed after it. Taking the output also empties it, so a second call lists only newer
    // frames, while Events keep accumulating.
    std::string result;
    for (const std::string& e : Events) result += (result.empty() ? "" : "|") + e;
    for (const TSentFrame& f : ParseFrames(Conn.TakeOutput()).Frames) {
      result += (result.empty() ? "O" : "|O") + std::to_string(f.OpCode) + ":" + Show(f.Payload);
    }
    return result;
  }
};

// One row of the table: Input is in the notation of Bytes(), Expected in that of
// TRecorder::Result(). The defaulted members let most rows stop after the first three values.
struct TReadCase {
  const char* Name;
  const char* Input;
  // Close frames show their code in hex: 03e8 is 1000 (normal), 03ea 1002 (protocol error), 03ef
  // 1007 (invalid data) and 03f1 1009 (too big).
  const char* Expected;
  // This is the code the peer sent, kept even when it is refused: 03 ED leaves 1005 here while the
  // answer carries 1002. It stays 0 when no code arrived.
  int CloseCode = 0;  // the connection's CloseCode afterwards
  TwsFragmentedMessages Mode = frgOnlyBuffer;
  bool ValidateUTF8 = false;
  const char* Answer = nullptr;  // extension answer negotiated first
};

// An answer without parameters, so window sizes and context takeover keep their defaults.
constexpr const char* cDeflate = "permessage-deflate";

// Every refusal, the fragment modes, interleaved control frames and close bodies.
const TReadCase ReadCases[] = {
    {"text", "81 02 'Hi'", "M:Hi"},
    {"masked server frame", "81 82 01 02 03 04 49 6B", "M:Hi"},
    {"binary", "82 03 00 01 02", "B:#000102"},
    {"empty ping answered", "89 00", "O10:"},
    {"ping payload echoed", "89 04 'ping'", "O10:ping"},
    {"three frames buffered", "01 03 'abc' 00 03 'def' 80 03 'ghi'", "M:abcdefghi"},
    {"three frames as fragments", "01 03 'abc' 00 03 'def' 80 03 'ghi'", "F1+:abc|F1+:def|F1-:ghi", 0,
     frgOnlyFragmented},
    {"three frames, all", "01 03 'abc' 00 03 'def' 80 03 'ghi'",
     "F1+:abc|F1+:abcdef|F1-:abcdefghi|M:abcdefghi", 0, frgAll},
    {"single frame as fragment", "82 02 00 01", "F2-:#0001", 0, frgOnlyFragmented},
    {"binary fragments", "02 01 00 80 01 01", "F2+:#00|F2-:#01", 0, frgOnlyFragmented},
    {"ping between fragments", "01 03 'abc' 89 02 'p1' 80 03 'def'", "M:abcdef|O10:p1"},
    {"pong between fragments", "01 03 'abc' 8A 00 80 03 'def'", "M:abcdef"},
    {"continuation RSV not checked", "01 01 'A' C0 01 'B'", "M:AB"},
    {"stray continuation", "80 01 'A'", "X:Unfragmented message after continuation frame with FIN|O8:#03ea"},
    {"stray continuation after a finished fragmented message", "01 01 'a' 80 01 'b' 80 01 'c'",
     "M:ab|X:Unfragmented message after continuation frame with FIN|O8:#03ea"},
    {"stray continuation after fragments delivered", "01 01 'a' 80 01 'b' 80 01 'c'",
     "F1+:a|F1-:b|X:Unfragmented message after continuation frame with FIN|O8:#03ea", 0, frgOnlyFragmented},
    {"text inside fragmented message", "01 01 'A' 81 01 'B'",
     "X:OpCode error, received opText after Continuation not finished|O8:#03ea"},
    {"text after ping inside fragmented message", "01 01 'A' 89 00 81 01 'B'",
     "X:OpCode error, received opText after Continuation not finished|O10:|O8:#03ea"},
    {"binary inside fragmented message", "02 01 00 82 01 01",
     "X:OpCode error, received opBinary after Continuation not finished|O8:#03ea"},
    {"reserved data opcode", "83 00", "X:Invalid Control OptCode|O8:#03ea"},
    {"reserved control opcode", "8B 00", "X:Invalid Control OptCode|O8:#03ea"},
    {"RSV1 without extension", "C1 01 'A'", "X:Invalid value of RSV while no Extension Negotiated|O8:#03ea"},
    {"RSV3 on a ping", "99 00", "X:Invalid value of RSV while no Extension Negotiated|O8:#03ea"},
    {"fragmented ping", "09 00", "X:Control Message must not be fragmented|O8:#03ea"},
    {"ping with 16-bit length", "89 7E 00 05 'hello'",
     "X:Control frames are only allowed to have payload up to and including 125 octets|O8:#03ea"},
    {"close with 64-bit length", "88 7F 00 00 00 00 00 00 00 02 03 E8",
     "X:Control frames are only allowed to have payload up to and including 125 octets|O8:#03ea"},
    {"close 1000", "88 02 03 E8", "O8:#03e8", 1000},
    {"close 1001", "88 02 03 E9", "O8:#03e8", 1001},
    {"close reserved 1005", "88 02 03 ED", "X:Invalid close code|O8:#03ea", 1005},
    // Registered codes that servers send while restarting or overloaded: the server's reason, not an error.
    {"close 1012 service restart", "88 02 03 F4", "O8:#03e8", 1012},
    {"close 1013 try again later", "88 02 03 F5", "O8:#03e8", 1013},
    {"close 1014 bad gateway", "88 02 03 F6", "O8:#03e8", 1014},
    {"close 1015 reserved", "88 02 03 F7", "X:Invalid close code|O8:#03ea", 1015},
    {"close 3000 with reason", "88 05 0B B8 'bye'", "O8:#03e8", 3000},
    {"close 255", "88 02 00 FF", "X:Invalid close code|O8:#03ea", 255},
    {"close 5000", "88 02 13 88", "X:Invalid close code|O8:#03ea", 5000},
    {"close one byte", "88 01 03", "X:Invalid Payload length for close code|O8:#03ea"},
    {"close empty", "88 00", "O8:#03e8"},
    {"masked empty close", "88 80 01 02 03 04", "O8:#03e8"},
    {"nothing read after close", "88 00 81 02 'Hi'", "O8:#03e8"},
    {"invalid UTF-8 text", "81 02 C3 28", "X:Invalid UTF8 message|O8:#03ef", 0, frgOnlyBuffer, true},
    {"invalid UTF-8 unchecked", "81 02 C3 28", "M:#c328"},
    {"invalid UTF-8 close reason", "88 04 03 E8 C3 28", "X:Invalid UTF8 message|O8:#03ef", 1000,
     frgOnlyBuffer, true},
    {"invalid UTF-8 checked after reassembly only", "01 01 C3 80 01 A9", "M:#c3a9", 0, frgOnlyBuffer, true},
    {"fragments are not checked", "01 01 C3 80 01 A9", "F1+:#c3|F1-:#a9", 0, frgOnlyFragmented, true},
    // A frame that cannot fit in 31 bits, and one whose length would overflow 64-bit arithmetic.
    // With permessage-deflate only RSV1 means something, and only on the first frame of a data message.
    {"RSV2 with deflate", "A1 01 'A'", "X:Invalid value of RSV for the negotiated Extension|O8:#03ea", 0,
     frgOnlyBuffer, false, cDeflate},
    {"RSV3 with deflate", "92 01 00", "X:Invalid value of RSV for the negotiated Extension|O8:#03ea", 0,
     frgOnlyBuffer, false, cDeflate},
    {"RSV1 ping with deflate", "C9 00", "X:Invalid value of RSV for the negotiated Extension|O8:#03ea", 0,
     frgOnlyBuffer, false, cDeflate},
    {"RSV3 close with deflate", "98 02 03 E8", "X:Invalid value of RSV for the negotiated Extension|O8:#03ea",
     0, frgOnlyBuffer, false, cDeflate},
    {"RSV2 continuation with deflate", "01 01 'A' A0 01 'B'",
     "X:Invalid value of RSV for the negotiated Extension|O8:#03ea", 0, frgOnlyBuffer, false, cDeflate},
    // Deliberately lenient: RSV1 on a continuation frame is ignored (the first frame says whether the
    // message is compressed), as the frame layer has always done.
    {"RSV1 continuation with deflate is ignored", "01 01 'A' C0 01 'B'", "M:AB", 0, frgOnlyBuffer, false,
     cDeflate},
    // A compressed message that does not inflate ends the connection like invalid UTF-8, and nothing after
    // it is read.
    {"compressed message that does not inflate", "C1 03 FF FF FF 81 02 'Hi'",
     "X:Error Deflating Frame.|O8:#03ef", 0, frgOnlyBuffer, false, cDeflate},
    {"compressed fragments that do not inflate", "41 01 FF 80 02 FF FF 81 02 'Hi'",
     "X:Error Deflating Frame.|O8:#03ef", 0, frgOnlyBuffer, false, cDeflate},
    {"length of 2^31", "82 7F 00 00 00 00 80 00 00 00", "X:Message too big|O8:#03f1"},
    {"length with top bit", "82 7F 80 00 00 00 00 00 00 01", "X:Message too big|O8:#03f1"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const TReadCase& aCase, std::ostream* aStream) {
  *aStream << aCase.Name;
}

// Only the TEST_P derives from this class and runs as Table/FrameRead. The plain TESTs further
// down share the suite name but take no parameter.
class FrameRead : public ::testing::TestWithParam<TReadCase> {};

// Runs each row on two fresh connections. The chopped run forces the reader to keep a half-read
// header, length, mask or payload between calls, since a read may end after any byte.
TEST_P(FrameRead, WholeAndChopped) {
  const TReadCase& c = GetParam();
  const TBytes input = Bytes(c.Input);

  TRecorder whole(c.Mode, c.ValidateUTF8, c.Answer);
  whole.Conn.Feed(input);
  whole.Read();
  EXPECT_EQ(whole.Result(), c.Expected);
  EXPECT_EQ(whole.Conn.CloseCode.load(), c.CloseCode);

  // One byte per read step: the same outcome.
  TRecorder chopped(c.Mode, c.ValidateUTF8, c.Answer);
  for (std::uint8_t b : input) {
    // Feeding goes on after a refusal or close, and those extra reads must add nothing. With C1 03
    // FF FF FF 81 02 'Hi' the last four bytes arrive after the message has already been refused.
    chopped.Conn.Feed(&b, 1);
    chopped.Read();
  }
  EXPECT_EQ(chopped.Result(), c.Expected);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "RSV2 with deflate"
// becomes "RSV2_with_deflate". Row names must still differ after that replacement, or registration
// fails.
INSTANTIATE_TEST_SUITE_P(Table, FrameRead, ::testing::ValuesIn(ReadCases),
                         [](const ::testing::TestParamInfo<TReadCase>& aInfo) {
                           std::string name;
                           for (const char* p = aInfo.param.Name; *p != 0; ++p) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char may hold.
                             name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
                           }
                           return name;
                         });

// The payload length covers the two code bytes plus the reason: 05 is 2 + 3 for 'bye', 0C is 2 +
// 10 for 'restarting'. The code is big-endian, so 0B B8 is 3000.
TEST(FrameRead, CloseCodeAndReason) {
  struct {
    const char* Input;
    int Code;
    const char* Reason;
  } const cases[] = {{"88 05 0B B8 'bye'", 3000, "bye"}, {"88 0C 03 F4 'restarting'", 1012, "restarting"}};
  for (const auto& row : cases) {
    TRecorder r;
    r.Conn.Feed(Bytes(row.Input));
    r.Read();
    EXPECT_EQ(r.Conn.CloseCode.load(), row.Code);
    EXPECT_EQ(r.Conn.CloseReason.Get(), row.Reason);
    EXPECT_TRUE(r.Conn.GetDisconnected());
    // Answering the peer's close must drop the connection exactly once.
    EXPECT_EQ(r.Conn.GetDisconnectPeerCount(), 1);
  }
}

TEST(FrameRead, RefusalWithoutRaisingStopsQuietly) {
  // Invalid UTF-8, and a compressed message that does not inflate.
  for (const char* input : {"81 02 C3 28 81 02 'Hi'", "C1 03 FF FF FF 81 02 'Hi'"}) {
    SCOPED_TRACE(input);
    // UTF-8 checking and deflate are both on, so the same setup refuses either input for its own
    // reason.
    TRecorder r(frgOnlyBuffer, true, cDeflate);
    r.Conn.RaiseDisconnectExceptions = false;
    r.Conn.CleanDisconnect = false;
    r.Conn.Feed(Bytes(input));
    r.Read();
    // No close frame, no exception, and no message at all: neither the refused one nor the next.
    EXPECT_EQ(r.Result(), "");
    EXPECT_TRUE(r.Conn.GetDisconnected());
    EXPECT_EQ(r.Conn.GetDisconnectPeerCount(), 1);
    // Reading on finds the reader closed, not in the middle of a frame.
    r.Conn.SetDisconnected(false);
    r.Conn.Feed(Bytes("81 02 'Hi'"));
    r.Read();
    // A single "M:Hi" also proves that the 'Hi' frame queued behind the refused message was
    // discarded; had it survived, the result would be "M:Hi|M:Hi".
    EXPECT_EQ(r.Result(), "M:Hi");
  }
}

// Passing true makes ReadFrame insist on a masked frame. The inner catch checks the message text
// and rethrows, so that EXPECT_THROW still sees the exception type.
TEST(FrameRead, MustBeMasked) {
  TRecorder r;
  r.Conn.Feed(Bytes("81 02 'Hi'"));
  EXPECT_THROW(
      {
        try {
          r.Conn.ReadFrame(true);
        } catch (const TkyrWSException& e) {
          EXPECT_STREQ(e.what(), "Message is not masked");
          throw;
        }
      },
      TkyrWSException);
  // No "X:" event appears because ReadFrame was called directly, not through Read(); only the
  // close frame with 1002 is left to see.
  EXPECT_EQ(r.Result(), "O8:#03ea");
}

// The sizes sit on the edges of the three length encodings: 125 is the last to fit the short form,
// 126 to 65535 use 16 bits, and 65536 upwards use 64 bits.
TEST(FrameRead, PayloadLengths) {
  for (std::size_t n : {0, 1, 125, 126, 127, 65535, 65536, 70000}) {
    SCOPED_TRACE(n);
    TBytes payload(n);
    // The values change from byte to byte and repeat only after 256, so a lost, doubled or shifted
    // byte makes the comparison fail.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    TkyrWSConnection_Memory c;
    TBytes got;
    int count = 0;
    c.OnBinary = [&](TkyrWSConnection*, const TBytes& aData) {
      got = aData;
      ++count;
    };
    const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    c.Feed(Frame(0x82, payload));
    c.Feed(Frame(0x82, payload, key));
    c.ReadAvailable();
    // The same payload goes out unmasked and then masked. The count shows that both arrived, which
    // matters most for length 0, where got would be empty anyway; the comparison below sees the
    // masked one.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(got, payload);
  }
}

// 125 bytes is the most a control frame may carry, so the pong has to return the full payload in
// the short length form.
TEST(FrameRead, LongestPingAnswered) {
  TkyrWSConnection_Memory c;
  const TBytes payload(125, 0x7A);
  c.Feed(Frame(0x89, payload));
  c.ReadAvailable();
  const TFrameParse out = ParseFrames(c.TakeOutput());
  ASSERT_EQ(out.Frames.size(), 1U);
  EXPECT_EQ(out.Frames[0].OpCode, 10);
  EXPECT_EQ(out.Frames[0].Payload, payload);
}

// One ReadFrame call takes at most 16384 payload bytes. Of 20000, the first call leaves 3616 and
// delivers nothing; the second takes the rest and raises the event once with the whole payload.
TEST(FrameRead, LargePayloadTakenInChunksDeliveredOnce) {
  TkyrWSConnection_Memory c;
  int count = 0;
  std::size_t size = 0;
  c.OnBinary = [&](TkyrWSConnection*, const TBytes& aData) {
    ++count;
    size = aData.size();
  };
  c.Feed(Frame(0x82, TBytes(20000, 0x5A)));
  c.ReadFrame(false);
  EXPECT_EQ(count, 0);
  // While a frame is incomplete this is the number of payload bytes still to come, not the length
  // announced in the header.
  EXPECT_EQ(c.GetPayLoadLength(), 20000 - 16384);
  EXPECT_EQ(c.GetInputBufferSize(), 20000U - 16384U);
  c.ReadFrame(false);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(size, 20000U);
  EXPECT_EQ(c.GetInputBufferSize(), 0U);
}

// A plain text message larger than one payload piece is gathered on its own: the last message stays
// what it was until the new one is whole, a character split across pieces is checked whole, and
// messages gathered one after another each arrive intact.
TEST(FrameRead, LargeTextGatheredInPieces) {
  const auto big = [](char aFill, std::size_t aSize, std::string_view aTail) {
    std::string text(16383, aFill);
    text += "\xC3\xA9";  // straddles the first piece's end
    text.resize(aSize - aTail.size(), aFill);
    return text + std::string(aTail);
  };
  struct {
    const char* Name;
    std::string Payload;
    bool Valid;
  } const cases[] = {
      {"valid", big('a', 40000, "\xE2\x82\xAC"), true},
      {"truncated at the end", big('b', 40000, "\xE2\x82"), false},
      {"bad byte inside", big('c', 70000, "").replace(30000, 1, "\xFF"), false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Name);
    TRecorder r(frgOnlyBuffer, true);
    std::string last;
    r.Conn.OnMessage = [&](TkyrWSConnection* aConn, const std::string& aText) {
      EXPECT_EQ(aConn->MsgReceived.Get(), aText);
      r.Events.push_back(aText.size() < 16 ? "M:" + aText : "M:big");
      last = aText;
    };
    const TBytes first = Frame(0x81, Text("Hi"));
    const TBytes wire = Frame(0x81, Text(row.Payload));
    r.Conn.Feed(first);
    r.Read();
    for (std::size_t at = 0; at < wire.size(); at += 7001) {
      EXPECT_EQ(r.Conn.MsgReceived.Get(), "Hi");
      r.Conn.Feed(wire.data() + at, std::min<std::size_t>(7001, wire.size() - at));
      r.Read();
    }
    if (row.Valid) {
      EXPECT_EQ(r.Result(), "M:Hi|M:big");
      EXPECT_EQ(last, row.Payload);
      EXPECT_EQ(r.Conn.MsgReceived.Get(), row.Payload);
    } else {
      EXPECT_EQ(r.Result(), "M:Hi|X:Invalid UTF8 message|O8:#03ef");
    }
    EXPECT_EQ(r.Conn.GetInputBufferSize(), 0U);
    EXPECT_EQ(r.Conn.RecBytes.load(), static_cast<std::int64_t>(first.size() + wire.size()));
  }
  // One after another, each in pieces, with a small one and a ping between: the gathering buffers
  // change hands and nothing of one message shows in the next.
  TRecorder r(frgOnlyBuffer, true);
  std::vector<std::string> got;
  r.Conn.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { got.push_back(aText); };
  const std::vector<std::string> texts = {big('x', 50000, "1"), "small", big('y', 30000, "2"),
                                          big('z', 50000, "3")};
  TBytes wire;
  for (const std::string& text : texts) {
    const TBytes frame = Frame(0x81, Text(text));
    wire.insert(wire.end(), frame.begin(), frame.end());
    if (text == "small") wire.insert(wire.end(), {0x89, 0x00});  // a ping
  }
  for (std::size_t at = 0; at < wire.size(); at += 9000) {
    r.Conn.Feed(wire.data() + at, std::min<std::size_t>(9000, wire.size() - at));
    r.Read();
  }
  EXPECT_EQ(got, texts);
}

// A 16-bit length field holding zero ends the connection with no event, exception or close frame,
// even though CleanDisconnect is on, and the 'Hi' frame behind it is not read. An empty payload in
// the short form is delivered, as PayloadLengths shows.
TEST(FrameRead, ExtendedLengthZeroUnmaskedDisconnectsSilently) {
  TRecorder r;
  r.Conn.Feed(Bytes("82 7E 00 00 81 02 'Hi'"));
  r.Read();
  EXPECT_EQ(r.Result(), "");
  EXPECT_TRUE(r.Conn.GetDisconnected());
}

// The limit of 4 is inclusive and applies to the whole message: 3 + 1 bytes in two frames pass, 3
// + 2 are refused with 1009.
TEST(FrameRead, MaxMessageSize) {
  struct {
    const char* Input;
    const char* Expected;
  } const cases[] = {
      {"82 04 00 01 02 03", "B:#00010203"},
      {"82 05 00 01 02 03 04", "X:Message too big|O8:#03f1"},
      {"02 03 00 01 02 80 01 03", "B:#00010203"},
      {"02 03 00 01 02 80 02 03 04", "X:Message too big|O8:#03f1"},
      // Delivered fragments still count towards the message.
      {"02 03 00 01 02 80 02 03 04", "X:Message too big|O8:#03f1"},
  };
  int i = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Input);
    // The fifth row (index 4) is the one read in fragment mode, so the order of the rows matters:
    // inserting one above it would shift the mode to another input.
    TRecorder r(i++ == 4 ? frgOnlyFragmented : frgOnlyBuffer);
    r.Conn.MaxMessageSize = 4;
    r.Conn.Feed(Bytes(row.Input));
    r.Read();
    std::string result = r.Result();
    // i has already been incremented, so 5 means the row with index 4. Its first fragment was
    // delivered before the refusal; that leading event is cut off to compare the refusal alone.
    if (i == 5) result = result.substr(result.find("X:"));
    EXPECT_EQ(result, row.Expected);
  }
}

TEST(FrameRead, DefaultMessageLimitIs16MiB) {
  constexpr std::int64_t cLimit = std::int64_t{16} << 20;
  EXPECT_EQ(TkyrWSConnection_Memory().MaxMessageSize, cLimit);
  // Builds only a header, with the length as eight big-endian bytes, so a test can announce a huge
  // frame without allocating its payload.
  auto Header = [](std::uint8_t aFirstByte, std::uint64_t aLength) {
    TBytes header{aFirstByte, 127};
    for (int s = 56; s >= 0; s -= 8) header.push_back(static_cast<std::uint8_t>(aLength >> s));
    return header;
  };
  {
    // One frame announcing more than the limit is refused before any of its payload is taken.
    TRecorder r;
    // Just the ten header bytes are fed, so the refusal has to come from the announced length.
    r.Conn.Feed(Header(0x82, cLimit + 1));
    r.Read();
    EXPECT_EQ(r.Result(), "X:Message too big|O8:#03f1");
  }
  {
    // Continuation frames of a plain message count towards the same limit.
    TRecorder r;
    // The first half really arrives, 8388608 bytes. The continuation then announces 8388609 more,
    // which takes the total one byte over 16777216.
    TBytes first = Header(0x02, cLimit / 2);
    first.resize(first.size() + cLimit / 2, 'a');
    r.Conn.Feed(first);
    r.Conn.Feed(Header(0x80, cLimit / 2 + 1));
    r.Read();
    EXPECT_EQ(r.Result(), "X:Message too big|O8:#03f1");
  }
  {
    // 0 is the explicit "no limit".
    TRecorder r;
    r.Conn.MaxMessageSize = 0;
    r.Conn.Feed(Header(0x82, cLimit + 1));
    r.Read();
    EXPECT_EQ(r.Result(), "");
    // The header was accepted and the reader now waits for the whole payload, hence no event and
    // no close frame.
    EXPECT_EQ(r.Conn.GetPayLoadLength(), cLimit + 1);
  }
}

// The rows lie on both sides of the borders: ED 9F BF is U+D7FF and valid, ED A0 80 is U+D800, a
// surrogate; F4 8F BF BF is U+10FFFF, F4 90 80 80 would be U+110000. A character cut off at the
// end of the message is invalid too.
TEST(FrameRead, StrictUTF8) {
  struct {
    const char* Payload;
    bool Valid;
  } const cases[] = {
      {"'plain'", true},
      {"E2 82 AC", true},               // euro sign
      {"F0 9F 98 80", true},            // above the BMP
      {"F4 8F BF BF", true},            // U+10FFFF
      {"ED 9F BF", true},               // just below the surrogates
      {"C3 28", false},                 // bad continuation
      {"C0 AF", false},                 // overlong
      {"E0 80 AF", false},              // overlong
      {"F0 80 80 AF", false},           // overlong
      {"ED A0 80", false},              // surrogate
      {"F4 90 80 80", false},           // above U+10FFFF
      {"F5 80 80 80", false},           // no such lead byte
      {"E2 82", false},                 // truncated
      {"'abcdefgh' E2", false},         // truncated after an ASCII run
      {"'A' F4", false},                // a lone F4 at the end
      {"80", false},                    // lone continuation
      {"'abcdefghijklmno' FF", false},  // after the word-wise ASCII skip
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Payload);
    TRecorder r(frgOnlyBuffer, true);
    r.Conn.Feed(Frame(0x81, Bytes(row.Payload)));
    r.Read();
    ASSERT_FALSE(r.Events.empty());
    // rfind with position 0 is a starts-with test: a valid payload must come out as "M:", and an
    // invalid one must give some other first event.
    EXPECT_EQ(r.Events[0].rfind("M:", 0) == 0, row.Valid) << r.Events[0];
  }
}

// Pings wait in a queue until a pong matches. A pong that names a later ping settles the earlier
// ones as well, so one answer to "second" takes the count from 2 to 0.
TEST(FramePong, MatchesOutstandingPings) {
  TRecorder r;
  r.Conn.Ping("first");
  r.Conn.Ping("second");
  EXPECT_EQ(r.Conn.QueuePingList().Count(), 2U);
  // Discards the ping frames just written, so that the result shows only what the pong causes.
  r.Conn.TakeOutput();
  r.Conn.Feed(Bytes("8A 06 'second'"));
  r.Read();
  EXPECT_EQ(r.Result(), "");
  EXPECT_EQ(r.Conn.FPong.Get(), "second");
  // The answer covers the earlier ping too.
  EXPECT_EQ(r.Conn.QueuePingList().Count(), 0U);
  EXPECT_NE(r.Conn.LastPong.load(), TkyrDateTime{});
}

// With no ping outstanding there is nothing to compare, so a pong with any text is accepted: the
// connection stays open and FPong stays empty.
TEST(FramePong, UnaskedPongOnlyUpdatesLastPong) {
  TRecorder r;
  r.Conn.Feed(Bytes("8A 03 'xyz'"));
  r.Read();
  EXPECT_EQ(r.Result(), "");
  EXPECT_FALSE(r.Conn.GetDisconnected());
  EXPECT_TRUE(r.Conn.FPong.Get().empty());
  EXPECT_NE(r.Conn.LastPong.load(), TkyrDateTime{});
}

// Once a ping is outstanding, a pong with unknown text is refused. The close code is 1000, not the
// 1002 of the framing errors, and the unanswered ping stays in the queue.
TEST(FramePong, MismatchEndsTheConnection) {
  TRecorder r;
  r.Conn.Ping("abc");
  r.Conn.TakeOutput();
  r.Conn.Feed(Bytes("8A 03 'xyz'"));
  r.Read();
  EXPECT_EQ(r.Result(), "X:Received Pong is different from Sent Ping|O8:#03e8");
  EXPECT_EQ(r.Conn.QueuePingList().Count(), 1U);
}

// The handler runs while ReadAvailable is still on the stack with a second frame buffered. After
// Close() the loop must stop: 'b' is not delivered, and exactly one close frame with code 1000
// goes out.
TEST(FrameRead, HandlerMayCloseFromInsideTheEvent) {
  TkyrWSConnection_Memory c;
  std::vector<std::string> got;
  c.OnMessage = [&](TkyrWSConnection* aConn, const std::string& aText) {
    got.push_back(aText);
    aConn->Close();
  };
  c.Feed(Bytes("81 01 'a' 81 01 'b'"));
  c.ReadAvailable();
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  const TFrameParse out = ParseFrames(c.TakeOutput());
  ASSERT_EQ(out.Frames.size(), 1U);
  EXPECT_EQ(out.Frames[0].OpCode, 8);
  EXPECT_EQ(out.Frames[0].Payload, Bytes("03 E8"));
}

TEST(FrameRead, NestedReadFromAHandlerLeavesTheOuterTextAndMsgReceivedIsSetBeforeEachEvent) {
  TkyrWSConnection_Memory c;
  std::vector<std::string> got;
  c.OnMessage = [&](TkyrWSConnection* aConn, const std::string& aText) {
    EXPECT_EQ(aConn->MsgReceived.Get(), aText);
    if (aText == "outer") {
      c.ReadAvailable();  // delivers "inner" from inside this event
      EXPECT_EQ(aText, "outer");
    }
    got.push_back(aText);
  };
  c.Feed(Bytes("81 05 'outer' 81 05 'inner'"));
  c.ReadAvailable();
  EXPECT_EQ(got, (std::vector<std::string>{"inner", "outer"}));
}

// Whole frames are decoded where they lie in the received bytes, split ones through the reader's own
// header store and the payload buffer: both must deliver the same and count every received byte once.
TEST(FrameRead, WholeAndByteWiseDeliveryAgreeAndCountEveryByte) {
  const TBytes wire = Bytes("81 05 'hello' 01 02 'sp' 89 01 'x' 80 03 'lit' 82 7E 00 03 'bin' 81 00");
  const auto run = [&](bool aByteWise) {
    TkyrWSConnection_Memory c;
    std::string events;
    c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { events += "M:" + aText + "|"; };
    c.OnBinary = [&](TkyrWSConnection*, const TBytes& aData) { events += "B:" + Show(aData) + "|"; };
    if (aByteWise) {
      for (const std::uint8_t b : wire) {
        c.Feed(&b, 1);
        c.ReadAvailable();
      }
    } else {
      c.Feed(wire);
      c.ReadAvailable();
    }
    EXPECT_EQ(c.GetInputBufferSize(), 0U);
    EXPECT_EQ(c.RecBytes.load(), static_cast<std::int64_t>(wire.size()));
    EXPECT_EQ(c.MsgReceived.Get(), "");
    const TFrameParse out = ParseFrames(c.TakeOutput());
    EXPECT_EQ(out.Frames.size(), 1U);  // the pong
    return events;
  };
  EXPECT_EQ(run(false), "M:hello|M:split|B:bin|M:|");
  EXPECT_EQ(run(true), "M:hello|M:split|B:bin|M:|");
}

}  // namespace
