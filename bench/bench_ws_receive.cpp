// Receiving 24-hour ticker messages from the exchange simulator's blast mode over loopback, side by
// side: our TkyrWebSocketClient, Boost.Beast over a socket read through a 64 KiB buffered reader
// (beast::buffered_read_stream, Beast's best ordinary set-up for small messages; under TLS it makes
// Beast slower, so there the buffered contender is plain Beast), plain Beast (ws.read into a
// flat_buffer) and a raw reader of the same bytes that only walks the frame headers (the floor).
// Every WebSocket contender validates the UTF-8 of text messages (Beast always does; ours is told to)
// and hands each message's text to the application.
//  - throughput, plain and TLS: messages per second and process CPU per message;
//  - one-way latency at 20,000 messages/s: the simulator's "T0" send time (nanoseconds since 1970)
//    to the moment the application has the message, p50 and p99;
//  - peak memory of a process receiving one million messages: each contender is a small program of
//    its own (bench/rss/), so that neither maps the other's libraries: plain ours against plain Beast
//    built without OpenSSL, TLS ours against TLS Beast; the median of interleaved rounds, each
//    program reporting its own high-water mark.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "beast_buffered.h"
#include "bench_ratio.h"
#include "sim_process.h"
#include "websocket/kyrWebSocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kThroughputMessages = 1'000'000;
constexpr std::uint64_t kLatencyMessages = 40'000;  // two seconds at the rate below
constexpr double kLatencyRate = 20'000;
constexpr const char* kTarget = "/ws/btcusdt@ticker";

// ---- the simulators --------------------------------------------------------------------------------

// Where a reader connects: taken from a simulator, or handed to a child process on its command line.
struct TPeer {
  std::string WsBase;  // ws://127.0.0.1:port or wss://...
  std::string Port;
  std::string CaFile;
};

// A blast of the given size and rate to every new stream client; the simulator keeps streaming
// afterwards, so a reader stops by count. One simulator per kind for the whole run.
TPeer Sim(bool aTLS, double aRate) {
  static std::unique_ptr<kyrtest::SimProcess> sims[3];
  std::unique_ptr<kyrtest::SimProcess>& slot = sims[aRate > 0 ? 2 : (aTLS ? 1 : 0)];
  if (!slot) {
    const std::uint64_t count = aRate > 0 ? kLatencyMessages : kThroughputMessages;
    slot = std::make_unique<kyrtest::SimProcess>(
        std::vector<std::string>{"--blast", std::to_string(count), "--blast-rate", std::to_string(aRate),
                                 "--connect-limit", "0"},
        aTLS);
  }
  return {slot->WsBase, slot->Port, aTLS ? slot->CaFile : std::string()};
}

// ---- what every contender does with a message ------------------------------------------------------

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The "T0" member's nanoseconds; 0 when missing.
std::int64_t SendTime(std::string_view aText) {
  static constexpr std::string_view kField = "\"T0\":";
  const std::size_t at = aText.rfind(kField);
  if (at == std::string_view::npos) return 0;
  std::int64_t value = 0;
  for (std::size_t i = at + kField.size(); i < aText.size() && aText[i] >= '0' && aText[i] <= '9'; ++i)
    value = value * 10 + (aText[i] - '0');
  return value;
}

// Counts messages and, when asked, keeps each one's delay.
class TSink {
 public:
  TSink(std::uint64_t aWanted, bool aLatency) : FWanted(aWanted), FLatency(aLatency) {
    if (aLatency) FDelays.reserve(aWanted);
  }
  // True once the wanted count has arrived.
  // Messages after that (our client may deliver a few more before it is disconnected) are not counted.
  bool Take(std::string_view aText) {
    if (FCount >= FWanted) return true;
    benchmark::DoNotOptimize(aText.data());
    if (FLatency) FDelays.push_back(NowNanos() - SendTime(aText));
    if (++FCount < FWanted) return false;
    FDoneAt = std::chrono::steady_clock::now();
    return true;
  }
  // When the last wanted message arrived: the end of a run, whatever closing the connection costs.
  std::chrono::steady_clock::time_point DoneAt() const { return FDoneAt; }
  std::uint64_t Count() const { return FCount; }
  bool Latency() const { return FLatency; }
  std::vector<std::int64_t>& Delays() { return FDelays; }

 private:
  std::uint64_t FWanted;
  bool FLatency;
  std::uint64_t FCount = 0;
  std::vector<std::int64_t> FDelays;
  std::chrono::steady_clock::time_point FDoneAt;
};

// ---- our client ----------------------------------------------------------------------------------

void ReceiveOurs(const TPeer& aSim, TSink& aSink) {
  kyr::TkyrWebSocketClient client;
  client.SetURL(aSim.WsBase + kTarget);
  client.TLSOptions.RootCertFile = aSim.CaFile;
  client.SetNotifyEvents(kyr::neNoSync);  // OnMessage on the read thread, as a latency-minded user sets it
  client.Options.ValidateUTF8 = true;
  client.Options.RaiseDisconnectExceptions = false;
  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  client.OnMessage = [&](kyr::TkyrWSConnection*, const std::string& aText) {
    if (aSink.Take(aText)) {
      std::lock_guard guard(lock);
      done = true;
      wake.notify_all();
    }
  };
  std::string error;
  client.OnError = [&](kyr::TkyrWSConnection*, const std::string& aText) {
    std::lock_guard guard(lock);
    error = aText;
    done = true;
    wake.notify_all();
  };
  if (!client.Connect(10000)) throw std::runtime_error("our client could not connect");
  {
    std::unique_lock guard(lock);
    wake.wait(guard, [&] { return done; });
  }
  client.Disconnect(1000);
  if (aSink.Count() == 0 || !error.empty()) throw std::runtime_error("our client: " + error);
}

// ---- Beast -----------------------------------------------------------------------------------------

template <class TStream>
void BeastLoop(beast::websocket::stream<TStream>& aWs, TSink& aSink) {
  beast::flat_buffer buffer;
  for (;;) {
    aWs.read(buffer);
    const auto data = buffer.cdata();
    const bool done = aSink.Take({static_cast<const char*>(data.data()), data.size()});
    buffer.consume(buffer.size());
    if (done) break;
  }
}

// aBuffered: plain Beast reads through a 64 KiB buffered reader; TLS Beast reads the TLS stream
// directly either way.
void ReceiveBeast(const TPeer& aSim, TSink& aSink, bool aBuffered, bool aTLS) {
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve("127.0.0.1", aSim.Port);
  if (!aTLS && aBuffered) {
    kyrbench::BufferedWs ws(io);
    kyrbench::ConnectBuffered(ws, endpoints, kTarget);
    BeastLoop(ws, aSink);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    return;
  }
  if (!aTLS) {
    beast::websocket::stream<tcp::socket> ws(io);
    asio::connect(ws.next_layer(), endpoints);
    ws.handshake("127.0.0.1", kTarget);
    BeastLoop(ws, aSink);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    return;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(aSim.CaFile);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  asio::connect(beast::get_lowest_layer(ws), endpoints);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("127.0.0.1", kTarget);
  BeastLoop(ws, aSink);
  beast::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

// ---- the raw floor ---------------------------------------------------------------------------------

// Reads the bytes through a callback (a socket or a TLS session), skips the handshake answer and
// walks the frame headers; a message's payload is looked at only when latency is measured.
void RawLoop(const std::function<std::size_t(unsigned char*, std::size_t)>& aRead, TSink& aSink,
             bool aPayloads) {
  std::vector<unsigned char> buffer(1U << 20U);
  std::size_t held = 0;
  for (;;) {
    const std::size_t n = aRead(buffer.data() + held, buffer.size() - held);
    if (n == 0) throw std::runtime_error("handshake");
    held += n;
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), held);
    const auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    if (text.substr(0, 12) != "HTTP/1.1 101") throw std::runtime_error(std::string(text.substr(0, end)));
    held -= end + 4;
    std::memmove(buffer.data(), buffer.data() + end + 4, held);
    break;
  }
  std::size_t start = 0;
  for (;;) {
    while (held - start >= 2) {
      const unsigned char* h = buffer.data() + start;
      const std::size_t avail = held - start;
      std::uint64_t length = h[1] & 0x7FU;
      std::size_t headerSize = 2;
      if (length == 126) {
        if (avail < 4) break;
        length = (std::uint64_t{h[2]} << 8U) | h[3];
        headerSize = 4;
      } else if (length == 127) {
        if (avail < 10) break;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8U) | h[i];
        headerSize = 10;
      }
      if (avail < headerSize + length) break;  // whole frames only, so a message can be looked at
      const std::string_view payload(reinterpret_cast<const char*>(h + headerSize), aPayloads ? length : 0);
      start += headerSize + length;
      if (((h[0] & 0x0FU) == 0x1 || (h[0] & 0x0FU) == 0x2) && aSink.Take(payload)) return;
    }
    const std::size_t rest = held - start;
    if (rest > 0) std::memmove(buffer.data(), buffer.data() + start, rest);
    held = rest;
    start = 0;
    const std::size_t n = aRead(buffer.data() + held, buffer.size() - held);
    if (n == 0) throw std::runtime_error("the stream ended early");
    held += n;
  }
}

void ReceiveRaw(const TPeer& aSim, TSink& aSink, bool aTLS) {
  asio::io_context io;
  tcp::socket socket(io);
  tcp::resolver resolver(io);
  asio::connect(socket, resolver.resolve("127.0.0.1", aSim.Port));
  const std::string request =
      std::string("GET ") + kTarget +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const bool payloads = aSink.Latency();
  if (!aTLS) {
    asio::write(socket, asio::buffer(request));
    RawLoop(
        [&](unsigned char* aData, std::size_t aSize) {
          beast::error_code ec;
          const std::size_t n = socket.read_some(asio::buffer(aData, aSize), ec);
          return ec ? 0 : n;
        },
        aSink, payloads);
    return;
  }
  // OpenSSL directly on the socket: the floor of a TLS reader.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), aSim.CaFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set1_host(ssl.get(), "127.0.0.1");
  SSL_set_fd(ssl.get(), socket.native_handle());
  if (SSL_connect(ssl.get()) != 1) throw std::runtime_error("raw TLS handshake");
  SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  RawLoop(
      [&](unsigned char* aData, std::size_t aSize) {
        std::size_t n = 0;
        return SSL_read_ex(ssl.get(), aData, aSize, &n) == 1 ? n : 0;
      },
      aSink, payloads);
}

// ---- throughput ------------------------------------------------------------------------------------

double ProcessCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

enum class TContender { Ours, BeastBuffered, BeastPlain, Raw };

void Receive(TContender aWho, const TPeer& aSim, TSink& aSink, bool aTLS) {
  switch (aWho) {
    case TContender::Ours:
      ReceiveOurs(aSim, aSink);
      break;
    case TContender::BeastBuffered:
      ReceiveBeast(aSim, aSink, true, aTLS);
      break;
    case TContender::BeastPlain:
      ReceiveBeast(aSim, aSink, false, aTLS);
      break;
    case TContender::Raw:
      ReceiveRaw(aSim, aSink, aTLS);
      break;
  }
}

// The time column is wall time per message from the connection's start to the last message;
// msgs_per_s is over the whole run, cpu_ns_per_msg is this process's CPU, closing included (the
// simulator runs in its own process and is not counted).
void Throughput(benchmark::State& aState, TContender aWho, bool aTLS) {
  double cpu = 0;
  double wall = 0;
  std::uint64_t messages = 0;
  try {
    const TPeer sim = Sim(aTLS, 0);
    for (auto _ : aState) {
      TSink sink(kThroughputMessages, false);
      const double cpuBefore = ProcessCPUSeconds();
      const auto begin = std::chrono::steady_clock::now();
      Receive(aWho, sim, sink, aTLS);
      const double seconds = std::chrono::duration<double>(sink.DoneAt() - begin).count();
      cpu += ProcessCPUSeconds() - cpuBefore;
      wall += seconds;
      messages += sink.Count();
      aState.SetIterationTime(seconds / static_cast<double>(sink.Count()));
    }
  } catch (const std::exception& e) {
    aState.SkipWithError(e.what());
    return;
  }
  aState.counters["msgs_per_s"] = static_cast<double>(messages) / wall;
  aState.counters["cpu_ns_per_msg"] = cpu * 1e9 / static_cast<double>(messages);
}

#define KYR_THROUGHPUT(NAME, WHO, TLS)  \
  void NAME(benchmark::State& aState) { \
    Throughput(aState, WHO, TLS);       \
  }                                     \
  BENCHMARK(NAME)->UseManualTime()->Iterations(3)->Unit(benchmark::kNanosecond)

KYR_THROUGHPUT(BM_Plain_Ours, TContender::Ours, false);
KYR_THROUGHPUT(BM_Plain_BeastBuffered, TContender::BeastBuffered, false);
KYR_THROUGHPUT(BM_Plain_BeastPlain, TContender::BeastPlain, false);
KYR_THROUGHPUT(BM_Plain_Raw, TContender::Raw, false);
KYR_THROUGHPUT(BM_TLS_Ours, TContender::Ours, true);
KYR_THROUGHPUT(BM_TLS_BeastPlain, TContender::BeastPlain, true);
KYR_THROUGHPUT(BM_TLS_Raw, TContender::Raw, true);

// ---- latency ----------------------------------------------------------------------------------------

// The contenders take turns, a short connection each per round and a different one first each round, so
// that the load of a shared machine falls on all of them alike; each one's delays are pooled.
constexpr std::size_t kLatencyRounds = 6;

void BM_Latency(benchmark::State& aState) {
  const std::pair<const char*, TContender> contenders[] = {
      {"ours", TContender::Ours}, {"beast", TContender::BeastBuffered}, {"raw", TContender::Raw}};
  std::map<std::string, std::vector<std::int64_t>> delays;
  try {
    const TPeer sim = Sim(false, kLatencyRate);
    TSink warmUp(kLatencyMessages / kLatencyRounds, false);  // a fresh simulator is slower at first
    Receive(TContender::Raw, sim, warmUp, false);
    for (auto _ : aState) {
      for (std::size_t round = 0; round < kLatencyRounds; ++round) {
        for (std::size_t turn = 0; turn < std::size(contenders); ++turn) {
          // Who goes first changes from round to round.
          const auto& [name, who] = contenders[(round + turn) % std::size(contenders)];
          TSink sink(kLatencyMessages / kLatencyRounds, true);
          Receive(who, sim, sink, false);
          // The first messages wait for the connection to settle; the steady state is what counts.
          std::vector<std::int64_t>& pool = delays[name];
          pool.insert(pool.end(),
                      sink.Delays().begin() + static_cast<std::ptrdiff_t>(sink.Delays().size() / 10),
                      sink.Delays().end());
        }
      }
    }
  } catch (const std::exception& e) {
    aState.SkipWithError(e.what());
    return;
  }
  for (auto& [name, pool] : delays) {
    std::sort(pool.begin(), pool.end());
    auto at = [&pool](std::size_t aPerMille) {
      return static_cast<double>(pool[pool.size() * aPerMille / 1000]) / 1e3;
    };
    aState.counters[name + "_p50_us"] = at(500);
    aState.counters[name + "_p90_us"] = at(900);
    aState.counters[name + "_p99_us"] = at(990);
  }
  aState.SetIterationTime(aState.counters["ours_p50_us"] / 1e6);
}
BENCHMARK(BM_Latency)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// ---- peak memory -----------------------------------------------------------------------------------

// The memory programs lie beside this one, so that a copied build folder measures its own.
std::string BesideSelf(const char* aName) {
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
  if (length <= 0) throw std::runtime_error("cannot find this program");
  self.resize(static_cast<std::size_t>(length));
  return self.substr(0, self.rfind('/') + 1) + aName;
}

// Rounds of the memory programs; each round runs every contender once, a different one first each round,
// so that what the machine is doing at the time falls on all of them alike.
constexpr std::size_t kPeakRounds = 7;

// A fresh process of a contender's own small program receives a million messages and reports its own
// peak resident set (see rss_common.h for why the parent's wait4() cannot), in KiB.
long PeakKiB(const std::string& aProgram, const TPeer& aSim) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const char* path = aProgram.c_str();
  const std::string count = std::to_string(kThroughputMessages);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(path, path, aSim.WsBase.c_str(), aSim.Port.c_str(), aSim.CaFile.c_str(), count.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got = 0; (got = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(aProgram + " failed");
  const std::size_t at = text.find("peak_rss_kib ");
  if (at == std::string::npos) throw std::runtime_error(aProgram + " reported no peak");
  return std::strtol(text.c_str() + at + 13, nullptr, 10);
}

// Each contender's median peak over the rounds, with its lowest and highest, in MiB.
void BM_PeakRSS(benchmark::State& aState) {
  struct TProgram {
    const char* Name;
    const char* File;
    bool TLS;
  };
  const TProgram programs[] = {{"ours", "rss_ours", false},
                               {"beast", "rss_beast", false},
                               {"tls_ours", "rss_ours", true},
                               {"tls_beast", "rss_beast_tls", true}};
  std::map<std::string, std::vector<long>> peaks;
  try {
    const TPeer plain = Sim(false, 0);
    const TPeer tls = Sim(true, 0);
    for (auto _ : aState) {
      for (std::size_t round = 0; round < kPeakRounds; ++round) {
        for (std::size_t turn = 0; turn < std::size(programs); ++turn) {
          const TProgram& program = programs[(round + turn) % std::size(programs)];
          peaks[program.Name].push_back(PeakKiB(BesideSelf(program.File), program.TLS ? tls : plain));
        }
      }
    }
  } catch (const std::exception& e) {
    aState.SkipWithError(e.what());
    return;
  }
  for (auto& [name, values] : peaks) {
    std::sort(values.begin(), values.end());
    aState.counters[name + "_peak_MiB"] = static_cast<double>(values[values.size() / 2]) / 1024;
    aState.counters[name + "_lowest_MiB"] = static_cast<double>(values.front()) / 1024;
    aState.counters[name + "_highest_MiB"] = static_cast<double>(values.back()) / 1024;
  }
}
BENCHMARK(BM_PeakRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

// The usual table, then the figures side by side with our client's ratio to each peer.
class TSummary : public kyr::bench::TCounterReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* transport : {"Plain", "TLS"}) {
      const std::string ours = std::string("BM_") + transport + "_Ours";
      const bool plain = std::string(transport) == "Plain";
      // The target peer: Beast-buffered for plain, plain Beast for TLS (a buffered reader slows it).
      const std::string target = plain ? "BeastBuffered" : "BeastPlain";
      for (const char* peer : {"BeastBuffered", "BeastPlain", "Raw"}) {
        const std::string other = std::string("BM_") + transport + "_" + peer;
        const bool aimed = peer == target;
        Ratio(ours, other, "messages/s", "msgs_per_s", "msgs_per_s",
              aimed ? (plain ? ">= 1.2" : ">= 1.0")
                    : (plain && std::string(peer) == "Raw" ? ">= 0.667" : nullptr));
        Ratio(ours, other, "CPU ns/message", "cpu_ns_per_msg", "cpu_ns_per_msg", aimed ? "<= 1.0" : nullptr);
      }
    }
    for (const char* peer : {"raw", "beast"}) {
      for (const char* percentile : {"p50", "p90", "p99"}) {
        const bool aimed = std::string(peer) == "raw" && std::string(percentile) != "p90";
        Ratio("BM_Latency", "BM_Latency", "latency", std::string("ours_") + percentile + "_us",
              std::string(peer) + "_" + percentile + "_us", aimed ? "<= 1.1" : nullptr);
      }
    }
    Ratio("BM_PeakRSS", "BM_PeakRSS", "peak MiB", "ours_peak_MiB", "beast_peak_MiB", "<= 1.3");
    Ratio("BM_PeakRSS", "BM_PeakRSS", "peak MiB", "tls_ours_peak_MiB", "tls_beast_peak_MiB", "<= 1.3");
  }

 private:
  void Ratio(const std::string& aOurs, const std::string& aPeer, const char* aWhat,
             const std::string& aOursCounter, const std::string& aPeerCounter, const char* aTarget) {
    const double ours = Figure(aOurs, aOursCounter);
    const double peer = Figure(aPeer, aPeerCounter);
    if (ours <= 0 || peer <= 0) return;
    const std::string left = aOurs.substr(3) + " " + aOursCounter;
    const std::string right = aPeer.substr(3) + " " + aPeerCounter;
    PrintRatioLine(aWhat, left, ours, right, peer, aTarget);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  return 0;
}
