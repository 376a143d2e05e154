// How many ticker messages per second the exchange simulator delivers to one stream client in blast
// mode. The reader is a bare TCP socket that only walks the frame headers, so the figure is the
// simulator's (and the loopback's) ceiling, which every client benchmark must stay below.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef EXCHANGE_SIM_BINARY

namespace {

// Each benchmark run opens its own connection to one shared simulator process and counts messages
// until this many have arrived. The same constant is passed to the simulator as its --blast
// argument and to ReadBlast as its target, so changing it moves both ends together.
constexpr std::uint64_t kMessagesPerRun = 10'000'000;

// One simulator process for the whole program, started on a free port with the blast switched on.
class SimProcess {
 public:
  // The child's stdout is piped back here because the simulator runs with port 0 and the real port
  // is known only from the line it prints.
  SimProcess() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::string count = std::to_string(kMessagesPerRun);
      ::execl(EXCHANGE_SIM_BINARY, EXCHANGE_SIM_BINARY, "--port", "0", "--blast", count.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    const std::string marker = "exchange-sim listening http://127.0.0.1:";
    // Output can arrive in pieces, so finding the marker is not enough: waiting for a trailing
    // newline ensures the port digits after it are complete.
    while (text.find(marker) == std::string::npos || text.back() != '\n') {
      pollfd p{out[0], POLLIN, 0};
      // The 20 seconds apply to each wait, not to the whole start. On a timeout or end of file the
      // loop just stops, and the marker check below turns that into an error carrying the output
      // so far.
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    auto at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error("the simulator did not start: " + text);
    // stoi stops at the first non-digit, so "40123\n" after the marker gives 40123.
    port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + marker.size())));
  }
  ~SimProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The destructor kills and reaps pid_, so a copy would signal the same process id twice.
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The process starts on the first call and is stopped at program exit. If the constructor throws,
// the static stays uninitialised and the next call tries again.
SimProcess& Sim() {
  static SimProcess sim;
  return sim;
}

// Returns a connected socket with the upgrade request already sent; the caller owns it and must
// close it. The answer is left unread for ReadBlast.
int Connect(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // 4 MiB, requested before connect because TCP agrees its window scaling during the connection
  // handshake.
  int receiveBuffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  std::string request = "GET " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // MSG_NOSIGNAL makes a dropped connection an error return instead of a SIGPIPE that would end
  // the program.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    throw std::runtime_error("send");
  }
  return fd;
}

struct BlastCount {
  std::uint64_t messages = 0;
  // Bytes received after the handshake loop, frame headers included.
  std::uint64_t bytes = 0;
};

// Reads the 101 answer, then frames until `wanted` messages have arrived; the frame headers are the
// only bytes looked at.
BlastCount ReadBlast(int fd, std::uint64_t wanted) {
  std::vector<unsigned char> buffer(1U << 20U);
  std::size_t held = 0;
  // the handshake answer
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
    if (n <= 0) throw std::runtime_error("handshake");
    held += static_cast<std::size_t>(n);
    std::string_view text(reinterpret_cast<const char*>(buffer.data()), held);
    auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    if (text.substr(0, 12) != "HTTP/1.1 101") throw std::runtime_error(std::string(text.substr(0, end)));
    // The first frames may share a read with the answer, so they move to the front. With 200 bytes
    // held and end at 125, 129 are dropped and 71 kept.
    std::memmove(buffer.data(), buffer.data() + end + 4, held - end - 4);
    held -= end + 4;
    break;
  }
  BlastCount count;
  std::uint64_t skip = 0;  // payload bytes of the current frame still to come
  std::size_t start = 0;
  for (;;) {
    // walk whole frame headers in what is held
    while (start < held) {
      if (skip > 0) {
        // A payload may span reads: with 300 bytes to skip and 100 held, all 100 are taken and 200
        // remain for the next read.
        std::uint64_t take = std::min<std::uint64_t>(skip, held - start);
        skip -= take;
        start += take;
        continue;
      }
      std::size_t avail = held - start;
      if (avail < 2) break;
      const unsigned char* h = buffer.data() + start;
      // The low seven bits hold the length, or 126 or 127 to announce a longer field. Server
      // frames are unmasked in WebSocket, so headerSize includes no masking key.
      std::uint64_t length = h[1] & 0x7FU;
      std::size_t headerSize = 2;
      if (length == 126) {
        if (avail < 4) break;
        // Big-endian: bytes 0x01 and 0xF4 give 256 + 244 = 500.
        length = (std::uint64_t{h[2]} << 8U) | h[3];
        headerSize = 4;
      } else if (length == 127) {
        if (avail < 10) break;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8U) | h[i];
        headerSize = 10;
      }
      // Opcodes 1 and 2 are text and binary. Continuation and control frames are skipped
      // uncounted, so a fragmented message counts once.
      if ((h[0] & 0x0FU) == 0x1 || (h[0] & 0x0FU) == 0x2) ++count.messages;
      start += headerSize;
      skip = length;
    }
    // A message is counted at its header, so skip must also be zero before its payload has fully
    // arrived. The count may exceed the target when one read holds extra frames.
    if (count.messages >= wanted && skip == 0) return count;
    // Only an incomplete header can be left over, at most 9 bytes, so nearly the whole buffer is
    // free for the next read.
    std::size_t rest = held - start;
    if (rest > 0) std::memmove(buffer.data(), buffer.data() + start, rest);
    held = rest;
    start = 0;
    ssize_t n = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
    if (n <= 0) throw std::runtime_error("the stream ended early");
    held += static_cast<std::size_t>(n);
    count.bytes += static_cast<std::uint64_t>(n);
  }
}

void BlastToOneClient(benchmark::State& state, const char* target) {
  std::uint16_t port = 0;
  try {
    // Starting the simulator here keeps its launch out of the timed loop and turns a failed start
    // into a skipped benchmark.
    port = Sim().Port();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  BlastCount total;
  for (auto _ : state) {
    int fd = Connect(port, target);
    // Timing begins after the request is sent, so it covers the handshake answer and the frames
    // but not the TCP connect.
    auto begin = std::chrono::steady_clock::now();
    BlastCount run;
    try {
      run = ReadBlast(fd, kMessagesPerRun);
    } catch (const std::exception& error) {
      ::close(fd);
      state.SkipWithError(error.what());
      return;
    }
    auto end = std::chrono::steady_clock::now();
    ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    total.messages += run.messages;
    total.bytes += run.bytes;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total.messages));
  state.SetBytesProcessed(static_cast<std::int64_t>(total.bytes));
}

void BM_SimBlastSpotTicker(benchmark::State& state) {
  BlastToOneClient(state, "/ws/btcusdt@ticker");
}
void BM_SimBlastFuturesTicker(benchmark::State& state) {
  BlastToOneClient(state, "/fstream/market/ws/btcusdt@ticker");
}
void BM_SimBlastSpotCombined(benchmark::State& state) {
  BlastToOneClient(state, "/stream?streams=btcusdt@ticker");
}

// Manual time makes the rates use the seconds set in the loop. The iteration count is fixed at
// three, so one benchmark reads at least 30 million messages.
BENCHMARK(BM_SimBlastSpotTicker)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SimBlastFuturesTicker)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SimBlastSpotCombined)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

#endif  // EXCHANGE_SIM_BINARY

// This stands outside the #ifdef, so a build without the simulator still has a main, with no
// benchmarks registered.
BENCHMARK_MAIN();
