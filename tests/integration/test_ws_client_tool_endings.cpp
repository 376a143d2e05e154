// kyr-ws against a peer that ends the connection in each way: a clean close exits 0; a protocol failure
// or a connection lost without a close frame is told on standard error and in the traffic log and exits 1.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "integration_support.h"

using namespace kyrtest;

#ifdef KYR_WS_TOOL
namespace {

std::string ReadFile(const std::string& aPath) {
  std::ifstream file(aPath, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

TEST(KyrWsToolEndings, ExitStatusAndReasonByHowTheConnectionEnded) {
  struct TCase {
    const char* Mode;
    bool Clean;           // --clean-disconnect: the failure's close code goes out in a close frame
    int Status;           // the tool's exit status
    const char* Said;     // on standard error and (for protocol failures) in the traffic log; "" for none
    const char* PeerSaw;  // what the peer received after the bad frame
  };
  const TCase cases[] = {
      {"opcode", false, 1,
       "Protocol failure: Invalid Control OptCode; closed without a close frame (close code 1002 not sent).",
       "none"},
      {"opcode", true, 1, "Protocol failure: Invalid Control OptCode; close code 1002 sent.", "close 1002"},
      {"utf8", true, 1, "Protocol failure: Invalid UTF8 message; close code 1007 sent.", "close 1007"},
      {"closecode", true, 1, "Protocol failure: Invalid close code; close code 1002 sent.", "close 1002"},
      {"bigping", true, 1,
       "Protocol failure: Control frames are only allowed to have payload up to and including 125 octets; "
       "close code 1002 sent.",
       "close 1002"},
      {"drop", false, 1, "Connection lost without a close frame (close code 1006).", "none"},
      {"close", false, 0, "", "none"},
      {"close", true, 0, "", "close 1000"},
  };
  const std::string base = "/tmp/kyr-ws-endings-" + std::to_string(::getpid());
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Mode) + (c.Clean ? " --clean-disconnect" : ""));
    TPeerProcess peer(
        {"/usr/bin/python3", std::string(KYR_TEST_SOURCE_DIR) + "/ws_raw_frame_peer.py", c.Mode});
    const auto [word, port] = ReadListening(peer);
    ASSERT_EQ(word, "listening");
    std::remove((base + ".log").c_str());
    const std::string command = std::string(KYR_WS_TOOL) + " echo --validate-utf8 --log " + base + ".log" +
                                (c.Clean ? " --clean-disconnect" : "") +
                                " ws://127.0.0.1:" + std::to_string(port) + "/ 2>" + base + ".err";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.Status);
    EXPECT_EQ(peer.ReadLine(), c.PeerSaw);
    const std::string said = ReadFile(base + ".err");
    const std::string log = ReadFile(base + ".log");
    if (*c.Said == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said, std::string("kyr-ws: ") + c.Said + "\n");
      if (std::string(c.Said).rfind("Protocol failure", 0) == 0) {
        // Told before TCP ends, after the close frame when one went out.
        const std::size_t line = log.find(std::string("Stat ") + c.Said + "\r\n");
        EXPECT_NE(line, std::string::npos) << log;
        EXPECT_LT(line, log.rfind("Stat Disconnected.")) << log;
      }
    }
  }
  std::remove((base + ".log").c_str());
  std::remove((base + ".err").c_str());
}
#endif
