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

// Sends one fixed list of messages through TkyrWSExtensions as the client and has a Python process
// answer as the server, then compares both directions. A case negotiates from a hand-built answer,
// writes its payloads as hex lines, runs the script and reads back one line per message: the text
// the peer decoded, then its reply. A single extension object does the writing and reading of a
// case, so compression context carried from message to message is tested too.
const char* const cPython = "/usr/bin/python3";

// The exists check runs first, so no shell starts when the interpreter is absent; a failed import
// gives a non-zero status and the test is skipped.
bool PeerAvailable() {
  const std::string cmd =
      std::string(cPython) + " -c 'import websockets.extensions.permessage_deflate' >/dev/null 2>&1";
  return fs::exists(cPython) && std::system(cmd.c_str()) == 0;
}

// Empty input becomes "-" because the reader splits a line on blanks: an empty first field would
// vanish and the reply would be taken for the plain text.
std::string Hex(const TBytes& aBytes) {
  static const char* const cDigits = "0123456789abcdef";
  if (aBytes.empty()) return "-";
  std::string text;
  for (std::uint8_t b : aBytes) {
    text += cDigits[b >> 4];
    text += cDigits[b & 15];
  }
  return text;
}

TBytes Unhex(const std::string& aText) {
  TBytes bytes;
  if (aText == "-") return bytes;
  for (std::size_t i = 0; i + 1 < aText.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(aText.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The fixed seed repeats the same 120 messages in each run, cycling through four kinds: short
// JSON-like text, empty, 12000 letters drawn from eight, and 0 to 599 random bytes.
std::vector<TBytes> Messages() {
  std::mt19937 rng(11);
  std::vector<TBytes> messages;
  for (int i = 0; i < 120; ++i) {
    std::string text;
    switch (i % 4) {
      case 0:
        text = R"({"e":"24hrTicker","E":1672515782136,"s":"BNBBTC","p":"0.0015","c":"0.00)" +
               std::to_string(rng() % 10000) + "\"}";
        break;
      case 1:
        break;
      case 2:
        for (int j = 0; j < 12000; ++j) text += static_cast<char>('a' + rng() % 8);
        break;
      default:
        // The length is drawn once, in the loop's initialiser; the later draws supply the bytes.
        for (unsigned j = rng() % 600; j > 0; --j) text += static_cast<char>(rng());
    }
    messages.emplace_back(text.begin(), text.end());
  }
  return messages;
}

struct TPeerCase {
  const char* Name;
  // Window sizes are exponents of two: 9 bits means 512 bytes, 15 bits 32768.
  int ClientBits;
  int ServerBits;
  bool ClientNoContext;
  bool ServerNoContext;
};

TEST(WSDeflatePeer, BothDirectionsWithPythonWebsockets) {
  if (!PeerAvailable()) GTEST_SKIP() << "python3-websockets is not importable by " << cPython;
  const fs::path script = fs::path(KYR_TEST_SOURCE_DIR) / "deflate_peer.py";
  ASSERT_TRUE(fs::exists(script));
  const TPeerCase cases[] = {
      {"defaults", 15, 15, false, false},
      {"small windows", 9, 10, false, false},
      {"no context takeover", 15, 15, true, true},
      {"client window 8", 8, 15, false, false},
  };
  const std::vector<TBytes> messages = Messages();
  const fs::path dir =
      fs::temp_directory_path() / ("kyr-deflate-peer-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  for (const TPeerCase& row : cases) {
    TkyrWSExtensions set;
    set.SetMode(appClient);
    set.PerMessage_Deflate().Enabled = true;
    std::string answer = "permessage-deflate; client_max_window_bits=" + std::to_string(row.ClientBits) +
                         "; serv_max_window_bits=" + std::to_string(row.ServerBits);
    if (row.ClientNoContext) answer += "; client_no_context_takeover";
    if (row.ServerNoContext) answer += "; server_no_context_takeover";
    set.DecodeExtensions(answer);
    ASSERT_TRUE(set.Compression());

    const fs::path in = dir / "in.txt";
    const fs::path out = dir / "out.txt";
    {
      // The inner block closes the file before the command runs; otherwise the peer could read a
      // partly flushed list.
      std::ofstream file(in);
      for (const TBytes& message : messages) {
        // WriteStream changes its argument in place, so a copy keeps the original for the later
        // comparison.
        TBytes payload = message;
        set.WriteStream(payload);
        file << Hex(payload) << '\n';
      }
    }
    // The peer is the server: "remote" is our client side.
    const std::string cmd = std::string(cPython) + " '" + script.string() + "' '" + in.string() + "' '" +
                            out.string() + "' " + (row.ClientNoContext ? "1 " : "0 ") +
                            (row.ServerNoContext ? "1 " : "0 ") + std::to_string(row.ClientBits) + " " +
                            std::to_string(row.ServerBits);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << row.Name;

    std::ifstream file(out);
    std::string line;
    std::size_t index = 0;
    while (std::getline(file, line)) {
      ASSERT_LT(index, messages.size()) << row.Name;
      std::istringstream parts(line);
      std::string plain;
      std::string reply;
      parts >> plain >> reply;
      const TBytes& sent = messages[index];
      ASSERT_EQ(Unhex(plain), sent) << row.Name << " message " << index;
      // The peer replies with the message reversed plus '!', so "abc" comes back as "cba!" and an
      // empty message as "!".
      TBytes expected(sent.rbegin(), sent.rend());
      expected.push_back('!');
      TBytes payload = Unhex(reply);
      // 0xC2 is FIN (0x80), RSV1 (0x40) and opcode 2, which marks the coming payload as a
      // compressed binary message.
      set.DecodeHeader(0xC2);
      set.ReadStream(payload);
      ASSERT_EQ(payload, expected) << row.Name << " reply " << index;
      ++index;
    }
    EXPECT_EQ(index, messages.size()) << row.Name;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kyr
