// Parsing one 24-hour ticker stream message and reading "e", "s" and "c", side by side with
// the JSON libraries users would pick instead. Every contender builds a fresh document per
// message (as the stream client does), except where marked "reused".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/kyrJSON.h"

#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#define KYR_HAVE_RAPIDJSON 1
#endif
#if __has_include(<simdjson.h>)
#include <simdjson.h>
#define KYR_HAVE_SIMDJSON 1
#endif
#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define KYR_HAVE_NLOHMANN 1
#endif

namespace {

const std::string kTicker =
    R"({"e":"24hrTicker","E":1672515782136,"s":"BNBBTC","p":"0.0015","P":"250.00","w":"0.0018","x":"0.0009",)"
    R"("c":"0.0025","Q":"10","b":"0.0024","B":"10","a":"0.0026","A":"100","o":"0.0010","h":"0.0025","l":"0.0010",)"
    R"("v":"10000","q":"18","O":0,"C":86400000,"F":0,"L":18150,"n":18151})";

void Kyr(benchmark::State& state) {
  for (auto _ : state) {
    kyr::TkyrJSON doc;
    doc.Read(kTicker);
    std::string e = doc.GetNode("e")->GetValueText();
    std::string s = doc.GetNode("s")->GetValueText();
    std::string c = doc.GetNode("c")->GetValueText();
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTicker.size()));
}
BENCHMARK(Kyr)->Name("ticker/kyr");

void KyrReused(benchmark::State& state) {
  kyr::TkyrJSON doc;
  for (auto _ : state) {
    doc.Read(kTicker);
    std::string e = doc.GetNode("e")->GetValueText();
    std::string s = doc.GetNode("s")->GetValueText();
    std::string c = doc.GetNode("c")->GetValueText();
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTicker.size()));
}
BENCHMARK(KyrReused)->Name("ticker/kyr_reused");

void KyrWrite(benchmark::State& state) {
  kyr::TkyrJSON doc;
  doc.Read(kTicker);
  for (auto _ : state) {
    std::string text = doc.GetText();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTicker.size()));
}
BENCHMARK(KyrWrite)->Name("ticker/kyr_write");

#ifdef KYR_HAVE_RAPIDJSON
void RapidJSON(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(kTicker.data(), kTicker.size());
    std::string e = doc["e"].GetString();
    std::string s = doc["s"].GetString();
    std::string c = doc["c"].GetString();
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTicker.size()));
}
BENCHMARK(RapidJSON)->Name("ticker/rapidjson_dom");
#endif

#ifdef KYR_HAVE_SIMDJSON
void SimdJSON(benchmark::State& state) {
  // On-demand needs padded input and a long-lived parser; both are set up once.
  const simdjson::padded_string padded(kTicker);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    auto doc = parser.iterate(padded);
    std::string e{std::string_view(doc["e"].get_string())};
    std::string s{std::string_view(doc["s"].get_string())};
    std::string c{std::string_view(doc["c"].get_string())};
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTicker.size()));
}
BENCHMARK(SimdJSON)->Name("ticker/simdjson_ondemand");
#endif

#ifdef KYR_HAVE_NLOHMANN
void Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(kTicker);
    std::string e = doc["e"].get<std::string>();
    std::string s = doc["s"].get<std::string>();
    std::string c = doc["c"].get<std::string>();
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTicker.size()));
}
BENCHMARK(Nlohmann)->Name("ticker/nlohmann");
#endif

// Prints the usual table and then our time relative to RapidJSON's DOM from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& aRuns) override {
    for (const Run& run : aRuns) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        FTimes[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(aRuns);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ours = FTimes.find("ticker/kyr");
    const auto rapid = FTimes.find("ticker/rapidjson_dom");
    if (ours != FTimes.end() && rapid != FTimes.end() && rapid->second.first > 0 &&
        rapid->second.second > 0) {
      std::printf("ratio ticker/kyr : ticker/rapidjson_dom = %.3f real, %.3f cpu (target <= 0.5)\n",
                  ours->second.first / rapid->second.first, ours->second.second / rapid->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> FTimes;  // real, cpu
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
