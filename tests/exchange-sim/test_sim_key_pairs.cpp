// API keys registered with a public key: the simulator's option, and its signature check against a
// signer that is not ours (python3-cryptography) over REST and the WebSocket API, and the session login
// only an Ed25519 key may make.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "../binance/key_vectors.h"
#include "child_process.h"
#include "sim_auth.h"
#include "sim_exchange.h"
#include "sim_options.h"
#include "sim_process.h"

namespace {

namespace kv = key_vectors;

// The stream is a temporary, so it is flushed and closed at the end of its statement. The file is
// therefore complete before the path is returned, and a call can stand inline as part of an
// option's value.
std::string Write(const std::string& aName, std::string_view aText) {
  const std::string path = kyrtest::TempPath(aName);
  std::ofstream(path) << aText;
  return path;
}

TEST(SimKeyPairs, OptionsRegisterPublicKeysOrSayWhatIsWrong) {
  const std::string ed = Write("opt-ed.pem", kv::kEd25519Public);
  const std::string rsa = Write("opt-rsa.pem", kv::kRSAPublic);
  const std::string priv = Write("opt-private.pem", kv::kEd25519Private);

  // The list keeps the order of the command line across both options: edA, rsaA and edB land at
  // indexes 0, 1 and 2. edA and edB share one PEM file, which is allowed; the API key is what may
  // not repeat.
  const auto good = exsim::ParseOptions(
      {"--ed25519-key", "edA=" + ed, "--rsa-key", "rsaA=" + rsa, "--ed25519-key", "edB=" + ed});
  ASSERT_TRUE(good.options) << good.message;
  const auto& keys = good.options->exchange.publicKeys;
  ASSERT_EQ(keys.size(), 3U);
  EXPECT_EQ(keys[0].apiKey, "edA");
  EXPECT_EQ(keys[0].kind, "Ed25519");
  EXPECT_EQ(keys[1].kind, "RSA");
  // The option names a path, but what is kept is the text of the file.
  EXPECT_EQ(keys[1].pem, kv::kRSAPublic);

  // Each row pairs a command line with a fragment its message must contain. A missing "=", an
  // empty name, an empty path and a missing value all lead to the same usage hint. The last three
  // rows show that names are shared across kinds: an Ed25519 key clashes with an RSA key, with an
  // --api-key, and with the demo key even though no option names that one.
  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"--ed25519-key", ed}, "API_KEY=PUBLIC_PEM"},
      {{"--ed25519-key", "=" + ed}, "API_KEY=PUBLIC_PEM"},
      {{"--ed25519-key", "edA="}, "API_KEY=PUBLIC_PEM"},
      {{"--ed25519-key"}, "API_KEY=PUBLIC_PEM"},
      {{"--ed25519-key", "ed-A=" + ed}, "letters and digits"},
      {{"--ed25519-key", "edA=/nonexistent/key.pem"}, "cannot read"},
      {{"--ed25519-key", "edA=" + rsa}, "not an Ed25519 key"},
      {{"--rsa-key", "rsaA=" + ed}, "not an RSA key"},
      {{"--ed25519-key", "edA=" + priv}, "no SPKI PEM public key"},
      {{"--ed25519-key", "edA=" + ed, "--rsa-key", "edA=" + rsa}, "given twice"},
      {{"--api-key", "k1", "--api-secret", "s", "--ed25519-key", "k1=" + ed}, "given twice"},
      {{"--ed25519-key", std::string(exsim::kDemoApiKey) + "=" + ed}, "given twice"},
  };
  // A refusal has two parts: no options at all, and a message that tells the user which rule was
  // broken. Matching a fragment leaves the rest of the wording free to change.
  for (const auto& [args, says] : bad) {
    const auto parsed = exsim::ParseOptions(args);
    EXPECT_FALSE(parsed.options) << says;
    EXPECT_NE(parsed.message.find(says), std::string::npos) << parsed.message;
  }
}

// A key pair's signature is read as standard base64 and nothing else, whatever bytes arrive.
TEST(SimKeyPairs, SignatureTextIsStrictBase64) {
  const exsim::SigningKey ed = exsim::SigningKey::FromPublicPem(std::string(kv::kEd25519Public), "Ed25519");
  const exsim::SigningKey rsa = exsim::SigningKey::FromPublicPem(std::string(kv::kRSAPublic), "RSA");
  // The pairs hold pointers to the two keys above, so those must stay in scope for as long as the
  // loop below runs. Each signature is the key's own over kPayload.
  const std::pair<const exsim::SigningKey*, std::string> keys[] = {{&ed, std::string(kv::kEd25519Signature)},
                                                                   {&rsa, std::string(kv::kRSASignature)}};
  // The text is taken by value, so the valid signature stays intact for the next change. The index
  // must lie inside the text, which means the signatures in the vectors need an "A" and a "+" or
  // "/" for the searches below to find.
  const auto replaced = [](std::string aText, std::size_t aAt, char aBy) {
    aText[aAt] = aBy;
    return aText;
  };
  // Some changes break the alphabet or the padding, others the length. An Ed25519 signature is 64
  // bytes, so 88 base64 characters ending in "=="; dropping one leaves 87, no multiple of four.
  // The first block alone and the megabyte are well-formed base64, the latter 1,048,576 digits or
  // 786,432 zero bytes, so there the decoded bytes themselves have to be refused.
  const std::pair<const char*, std::function<std::string(const std::string&)>> changes[] = {
      // The decoder OpenSSL offers takes these two as the same bytes.
      {"blanks before", [](const std::string& s) { return "    " + s; }},
      {"a zero digit written as padding",
       [&](const std::string& s) { return replaced(s, s.find('A'), '='); }},
      {"blanks after", [](const std::string& s) { return s + "    "; }},
      {"three padding characters", [&](const std::string& s) { return replaced(s, s.size() - 3, '='); }},
      {"URL-safe alphabet", [&](const std::string& s) { return replaced(s, s.find_first_of("+/"), '-'); }},
      {"still percent-encoded", [](const std::string& s) { return "%2B" + s.substr(1) + "%3D"; }},
      {"a NUL byte inside", [&](const std::string& s) { return replaced(s, 8, '\0'); }},
      {"a byte above 127 inside", [&](const std::string& s) { return replaced(s, 8, '\xE9'); }},
      {"one digit short", [](const std::string& s) { return s.substr(1); }},
      {"cut to its first block", [](const std::string& s) { return s.substr(0, 4); }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"padding alone", [](const std::string&) { return std::string("===="); }},
      {"a megabyte of zero bits", [](const std::string&) { return std::string(std::size_t{1} << 20, 'A'); }},
  };
  for (const auto& [key, signature] : keys) {
    // The untouched signature has to pass first; otherwise the refusals below would prove nothing
    // about the changes.
    EXPECT_TRUE(key->Verifies(kv::kPayload, signature));
    // One more byte in the payload is enough to make a valid signature fail.
    EXPECT_FALSE(key->Verifies(std::string(kv::kPayload) + "&", signature));
    for (const auto& [what, change] : changes) {
      EXPECT_FALSE(key->Verifies(kv::kPayload, change(signature))) << what << ": " << change(signature);
    }
  }
  // Swapped, both texts are well-formed base64 over the right payload, so the refusal has to come
  // from the key itself.
  EXPECT_FALSE(ed.Verifies(kv::kPayload, std::string(kv::kRSASignature)));
  EXPECT_FALSE(rsa.Verifies(kv::kPayload, std::string(kv::kEd25519Signature)));
}

TEST(SimKeyPairs, SignaturesOfAForeignSignerAreCheckedAsTheExchangeDoes) {
  // The peer script gets this directory instead of single paths, so the private keys must all lie
  // in it under the names used here, and be written before the script starts.
  const std::string dir = std::filesystem::path(Write("ed25519.pem", kv::kEd25519Private)).parent_path();
  Write("rsa.pem", kv::kRSAPrivate);
  Write("other-ed25519.pem", kv::kOtherEd25519Private);
  // The simulator is given the public halves alone; the private keys reach just the signing
  // script.
  kyrtest::SimProcess sim({"--ed25519-key", "edKey1=" + Write("ed-public.pem", kv::kEd25519Public),
                           "--rsa-key", "rsaKey1=" + Write("rsa-public.pem", kv::kRSAPublic)});
  auto run = kyrtest::RunChild({"/usr/bin/python3", KYR_TEST_SOURCE_DIR "/key_pair_peer.py", sim.HttpBase,
                                sim.WsBase, sim.CaFile, dir},
                               kyrtest::EnvironmentWithout({}), std::chrono::seconds(60));
  // A failed script ends the test here, with its output shown, before any of that output is parsed
  // as JSON.
  ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
  // The script prints one JSON object per line, filed here under its step name; a repeated name
  // would replace the earlier entry.
  std::map<std::string, nlohmann::json> steps;
  for (const auto& line : run.Lines()) {
    const auto entry = nlohmann::json::parse(line);
    steps[entry["step"]] = entry;
  }
  // Zero stands for an accepted step, any other number for the error code of a refused one. The
  // order before the logon and the one after the logout expect the same code, so logging out must
  // take the session back to where it began.
  const std::pair<const char*, int> expected[] = {
      {"rest-ed25519", 0},
      {"rest-rsa", 0},
      {"rest-usdm-ed25519", 0},
      {"rest-other-key", -1022},
      {"rest-rsa-for-ed25519", -1022},
      {"rest-tampered", -1022},
      // Base64's "+" sent as is reads as a blank: the signature no longer holds.
      {"rest-unencoded", -1022},
      {"ws-subscribe-ed25519", 0},
      {"ws-subscribe-rsa", 0},
      {"ws-subscribe-other-key", -1022},
      {"ws-order-ed25519", 0},
      {"ws-order-rsa", 0},
      {"ws-order-other-key", -1022},
      {"logon-rsa", -4056},
      {"logon-other-key", -1022},
      {"order-before-logon", -1102},
      {"logon-ed25519", 0},
      {"status-key", 0},
      {"session-order", 0},
      {"session-subscribe", 0},
      {"logout", 0},
      {"order-after-logout", -1102},
  };
  for (const auto& [step, code] : expected) {
    // Checked before the lookup, because operator[] on a map would quietly insert a null entry for
    // a step that never ran.
    ASSERT_TRUE(steps.contains(step)) << step << "\n" << run.Out << run.Err;
    const auto& entry = steps[step];
    if (code == 0) {
      EXPECT_EQ(entry["status"], 200) << entry;
    } else {
      // A refusal has to show both the status and the exact code, so a step turned down for
      // another reason does not pass.
      EXPECT_EQ(entry["status"], 400) << entry;
      EXPECT_EQ(entry["code"], code) << entry;
    }
  }
}

}  // namespace
