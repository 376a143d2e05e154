// permessage-deflate against another implementation: python3-websockets plays the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "websocket/kyrWebSocket_Extensions.h"

namespace kyr {
namespace {

namespace fs = std::filesystem;

const char* const cPython = "/usr/bin/python3";

bool PeerAvailable() {
  const std::string lCmd =
      std::string(cPython) + " -c 'import websockets.extensions.permessage_deflate' >/dev/null 2>&1";
  return fs::exists(cPython) && std::system(lCmd.c_str()) == 0;
}

std::string Hex(const TBytes& aBytes) {
  static const char* const cDigits = "0123456789abcdef";
  if (aBytes.empty()) return "-";
  std::string lText;
  for (std::uint8_t b : aBytes) {
    lText += cDigits[b >> 4];
    lText += cDigits[b & 15];
  }
  return lText;
}

TBytes Unhex(const std::string& aText) {
  TBytes lBytes;
  if (aText == "-") return lBytes;
  for (std::size_t i = 0; i + 1 < aText.size(); i += 2)
    lBytes.push_back(static_cast<std::uint8_t>(std::stoi(aText.substr(i, 2), nullptr, 16)));
  return lBytes;
}

std::vector<TBytes> Messages() {
  std::mt19937 lRandom(11);
  std::vector<TBytes> lMessages;
  for (int i = 0; i < 120; ++i) {
    std::string lText;
    switch (i % 4) {
      case 0:
        lText = R"({"e":"24hrTicker","E":1672515782136,"s":"BNBBTC","p":"0.0015","c":"0.00)" +
                std::to_string(lRandom() % 10000) + "\"}";
        break;
      case 1:
        break;
      case 2:
        for (int j = 0; j < 12000; ++j) lText += static_cast<char>('a' + lRandom() % 8);
        break;
      default:
        for (unsigned j = lRandom() % 600; j > 0; --j) lText += static_cast<char>(lRandom());
    }
    lMessages.emplace_back(lText.begin(), lText.end());
  }
  return lMessages;
}

struct TPeerCase {
  const char* Name;
  int ClientBits;
  int ServerBits;
  bool ClientNoContext;
  bool ServerNoContext;
};

TEST(WSDeflatePeer, BothDirectionsWithPythonWebsockets) {
  if (!PeerAvailable()) GTEST_SKIP() << "python3-websockets is not importable by " << cPython;
  const fs::path lScript = fs::path(KYR_TEST_SOURCE_DIR) / "deflate_peer.py";
  ASSERT_TRUE(fs::exists(lScript));
  const TPeerCase lCases[] = {
      {"defaults", 15, 15, false, false},
      {"small windows", 9, 10, false, false},
      {"no context takeover", 15, 15, true, true},
      {"client window 8", 8, 15, false, false},
  };
  const std::vector<TBytes> lMessages = Messages();
  const fs::path lDir =
      fs::temp_directory_path() / ("kyr-deflate-peer-" + std::to_string(std::random_device{}()));
  fs::create_directories(lDir);
  for (const TPeerCase& lCase : lCases) {
    TkyrWSExtensions lSet;
    lSet.SetMode(appClient);
    lSet.PerMessage_Deflate().Enabled = true;
    std::string lAnswer = "permessage-deflate; client_max_window_bits=" + std::to_string(lCase.ClientBits) +
                          "; serv_max_window_bits=" + std::to_string(lCase.ServerBits);
    if (lCase.ClientNoContext) lAnswer += "; client_no_context_takeover";
    if (lCase.ServerNoContext) lAnswer += "; server_no_context_takeover";
    lSet.DecodeExtensions(lAnswer);
    ASSERT_TRUE(lSet.Compression());

    const fs::path lIn = lDir / "in.txt";
    const fs::path lOut = lDir / "out.txt";
    {
      std::ofstream lFile(lIn);
      for (const TBytes& lMessage : lMessages) {
        TBytes lPayload = lMessage;
        lSet.WriteStream(lPayload);
        lFile << Hex(lPayload) << '\n';
      }
    }
    // The peer is the server: "remote" is our client side.
    const std::string lCmd = std::string(cPython) + " '" + lScript.string() + "' '" + lIn.string() + "' '" +
                             lOut.string() + "' " + (lCase.ClientNoContext ? "1 " : "0 ") +
                             (lCase.ServerNoContext ? "1 " : "0 ") + std::to_string(lCase.ClientBits) + " " +
                             std::to_string(lCase.ServerBits);
    ASSERT_EQ(std::system(lCmd.c_str()), 0) << lCase.Name;

    std::ifstream lFile(lOut);
    std::string lLine;
    std::size_t lIndex = 0;
    while (std::getline(lFile, lLine)) {
      ASSERT_LT(lIndex, lMessages.size()) << lCase.Name;
      std::istringstream lParts(lLine);
      std::string lPlain;
      std::string lReply;
      lParts >> lPlain >> lReply;
      const TBytes& lSent = lMessages[lIndex];
      ASSERT_EQ(Unhex(lPlain), lSent) << lCase.Name << " message " << lIndex;
      TBytes lExpected(lSent.rbegin(), lSent.rend());
      lExpected.push_back('!');
      TBytes lPayload = Unhex(lReply);
      lSet.DecodeHeader(0xC2);
      lSet.ReadStream(lPayload);
      ASSERT_EQ(lPayload, lExpected) << lCase.Name << " reply " << lIndex;
      ++lIndex;
    }
    EXPECT_EQ(lIndex, lMessages.size()) << lCase.Name;
  }
  fs::remove_all(lDir);
}

}  // namespace
}  // namespace kyr
