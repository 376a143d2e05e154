// The trade bar's ticker path: a 24-hour ticker stream message turned into the OnTicker event.
//  - parse and event, in process: the exchange client's own message handler (the one its WebSocket
//    client calls for every stream message: JSON read, "e" checked for "24hrTicker", "s" and "c" read,
//    the event raised) beside simdjson (on-demand and the fully validating DOM) and RapidJSON (in situ,
//    pool allocators) doing the same: check "e", copy "s" and "c" into two std::string values and hand
//    them to a std::function sink, as the event is one. What each checks differs by design: our reader
//    walks every member but is lenient (no escape decoding, no UTF-8 check, every scalar kept as text);
//    RapidJSON checks the whole grammar, decodes escapes and converts every number (its
//    kParseNumbersAsStringsFlag, closer to our text scalars, measured slower in situ: it copies each
//    number's text); simdjson checks UTF-8 and the structure of the whole text, on demand only the
//    values it reads;
//  - one-way latency at 20,000 messages/s over loopback: the simulator's "T0" send time (nanoseconds
//    since 1970) to OnTicker of an exchange client subscribed to the simulator's blast, beside the same
//    client's WebSocket OnMessage (its message handler replaced by the stamp), in interleaved rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/uTradeBarBinance.h"
#include "bench_ratio.h"
#include "json/kyrJSON.h"
#include "sim_process.h"

#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#define KYR_HAVE_RAPIDJSON 1
#endif
#if __has_include(<simdjson.h>)
#include <simdjson.h>
#define KYR_HAVE_SIMDJSON 1
#endif

namespace {

// ---- the texts -------------------------------------------------------------------------------------

// Spot and USD-M futures 24-hour tickers in the exchange's member order, with prices and times that
// change from message to message as a live stream's do, so that no contender reads one text over and over.
std::vector<std::string> MakeTickers() {
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    const std::string last = std::to_string(42000 + i * 37) + "." + std::to_string(10 + i % 90) + "000000";
    const std::string time = std::to_string(1672515782136LL + i * 1000);
    const std::string trades = std::to_string(18151 + i * 3);
    std::string text = R"({"e":"24hrTicker","E":)";
    text += time;
    if (i % 2 == 0) {
      text += R"(,"s":"BTCUSDT","p":"-118.54000000","P":"-0.280","w":"42217.85309712","x":"42180.01000000",)";
      text += R"("c":")";
      text += last;
      text += R"(","Q":"0.00087000","b":"42150.02000000","B":"1.92384000","a":"42150.03000000",)";
      text += R"("A":"4.11270000","o":"42268.56000000","h":"42888.00000000","l":"41578.21000000",)";
      text += R"("v":"27193.52168000","q":"1148052376.66742850","O":1672429382136,"C":)";
      text += time;
      text += R"(,"F":3344815460,"L":3345923161,"n":)";
    } else {
      text += R"(,"s":"BTCUSDT","p":"-98.10","P":"-0.232","w":"42201.77","c":")";
      text += last.substr(0, last.find('.') + 3);
      text += R"(","Q":"0.012","o":"42248.20","h":"42880.00","l":"41570.00","v":"261847.227",)";
      text += R"("q":"11050284412.53","O":1672429382136,"C":)";
      text += time;
      text += R"(,"F":4391029102,"L":4394172288,"n":)";
    }
    text += trades;
    text += '}';
    texts.push_back(std::move(text));
  }
  return texts;
}

const std::vector<std::string>& Tickers() {
  static const std::vector<std::string> texts = MakeTickers();
  return texts;
}

// Where every contender hands the two values, as OnTicker hands them to the window's handler.
using TSink = std::function<void(const std::string& aSymbol, const std::string& aLast)>;

TSink MakeSink() {
  return [](const std::string& aSymbol, const std::string& aLast) {
    benchmark::DoNotOptimize(aSymbol.data());
    benchmark::DoNotOptimize(aLast.data());
  };
}

void CheckResult(benchmark::State& aState, bool aOk) {
  if (!aOk) aState.SkipWithError("a ticker was not read");
}

// ---- parse and event -------------------------------------------------------------------------------

// The exchange client with its stream message handler callable: the handler its WebSocket client
// runs for every message, nothing left out.
class TOpenBinance final : public tradebar::TkyrBinance {
 public:
  using tradebar::TkyrBinance::DoMessage;
};

void Ours(benchmark::State& aState) {
  const std::vector<std::string>& texts = Tickers();
  TOpenBinance client;
  const TSink sink = MakeSink();
  std::size_t seen = 0;
  client.OnTicker = [&](tradebar::TkyrClient*, const std::string& aSymbol, const std::string& aLast) {
    sink(aSymbol, aLast);
    ++seen;
  };
  std::size_t i = 0;
  for (auto _ : aState) {
    client.DoMessage(nullptr, texts[i]);
    i = (i + 1) % texts.size();
  }
  CheckResult(aState, seen == static_cast<std::size_t>(aState.iterations()));
}
BENCHMARK(Ours)->Name("ticker/ours_OnTicker");

#ifdef KYR_HAVE_RAPIDJSON
// In situ into a copy of the message (in-situ parsing overwrites its text) with memory-pool value and
// stack allocators on buffers reused across messages; the whole document is validated.
void RapidJSONInsitu(benchmark::State& aState) {
  using TPool = rapidjson::MemoryPoolAllocator<>;
  using TDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, TPool, TPool>;
  const std::vector<std::string>& texts = Tickers();
  const TSink sink = MakeSink();
  alignas(8) static char valueBuffer[16384];
  alignas(8) static char stackBuffer[4096];
  std::vector<char> text(4096);
  TPool valueAllocator(valueBuffer, sizeof(valueBuffer));
  TPool stackAllocator(stackBuffer, sizeof(stackBuffer));
  std::size_t i = 0;
  bool ok = true;
  for (auto _ : aState) {
    const std::string& message = texts[i];
    i = (i + 1) % texts.size();
    std::memcpy(text.data(), message.c_str(), message.size() + 1);
    valueAllocator.Clear();
    stackAllocator.Clear();
    TDocument doc(&valueAllocator, sizeof(stackBuffer) / 2, &stackAllocator);
    doc.ParseInsitu(text.data());
    if (doc.HasParseError() || !doc.IsObject()) {
      ok = false;
      continue;
    }
    const auto e = doc.FindMember("e");
    if (e == doc.MemberEnd() || !e->value.IsString() ||
        std::string_view(e->value.GetString(), e->value.GetStringLength()) != "24hrTicker") {
      ok = false;
      continue;
    }
    const auto s = doc.FindMember("s");
    const auto c = doc.FindMember("c");
    std::string symbol = s != doc.MemberEnd() && s->value.IsString()
                             ? std::string(s->value.GetString(), s->value.GetStringLength())
                             : std::string();
    std::string last = c != doc.MemberEnd() && c->value.IsString()
                           ? std::string(c->value.GetString(), c->value.GetStringLength())
                           : std::string();
    if (!symbol.empty()) sink(symbol, last);
  }
  CheckResult(aState, ok);
}
BENCHMARK(RapidJSONInsitu)->Name("ticker/rapidjson_insitu");
#endif

#ifdef KYR_HAVE_SIMDJSON
// On demand: one parser reused, the message copied into a padded buffer reused across messages (a
// received std::string carries no padding guarantee). It validates only what it reads: the structure up
// to "c" and the three strings, not the members after them.
void SimdJSONOnDemand(benchmark::State& aState) {
  const std::vector<std::string>& texts = Tickers();
  const TSink sink = MakeSink();
  simdjson::ondemand::parser parser;
  std::vector<char> buffer(4096 + simdjson::SIMDJSON_PADDING);
  std::size_t i = 0;
  bool ok = true;
  for (auto _ : aState) {
    const std::string& message = texts[i];
    i = (i + 1) % texts.size();
    std::memcpy(buffer.data(), message.data(), message.size());
    simdjson::ondemand::document doc;
    if (parser.iterate(buffer.data(), message.size(), buffer.size()).get(doc) != simdjson::SUCCESS) {
      ok = false;
      continue;
    }
    std::string_view e;
    if (doc["e"].get_string().get(e) != simdjson::SUCCESS || e != "24hrTicker") {
      ok = false;
      continue;
    }
    std::string_view s;
    std::string_view c;
    if (doc["s"].get_string().get(s) != simdjson::SUCCESS) s = {};
    if (doc["c"].get_string().get(c) != simdjson::SUCCESS) c = {};
    std::string symbol(s);
    std::string last(c);
    if (!symbol.empty()) sink(symbol, last);
  }
  CheckResult(aState, ok);
}
BENCHMARK(SimdJSONOnDemand)->Name("ticker/simdjson_ondemand");

// The fully validating DOM parser, one parser reused: the figure for the whole document checked.
void SimdJSONDom(benchmark::State& aState) {
  const std::vector<std::string>& texts = Tickers();
  const TSink sink = MakeSink();
  simdjson::dom::parser parser;
  std::size_t i = 0;
  bool ok = true;
  for (auto _ : aState) {
    const std::string& message = texts[i];
    i = (i + 1) % texts.size();
    simdjson::dom::element doc;
    // Copies into the parser's own padded buffer, as a std::string without padding needs.
    if (parser.parse(message.data(), message.size(), true).get(doc) != simdjson::SUCCESS) {
      ok = false;
      continue;
    }
    std::string_view e;
    if (doc["e"].get(e) != simdjson::SUCCESS || e != "24hrTicker") {
      ok = false;
      continue;
    }
    std::string_view s;
    std::string_view c;
    if (doc["s"].get(s) != simdjson::SUCCESS) s = {};
    if (doc["c"].get(c) != simdjson::SUCCESS) c = {};
    std::string symbol(s);
    std::string last(c);
    if (!symbol.empty()) sink(symbol, last);
  }
  CheckResult(aState, ok);
}
BENCHMARK(SimdJSONDom)->Name("ticker/simdjson_dom");
#endif

// ---- latency ---------------------------------------------------------------------------------------

constexpr std::uint64_t kLatencyMessages = 40'000;  // two seconds at the rate below
constexpr double kLatencyRate = 20'000;
constexpr std::size_t kLatencyRounds = 6;
constexpr const char* kSymbol = "BTCUSDT";

// Plain WebSocket (as the WebSocket receive benchmark's latency figures), one simulator for the run.
const kyrtest::SimProcess& Sim() {
  static const kyrtest::SimProcess sim({"--blast", std::to_string(kLatencyMessages), "--blast-rate",
                                        std::to_string(kLatencyRate), "--connect-limit", "0"},
                                       false);
  return sim;
}

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Number(std::string_view aText) {
  std::int64_t value = 0;
  std::from_chars(aText.data(), aText.data() + aText.size(), value);
  return value;
}

// The "T0" member's nanoseconds in a message text; 0 when missing.
std::int64_t SendTime(std::string_view aText) {
  static constexpr std::string_view kField = "\"T0\":";
  const std::size_t at = aText.rfind(kField);
  return at == std::string_view::npos ? 0 : Number(aText.substr(at + kField.size()));
}

// Each message's delay on the stream's read thread; the waiting thread learns when enough arrived.
class TDelays {
 public:
  explicit TDelays(std::size_t aWanted) : FWanted(aWanted) { FDelays.reserve(aWanted); }

  // Messages after the wanted count (the stream delivers a few more before it ends) are not counted.
  // A message without a send time (the subscription's answer) is not a ticker of the blast.
  void Add(std::int64_t aArrived, std::int64_t aSent) {
    if (aSent == 0 || FDelays.size() >= FWanted) return;
    FDelays.push_back(aArrived - aSent);
    if (FDelays.size() < FWanted) return;
    std::lock_guard guard(FLock);
    FDone = true;
    FWake.notify_all();
  }
  void Wait() {
    std::unique_lock guard(FLock);
    if (!FWake.wait_for(guard, std::chrono::seconds(30), [this] { return FDone; }))
      throw std::runtime_error("the tickers did not arrive");
  }
  // Read only after the stream has ended.
  std::vector<std::int64_t>& Delays() { return FDelays; }

 private:
  std::size_t FWanted;
  std::vector<std::int64_t> FDelays;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FDone = false;
};

enum class TStamp { OnTicker, OnMessage };

// The exchange client, stamped where OnTicker runs; the send time is read from the parsed message only
// after the event has returned, so the stamp sees the client's own work alone.
class TStampedBinance final : public tradebar::TkyrBinance {
 public:
  TStampedBinance(TDelays& aDelays, TStamp aStamp) : FDelays(aDelays) {
    const kyrtest::SimProcess& sim = Sim();
    RESTURL = sim.HttpBase;
    StreamURL = sim.WsBase;
    if (aStamp == TStamp::OnTicker) {
      OnTicker = [this](tradebar::TkyrClient*, const std::string&, const std::string&) {
        FArrived = NowNanos();
      };
    } else {
      // The same WebSocket client with the same settings, the message handed to the stamp instead.
      GetWSClient().OnMessage = [this](kyr::TkyrWSConnection*, const std::string& aText) {
        const std::int64_t arrived = NowNanos();
        FDelays.Add(arrived, SendTime(aText));
      };
    }
  }

  // The stream ends before this class's part does: its read thread calls the overrides below.
  ~TStampedBinance() override { ShutdownClient(); }
  TStampedBinance(const TStampedBinance&) = delete;
  TStampedBinance& operator=(const TStampedBinance&) = delete;

 protected:
  void DoTickerMessage(const kyr::TkyrJSON& aJSON) override {
    tradebar::TkyrBinance::DoTickerMessage(aJSON);
    const kyr::TkyrObjectJSON* sent = aJSON.GetNode("T0");
    FDelays.Add(FArrived, sent != nullptr ? Number(sent->GetValueText()) : 0);
  }

 private:
  TDelays& FDelays;
  std::int64_t FArrived = 0;  // the read thread's only
};

// One connection receiving a round's share of the blast; the first tenth waits for the connection to
// settle and is left out.
std::vector<std::int64_t> Round(TStamp aStamp) {
  const std::size_t wanted = kLatencyMessages / kLatencyRounds;
  TDelays delays(wanted);
  {
    TStampedBinance client(delays, aStamp);
    if (!client.InitializeMarketData(kSymbol, false, 0, false))
      throw std::runtime_error("the exchange client did not connect");
    delays.Wait();
  }  // the stream ends with the client
  std::vector<std::int64_t>& all = delays.Delays();
  return {all.begin() + static_cast<std::ptrdiff_t>(all.size() / 10), all.end()};
}

// The two stamps take turns, one connection each per round and a different one first each round, so
// that the load of a shared machine falls on both alike; each one's delays are pooled.
void BM_Latency(benchmark::State& aState) {
  const std::pair<const char*, TStamp> stamps[] = {{"onticker", TStamp::OnTicker},
                                                   {"onmessage", TStamp::OnMessage}};
  std::map<std::string, std::vector<std::int64_t>> pools;
  try {
    Round(TStamp::OnMessage);  // a fresh simulator is slower at first
    for (auto _ : aState) {
      for (std::size_t round = 0; round < kLatencyRounds; ++round) {
        for (std::size_t turn = 0; turn < std::size(stamps); ++turn) {
          const auto& [name, stamp] = stamps[(round + turn) % std::size(stamps)];
          const std::vector<std::int64_t> delays = Round(stamp);
          std::vector<std::int64_t>& pool = pools[name];
          pool.insert(pool.end(), delays.begin(), delays.end());
        }
      }
    }
  } catch (const std::exception& e) {
    aState.SkipWithError(e.what());
    return;
  }
  for (auto& entry : pools) {
    const std::string& name = entry.first;
    std::vector<std::int64_t>& pool = entry.second;
    std::sort(pool.begin(), pool.end());
    auto at = [&pool](std::size_t aPerMille) {
      return static_cast<double>(pool[pool.size() * aPerMille / 1000]) / 1e3;
    };
    aState.counters[name + "_p50_us"] = at(500);
    aState.counters[name + "_p90_us"] = at(900);
    aState.counters[name + "_p99_us"] = at(990);
    aState.counters[name + "_n"] = static_cast<double>(pool.size());
  }
  aState.SetIterationTime(aState.counters["onticker_p50_us"] / 1e6);
}
BENCHMARK(BM_Latency)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// The parse ratios, then OnTicker's latency beside OnMessage's from the same run.
class TSummary : public kyr::bench::TRatioReporter {
 public:
  using kyr::bench::TRatioReporter::TRatioReporter;

  void ReportRuns(const std::vector<Run>& aRuns) override {
    for (const Run& run : aRuns) {
      if (run.run_name.function_name != "BM_Latency") continue;
      for (const auto& [name, counter] : run.counters) FLatency[name] = counter.value;
    }
    kyr::bench::TRatioReporter::ReportRuns(aRuns);
  }
  void Finalize() override {
    kyr::bench::TRatioReporter::Finalize();
    for (const char* percentile : {"p50", "p90", "p99"}) {
      const double ticker = FLatency[std::string("onticker_") + percentile + "_us"];
      const double message = FLatency[std::string("onmessage_") + percentile + "_us"];
      if (ticker <= 0 || message <= 0) continue;
      std::printf("latency %s: OnTicker %.1f us vs OnMessage %.1f us, ratio %.3f\n", percentile, ticker,
                  message, ticker / message);
    }
  }

 private:
  std::map<std::string, double> FLatency;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TSummary summary("ticker/ours_OnTicker",
                   {{"ticker/simdjson_ondemand"}, {"ticker/simdjson_dom"}, {"ticker/rapidjson_insitu"}});
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  return 0;
}
