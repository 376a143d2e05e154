// Offer lines, the reading of the server's answer and the copy of the settings into a connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/kyrWebSocket_Extensions.h"

namespace kyr {
namespace {

TkyrWSExtensions& ClientSet(TkyrWSExtensions& aSet) {
  aSet.SetMode(appClient);
  return aSet;
}

std::vector<std::string> Offer(const TkyrWSExtensions& aSet) {
  std::vector<std::string> lLines;
  aSet.WriteHeader(lLines);
  return lLines;
}

TEST(WSExtensionOffer, Lines) {
  struct TCase {
    const char* Name;
    void (*Setup)(TkyrWSExtensions&);
    std::vector<std::string> Expected;
  };
  const std::vector<TCase> lCases = {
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
  for (const TCase& lCase : lCases) {
    TkyrWSExtensions lSet;
    lCase.Setup(ClientSet(lSet));
    EXPECT_EQ(Offer(lSet), lCase.Expected) << lCase.Name;
  }
}

TEST(WSExtensionAnswer, WindowBitsAndFlags) {
  TkyrWSExtensions lSet;
  ClientSet(lSet).PerMessage_Deflate().Enabled = true;
  lSet.DecodeExtensions(
      "permessage-deflate; client_max_window_bits=12; server_max_window_bits = 10; "
      "client_no_context_takeover; server_no_context_takeover");
  const auto& lPmd = lSet.PerMessage_Deflate();
  EXPECT_TRUE(lPmd.Active);
  EXPECT_TRUE(lSet.ExtensionNegotiated());
  EXPECT_TRUE(lSet.Compression());
  EXPECT_EQ(lPmd.GetClientMaxWindowBits(), 12);
  EXPECT_EQ(lPmd.GetServerMaxWindowBits(), 10);
  EXPECT_TRUE(lPmd.ClientNoContextTakeOver);
  EXPECT_TRUE(lPmd.ServerNoContextTakeOver);
  EXPECT_EQ(lSet.List(), std::vector<std::string>{"permessage-deflate"});
}

TEST(WSExtensionAnswer, ParametersNotChangingSettings) {
  // Both spellings of the server's window are read; bare window parameters change nothing.
  TkyrWSExtensions lSet;
  ClientSet(lSet).PerMessage_Deflate().Enabled = true;
  lSet.DecodeExtensions("PerMessage-Deflate; serv_max_window_bits=9; client_max_window_bits; unknown=3");
  EXPECT_TRUE(lSet.PerMessage_Deflate().Active);
  EXPECT_EQ(lSet.PerMessage_Deflate().GetServerMaxWindowBits(), 9);
  EXPECT_EQ(lSet.PerMessage_Deflate().GetClientMaxWindowBits(), 15);
}

TEST(WSExtensionAnswer, BadValuesFailAndLeaveTheSettingUnchanged) {
  struct TCase {
    const char* Answer;
    const char* Message;
  };
  const TCase lCases[] = {
      {"permessage-deflate; client_max_window_bits=16", "Invalid Value for WindowBits 16"},
      {"permessage-deflate; serv_max_window_bits=7", "Invalid Value for WindowBits 7"},
      {"permessage-deflate; client_max_window_bits=-1", "Invalid Value for WindowBits -1"},
      {"permessage-deflate; client_max_window_bits=abc", "'abc' is not a valid integer value"},
      {"permessage-deflate; client_max_window_bits=", "'' is not a valid integer value"},
      {"permessage-deflate; client_max_window_bits=99999999999",
       "'99999999999' is not a valid integer value"},
  };
  for (const TCase& lCase : lCases) {
    TkyrWSExtensions lSet;
    ClientSet(lSet).PerMessage_Deflate().Enabled = true;
    try {
      lSet.DecodeExtensions(lCase.Answer);
      ADD_FAILURE() << lCase.Answer << " was accepted";
    } catch (const TkyrWSException& e) {
      ADD_FAILURE() << lCase.Answer << ": not a WebSocket protocol error: " << e.what();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), lCase.Message) << lCase.Answer;
    }
    EXPECT_EQ(lSet.PerMessage_Deflate().GetClientMaxWindowBits(), 15) << lCase.Answer;
    EXPECT_EQ(lSet.PerMessage_Deflate().GetServerMaxWindowBits(), 15) << lCase.Answer;
  }
  TkyrWSExtension_DeflateFrame lFrame;
  EXPECT_THROW(lFrame.SetWindowBits(16), Exception);
  EXPECT_EQ(lFrame.GetWindowBits(), 15);
  lFrame.SetWindowBits(8);
  EXPECT_EQ(lFrame.GetWindowBits(), 8);
}

TEST(WSExtensionAnswer, WhichExtensionBecomesActive) {
  struct TCase {
    const char* Name;
    bool PerMessage;
    bool Frame;
    const char* Answer;
    std::vector<std::string> List;
  };
  const std::vector<TCase> lCases = {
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
  for (const TCase& lCase : lCases) {
    TkyrWSExtensions lSet;
    ClientSet(lSet);
    lSet.PerMessage_Deflate().Enabled = lCase.PerMessage;
    lSet.DeflateFrame().Enabled = lCase.Frame;
    lSet.DecodeExtensions(lCase.Answer);
    EXPECT_EQ(lSet.List(), lCase.List) << lCase.Name;
    EXPECT_EQ(lSet.ExtensionNegotiated(), !lCase.List.empty()) << lCase.Name;
    EXPECT_EQ(lSet.Compression(), !lCase.List.empty()) << lCase.Name;
  }
}

TEST(WSExtensionSet, InactiveHooksLeaveEverythingUnchanged) {
  TkyrWSExtensions lSet;
  ClientSet(lSet).PerMessage_Deflate().Enabled = true;
  std::uint8_t lByte = 0x81;
  lSet.EncodeHeader(lByte);
  EXPECT_EQ(lByte, 0x81);
  lSet.DecodeHeader(0xC1);
  TBytes lPayload = {'H', 'i'};
  lSet.WriteStream(lPayload);
  lSet.ReadStream(lPayload);
  EXPECT_EQ(lPayload, (TBytes{'H', 'i'}));
}

TEST(WSExtensionSet, AssignCopiesSettingsButNotConnectionState) {
  TkyrWSExtensions lSource;
  ClientSet(lSource);
  auto& lPmd = lSource.PerMessage_Deflate();
  lPmd.Enabled = true;
  lPmd.SetClientMaxWindowBits(11);
  lPmd.SetServerMaxWindowBits(12);
  lPmd.ClientNoContextTakeOver = true;
  lPmd.ServerNoContextTakeOver = true;
  lPmd.MemLevel = 4;
  lSource.DeflateFrame().Enabled = true;
  lSource.DeflateFrame().SetWindowBits(10);
  lSource.DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(lPmd.Active);

  TkyrWSExtensions lCopy;
  lCopy.Assign(lSource);
  const auto& lCopied = lCopy.PerMessage_Deflate();
  EXPECT_EQ(lCopy.GetMode(), appClient);
  EXPECT_EQ(lCopied.Mode, appClient);
  EXPECT_TRUE(lCopied.Enabled);
  EXPECT_EQ(lCopied.GetClientMaxWindowBits(), 11);
  EXPECT_EQ(lCopied.GetServerMaxWindowBits(), 12);
  EXPECT_TRUE(lCopied.ClientNoContextTakeOver);
  EXPECT_TRUE(lCopied.ServerNoContextTakeOver);
  EXPECT_EQ(lCopied.MemLevel, 4);
  EXPECT_TRUE(lCopy.DeflateFrame().Enabled);
  EXPECT_EQ(lCopy.DeflateFrame().Mode, appClient);
  EXPECT_EQ(lCopy.DeflateFrame().GetWindowBits(), 10);
  EXPECT_FALSE(lCopied.Active);
  EXPECT_FALSE(lCopy.ExtensionNegotiated());

  // From another kind of extension only Enabled comes over.
  TkyrWSExtension_PerMessage_Deflate lOther;
  lOther.Assign(lSource.DeflateFrame());
  EXPECT_TRUE(lOther.Enabled);
  EXPECT_EQ(lOther.Mode, appNone);
  EXPECT_EQ(lOther.GetClientMaxWindowBits(), 15);
}

}  // namespace
}  // namespace kyr
