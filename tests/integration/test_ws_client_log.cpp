// The client's traffic log against a Python websockets echo server: the line format, the handshake and
// frames as logged, and no secret of the request in any form.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "integration_support.h"
#include "test_ws_client_support.h"
#include "websocket/kyrWebSocket.h"
#include "ws_client_inbox.h"

using namespace kyr;
using namespace kyrtest;
namespace fs = std::filesystem;

namespace {

class WSClientLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test programs that run side by side off each other's file. The tests of
    // one process share the name, hence the removal both before and after each of them; fs::remove
    // does not throw when the file is missing.
    FPath = fs::temp_directory_path() / ("kyr-ws-log-" + std::to_string(::getpid()) + ".log");
    fs::remove(FPath);
  }
  void TearDown() override { fs::remove(FPath); }

  std::string Log() const {
    // Binary mode keeps the CR LF pairs and the raw frame bytes as they were written, which the
    // searches depend on. A file that cannot be opened yields an empty string, which then fails
    // the callers' checks for expected text.
    std::ifstream file(FPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Every secret whole and in pieces of eight characters (a secret cut between two writes).
  static void ExpectNoSecret(const std::string& aLog, const std::vector<std::string>& aSecrets) {
    for (const std::string& secret : aSecrets) {
      // The window slides one character at a time, so a 16-character secret gives nine pieces, at
      // offsets 0 to 8. A secret shorter than eight characters gives none and goes unchecked, so a
      // test has to choose longer ones.
      for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
        EXPECT_EQ(aLog.find(secret.substr(i, 8)), std::string::npos) << secret << "\n" << aLog;
      }
    }
  }

  fs::path FPath;
};

// Each line of the log starts with its kind; "Sent" and "Recv" carry the time.
void ExpectLineFormat(const std::string& aLog) {
  const std::regex entry(
      R"((Stat (Connected|Disconnected)\.|(Sent|Recv) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: ))");
  std::size_t entries = 0;
  for (std::size_t pos = 0; pos < aLog.size();) {
    std::smatch match;
    // Forty characters hold the longest prefix: "Sent ", the date, the time with milliseconds and
    // ": " come to 30.
    const std::string rest = aLog.substr(pos, 40);
    // match_continuous ties the match to the start of the line. Lines that continue an entry, such
    // as the handshake's headers, are passed over without being counted or reported.
    if (std::regex_search(rest, match, entry, std::regex_constants::match_continuous)) ++entries;
    const std::size_t next = aLog.find("\r\n", pos);
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  // The two "Stat" lines and at least two more, such as one sent and one received.
  EXPECT_GE(entries, 4u) << aLog;
  // rfind with position 0 can match only at the very start, so this is a starts-with check.
  EXPECT_EQ(aLog.rfind("Stat Connected.\r\n", 0), 0u) << aLog;
  EXPECT_TRUE(aLog.ends_with("Stat Disconnected.\r\n")) << aLog;
}

}  // namespace

TEST_F(WSClientLog, HandshakeAndDecodedFramesWithSecretsMasked) {
  TPeerProcess peer(PythonPeerArgs("ws_echo_peer.py"));
  const auto [word, port] = ReadListening(peer);
  ASSERT_EQ(word, "listening");

  const std::string listenKey = "LISTENKEYaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string token = "TOKENbbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string password = "PASSWORDcccccccccccccccc";
  // Declared before the client, so that the client is destroyed first and the inbox attached to it
  // is still there until then.
  TInbox inbox;
  TkyrWebSocketClient client;
  inbox.Attach(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/ws/" + listenKey + "?listenKey=" + listenKey);
  client.Authentication.Enabled = true;
  client.Authentication.User = "u";
  client.Authentication.Password = password;
  client.Authentication.Basic.Enabled = true;
  client.Authentication.Token.Enabled = true;
  client.Authentication.Token.AuthToken = token;
  client.LogFile.Enabled = true;
  client.LogFile.FileName = FPath.string();
  // Writes cut into 25-byte pieces: a header line reaches the log in several pieces.
  client.Throttle.Enabled = true;
  // 2000 bits per second are 250 bytes per second, so a handshake of a few hundred bytes takes a
  // second or more. The ten-second limits below leave room for that.
  client.Throttle.BitsPerSec = 25 * 80;
  ASSERT_TRUE(client.Connect(10000)) << (inbox.Exceptions.empty() ? "" : inbox.Exceptions.front());
  client.WriteData("hello");
  client.WriteData("{\"listenKey\":\"" + listenKey + "\"}");
  ASSERT_TRUE(WaitUntil([&] { return inbox.TextCount() == 2; }, 10000));
  EXPECT_TRUE(client.Disconnect(3000));

  const std::string log = Log();
  ExpectLineFormat(log);
  // Basic credentials travel as the Base64 form of "u:" and the password. That form does not show
  // the password's own characters, so it has to be searched for separately.
  ExpectNoSecret(log, {listenKey, token, password, EncodeBase64("u:" + password)});
  // The mask has one asterisk for each character of the secret, and the key must be hidden in the
  // path as well as in the query.
  EXPECT_NE(log.find(": GET /ws/" + std::string(listenKey.size(), '*') +
                     "?listenKey=" + std::string(listenKey.size(), '*') + " HTTP/1.1\r\n"),
            std::string::npos)
      << log;
  // The six extra asterisks stand for "Basic ", so the scheme is hidden along with the
  // credentials.
  EXPECT_NE(log.find("\r\nAuthorization: " + std::string(EncodeBase64("u:" + password).size() + 6, '*')),
            std::string::npos);
  EXPECT_NE(log.find("Upgrade: websocket\r\n"), std::string::npos);
  EXPECT_NE(log.find(": HTTP/1.1 101 Switching Protocols\r\n"), std::string::npos);
  // The frames sent appear decoded, not as their masked bytes: one "Sent" line each after the request.
  EXPECT_NE(log.find(": [text] hello\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": [text] {\"listenKey\":\"" + std::string(listenKey.size(), '*') + "\"}\r\n"),
            std::string::npos);
  // Searching from the preceding CR LF counts line starts only, and the first "Sent" line
  // qualifies because "Stat Connected." ends right before it. The three are the request and two
  // messages; a request logged once per throttled piece would raise the count.
  std::size_t sent = 0;
  for (std::size_t pos = 0; (pos = log.find("\r\nSent ", pos)) != std::string::npos; ++pos) ++sent;
  EXPECT_EQ(sent, 3u) << log;
}

// With permessage-deflate the log shows what the application sent and received, not deflated bytes.
TEST_F(WSClientLog, CompressedMessagesAreLoggedAsSent) {
  TPeerProcess peer(PythonPeerArgs("ws_echo_peer.py", true));
  const auto [word, port] = ReadListening(peer);
  ASSERT_EQ(word, "listening");
  TInbox inbox;
  TkyrWebSocketClient client;
  inbox.Attach(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  client.Extensions.PerMessage_Deflate().Enabled = true;
  client.LogFile.Enabled = true;
  client.LogFile.FileName = FPath.string();
  ASSERT_TRUE(client.Connect(10000)) << (inbox.Exceptions.empty() ? "" : inbox.Exceptions.front());
  // If compression had not been agreed on, the checks below would pass on plain frames and show
  // nothing about deflate.
  ASSERT_TRUE(client.Connection()->Extensions.Compression());
  const std::string text = "compressible compressible compressible";
  client.WriteData(text);
  client.WriteData(text, 10);  // in fragments of ten bytes
  ASSERT_TRUE(WaitUntil([&] { return inbox.TextCount() == 2; }, 10000));
  EXPECT_TRUE(client.Disconnect(3000));

  const std::string log = Log();
  // Both messages, the whole one and the fragmented one, appear once each as a "Sent" line in clear.
  std::size_t sent = 0;
  // Counts the sent text lines whatever they hold, while the other counter takes only those with
  // the whole text. Both being 2 rules out extra lines for single fragments, which the other
  // counter alone would miss.
  std::size_t sentText = 0;
  for (std::size_t pos = 0; pos < log.size();) {
    const std::size_t end = log.find("\r\n", pos);
    // A last line without CR LF is taken up to the end of the log, after which the loop stops.
    const std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.starts_with("Sent ") && line.find(": [text] ") != std::string::npos) ++sentText;
    if (line.starts_with("Sent ") && line.ends_with(": [text] " + text)) ++sent;
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  EXPECT_EQ(sent, 2u) << log;
  EXPECT_EQ(sentText, 2u) << log;
}

TEST_F(WSClientLog, URLCredentialsMaskedAndFramesAsOnTheWire) {
  TPeerProcess peer(PythonPeerArgs("ws_echo_peer.py"));
  const auto [word, port] = ReadListening(peer);
  ASSERT_EQ(word, "listening");

  const std::string password = "PASSWORDdddddddddddddddd";
  TInbox inbox;
  TkyrWebSocketClient client;
  inbox.Attach(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  // No Basic, Token or Session scheme is switched on here. User and password then go into the
  // request path, which takes the place of the "/" in the URL.
  client.Authentication.Enabled = true;
  client.Authentication.User = "USERNAMEeeeeeeee";
  client.Authentication.Password = password;
  client.LogFile.Enabled = true;
  client.LogFile.FileName = FPath.string();
  client.LogFile.UnMaskFrames = false;
  ASSERT_TRUE(client.Connect(5000));
  client.WriteData("hello");
  ASSERT_TRUE(WaitUntil([&] { return inbox.TextCount() == 1; }));
  EXPECT_TRUE(client.Disconnect(3000));

  const std::string log = Log();
  ExpectLineFormat(log);
  ExpectNoSecret(log, {password, "USERNAMEeeeeeeee"});
  EXPECT_NE(log.find(": GET /kyr/auth/url/" + std::string(16, '*') + "/" + std::string(password.size(), '*') +
                     " HTTP/1.1\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[text]"), std::string::npos);
  // The masked frame as written (header 0x81 0x85, then the masking key and 5 masked bytes), and the
  // server's unmasked answer.
  EXPECT_NE(log.find("\x81\x85"), std::string::npos);
  // 0x81 marks a final text frame and 0x05 a length of five without the mask bit, which made it
  // 0x85 above. The \x05 escape ends at "h", which is no hex digit; a text starting with a to f
  // would be swallowed by it.
  EXPECT_NE(log.find(std::string("\x81\x05hello")), std::string::npos);
}

TEST_F(WSClientLog, AFileThatCannotBeOpenedFailsTheAttempt) {
  TInbox inbox;
  TkyrWebSocketClient client;
  inbox.Attach(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(RefusedPort()) + "/");
  client.LogFile.Enabled = true;
  // SetUp has removed FPath, so the folders in this name do not exist.
  client.LogFile.FileName = (FPath / "no-such-folder" / "x.log").string();
  EXPECT_FALSE(client.Connect(1000));
  std::lock_guard guard(inbox.Lock);
  // Exactly one exception, and it names the log file: the failure is reported once, with no
  // connection error besides.
  ASSERT_EQ(inbox.Exceptions.size(), 1u);
  EXPECT_NE(inbox.Exceptions[0].find("Cannot open the traffic log file"), std::string::npos);
}
