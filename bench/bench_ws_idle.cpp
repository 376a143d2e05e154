// Wake-ups of an idle process: one quiet connection to the exchange simulator (no tickers, no pings
// from the server) with the trade bar's heartbeat and watchdog, and the voluntary context switches of
// all the process's threads over a period (60 s; --idle_seconds=N for a shorter try). Each switch is
// one time a thread went to sleep, so their number is the number of wake-ups. The threads are listed
// with their share, so that a figure above the target says who wakes.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "sim_process.h"
#include "websocket/kyrWebSocket.h"

namespace {

int gIdleSeconds = 60;

struct TThreadSwitches {
  std::string Name;
  std::uint64_t Voluntary = 0;
};

// Every thread of this process by id: its name and voluntary context switches so far.
std::map<int, TThreadSwitches> ReadSwitches() {
  std::map<int, TThreadSwitches> result;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) throw std::runtime_error("cannot read /proc/self/task");
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    TThreadSwitches thread;
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) thread.Name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        thread.Voluntary = std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    result[std::atoi(entry->d_name)] = thread;
  }
  closedir(tasks);
  return result;
}

void BM_IdleWakeUps(benchmark::State& aState) {
  try {
    kyrtest::SimProcess sim({"--tick-ms", "3600000", "--ping-interval", "3600000"}, false);
    kyr::TkyrWebSocketClient client;
    client.SetURL(sim.WsBase + "/ws/btcusdt@ticker");
    client.SetNotifyEvents(kyr::neNoSync);
    client.Options.RaiseDisconnectExceptions = false;
    // The trade bar's settings.
    client.HeartBeat.Enabled = true;
    client.HeartBeat.Interval = 30;
    client.HeartBeat.Timeout = 60;
    client.WatchDog.Enabled = true;
    client.WatchDog.Interval = 10;
    if (!client.Connect(10000)) throw std::runtime_error("could not connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the connection settles
    double perSecond = 0;
    for (auto _ : aState) {
      const auto before = ReadSwitches();
      const auto begin = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(gIdleSeconds));
      const auto after = ReadSwitches();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      std::uint64_t total = 0;
      for (const auto& [id, thread] : after) {
        const auto was = before.find(id);
        const std::uint64_t count = thread.Voluntary - (was == before.end() ? 0 : was->second.Voluntary);
        total += count;
        std::fprintf(stderr, "  thread %-16s %8.2f wake-ups/s\n", thread.Name.c_str(),
                     static_cast<double>(count) / seconds);
      }
      perSecond = static_cast<double>(total) / seconds;
      aState.SetIterationTime(seconds);
    }
    aState.counters["wakeups_per_s"] = perSecond;
    client.Disconnect(1000);
  } catch (const std::exception& e) {
    aState.SkipWithError(e.what());
  }
}
BENCHMARK(BM_IdleWakeUps)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.rfind("--idle_seconds=", 0) == 0) {
      gIdleSeconds = std::max(1, std::atoi(argv[i] + 15));
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("idle wake-ups per second (target <= 5): see wakeups_per_s above\n");
  benchmark::Shutdown();
  return 0;
}
