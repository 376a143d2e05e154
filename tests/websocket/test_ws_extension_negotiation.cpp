// Offer lines, the reading of the server's answer and the copy of the settings into a connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/kyrWebSocket_Extensions.h"

namespace kyr {
namespace {

TkyrWSExtensions& ClientSet(TkyrWSExtensions& aSet) {
  // Returns its argument so that settings can be chained onto the call; the set itself stays with
  // the caller.
  aSet.SetMode(appClient);
  return aSet;
}

std::vector<std::string> Offer(const TkyrWSExtensions& aSet) {
  std::vector<std::string> lines;
  // Each enabled extension contributes its own complete header line, and with none enabled the
  // list stays empty.
  aSet.WriteHeader(lines);
  return lines;
}

TEST(WSExtensionOffer, Lines) {
  struct TCase {
    const char* Name;
    void (*Setup)(TkyrWSExtensions&);
    std::vector<std::string> Expected;
  };
  // The permessage-deflate rows carry the bare client_max_window_bits, which tells the server that
  // it may limit the client's window. A value or flag follows only where the row changes a
  // setting, so the window default of 15 is not written out. The order of the lines does not
  // depend on the order of enabling: the last row sets deflate-frame first, yet it comes second.
  const std::vector<TCase> cases = {
      {"nothing enabled", [](TkyrWSExtensions&) {}, {}},
      {"defaults",
       [](TkyrWSExtensions& s) { s.PerMessage_Deflate().Enabled = true; },
       {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"}},
      {"client window and no takeover",
       [](TkyrWSExtensions& s) {
         s.PerMessage_Deflate().Enabled = true;
         s.PerMessage_Deflate().SetClientMaxWindowBits(10);
         s.PerMessage_Deflate().ClientNoContextTakeOver = true;
       },
       {"Sec-WebSocket-Extensions: permessage-deflate; "
        "client_max_window_bits;client_max_window_bits=10;client_no_context_takeover"}},
      {"server settings",
       [](TkyrWSExtensions& s) {
         s.PerMessage_Deflate().Enabled = true;
         s.PerMessage_Deflate().SetServerMaxWindowBits(9);
         s.PerMessage_Deflate().ServerNoContextTakeOver = true;
       },
       {"Sec-WebSocket-Extensions: permessage-deflate; "
        "client_max_window_bits;server_max_window_bits=9;server_no_context_takeover"}},
      {"both, permessage-deflate first",
       [](TkyrWSExtensions& s) {
         s.DeflateFrame().Enabled = true;
         s.PerMessage_Deflate().Enabled = true;
       },
       {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
        "Sec-WebSocket-Extensions: x-webkit-deflate-frame"}},
  };
  for (const TCase& row : cases) {
    TkyrWSExtensions set;
    // The mode is set before the row's own changes, and the lambdas capture nothing, which lets
    // them convert to the plain function pointer in TCase.
    row.Setup(ClientSet(set));
    EXPECT_EQ(Offer(set), row.Expected) << row.Name;
  }
}

TEST(WSExtensionAnswer, WindowBitsAndFlags) {
  TkyrWSExtensions set;
  ClientSet(set).PerMessage_Deflate().Enabled = true;
  // The spaces around "= 10" are deliberate: they must be trimmed before the name is compared and
  // the number is read.
  set.DecodeExtensions(
      "permessage-deflate; client_max_window_bits=12; server_max_window_bits = 10; "
      "client_no_context_takeover; server_no_context_takeover");
  // A reference rather than a copy, so the checks look at the state inside the set that decoded
  // the answer.
  const auto& pmd = set.PerMessage_Deflate();
  EXPECT_TRUE(pmd.Active);
  EXPECT_TRUE(set.ExtensionNegotiated());
  EXPECT_TRUE(set.Compression());
  EXPECT_EQ(pmd.GetClientMaxWindowBits(), 12);
  EXPECT_EQ(pmd.GetServerMaxWindowBits(), 10);
  EXPECT_TRUE(pmd.ClientNoContextTakeOver);
  EXPECT_TRUE(pmd.ServerNoContextTakeOver);
  EXPECT_EQ(set.List(), std::vector<std::string>{"permessage-deflate"});
}

TEST(WSExtensionAnswer, ParametersNotChangingSettings) {
  // Both spellings of the server's window are read; bare window parameters change nothing.
  TkyrWSExtensions set;
  ClientSet(set).PerMessage_Deflate().Enabled = true;
  // The mixed case shows that the extension name is compared without regard to case. The bare
  // client parameter has no value to apply, so that window stays at 15, and the unknown parameter
  // does not stop the extension from becoming active.
  set.DecodeExtensions("PerMessage-Deflate; serv_max_window_bits=9; client_max_window_bits; unknown=3");
  EXPECT_TRUE(set.PerMessage_Deflate().Active);
  EXPECT_EQ(set.PerMessage_Deflate().GetServerMaxWindowBits(), 9);
  EXPECT_EQ(set.PerMessage_Deflate().GetClientMaxWindowBits(), 15);
}

TEST(WSExtensionAnswer, BadValuesFailAndLeaveTheSettingUnchanged) {
  struct TCase {
    const char* Answer;
    const char* Message;
  };
  // 16 and 7 lie just outside the range of 8 to 15 and are reported by value. Text that is not a
  // number, an empty value, and one too large for an int fail earlier, while being read, and get
  // the other message.
  const TCase cases[] = {
      {"permessage-deflate; client_max_window_bits=16", "Invalid Value for WindowBits 16"},
      {"permessage-deflate; serv_max_window_bits=7", "Invalid Value for WindowBits 7"},
      {"permessage-deflate; client_max_window_bits=-1", "Invalid Value for WindowBits -1"},
      {"permessage-deflate; client_max_window_bits=abc", "'abc' is not a valid integer value"},
      {"permessage-deflate; client_max_window_bits=", "'' is not a valid integer value"},
      {"permessage-deflate; client_max_window_bits=99999999999",
       "'99999999999' is not a valid integer value"},
  };
  for (const TCase& row : cases) {
    TkyrWSExtensions set;
    ClientSet(set).PerMessage_Deflate().Enabled = true;
    try {
      set.DecodeExtensions(row.Answer);
      ADD_FAILURE() << row.Answer << " was accepted";
    } catch (const TkyrWSException& e) {
      // This handler stands ahead of the general one so that a protocol error counts as a failure
      // here instead of merely being compared by its text.
      ADD_FAILURE() << row.Answer << ": not a WebSocket protocol error: " << e.what();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), row.Message) << row.Answer;
    }
    // A refused value must not be stored even partly, so both windows are checked, whichever of
    // them the answer named.
    EXPECT_EQ(set.PerMessage_Deflate().GetClientMaxWindowBits(), 15) << row.Answer;
    EXPECT_EQ(set.PerMessage_Deflate().GetServerMaxWindowBits(), 15) << row.Answer;
  }
  TkyrWSExtension_DeflateFrame frame;
  EXPECT_THROW(frame.SetWindowBits(16), Exception);
  // The setter checks before it assigns: after the refused 16 the default is still in place, and
  // the lower limit 8 is accepted.
  EXPECT_EQ(frame.GetWindowBits(), 15);
  frame.SetWindowBits(8);
  EXPECT_EQ(frame.GetWindowBits(), 8);
}

TEST(WSExtensionAnswer, WhichExtensionBecomesActive) {
  struct TCase {
    const char* Name;
    bool PerMessage;
    bool Frame;
    const char* Answer;
    std::vector<std::string> List;
  };
  // When both are enabled and answered, permessage-deflate wins in either order, so at most one
  // extension is listed. An answer cannot switch on what is disabled locally, and an unknown later
  // entry does not displace a choice already made.
  const std::vector<TCase> cases = {
      {"disabled ignores the answer", false, false, "permessage-deflate, x-webkit-deflate-frame", {}},
      {"no answer", true, true, "", {}},
      {"deflate-frame only", true, true, "x-webkit-deflate-frame", {"x-webkit-deflate-frame"}},
      {"deflate-frame not enabled", true, false, "x-webkit-deflate-frame", {}},
      {"both, permessage-deflate first",
       true,
       true,
       "permessage-deflate, x-webkit-deflate-frame",
       {"permessage-deflate"}},
      {"both, deflate-frame first",
       true,
       true,
       "x-webkit-deflate-frame, permessage-deflate",
       {"permessage-deflate"}},
      {"a later unknown entry keeps deflate-frame",
       false,
       true,
       "x-webkit-deflate-frame, foo",
       {"x-webkit-deflate-frame"}},
  };
  for (const TCase& row : cases) {
    // A fresh set per row, because Active would otherwise survive from the previous answer.
    TkyrWSExtensions set;
    ClientSet(set);
    set.PerMessage_Deflate().Enabled = row.PerMessage;
    set.DeflateFrame().Enabled = row.Frame;
    set.DecodeExtensions(row.Answer);
    EXPECT_EQ(set.List(), row.List) << row.Name;
    // The list, the negotiated flag and the compression flag have to agree: all follow from
    // whether an extension became active.
    EXPECT_EQ(set.ExtensionNegotiated(), !row.List.empty()) << row.Name;
    EXPECT_EQ(set.Compression(), !row.List.empty()) << row.Name;
  }
}

TEST(WSExtensionSet, InactiveHooksLeaveEverythingUnchanged) {
  TkyrWSExtensions set;
  // Enabled alone is not enough: no answer is decoded here, so Active stays false and the hooks
  // must pass data through.
  ClientSet(set).PerMessage_Deflate().Enabled = true;
  std::uint8_t byte = 0x81;
  set.EncodeHeader(byte);
  EXPECT_EQ(byte, 0x81);
  // The RSV1 bit in 0xC1 would request decompression on an active extension; here ReadStream must
  // still leave the payload alone.
  set.DecodeHeader(0xC1);
  TBytes payload = {'H', 'i'};
  set.WriteStream(payload);
  set.ReadStream(payload);
  EXPECT_EQ(payload, (TBytes{'H', 'i'}));
}

TEST(WSExtensionSet, AssignCopiesSettingsButNotConnectionState) {
  TkyrWSExtensions source;
  ClientSet(source);
  auto& pmd = source.PerMessage_Deflate();
  pmd.Enabled = true;
  // The values differ from the defaults, and the two windows from each other, so a setting that is
  // missed or swapped in the copy shows up.
  pmd.SetClientMaxWindowBits(11);
  pmd.SetServerMaxWindowBits(12);
  pmd.ClientNoContextTakeOver = true;
  pmd.ServerNoContextTakeOver = true;
  pmd.MemLevel = 4;
  source.DeflateFrame().Enabled = true;
  source.DeflateFrame().SetWindowBits(10);
  // The answer has no parameters, so it makes the extension active without overwriting the windows
  // and flags set above.
  source.DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(pmd.Active);

  TkyrWSExtensions copy;
  copy.Assign(source);
  const auto& copied = copy.PerMessage_Deflate();
  EXPECT_EQ(copy.GetMode(), appClient);
  // The mode is held by the set and by each extension, and the copy has to carry it in all these
  // places.
  EXPECT_EQ(copied.Mode, appClient);
  EXPECT_TRUE(copied.Enabled);
  EXPECT_EQ(copied.GetClientMaxWindowBits(), 11);
  EXPECT_EQ(copied.GetServerMaxWindowBits(), 12);
  EXPECT_TRUE(copied.ClientNoContextTakeOver);
  EXPECT_TRUE(copied.ServerNoContextTakeOver);
  EXPECT_EQ(copied.MemLevel, 4);
  EXPECT_TRUE(copy.DeflateFrame().Enabled);
  EXPECT_EQ(copy.DeflateFrame().Mode, appClient);
  EXPECT_EQ(copy.DeflateFrame().GetWindowBits(), 10);
  // Active belongs to one negotiated connection. A copy that inherited it would compress before
  // its own handshake had agreed to it.
  EXPECT_FALSE(copied.Active);
  EXPECT_FALSE(copy.ExtensionNegotiated());

  // From another kind of extension only Enabled comes over.
  TkyrWSExtension_PerMessage_Deflate other;
  other.Assign(source.DeflateFrame());
  EXPECT_TRUE(other.Enabled);
  // The source has client mode and a window of 10, yet neither arrives: this object keeps appNone
  // and its default of 15.
  EXPECT_EQ(other.Mode, appNone);
  EXPECT_EQ(other.GetClientMaxWindowBits(), 15);
}

}  // namespace
}  // namespace kyr
