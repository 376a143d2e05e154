// A whole session of the exchange client with its traffic log on: ticker-tail logs in with the key and
// secret from its environment, follows the ticker over TLS, places orders and cancels them, on markets whose
// stream carries a listen key. Afterwards every file it wrote (the log, anything new in its home, its XDG
// folders and its temporary folder) and its standard output and error are searched for the API key, the
// secret, every signature and every listen key, in every encoding they could take: none may appear. The
// values are taken from what the simulator received.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../binance/key_vectors.h"
#include "child_process.h"
#include "sim_process.h"

namespace {

namespace fs = std::filesystem;
using kyrtest::SimProcess;

using TRun = kyrtest::TChildRun;

// ticker-tail with aArgs, the credentials (aCredentials, else the simulator's HMAC pair) and aHome's
// folders in its environment; killed after 90 s.
TRun RunTail(const std::vector<std::string>& aArgs, const SimProcess& aSim, const fs::path& aHome,
             const std::vector<std::string>& aCredentials = {}) {
  std::vector<std::string> args{TICKER_TAIL_BINARY};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  std::vector<std::string> env{"HOME=" + (aHome / "home").string(),
                               "XDG_CONFIG_HOME=" + (aHome / "config").string(),
                               "XDG_DATA_HOME=" + (aHome / "data").string(),
                               "XDG_CACHE_HOME=" + (aHome / "cache").string(),
                               "XDG_STATE_HOME=" + (aHome / "state").string(),
                               "TMPDIR=" + (aHome / "tmp").string()};
  if (aCredentials.empty()) {
    env.insert(env.end(), {"TRADEBAR_API_KEY=" + aSim.ApiKey, "TRADEBAR_API_SECRET=" + aSim.ApiSecret});
  } else {
    env.insert(env.end(), aCredentials.begin(), aCredentials.end());
  }
  for (const char* name : {"PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const char* dir : {"home", "config", "data", "cache", "state", "tmp"})
    fs::create_directories(aHome / dir);
  return kyrtest::RunChild(std::move(args), std::move(env), std::chrono::seconds(90));
}

std::string StringWithoutBreaks(std::string aText) {
  std::erase(aText, '\n');
  return aText;
}

std::string Lower(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

std::string Upper(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return aText;
}

std::string Hex(const std::string& aText, const char* aDigits) {
  std::string hex;
  for (const char c : aText) {
    const auto u = static_cast<unsigned char>(c);
    hex += aDigits[u >> 4];
    hex += aDigits[u & 15];
  }
  return hex;
}

// Whole groups only: the part of an encoding that does not depend on what follows the value.
std::string Base64(const std::string& aText) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i + 2 < aText.size(); i += 3) {
    const unsigned v = (static_cast<unsigned>(static_cast<unsigned char>(aText[i])) << 16) |
                       (static_cast<unsigned>(static_cast<unsigned char>(aText[i + 1])) << 8) |
                       static_cast<unsigned char>(aText[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  return out;
}

// Every form a value could be written in. Base64 depends on where the value starts within the encoded
// text: its encodings from each of the three offsets, without the groups that mix in its neighbours.
std::vector<std::string> Forms(const std::string& aValue) {
  std::set<std::string> forms{aValue, Lower(aValue), Upper(aValue), Hex(aValue, "0123456789abcdef"),
                              Hex(aValue, "0123456789ABCDEF")};
  std::string percent;
  for (const char c : aValue) percent += "%" + Hex(std::string(1, c), "0123456789ABCDEF");
  forms.insert(percent);
  forms.insert(Lower(percent));
  for (std::size_t offset = 0; offset < 3 && offset < aValue.size(); ++offset) {
    const std::string encoded = Base64(aValue.substr(offset));
    if (encoded.size() >= 8) forms.insert(encoded);
  }
  return {forms.begin(), forms.end()};
}

// The value of aName in an "a=1&b=2" text, or "".
std::string Parameter(const std::string& aText, const std::string& aName) {
  std::size_t pos = 0;
  while (pos <= aText.size()) {
    const std::size_t amp = aText.find('&', pos);
    const std::string pair = aText.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.rfind(aName + "=", 0) == 0) return pair.substr(aName.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

struct TSecrets {
  std::vector<std::pair<std::string, std::string>> Values;  // what, value
  int Signatures = 0;
  int ListenKeys = 0;
  bool KeyOnTheWire = false;
};

// Standard base64 decoded, for the key bytes inside a PEM test key.
std::string FromBase64(std::string_view aText) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : aText) {
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    bits = (bits << 6U) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> static_cast<unsigned>(count)) & 0xFFU));
    }
  }
  return out;
}

// The credentials (aCredentials), and the signatures and listen keys the simulator received.
TSecrets Collect(const std::string& aApiKey, std::vector<std::pair<std::string, std::string>> aCredentials,
                 const std::vector<nlohmann::json>& aRequests) {
  TSecrets secrets;
  secrets.Values = std::move(aCredentials);
  std::set<std::string> seen;
  for (const nlohmann::json& request : aRequests) {
    const std::string target = request["target"];
    const std::string body = request["body"];
    const std::size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
    if (SimProcess::Header(request, "X-MBX-APIKEY") == aApiKey) secrets.KeyOnTheWire = true;
    for (const std::string& signature : {Parameter(query, "signature"), Parameter(body, "signature")}) {
      if (!signature.empty() && seen.insert(signature).second) {
        secrets.Values.emplace_back("signature", signature);
        ++secrets.Signatures;
      }
    }
    std::vector<std::string> keys{Parameter(query, "listenKey")};
    if (path.find("/ws/") != std::string::npos) keys.push_back(path.substr(path.rfind('/') + 1));
    for (const std::string& key : keys) {
      if (key.size() >= 16 && seen.insert(key).second) {
        secrets.Values.emplace_back("listen key", key);
        ++secrets.ListenKeys;
      }
    }
  }
  return secrets;
}

// Each occurrence of a secret in aText, named and shown in its context.
std::vector<std::string> Leaks(const std::string& aWhere, const std::string& aText,
                               const TSecrets& aSecrets) {
  std::vector<std::string> leaks;
  for (const auto& [what, value] : aSecrets.Values) {
    for (const std::string& form : Forms(value)) {
      const std::size_t at = aText.find(form);
      if (at == std::string::npos) continue;
      const std::size_t from = at < 60 ? 0 : at - 60;
      std::string leak = what;
      leak.append(" as \"").append(form).append("\" in ").append(aWhere).append(": ...");
      leak.append(aText.substr(from, 120 + form.size())).append("...");
      leaks.push_back(std::move(leak));
    }
  }
  return leaks;
}

struct TSession {
  const char* Name;
  std::vector<std::string> SimArgs;
  const char* StreamPath;  // the market's stream host on the simulator
  bool ListenKey;          // the market's stream carries the account's user data
  std::vector<std::string> TailArgs;
  // Signs with an encrypted Ed25519 key from a private key file instead of the HMAC secret.
  bool KeyPair = false;
};

void PrintTo(const TSession& aSession, std::ostream* aOut) {
  *aOut << aSession.Name;
}

class SecretsSession : public ::testing::TestWithParam<TSession> {};

TEST_P(SecretsSession, LeavesNoSecretInAnythingItWrote) {
  const TSession& session = GetParam();
  std::vector<std::string> simArgs = session.SimArgs;
  // The key pair's files lie outside the searched folders: only what ticker-tail wrote is searched.
  const std::string keyFile = kyrtest::TempPath(std::string("secrets-key-") + session.Name + ".pem");
  if (session.KeyPair) {
    const std::string publicFile = kyrtest::TempPath(std::string("secrets-public-") + session.Name + ".pem");
    std::ofstream(publicFile) << key_vectors::kEd25519Public;
    std::ofstream(keyFile) << key_vectors::kEd25519PrivateEncrypted;
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    simArgs.insert(simArgs.end(), {"--ed25519-key", "edKey1=" + publicFile});
  }
  SimProcess sim(simArgs);
  const fs::path home = kyrtest::TempPath(std::string("secrets-") + session.Name);
  fs::remove_all(home);
  fs::create_directories(home);
  const fs::path log = home / "tmp" / "traffic.log";

  std::vector<std::string> args{"--rest",    sim.HttpBase, "--stream", sim.WsBase + session.StreamPath,
                                "--ca-file", sim.CaFile,   "--log",    log.string(),
                                "--count",   "3"};
  args.insert(args.end(), session.TailArgs.begin(), session.TailArgs.end());
  sim.Requests();  // only this session's requests from here on
  std::vector<std::pair<std::string, std::string>> credentials{{"API key", sim.ApiKey},
                                                               {"API secret", sim.ApiSecret}};
  std::vector<std::string> environment;
  if (session.KeyPair) {
    environment = {"TRADEBAR_API_KEY=edKey1", "TRADEBAR_PRIVATE_KEY_FILE=" + keyFile,
                   "TRADEBAR_PRIVATE_KEY_PASSPHRASE=" + std::string(key_vectors::kPassphrase)};
    // The key as stored, as it is once opened (its PKCS#8 text and the seed inside), and its pass phrase.
    const std::string_view plain = key_vectors::kEd25519Private;
    const std::string_view encrypted = key_vectors::kEd25519PrivateEncrypted;
    const auto body = [](std::string_view aPEM) {
      const std::size_t from = aPEM.find('\n') + 1;
      return std::string(aPEM.substr(from, aPEM.find("-----END") - from));
    };
    const std::string der = FromBase64(body(plain));
    credentials = {{"API key", "edKey1"},
                   {"pass phrase", std::string(key_vectors::kPassphrase)},
                   {"private key (PKCS#8)", StringWithoutBreaks(body(plain))},
                   {"private key seed", der.substr(der.size() - 32)}};
    std::istringstream lines(body(encrypted));
    for (std::string line; std::getline(lines, line);)
      credentials.emplace_back("encrypted private key", line);
  }
  const TRun run = RunTail(args, sim, home, environment);
  ASSERT_EQ(run.Status, 0) << run.Err;

  const TSecrets secrets =
      Collect(session.KeyPair ? "edKey1" : sim.ApiKey, std::move(credentials), sim.Requests());
  // The session did what it is here for: signed requests, a user data stream, the key in its header.
  EXPECT_TRUE(secrets.KeyOnTheWire);
  EXPECT_GE(secrets.Signatures, 3);
  if (session.ListenKey) {
    EXPECT_GE(secrets.ListenKeys, 1);
  }

  const std::string logText = kyrtest::ReadFile(log.string());
  EXPECT_NE(logText.find("X-MBX-APIKEY"), std::string::npos) << "the log holds the REST traffic";
  EXPECT_NE(logText.find("Upgrade: websocket"), std::string::npos) << "the log holds the stream's handshake";

  std::vector<std::string> leaks = Leaks("standard output", run.Out, secrets);
  for (const std::string& leak : Leaks("standard error", run.Err, secrets)) leaks.push_back(leak);
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = kyrtest::ReadFile(entry.path().string());
    for (const std::string& leak : Leaks(entry.path().string(), text, secrets)) leaks.push_back(leak);
  }
  EXPECT_GE(files, 1);
  for (const std::string& leak : leaks) ADD_FAILURE() << leak;
  if (!HasFailure()) fs::remove_all(home);
}

INSTANTIATE_TEST_SUITE_P(
    Markets, SecretsSession,
    ::testing::Values(
        // Spot and USDT-margined streams carry market data only: the sessions sign orders and cancels.
        TSession{"spot",
                 {"--weight-limit", "0", "--tick-ms", "200"},
                 "",
                 false,
                 {"--market", "spot", "--order", "buy,limit,0.01,20000", "--order", "sell,stop,0.01,0,1000",
                  "--order", "buy,market,0.001", "--cancel-all", "BTCUSDT"}},
        TSession{"usdm",
                 {"--weight-limit", "0", "--tick-ms", "200"},
                 "/fstream/market",
                 false,
                 {"--market", "usdm", "--order", "buy,limit,0.01,20000", "--order", "sell,stop,0.02,0,10000",
                  "--cancel-all", "BTCUSDT"}},
        // The coin-margined stream is opened with a listen key, kept alive and closed at the end.
        TSession{"coinm",
                 {"--weight-limit", "0", "--tick-ms", "200"},
                 "/dstream",
                 true,
                 {"--market", "coinm", "--order", "buy,limit,1,20000", "--order", "sell,stop,1,0,1000",
                  "--cancel-all", "BTCUSD_PERP"}},
        // An Ed25519 key opened with its pass phrase, on the listen key's market.
        TSession{"coinm_ed25519",
                 {"--weight-limit", "0", "--tick-ms", "200"},
                 "/dstream",
                 true,
                 {"--market", "coinm", "--order", "buy,limit,1,20000", "--cancel-all", "BTCUSD_PERP"},
                 true}),
    [](const ::testing::TestParamInfo<TSession>& aInfo) { return std::string(aInfo.param.Name); });

}  // namespace
