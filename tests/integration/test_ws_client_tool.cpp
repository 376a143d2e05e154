// kyr-ws echo against a probing Python websockets server, with and without permessage-deflate.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "integration_support.h"

using namespace kyrtest;
namespace fs = std::filesystem;

#ifdef KYR_WS_TOOL
TEST(KyrWsTool, EchoAnswersEveryMessageAndExitsWhenClosed) {
  const fs::path lScript = fs::path(KYR_TEST_SOURCE_DIR) / "ws_probe_peer.py";
  for (const bool lDeflate : {false, true}) {
    SCOPED_TRACE(lDeflate ? "permessage-deflate" : "plain");
    std::vector<std::string> lArgs{"/usr/bin/python3", lScript.string()};
    if (lDeflate) lArgs.emplace_back("--deflate");
    TPeerProcess lPeer(lArgs);
    std::istringstream lLine(lPeer.ReadLine());
    std::string lWord;
    int lPort = 0;
    lLine >> lWord >> lPort;
    ASSERT_EQ(lWord, "listening");
    const std::string lCommand = std::string(KYR_WS_TOOL) + " echo ws://127.0.0.1:" + std::to_string(lPort) +
                                 "/" + (lDeflate ? " --deflate" : "");
    const auto lStart = std::chrono::steady_clock::now();
    const int lStatus = std::system(lCommand.c_str());
    EXPECT_LT(std::chrono::steady_clock::now() - lStart, std::chrono::seconds(5));
    EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) == 0) << lStatus;
    EXPECT_EQ(lPeer.ReadLine(), "ok");
  }
}

TEST(KyrWsTool, RefusedConnectionExitsNonZero) {
  const int lStatus = std::system((std::string(KYR_WS_TOOL) + " echo ws://127.0.0.1:1/ 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(lStatus) && WEXITSTATUS(lStatus) != 0);
  const int lUsage = std::system((std::string(KYR_WS_TOOL) + " bogus 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(lUsage), 2);
}
#endif
