// kyr-ws echo against a probing Python websockets server, with and without permessage-deflate.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "integration_support.h"

using namespace kyrtest;

#ifdef KYR_WS_TOOL
// The tool runs as a child process through the shell, and std::system returns only when it ends.
// The loop therefore moves on only if the tool exits by itself once the peer has closed.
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
    // The value is a wait status, not an exit code: WEXITSTATUS means something only after
    // WIFEXITED is true, so a tool killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The exit code speaks for the tool alone; the peer has to report success as well.
    EXPECT_EQ(peer.ReadLine(), "ok");
  }
}

// The peer closes; the tool answers the close and leaves the end of the TCP connection to the server.
TEST(KyrWsTool, CleanDisconnectWaitsForTheServerToClose) {
  // The arguments are spelled out to pass --clean to the peer.
  TPeerProcess peer({"/usr/bin/python3", std::string(KYR_TEST_SOURCE_DIR) + "/ws_probe_peer.py", "--clean"});
  const auto [word, port] = ReadListening(peer);
  ASSERT_EQ(word, "listening");
  const std::string command =
      std::string(KYR_WS_TOOL) + " echo --clean-disconnect ws://127.0.0.1:" + std::to_string(port) + "/";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  // A tighter bound than in the echo test, so a tool that sits out a long timeout after the close
  // fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(peer.ReadLine(), "ok");
}

TEST(KyrWsTool, LogWritesTheTrafficWithFramesDecoded) {
  TPeerProcess peer(PythonPeerArgs("ws_probe_peer.py"));
  const auto [word, port] = ReadListening(peer);
  ASSERT_EQ(word, "listening");
  const std::string path = "/tmp/kyr-ws-tool-" + std::to_string(::getpid()) + ".log";
  // A file left under the same name could otherwise satisfy the checks below.
  std::remove(path.c_str());
  const std::string command =
      std::string(KYR_WS_TOOL) + " echo --log " + path + " ws://127.0.0.1:" + std::to_string(port) + "/";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(peer.ReadLine(), "ok");
  // Binary mode keeps the line ends and the zero byte as they were written.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream log;
  log << file.rdbuf();
  std::remove(path.c_str());
  // Searching backwards from position 0 can match only at the start, so the log must begin with
  // this line.
  EXPECT_EQ(log.str().rfind("Stat Connected.\r\n", 0), 0u) << log.str();
  EXPECT_NE(log.str().find(": GET / HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(log.str().find(": [text] h\xC3\xA9llo\r\n"), std::string::npos);
  // The length is given because the zero byte would end a plain literal: 11 characters up to the
  // space, 4 data bytes and 2 for the line end make 17.
  EXPECT_NE(log.str().find(std::string(": [binary] \x00\x01\x02\xFF\r\n", 17)), std::string::npos);
  EXPECT_NE(log.str().find("Stat Disconnected.\r\n"), std::string::npos);
}

TEST(KyrWsTool, RefusedConnectionExitsNonZero) {
  const int status = std::system((std::string(KYR_WS_TOOL) + " echo ws://127.0.0.1:1/ 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  const int usage = std::system((std::string(KYR_WS_TOOL) + " bogus 2>/dev/null").c_str());
  // Wrong usage has its own exit code, while a refused connection just has to be non-zero.
  EXPECT_EQ(WEXITSTATUS(usage), 2);
}
#endif
