// Demo mode's exchange: a real simulator over TLS, trusted through the certificate it wrote, and gone
// (process and files) when the bar lets it go.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <curl/curl.h>

#include "app/uTradeBarDemo.h"

namespace {

std::size_t Collect(char* aData, std::size_t aSize, std::size_t aCount, void* aTarget) {
  static_cast<std::string*>(aTarget)->append(aData, aSize * aCount);
  return aSize * aCount;
}

// GET through libcurl trusting only aCaFile; "" when the request fails.
std::string Get(const std::string& aURL, const std::string& aCaFile) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, aURL.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, aCaFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return code == CURLE_OK ? body : std::string();
}

}  // namespace

TEST(DemoExchange, StartsOverTLSAndIsGoneAfterwards) {
  std::string caFile;
  {
    tradebar::TTradeBarDemoExchange demo(EXCHANGE_SIM_BINARY);
    EXPECT_EQ(demo.HttpBase().rfind("https://127.0.0.1:", 0), 0U) << demo.HttpBase();
    EXPECT_EQ(demo.WsBase().rfind("wss://127.0.0.1:", 0), 0U) << demo.WsBase();
    EXPECT_FALSE(demo.ApiKey().empty());
    EXPECT_FALSE(demo.ApiSecret().empty());
    caFile = demo.CaFile();
    EXPECT_EQ(Get(demo.HttpBase() + "/api/v3/ping", caFile), "{}");
  }
  EXPECT_FALSE(std::filesystem::exists(caFile));
}

TEST(DemoExchange, AMissingOrFailingSimulatorIsAClearError) {
  EXPECT_THROW(tradebar::TTradeBarDemoExchange(""), std::runtime_error);
  EXPECT_THROW(tradebar::TTradeBarDemoExchange("/bin/false"), std::runtime_error);
}
