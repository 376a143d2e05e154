// Answers far above any exchange answer, from a server of the test's own: the request fails at the
// answer size limit while the body is still coming, and the process's memory stays bounded. Its own
// program: the peak memory it measures is this process's.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <thread>

#include "http/kyrHTTP_API.h"
#include "sim_process.h"

namespace {

void SendAll(int aFd, std::string_view aData, const std::atomic<bool>& aStop) {
  while (!aData.empty() && !aStop) {
    pollfd p{aFd, POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = send(aFd, aData.data(), aData.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    aData.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Answers each request of one connection with aStatus and a body of aBodySize 'x' bytes, or with a
// chunked body that never ends (aBodySize 0); stops writing when the client goes away.
class BigAnswerServer {
 public:
  // aHeaderLine: the size of one extra header line's value, sent before the body.
  BigAnswerServer(int aStatus, std::size_t aBodySize, std::size_t aHeaderLine = 0)
      : FStatus(aStatus), FBodySize(aBodySize), FHeaderLine(aHeaderLine) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(FListen, 8) != 0)
      throw std::runtime_error("listen failed");
    socklen_t length = sizeof address;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
    URL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/big";
    FThread = std::thread([this] { Serve(); });
  }
  ~BigAnswerServer() {
    FStop = true;
    FThread.join();
    close(FListen);
  }
  BigAnswerServer(const BigAnswerServer&) = delete;
  BigAnswerServer& operator=(const BigAnswerServer&) = delete;

  std::string URL;

 private:
  void Serve() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      while (!FStop && request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string head = "HTTP/1.1 " + std::to_string(FStatus) + (FStatus == 200 ? " OK" : " Bad Request") +
                         "\r\nContent-Type: application/json\r\n";
      if (FHeaderLine > 0) head += "X-Long: " + std::string(FHeaderLine, 'h') + "\r\n";
      head += FBodySize > 0 ? "Content-Length: " + std::to_string(FBodySize) + "\r\n\r\n"
                            : std::string("Transfer-Encoding: chunked\r\n\r\n");
      SendAll(fd, head, FStop);
      const std::string piece(std::size_t{1} << 16, 'x');
      std::string chunk = "10000\r\n" + piece + "\r\n";
      std::size_t left = FBodySize;
      while (!FStop && (FBodySize == 0 || left > 0)) {
        std::string_view data = FBodySize == 0
                                    ? std::string_view(chunk)
                                    : std::string_view(piece).substr(0, std::min(left, piece.size()));
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        if (FBodySize > 0) left -= static_cast<std::size_t>(n);
        // A chunk is sent whole, so that the framing stays right.
        if (FBodySize == 0 && static_cast<std::size_t>(n) < data.size()) SendAll(fd, data.substr(n), FStop);
      }
      close(fd);
    }
  }

  int FStatus;
  std::size_t FBodySize;
  std::size_t FHeaderLine;
  std::atomic<bool> FStop{false};
  int FListen = -1;
  std::thread FThread;
};

// The process's peak resident memory in MiB.
long PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

constexpr std::size_t kGiB = std::size_t{1} << 30;

TEST(HttpAnswerSize, AnswersAboveTheLimitFailWithBoundedMemory) {
  const long before = PeakMiB();
  struct TCase {
    const char* Name;
    int Status;
    std::size_t BodySize;
  };
  // The error answer and the endless chunked body first: they keep the least, so the peak they
  // leave is theirs alone.
  for (const TCase& c : {TCase{"400 of 1 GiB", 400, kGiB}, TCase{"endless chunked 200", 200, 0},
                         TCase{"200 of 1 GiB", 200, kGiB}}) {
    BigAnswerServer server(c.Status, c.BodySize);
    kyr::TkyrHTTPAPI_client client;
    client.ConnectionOptions.Timeout = 20000;  // far beyond the time the limit takes
    try {
      client.Get(server.URL);
      ADD_FAILURE() << c.Name << ": no exception";
    } catch (const kyr::TkyrHTTPUnknownOutcomeException& E) {
      const std::string message = E.what();
      EXPECT_EQ(message.rfind("The answer is larger than 64 MiB", 0), 0U) << c.Name << ": " << message;
      EXPECT_LT(message.size(), 200U) << c.Name;
    } catch (const std::exception& E) {
      ADD_FAILURE() << c.Name << ": " << E.what();
    }
    // Loose: the kept body of the 200 with its last doubling, and what a sanitizer keeps of the freed
    // smaller buffers; without the limit it is above 1 GiB.
    EXPECT_LT(PeakMiB() - before, 400) << c.Name;
    RecordProperty(std::string("peak MiB after ") + c.Name, static_cast<int>(PeakMiB() - before));
  }
}

// A header line of 10 MB: the client says what is wrong with the answer, not "Out of memory".
TEST(HttpAnswerSize, AnOverlongHeaderLineIsReportedAsSuch) {
  BigAnswerServer server(200, 10, 10 * 1024 * 1024);
  kyr::TkyrHTTPAPI_client client;
  try {
    client.Get(server.URL);
    FAIL() << "no exception";
  } catch (const kyr::TkyrHTTPException& E) {
    EXPECT_NE(std::string(E.what()).find("The answer's header is too long"), std::string::npos) << E.what();
    EXPECT_EQ(std::string(E.what()).find("memory"), std::string::npos) << E.what();
  }
}

TEST(HttpAnswerSize, TheLimitIsASettingAndErrorBodiesAreCut) {
  {
    BigAnswerServer server(200, 1500 * 1024);
    kyr::TkyrHTTPAPI_client client;
    client.ConnectionOptions.MaxAnswerSize = std::size_t{1} << 20;
    EXPECT_THROW(
        {
          try {
            client.Get(server.URL);
          } catch (const kyr::TkyrHTTPUnknownOutcomeException& E) {
            EXPECT_NE(std::string(E.what()).find("larger than 1 MiB (HTTP/1.1 200 OK)"), std::string::npos)
                << E.what();
            throw;
          }
        },
        kyr::TkyrHTTPUnknownOutcomeException);
    client.ConnectionOptions.MaxAnswerSize = 2 << 20;
    EXPECT_EQ(client.Get(server.URL).size(), 1500U * 1024);
  }
  BigAnswerServer server(400, 100 * 1024);
  kyr::TkyrHTTPAPI_client client;
  try {
    client.Get(server.URL);
    FAIL() << "no exception";
  } catch (const kyr::TkyrHTTPProtocolException& E) {
    EXPECT_EQ(E.ErrorCode, 400);
    EXPECT_EQ(E.ErrorMessage, std::string(kyr::kMaxErrorBody, 'x') + " [...]");
    EXPECT_LT(std::string(E.what()).size(), kyr::kMaxErrorBody + 100);
  }
}

}  // namespace
