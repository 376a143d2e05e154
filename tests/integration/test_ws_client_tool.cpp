// kyr-ws echo against a probing Python websockets server, with and without permessage-deflate.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "integration_support.h"

using namespace kyrtest;

#ifdef KYR_WS_TOOL
TEST(KyrWsTool, EchoAnswersEveryMessageAndExitsWhenClosed) {
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "permessage-deflate" : "plain");
    TPeerProcess peer(PythonPeerArgs("ws_probe_peer.py", deflate));
    const auto [word, port] = ReadListening(peer);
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
