#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kyrBase_Exception.h"
#include "base/kyrBase_Helpers.h"
#include "binance/kyrBinance_Query.h"
#include "binance/kyrBinance_Signer.h"
#include "binance/kyrHTTP_API_Binance.h"
#include "key_vectors.h"
#include "sim_process.h"

namespace {

using kyr::TkyrBinanceSigner;
namespace kv = key_vectors;

// The PKCS#8 PEM of an Ed25519 key from its 32-byte seed (RFC 8410's fixed prefix, then the seed).
std::string Ed25519PEM(std::string_view aSeedHex) {
  return "-----BEGIN PRIVATE KEY-----\n" +
         kyr::EncodeBase64Hex("302e020100300506032b657004220420" + std::string(aSeedHex)) +
         "\n-----END PRIVATE KEY-----\n";
}

std::string FromHex(std::string_view aHex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < aHex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(std::string(aHex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

TEST(BinanceSigner, Ed25519MatchesTheRFCVectors) {
  struct TCase {
    const char* Seed;
    const char* Message;
    const char* Signature;
  };
  // RFC 8032 section 7.1, tests 1 to 3.
  const TCase cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const TCase& tc : cases) {
    const auto signer = TkyrBinanceSigner::FromPrivateKeyPEM(Ed25519PEM(tc.Seed));
    EXPECT_EQ(signer->Kind(), kyr::bkkEd25519);
    EXPECT_EQ(signer->Sign(FromHex(tc.Message)), kyr::EncodeBase64Hex(tc.Signature)) << tc.Seed;
  }
}

TEST(BinanceSigner, HMACSignsTheWorkedWebSocketOrder) {
  const auto signer =
      TkyrBinanceSigner::FromSecret("NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j");
  EXPECT_EQ(signer->Kind(), kyr::bkkHMAC);
  const std::string payload =
      "apiKey=vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A&price=52000.00&quantity="
      "0.01000000&recvWindow=100&side=SELL&symbol=BTCUSDT&timeInForce=GTC&timestamp=1645423376532&type=LIMIT";
  EXPECT_EQ(signer->Sign(payload), "aa1b5712c094bc4e57c05a1a5c1fd8d88dcd628338ea863fec7b88e59fe2db24");
  std::string query = "x";
  signer->AppendQuerySignature(query, payload);
  EXPECT_EQ(query, "xaa1b5712c094bc4e57c05a1a5c1fd8d88dcd628338ea863fec7b88e59fe2db24");
}

// Keys and signatures made by python3-cryptography (key_vectors.h), plain and encrypted.
TEST(BinanceSigner, KeyPairsMatchAnIndependentSigner) {
  struct TCase {
    std::string_view PEM;
    std::string_view Passphrase;
    kyr::TkyrBinanceKeyKind Kind;
    std::string_view Signature;
  };
  const TCase cases[] = {
      {kv::kEd25519Private, "", kyr::bkkEd25519, kv::kEd25519Signature},
      {kv::kEd25519PrivateEncrypted, kv::kPassphrase, kyr::bkkEd25519, kv::kEd25519Signature},
      {kv::kRSAPrivate, "", kyr::bkkRSA, kv::kRSASignature},
      {kv::kRSAPrivateEncrypted, kv::kPassphrase, kyr::bkkRSA, kv::kRSASignature},
  };
  for (const TCase& tc : cases) {
    EXPECT_EQ(TkyrBinanceSigner::IsEncryptedPEM(tc.PEM), !tc.Passphrase.empty());
    const auto signer = TkyrBinanceSigner::FromPrivateKeyPEM(tc.PEM, tc.Passphrase);
    EXPECT_EQ(signer->Kind(), tc.Kind);
    EXPECT_EQ(signer->Sign(kv::kPayload), tc.Signature);
    // In a query, base64's "+", "/" and "=" travel percent-encoded.
    std::string query;
    signer->AppendQuerySignature(query, kv::kPayload);
    EXPECT_EQ(query, kyr::EncodeQueryValue(tc.Signature));
    EXPECT_EQ(query.find_first_of("+/="), std::string::npos) << query;
  }
}

// A key pasted into a one-line field: its line breaks came as blanks, or went.
TEST(BinanceSigner, APEMWithoutItsLineBreaksIsReadAsWell) {
  for (const char* breaks : {" ", "", "\r\n"}) {
    for (const auto& [pem, signature] : {std::pair{kv::kEd25519PrivateEncrypted, kv::kEd25519Signature},
                                         std::pair{kv::kRSAPrivateEncrypted, kv::kRSASignature}}) {
      const std::string flat = kyr::StringReplaceAll(pem, "\n", breaks);
      EXPECT_EQ(TkyrBinanceSigner::FromPrivateKeyPEM(flat, kv::kPassphrase)->Sign(kv::kPayload), signature)
          << breaks;
    }
  }
}

TEST(BinanceSigner, OneKeySignsFromManyThreads) {
  const auto signer = TkyrBinanceSigner::FromPrivateKeyPEM(kv::kEd25519Private);
  // The opened key's private part sits in OpenSSL's secure heap, which dumps leave out.
  EXPECT_EQ(CRYPTO_secure_malloc_initialized(), 1);
  EXPECT_GT(CRYPTO_secure_used(), 0U);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) wrong[t] += signer->Sign(kv::kPayload) != kv::kEd25519Signature ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int count : wrong) EXPECT_EQ(count, 0);
}

TEST(BinanceSigner, UnusableKeysAreRefusedWithoutQuotingThem) {
  std::string truncated(kv::kEd25519Private);
  truncated.erase(40, 20);
  struct TCase {
    std::string PEM;
    std::string Passphrase;
    const char* Says;
  };
  const TCase cases[] = {
      {std::string(kv::kEd25519PrivateEncrypted), "", "pass phrase is needed"},
      {std::string(kv::kEd25519PrivateEncrypted), "wrong horse", "pass phrase does not open"},
      {std::string(kv::kRSAPrivateEncrypted), "wrong horse", "pass phrase does not open"},
      {std::string(kv::kECPrivate), "", "neither Ed25519 nor RSA"},
      {truncated, "", "cannot be read"},
      {"NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j", "", "no PEM private key"},
      {std::string(kv::kEd25519Public), "", "no PEM private key"},
  };
  for (const TCase& tc : cases) {
    try {
      (void)TkyrBinanceSigner::FromPrivateKeyPEM(tc.PEM, tc.Passphrase);
      ADD_FAILURE() << "accepted: " << tc.Says;
    } catch (const kyr::Exception& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(tc.Says), std::string::npos) << message;
      EXPECT_EQ(message.find("MC4CAQAw"), std::string::npos) << message;
      EXPECT_EQ(message.find(tc.Passphrase.empty() ? "\x01" : tc.Passphrase), std::string::npos) << message;
    }
  }
}

// ---- Against the simulator, whose check a foreign signer exercises in the simulator's own tests ----

std::string WriteKeyFile(const std::string& aName, std::string_view aText) {
  const std::string path = kyrtest::TempPath(aName);
  std::ofstream(path) << aText;
  return path;
}

kyrtest::SimProcess& KeySim() {
  static kyrtest::SimProcess sim({"--weight-limit", "0", "--ed25519-key",
                                  "edKey1=" + WriteKeyFile("ed-public.pem", kv::kEd25519Public), "--rsa-key",
                                  "rsaKey1=" + WriteKeyFile("rsa-public.pem", kv::kRSAPublic)});
  return sim;
}

template <class T>
void PointAt(T& aClient, const std::string& aKey, std::shared_ptr<const TkyrBinanceSigner> aSigner) {
  aClient.Endpoints.SpotLive = aClient.Endpoints.USDTLive = aClient.Endpoints.COINLive = KeySim().HttpBase;
  aClient.TLSOptions.RootCertFile = KeySim().CaFile;
  aClient.BinanceOptions().ApiKey = aKey;
  aClient.BinanceOptions().Signer = std::move(aSigner);
}

TEST(BinanceSigner, KeyPairsSignRequestsOfEveryMethodOnEveryMarket) {
  const std::pair<const char*, std::shared_ptr<const TkyrBinanceSigner>> keys[] = {
      {"edKey1", TkyrBinanceSigner::FromPrivateKeyPEM(kv::kEd25519PrivateEncrypted, kv::kPassphrase)},
      {"rsaKey1", TkyrBinanceSigner::FromPrivateKeyPEM(kv::kRSAPrivate)},
  };
  for (const auto& [key, signer] : keys) {
    kyr::TkyrHTTP_API_Binance_Rest spot;
    kyr::TkyrHTTP_API_Binance_Futures_Rest usdt;
    kyr::TkyrHTTP_API_Binance_Futures_Rest coin;
    coin.FuturesContracts = kyr::bfchCOIN;
    PointAt(spot, key, signer);
    PointAt(usdt, key, signer);
    PointAt(coin, key, signer);
    kyr::TkyrHTTPBinanceOrder order;
    order.Symbol = "BTCUSDT";
    order.Side = kyr::bosBuy;
    order.Type = "LIMIT";
    order.TimeInForce = "GTC";
    order.Quantity = "0.01000000";
    order.Price = "20000.00";
    order.ClientOrderId = std::string("pair-") + key;
    const std::string placed = spot.SubmitOrder(order);  // POST: the signature in the body
    EXPECT_NE(placed.find("\"orderId\""), std::string::npos) << key << ": " << placed;
    EXPECT_NE(spot.CancelAllOpenOrders("BTCUSDT").find(std::string("pair-") + key), std::string::npos)
        << key;                                                                  // DELETE
    EXPECT_NE(usdt.GetAccountBalance().find("USDT"), std::string::npos) << key;  // GET
    EXPECT_NE(coin.GetAccountBalance().find("BTC"), std::string::npos) << key;
  }
  int signedRequests = 0;
  for (const auto& request : KeySim().Requests()) {
    const std::string target = request["target"];
    const std::string body = request.value("body", "");
    const std::string text = target + "&" + body;
    const std::size_t at = text.find("signature=");
    if (at == std::string::npos) continue;
    ++signedRequests;
    EXPECT_EQ(text.find_first_of("+/=", at + 10), std::string::npos) << text;
  }
  EXPECT_EQ(signedRequests, 8);
}

TEST(BinanceSigner, TheWrongPrivateKeyIsRefusedByTheExchange) {
  kyr::TkyrHTTP_API_Binance_Rest spot;
  PointAt(spot, "edKey1", TkyrBinanceSigner::FromPrivateKeyPEM(kv::kOtherEd25519Private));
  std::string seen;
  spot.OnHTTPAPIException = [&seen](kyr::TkyrHTTPAPI_client*, const std::exception& e) { seen = e.what(); };
  EXPECT_EQ(spot.GetAccountInformation(), "");
  EXPECT_NE(seen.find("-1022"), std::string::npos) << seen;
  // The RSA key's signature does not pass for the Ed25519 key either.
  PointAt(spot, "edKey1", TkyrBinanceSigner::FromPrivateKeyPEM(kv::kRSAPrivate));
  seen.clear();
  EXPECT_EQ(spot.GetAccountInformation(), "");
  EXPECT_NE(seen.find("-1022"), std::string::npos) << seen;
}

}  // namespace
