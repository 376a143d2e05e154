// Parsing one 24-hour ticker stream message and reading "e", "s" and "c" as text, side by side
// with the JSON libraries users would pick instead, each in its best ordinary set-up:
// - RapidJSON parsing in situ (into a per-message copy of the text, since in-situ parsing
//   overwrites it) with memory-pool value and stack allocators on buffers reused across messages;
// - simdjson's fully validating DOM parser, one parser object reused, the text padded once;
// - nlohmann's DOM, as it comes.
// Every contender parses the whole message, looks the three members up and copies their text
// into a std::string, as our stream client does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_ratio.h"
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

void Consume(std::string& aE, std::string& aS, std::string& aC) {
  benchmark::DoNotOptimize(aE);
  benchmark::DoNotOptimize(aS);
  benchmark::DoNotOptimize(aC);
}

void Kyr(benchmark::State& state) {
  for (auto _ : state) {
    kyr::TkyrJSON doc;
    doc.Read(kTicker);
    std::string e = doc.GetNode("e")->GetValueText();
    std::string s = doc.GetNode("s")->GetValueText();
    std::string c = doc.GetNode("c")->GetValueText();
    Consume(e, s, c);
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
    Consume(e, s, c);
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
void RapidJSONInsitu(benchmark::State& state) {
  using TPool = rapidjson::MemoryPoolAllocator<>;
  using TDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, TPool, TPool>;
  // Buffers large enough that no message ever reaches the heap allocator.
  alignas(8) static char valueBuffer[16384];
  alignas(8) static char stackBuffer[4096];
  std::vector<char> text(kTicker.size() + 1);
  TPool valueAllocator(valueBuffer, sizeof(valueBuffer));
  TPool stackAllocator(stackBuffer, sizeof(stackBuffer));
  for (auto _ : state) {
    std::memcpy(text.data(), kTicker.c_str(), kTicker.size() + 1);
    valueAllocator.Clear();
    stackAllocator.Clear();
    TDocument doc(&valueAllocator, sizeof(stackBuffer) / 2, &stackAllocator);
    doc.ParseInsitu(text.data());
    if (doc.HasParseError()) {
      state.SkipWithError("parse error");
      break;
    }
    // One lookup per member, as for every other contender.
    const auto& ev = doc["e"];
    const auto& sv = doc["s"];
    const auto& cv = doc["c"];
    std::string e(ev.GetString(), ev.GetStringLength());
    std::string s(sv.GetString(), sv.GetStringLength());
    std::string c(cv.GetString(), cv.GetStringLength());
    Consume(e, s, c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTicker.size()));
}
BENCHMARK(RapidJSONInsitu)->Name("ticker/rapidjson_insitu");
#endif

#ifdef KYR_HAVE_SIMDJSON
void SimdJSONDom(benchmark::State& state) {
  const simdjson::padded_string padded(kTicker);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("parse error");
      break;
    }
    std::string_view ev;
    std::string_view sv;
    std::string_view cv;
    if (doc["e"].get(ev) != simdjson::SUCCESS || doc["s"].get(sv) != simdjson::SUCCESS ||
        doc["c"].get(cv) != simdjson::SUCCESS) {
      state.SkipWithError("lookup error");
      break;
    }
    std::string e(ev);
    std::string s(sv);
    std::string c(cv);
    Consume(e, s, c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTicker.size()));
}
BENCHMARK(SimdJSONDom)->Name("ticker/simdjson_dom");
#endif

#ifdef KYR_HAVE_NLOHMANN
void Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(kTicker);
    std::string e = doc["e"].get<std::string>();
    std::string s = doc["s"].get<std::string>();
    std::string c = doc["c"].get<std::string>();
    Consume(e, s, c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTicker.size()));
}
BENCHMARK(Nlohmann)->Name("ticker/nlohmann");
#endif

}  // namespace

int main(int argc, char** argv) {
  return kyr::bench::RunWithRatios(
      argc, argv, "ticker/kyr",
      {{"ticker/simdjson_dom", "<= 1.0"}, {"ticker/rapidjson_insitu", "<= 0.6"}, {"ticker/nlohmann"}});
}
