// Signing a typical order query: our GetHMACSHA256 against OpenSSL used directly. Every contender
// produces the same thing a caller needs, the signature as 64 lower-case hex digits in a
// std::string; each run checks that its text equals ours before timing.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>
#include <string>

#include "base/kyrBase_Helpers.h"
#include "base/kyrBase_SHA256.h"
#include "bench_ratio.h"

namespace {

const std::string kQuery =
    "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.00100000&price=30000.00000000"
    "&recvWindow=5000&timestamp=1700000000000";
const std::string kSecret =
    "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";  // 64 characters

// The text form, made the same way for every contender so that only the MAC differs.
std::string LowerHex(const std::array<unsigned char, 32>& aDigest) {
  return kyr::BytesToHex(aDigest.data(), aDigest.size());
}

bool SameAsOurs(benchmark::State& aState, const std::string& aText) {
  if (aText != kyr::GetHMACSHA256(kQuery, kSecret)) {
    aState.SkipWithError("signature differs from ours");
    return false;
  }
  return true;
}

void BM_GetHMACSHA256(benchmark::State& aState) {
  for (auto _ : aState) {
    std::string signature = kyr::GetHMACSHA256(kQuery, kSecret);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_GetHMACSHA256);

void BM_GetHMACSHA256_Base64(benchmark::State& aState) {
  for (auto _ : aState) {
    std::string signature = kyr::GetHMACSHA256(kQuery, kSecret, true);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_GetHMACSHA256_Base64);

// OpenSSL's fastest path: one EVP_MAC context keyed once, re-initialised per message.
void BM_OpenSSL_EVP_MAC_KeyedOnce_Hex(benchmark::State& aState) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(kSecret.data()), kSecret.size(), params);
  std::array<unsigned char, 32> out{};
  auto sign = [&] {
    std::size_t written = 0;
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(kQuery.data()), kQuery.size());
    EVP_MAC_final(ctx, out.data(), &written, out.size());
    return LowerHex(out);
  };
  if (SameAsOurs(aState, sign())) {
    for (auto _ : aState) {
      std::string signature = sign();
      benchmark::DoNotOptimize(signature);
    }
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_OpenSSL_EVP_MAC_KeyedOnce_Hex);

// The simplest call: one-shot HMAC(), which keys a new context every time.
void BM_OpenSSL_HMAC_OneShot_Hex(benchmark::State& aState) {
  std::array<unsigned char, 32> out{};
  auto sign = [&] {
    unsigned int written = 0;
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(kQuery.data()), kQuery.size(), out.data(), &written);
    return LowerHex(out);
  };
  if (SameAsOurs(aState, sign())) {
    for (auto _ : aState) {
      std::string signature = sign();
      benchmark::DoNotOptimize(signature);
    }
  }
}
BENCHMARK(BM_OpenSSL_HMAC_OneShot_Hex);

// Our OpenSSL path forced (what GetHMACSHA256 takes when OpenSSL offers HMAC).
void BM_Ours_OpenSSLPath(benchmark::State& aState) {
  for (auto _ : aState) {
    std::string signature = kyr::detail::GetHMACSHA256OpenSSL(kQuery, kSecret);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_Ours_OpenSSLPath);

// Our own SHA-256, used only when OpenSSL offers no HMAC.
void BM_Fallback(benchmark::State& aState) {
  for (auto _ : aState) {
    std::string signature = kyr::detail::GetHMACSHA256Fallback(kQuery, kSecret);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_Fallback);

}  // namespace

int main(int argc, char** argv) {
  return kyr::bench::RunWithRatios(
      argc, argv, "BM_GetHMACSHA256",
      {{"BM_OpenSSL_EVP_MAC_KeyedOnce_Hex"}, {"BM_OpenSSL_HMAC_OneShot_Hex"}, {"BM_Ours_OpenSSLPath"}});
}
