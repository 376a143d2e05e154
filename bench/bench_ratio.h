// Prints the usual Google Benchmark table and then our time relative to each peer, all from the
// same run (the median when repetitions are asked for).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kyr::bench {

struct TRatioPeer {
  const char* FName;
  const char* FTarget = nullptr;  // printed alongside, e.g. "<= 1.0"
};

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  TRatioReporter(const char* aOurs, std::vector<TRatioPeer> aPeers)
      : FOurs(aOurs), FPeers(std::move(aPeers)) {}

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
    for (const TRatioPeer& peer : FPeers) {
      PrintRatio(peer);
    }
  }

 private:
  void PrintRatio(const TRatioPeer& aPeer) {
    const auto ours = FTimes.find(FOurs);
    const auto peer = FTimes.find(aPeer.FName);
    if (ours == FTimes.end() || peer == FTimes.end() || peer->second.first <= 0 || peer->second.second <= 0) {
      return;
    }
    std::printf("ratio %s : %s = %.3f real, %.3f cpu%s%s%s\n", FOurs, aPeer.FName,
                ours->second.first / peer->second.first, ours->second.second / peer->second.second,
                aPeer.FTarget != nullptr ? " (target " : "", aPeer.FTarget != nullptr ? aPeer.FTarget : "",
                aPeer.FTarget != nullptr ? ")" : "");
  }

  const char* FOurs;
  std::vector<TRatioPeer> FPeers;
  std::map<std::string, std::pair<double, double>> FTimes;  // real, cpu
};

// Keeps every run's counters by benchmark name, for a summary that sets counters of one run (or of two)
// side by side.
class TCounterReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& aRuns) override {
    for (const Run& run : aRuns) {
      for (const auto& [name, counter] : run.counters)
        FFigures[run.run_name.function_name][name] = counter.value;
    }
    ConsoleReporter::ReportRuns(aRuns);
  }

 protected:
  // 0 when the run or its counter is missing.
  double Figure(const std::string& aName, const std::string& aCounter) const {
    const auto run = FFigures.find(aName);
    if (run == FFigures.end()) return 0;
    const auto figure = run->second.find(aCounter);
    return figure == run->second.end() ? 0 : figure->second;
  }
  // One line in the form bench/summarize_ratios.py reads.
  static void PrintRatioLine(const char* aWhat, const std::string& aLeft, double aOurs,
                             const std::string& aRight, double aPeer, const char* aTarget) {
    std::printf("%-15s %-34s %11.1f vs %-34s %11.1f  ratio %.3f%s%s%s\n", aWhat, aLeft.c_str(), aOurs,
                aRight.c_str(), aPeer, aOurs / aPeer, aTarget != nullptr ? " (target " : "",
                aTarget != nullptr ? aTarget : "", aTarget != nullptr ? ")" : "");
  }

 private:
  std::map<std::string, std::map<std::string, double>> FFigures;
};

// The aPercent-th percentile of a series of times (sorted in place).
inline double Percentile(std::vector<double>& aMicros, int aPercent) {
  std::sort(aMicros.begin(), aMicros.end());
  return aMicros[aMicros.size() * static_cast<std::size_t>(aPercent) / 100];
}

// A series' median and 99th percentile as the run's counters (aName_p50_us, aName_p99_us) and as lines
// "figure aFigure p50_us …" for bench/summarize_figures.py over several runs.
inline void ReportLatency(benchmark::State& aState, const std::string& aName, const std::string& aFigure,
                          std::vector<double>& aMicros) {
  const double p50 = Percentile(aMicros, 50);
  const double p99 = Percentile(aMicros, 99);
  aState.counters[aName + "_p50_us"] = p50;
  aState.counters[aName + "_p99_us"] = p99;
  std::printf("figure %s p50_us %.1f\nfigure %s p99_us %.1f\n", aFigure.c_str(), p50, aFigure.c_str(), p99);
}

// The body of a benchmark program's main.
inline int RunWithRatios(int aArgc, char** aArgv, const char* aOurs, std::vector<TRatioPeer> aPeers) {
  benchmark::Initialize(&aArgc, aArgv);
  TRatioReporter reporter(aOurs, std::move(aPeers));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kyr::bench
