// Orders over REST. Signing: building and signing a limit-order query against the bare HMAC of the
// same text. Round trips: PlaceLimitOrder to the exchange simulator over TLS on loopback, our client on
// a warm connection against a bare libcurl handle that reuses its connection (the floor) and the curl
// command sending the same signed request (a process and a handshake per order). Each reports the
// median and the 99th percentile of its orders.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/kyrBase_Helpers.h"
#include "bench_ratio.h"
#include "binance/kyrHTTP_API_Binance.h"
#include "http/kyrHTTP_Client.h"
#include "sim_process.h"

extern char** environ;

namespace {

kyrtest::SimProcess& Sim() {
  static kyrtest::SimProcess sim({"--weight-limit", "0"});
  return sim;
}

// Builds and signs, sends nothing.
class SignOnly : public kyr::TkyrHTTP_API_Binance_Rest {
 public:
  std::string DoSignedPost(std::string_view /*aPath*/, std::string_view aQuery,
                           bool /*aQueryInURL*/) override {
    return SignQuery(aQuery);
  }
};

const char* const kSecret = "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

void BM_BuildAndSignLimitOrder(benchmark::State& aState) {
  SignOnly client;
  client.Endpoints.SpotLive = Sim().HttpBase;
  client.TLSOptions.RootCertFile = Sim().CaFile;
  client.BinanceOptions().ApiKey = Sim().ApiKey;
  client.BinanceOptions().ApiSecret = kSecret;
  // As in use: the exchange's clock offset has been measured and is applied to every timestamp.
  client.OnHTTPAPIException = [](kyr::TkyrHTTPAPI_client*, const std::exception&) {};
  client.GetAccountInformation();
  for (auto _ : aState)
    benchmark::DoNotOptimize(client.PlaceLimitOrder(kyr::bosBuy, "BTCUSDT", 0.0001, 50000));
}
BENCHMARK(BM_BuildAndSignLimitOrder);

// The floor: OpenSSL's HMAC at its best (one EVP_MAC context keyed once, re-initialised per message)
// over the very text our client signs, with the same hex text as the result.
void BM_BareHMACOfTheSameText(benchmark::State& aState) {
  SignOnly client;
  client.BinanceOptions().ApiSecret = kSecret;
  const std::string signedQuery = client.PlaceLimitOrder(kyr::bosBuy, "BTCUSDT", 0.0001, 50000);
  const std::size_t at = signedQuery.find("&signature=");
  const std::string query = signedQuery.substr(0, at);
  const std::string expected = signedQuery.substr(at + 11);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  const std::string secret = kSecret;
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params);
  std::array<unsigned char, 32> out{};
  auto sign = [&] {
    std::size_t written = 0;
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(query.data()), query.size());
    EVP_MAC_final(ctx, out.data(), &written, out.size());
    return kyr::BytesToHex(out.data(), out.size());
  };
  if (sign() != expected) {
    aState.SkipWithError("signature differs from ours");
  } else {
    for (auto _ : aState) benchmark::DoNotOptimize(sign());
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_BareHMACOfTheSameText);

constexpr int kOrders = 1000;

void Report(benchmark::State& aState, std::vector<double>& aMicros) {
  std::sort(aMicros.begin(), aMicros.end());
  aState.counters["median_us"] = aMicros[aMicros.size() / 2];
  aState.counters["p99_us"] = aMicros[aMicros.size() * 99 / 100];
}

template <class F>
void Timed(benchmark::State& aState, F&& aOrder) {
  aOrder();  // the connection is warm before the clock starts
  std::vector<double> micros;
  for (auto _ : aState) {
    const auto start = std::chrono::steady_clock::now();
    aOrder();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(aState, micros);
}

std::string QueryFor(std::int64_t aTimestamp) {
  return "symbol=BTCUSDT&side=BUY&type=LIMIT&timestamp=" + std::to_string(aTimestamp) +
         "&timeInForce=GTC&quantity=0.00010000&price=50000.00000000";
}

std::int64_t NowSecondsMs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() *
         1000;
}

void BM_PlaceLimitOrder_Ours(benchmark::State& aState) {
  kyr::TkyrHTTP_API_Binance_Rest client;
  client.Endpoints.SpotLive = Sim().HttpBase;
  client.TLSOptions.RootCertFile = Sim().CaFile;
  client.BinanceOptions().ApiKey = Sim().ApiKey;
  client.BinanceOptions().ApiSecret = Sim().ApiSecret;
  Timed(aState, [&] {
    if (client.PlaceLimitOrder(kyr::bosBuy, "BTCUSDT", 0.0001, 50000).find("orderId") == std::string::npos)
      aState.SkipWithError("order refused");
  });
  client.CancelAllOpenOrders("BTCUSDT");
}
BENCHMARK(BM_PlaceLimitOrder_Ours)->Iterations(kOrders)->Unit(benchmark::kMicrosecond);

std::size_t Append(char* aData, std::size_t aSize, std::size_t aCount, void* aTarget) {
  static_cast<std::string*>(aTarget)->append(aData, aSize * aCount);
  return aSize * aCount;
}

void BM_PlaceLimitOrder_BareCurl(benchmark::State& aState) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("X-MBX-APIKEY: " + Sim().ApiKey).c_str());
  headers = curl_slist_append(headers, "Expect:");
  const std::string userAgent = kyr::TkyrIdHTTP().UserAgent;
  std::string body;
  // Set once, as a program that reuses its handle would: only the URL changes per order.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, Sim().CaFile.c_str());
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // As a threaded program sets it up, and the same request bytes as ours.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  Timed(aState, [&] {
    const std::string query = QueryFor(NowSecondsMs());
    const std::string url = Sim().HttpBase + "/api/v3/order?" + query +
                            "&signature=" + kyr::GetHMACSHA256(query, Sim().ApiSecret);
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(curl) != CURLE_OK || body.find("orderId") == std::string::npos)
      aState.SkipWithError("order refused");
  });
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_PlaceLimitOrder_BareCurl)->Iterations(kOrders)->Unit(benchmark::kMicrosecond);

void BM_PlaceLimitOrder_CurlCommand(benchmark::State& aState) {
  Timed(aState, [&] {
    const std::string query = QueryFor(NowSecondsMs());
    std::string url = Sim().HttpBase + "/api/v3/order?" + query +
                      "&signature=" + kyr::GetHMACSHA256(query, Sim().ApiSecret);
    std::string key = "X-MBX-APIKEY: " + Sim().ApiKey;
    std::string ca = Sim().CaFile;
    std::vector<std::string> args{"curl", "-s", "-o",   "/dev/null", "--tlsv1.2", "--cacert",
                                  ca,     "-X", "POST", "-H",        key,         url};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      aState.SkipWithError("no curl command");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  });
}
BENCHMARK(BM_PlaceLimitOrder_CurlCommand)->Iterations(kOrders)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return kyr::bench::RunWithRatios(argc, argv, "BM_BuildAndSignLimitOrder",
                                   {{"BM_BareHMACOfTheSameText", "<= 1.2"}});
}
