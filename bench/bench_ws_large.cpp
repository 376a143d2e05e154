// Receiving ~250 KB JSON text messages (order-book snapshots) over loopback, side by side: our
// TkyrWebSocketClient (neNoSync, UTF-8 checked), Boost.Beast reading each message into a flat_buffer
// kept across reads (on the bare socket, and through a 64 KiB buffered reader), and a raw reader of the
// same bytes (the floor: it walks the frame headers and, for permessage-deflate, inflates with zlib).
// Plain and permessage-deflate with context takeover both ways and 15 window bits, which is what our
// client and Beast's both offer and the sender accepts.
//
// The sender is a process of its own (forked before anything else starts), so the figures are the
// receiving process's CPU only. It answers the handshake with Beast and then writes prepared frames:
// a cycle of distinct snapshots, compressed once in order with one deflate stream whose history is
// reset at the cycle's start, so replaying the cycle is a valid stream for a reader that keeps its
// history. Sending costs the same for every contender and next to nothing.
//
// Every contender gets each message's whole text and hands it to the same sink, which checks its size
// and ends (and the first message of each connection byte by byte). Neither side sets socket buffer
// sizes; Beast keeps its default message limit (16 MB, ours is the same) and reads whole messages.
// Contenders take turns connection by connection, a different one first each round; each round's CPU
// comes from getrusage(RUSAGE_SELF) around the whole connection, closing included.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "beast_buffered.h"
#include "bench_ratio.h"
#include "websocket/kyrWebSocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kCycle = 8;              // distinct snapshots, sent in turn
constexpr std::size_t kSnapshotLevels = 3900;  // per side: about 250 KB of text
constexpr std::uint64_t kPlainMessages = 3000;
constexpr std::uint64_t kDeflateMessages = 800;
constexpr std::size_t kRounds = 5;
constexpr const char* kTarget = "/ws/btcusdt@depth";

// ---- the messages ----------------------------------------------------------------------------------

// A depth snapshot as an exchange sends it: prices a tick apart, quantities with random digits.
std::string Snapshot(std::mt19937_64& aRandom, std::uint64_t aUpdateId) {
  std::string text = "{\"lastUpdateId\":" + std::to_string(aUpdateId) + ",\"bids\":[";
  std::uniform_int_distribution<std::uint64_t> quantity(1, 99'999'999);
  std::uniform_int_distribution<int> gap(1, 4);
  char entry[64];
  for (int side = 0; side < 2; ++side) {
    std::uint64_t cents = 2'712'345 + static_cast<std::uint64_t>(side) * 3;
    for (std::size_t level = 0; level < kSnapshotLevels; ++level) {
      const std::uint64_t q = quantity(aRandom);
      std::snprintf(entry, sizeof entry, "%s[\"%llu.%02llu000000\",\"%llu.%08llu\"]", level == 0 ? "" : ",",
                    static_cast<unsigned long long>(cents / 100),
                    static_cast<unsigned long long>(cents % 100),
                    static_cast<unsigned long long>(q / 10'000'000),
                    static_cast<unsigned long long>(q % 10'000'000 * 10));
      text += entry;
      cents = side == 0 ? cents - static_cast<std::uint64_t>(gap(aRandom))
                        : cents + static_cast<std::uint64_t>(gap(aRandom));
    }
    text += side == 0 ? "],\"asks\":[" : "]}";
  }
  return text;
}

const std::vector<std::string>& Messages() {
  static const std::vector<std::string> cMessages = [] {
    std::mt19937_64 random(20270102);
    std::vector<std::string> list;
    for (std::size_t i = 0; i < kCycle; ++i) list.push_back(Snapshot(random, 1'000'000 + i));
    return list;
  }();
  return cMessages;
}

std::string FrameHeader(std::size_t aLength, bool aCompressed) {
  std::string header;
  header += static_cast<char>(aCompressed ? 0xC1 : 0x81);
  const bool large = aLength > 0xFFFF;  // the shortest length form, as readers require
  header += static_cast<char>(large ? 127 : 126);
  for (int shift = large ? 56 : 8; shift >= 0; shift -= 8)
    header += static_cast<char>((aLength >> shift) & 0xFFU);
  return header;
}

// The cycle as whole server frames, compressed in order through one stream with context takeover.
std::vector<std::string> Frames(bool aCompressed) {
  std::vector<std::string> frames;
  z_stream z{};
  if (aCompressed && deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  for (const std::string& message : Messages()) {
    std::string payload = message;
    if (aCompressed) {
      payload.assign(deflateBound(&z, message.size()) + 16, '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
      z.avail_in = static_cast<uInt>(message.size());
      z.next_out = reinterpret_cast<Bytef*>(payload.data());
      z.avail_out = static_cast<uInt>(payload.size());
      if (deflate(&z, Z_SYNC_FLUSH) != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate");
      payload.resize(payload.size() - z.avail_out - 4);  // without the flush's 00 00 FF FF
    }
    frames.push_back(FrameHeader(payload.size(), aCompressed) + payload);
  }
  if (aCompressed) deflateEnd(&z);
  return frames;
}

// ---- the sender --------------------------------------------------------------------------------------

// Serves one connection at a time until killed: the messages the path asks for ("...?n=COUNT"), then a
// close frame, then waits for the reader to go.
[[noreturn]] void Serve(tcp::acceptor& aAcceptor) {
  prctl(PR_SET_NAME, "large_sender");  // told apart from the readers in a profile
  const std::vector<std::string> plain = Frames(false);
  const std::vector<std::string> compressed = Frames(true);
  for (;;) {
    tcp::socket socket(aAcceptor.get_executor());
    aAcceptor.accept(socket);
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request);
      const std::string extensions(request[http::field::sec_websocket_extensions]);
      const bool deflate = extensions.find("permessage-deflate") != std::string::npos;
      beast::websocket::stream<tcp::socket&> ws(socket);
      beast::websocket::permessage_deflate options;
      options.server_enable = true;
      ws.set_option(options);
      ws.accept(request);
      const std::string target(request.target());
      const std::size_t at = target.find("?n=");
      const std::uint64_t count = at == std::string::npos ? 1 : std::stoull(target.substr(at + 3));
      // A reader sends nothing while it reads, so anything it sends (its close frame, or the end) means
      // it is done, or has failed and waits for the end of the connection.
      std::thread watch([&socket] {
        char sink[4096];
        beast::error_code ec;
        socket.read_some(asio::buffer(sink), ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
      });
      const std::vector<std::string>& frames = deflate ? compressed : plain;
      beast::error_code ec;
      for (std::uint64_t i = 0; i < count && !ec; ++i)
        asio::write(socket, asio::buffer(frames[i % frames.size()]), ec);
      const unsigned char close[] = {0x88, 0x02, 0x03, 0xE8};
      if (!ec) asio::write(socket, asio::buffer(close), ec);
      watch.join();
    } catch (const std::exception&) {
      // The reader went early; serve the next one.
    }
  }
}

struct TSender {
  pid_t Pid = -1;
  std::string Port;
};

// Forks the sender before this process starts any thread.
TSender StartSender() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TSender sender;
  sender.Port = std::to_string(acceptor.local_endpoint().port());
  (void)Messages();
  sender.Pid = fork();
  if (sender.Pid == 0) Serve(acceptor);
  return sender;
}

// ---- what every contender does with a message --------------------------------------------------------

class TSink {
 public:
  explicit TSink(std::uint64_t aWanted) : FWanted(aWanted) {}
  // True once the wanted count has arrived; what comes after is not counted.
  bool Take(std::string_view aText) {
    if (FCount >= FWanted) return true;
    const std::string& expected = Messages()[FCount % kCycle];
    benchmark::DoNotOptimize(aText.data());
    if (aText.size() != expected.size() || aText.front() != '{' || aText.back() != '}' ||
        (FCount == 0 && aText != expected))
      throw std::runtime_error("message " + std::to_string(FCount) + " arrived wrong");
    if (++FCount < FWanted) return false;
    FDoneAt = std::chrono::steady_clock::now();
    return true;
  }
  std::chrono::steady_clock::time_point DoneAt() const { return FDoneAt; }
  std::uint64_t Count() const { return FCount; }

 private:
  std::uint64_t FWanted;
  std::uint64_t FCount = 0;
  std::chrono::steady_clock::time_point FDoneAt;
};

std::string Path(std::uint64_t aCount) {
  return std::string(kTarget) + "?n=" + std::to_string(aCount);
}

// ---- the contenders ---------------------------------------------------------------------------------

void ReceiveOurs(const std::string& aPort, bool aDeflate, TSink& aSink, std::uint64_t aCount) {
  kyr::TkyrWebSocketClient client;
  client.SetURL("ws://127.0.0.1:" + aPort + Path(aCount));
  client.SetNotifyEvents(kyr::neNoSync);
  client.Options.ValidateUTF8 = true;
  client.Options.RaiseDisconnectExceptions = false;
  client.Extensions.PerMessage_Deflate().Enabled = aDeflate;
  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  std::string error;
  auto finish = [&](const std::string& aError) {
    std::lock_guard guard(lock);
    if (error.empty()) error = aError;
    done = true;
    wake.notify_all();
  };
  client.OnMessage = [&](kyr::TkyrWSConnection*, const std::string& aText) {
    try {
      if (aSink.Take(aText)) finish({});
    } catch (const std::exception& e) {
      finish(e.what());
    }
  };
  client.OnError = [&](kyr::TkyrWSConnection*, const std::string& aText) { finish(aText); };
  if (!client.Connect(10000)) throw std::runtime_error("our client could not connect");
  if (aDeflate && !client.Connection()->Extensions.Compression())
    throw std::runtime_error("our client did not negotiate permessage-deflate");
  {
    std::unique_lock guard(lock);
    wake.wait(guard, [&] { return done; });
  }
  client.Disconnect(1000);
  if (!error.empty()) throw std::runtime_error("our client: " + error);
}

template <class TStream>
void BeastLoop(beast::websocket::stream<TStream>& aWs, TSink& aSink) {
  beast::flat_buffer buffer;  // kept across messages, so it grows only at the first
  for (;;) {
    beast::error_code ec;
    aWs.read(buffer, ec);
    if (ec) throw std::runtime_error("Beast: " + ec.message());
    if (!aWs.got_text()) throw std::runtime_error("Beast: not a text message");
    const auto data = buffer.cdata();
    const bool done = aSink.Take({static_cast<const char*>(data.data()), data.size()});
    buffer.consume(buffer.size());
    if (done) break;
  }
}

template <class TStream>
void BeastSetUp(beast::websocket::stream<TStream>& aWs, bool aDeflate) {
  beast::websocket::permessage_deflate options;  // 15 window bits and context takeover, as ours
  options.client_enable = aDeflate;
  aWs.set_option(options);
}

void ReceiveBeast(const std::string& aPort, bool aDeflate, bool aBuffered, TSink& aSink,
                  std::uint64_t aCount) {
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve("127.0.0.1", aPort);
  beast::error_code ignored;
  if (aBuffered) {
    kyrbench::BufferedWs ws(io);
    BeastSetUp(ws, aDeflate);
    kyrbench::ConnectBuffered(ws, endpoints, Path(aCount));
    BeastLoop(ws, aSink);
    beast::get_lowest_layer(ws).close(ignored);
    return;
  }
  beast::websocket::stream<tcp::socket> ws(io);
  BeastSetUp(ws, aDeflate);
  asio::connect(ws.next_layer(), endpoints);
  ws.handshake("127.0.0.1", Path(aCount));
  BeastLoop(ws, aSink);
  beast::get_lowest_layer(ws).close(ignored);
}

// The floor: whole frames read into one large buffer and handed over where they lie; compressed
// payloads inflated with one zlib stream into a reused text.
void ReceiveRaw(const std::string& aPort, bool aDeflate, TSink& aSink, std::uint64_t aCount) {
  asio::io_context io;
  tcp::socket socket(io);
  tcp::resolver resolver(io);
  asio::connect(socket, resolver.resolve("127.0.0.1", aPort));
  const std::string request =
      "GET " + Path(aCount) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
      std::string(aDeflate ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "") + "\r\n";
  asio::write(socket, asio::buffer(request));
  std::vector<unsigned char> buffer(4U << 20U);
  std::size_t start = 0;
  std::size_t held = 0;
  auto readMore = [&] {
    if (buffer.size() - held < (1U << 20U)) {
      std::memmove(buffer.data(), buffer.data() + start, held - start);
      held -= start;
      start = 0;
    }
    beast::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buffer.data() + held, buffer.size() - held), ec);
    if (ec) throw std::runtime_error("the stream ended early");
    held += n;
  };
  for (;;) {
    readMore();
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), held);
    const auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    if (text.substr(0, 12) != "HTTP/1.1 101") throw std::runtime_error(std::string(text.substr(0, end)));
    start = end + 4;
    break;
  }
  z_stream z{};
  if (aDeflate && inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string inflated(1U << 20U, '\0');
  static constexpr unsigned char kTail[] = {0x00, 0x00, 0xFF, 0xFF};
  for (;;) {
    while (held - start >= 10) {
      unsigned char* h = buffer.data() + start;
      std::uint64_t length = h[1] & 0x7FU;
      std::size_t headerSize = 2;
      if (length == 126) {
        length = (std::uint64_t{h[2]} << 8U) | h[3];
        headerSize = 4;
      } else if (length == 127) {
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8U) | h[i];
        headerSize = 10;
      }
      if (held - start < headerSize + length) break;
      start += headerSize + length;
      if ((h[0] & 0x0FU) != 0x1) continue;
      std::string_view payload(reinterpret_cast<const char*>(h + headerSize), length);
      if (aDeflate && (h[0] & 0x40U) != 0) {
        std::size_t out = 0;
        for (const auto& [data, size] :
             {std::pair{reinterpret_cast<const unsigned char*>(payload.data()), payload.size()},
              std::pair{kTail, sizeof kTail}}) {
          z.next_in = const_cast<Bytef*>(data);
          z.avail_in = static_cast<uInt>(size);
          while (z.avail_in > 0) {
            if (out == inflated.size()) inflated.resize(inflated.size() * 2);
            z.next_out = reinterpret_cast<Bytef*>(inflated.data() + out);
            z.avail_out = static_cast<uInt>(inflated.size() - out);
            if (const int rc = inflate(&z, Z_SYNC_FLUSH); rc != Z_OK && rc != Z_BUF_ERROR)
              throw std::runtime_error("inflate");
            out = inflated.size() - z.avail_out;
          }
        }
        payload = std::string_view(inflated.data(), out);
      }
      if (aSink.Take(payload)) {
        if (aDeflate) inflateEnd(&z);
        return;
      }
    }
    readMore();
  }
}

// ---- rounds ------------------------------------------------------------------------------------------

enum class TContender { Ours, Beast, BeastBuffered, Raw };
constexpr std::array<std::pair<const char*, TContender>, 4> kContenders = {
    {{"ours", TContender::Ours},
     {"beast", TContender::Beast},
     {"beastbuf", TContender::BeastBuffered},
     {"raw", TContender::Raw}}};

TSender gSender;

double ProcessCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Receive(TContender aWho, bool aDeflate, TSink& aSink, std::uint64_t aCount) {
  switch (aWho) {
    case TContender::Ours:
      ReceiveOurs(gSender.Port, aDeflate, aSink, aCount);
      break;
    case TContender::Beast:
      ReceiveBeast(gSender.Port, aDeflate, false, aSink, aCount);
      break;
    case TContender::BeastBuffered:
      ReceiveBeast(gSender.Port, aDeflate, true, aSink, aCount);
      break;
    case TContender::Raw:
      ReceiveRaw(gSender.Port, aDeflate, aSink, aCount);
      break;
  }
}

// Per contender, the median over the rounds of CPU microseconds a message and messages a second, with
// the lowest and highest; each round's ratio of ours to each peer goes into its own median as well.
void Large(benchmark::State& aState, bool aDeflate) {
  const std::uint64_t count = aDeflate ? kDeflateMessages : kPlainMessages;
  std::map<std::string, std::vector<double>> cpu;
  std::map<std::string, std::vector<double>> rate;
  const char* only = std::getenv("KYR_LARGE_ONLY");  // one contender alone, for a profile
  try {
    TSink warmUp(count / 10);
    Receive(TContender::Raw, aDeflate, warmUp, count / 10);
    for (auto _ : aState) {
      for (std::size_t round = 0; round < kRounds; ++round) {
        for (std::size_t turn = 0; turn < kContenders.size(); ++turn) {
          const auto& [name, who] = kContenders[(round + turn) % kContenders.size()];
          if (only != nullptr && std::string_view(only) != name) continue;
          TSink sink(count);
          const double cpuBefore = ProcessCPUSeconds();
          const auto begin = std::chrono::steady_clock::now();
          Receive(who, aDeflate, sink, count);
          const double seconds = std::chrono::duration<double>(sink.DoneAt() - begin).count();
          cpu[name].push_back((ProcessCPUSeconds() - cpuBefore) * 1e6 / static_cast<double>(count));
          rate[name].push_back(static_cast<double>(count) / seconds);
        }
      }
    }
  } catch (const std::exception& e) {
    aState.SkipWithError(e.what());
    return;
  }
  auto put = [&aState](const std::string& aName, std::vector<double> aValues) {
    std::sort(aValues.begin(), aValues.end());
    aState.counters[aName] = aValues[aValues.size() / 2];
    aState.counters[aName + "_lo"] = aValues.front();
    aState.counters[aName + "_hi"] = aValues.back();
  };
  for (const auto& [name, who] : kContenders) {
    if (cpu[name].empty()) continue;
    put(std::string(name) + "_cpu_us_per_msg", cpu[name]);
    put(std::string(name) + "_msgs_per_s", rate[name]);
  }
  aState.SetIterationTime(aState.counters["ours_cpu_us_per_msg"] / 1e6);
}

void BM_Plain(benchmark::State& aState) {
  Large(aState, false);
}
void BM_Deflate(benchmark::State& aState) {
  Large(aState, true);
}
BENCHMARK(BM_Plain)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deflate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// The usual table, then ours against each peer, in the form bench/summarize_ratios.py reads.
class TSummary : public kyr::bench::TCounterReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* transport : {"Plain", "Deflate"}) {
      const std::string bm = std::string("BM_") + transport;
      for (const char* peer : {"beast", "beastbuf", "raw"}) {
        const bool aimed = std::string(peer) == "beast";
        for (const char* what : {"msgs_per_s", "cpu_us_per_msg"}) {
          const bool cpu = std::string(what) == "cpu_us_per_msg";
          const std::string left = std::string("ours_") + what;
          const std::string right = std::string(peer) + "_" + what;
          const double ours = Figure(bm, left);
          const double other = Figure(bm, right);
          if (ours <= 0 || other <= 0) continue;
          const char* target = aimed ? (cpu ? "<= 1.0" : ">= 1.0") : nullptr;
          PrintRatioLine(cpu ? "CPU us/message" : "messages/s", std::string(transport) + " " + left, ours,
                         std::string(transport) + " " + right, other, target);
        }
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  gSender = StartSender();
  benchmark::Initialize(&argc, argv);
  std::printf("message sizes:");
  for (const std::string& message : Messages()) std::printf(" %zu", message.size());
  std::printf(" bytes; compressed to about %.1f%%\n", 100.0 * static_cast<double>(Frames(true)[1].size()) /
                                                          static_cast<double>(Messages()[1].size()));
  TSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  kill(gSender.Pid, SIGTERM);
  waitpid(gSender.Pid, nullptr, 0);
  return 0;
}
