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
  const fs::path script = fs::path(KYR_TEST_SOURCE_DIR) / "ws_probe_peer.py";
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "permessage-deflate" : "plain");
    std::vector<std::string> args{"/usr/bin/python3", script.string()};
    if (deflate) args.emplace_back("--deflate");
    TPeerProcess peer(args);
    std::istringstream line(peer.ReadLine());
    std::string word;
    int port = 0;
    line >> word >> port;
    ASSERT_EQ(word, "listening");
    const std::string command = std::string(KYR_WS_TOOL) + " echo ws://127.0.0.1:" + std::to_string(port) +
                                "/" + (deflate ? " --deflate" : "");
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(peer.ReadLine(), "ok");
  }
}

TEST(KyrWsTool, RefusedConnectionExitsNonZero) {
  const int status = std::system((std::string(KYR_WS_TOOL) + " echo ws://127.0.0.1:1/ 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  const int usage = std::system((std::string(KYR_WS_TOOL) + " bogus 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(usage), 2);
}
#endif
