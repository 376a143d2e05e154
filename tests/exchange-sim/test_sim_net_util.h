/*
 * Gives network tests three kinds of client on the loopback side: an HTTP caller on one libcurl
 * handle, a blocking WebSocket client over plain TCP or TLS, and a raw socket that sends bytes as
 * given. Each client belongs to one test thread and blocks in its calls under a time limit of its
 * own. The WebSocket client connects and shakes hands in its constructor, then drives an
 * asynchronous read to its end inside each Read, on which the JSON helpers build. The raw socket
 * pairs with the hand-written upgrade request, so a test can open a WebSocket properly and then
 * break the protocol.
 */
#pragma once
// Clients that are not ours, for the simulator's network tests: libcurl for HTTP, Boost.Beast for
// WebSocket, and a bare socket for what a well-behaved client would never send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "sim_server.h"

namespace simtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

inline exsim::Options TestOptions() {
  exsim::Options options;
  options.exchange.tickMs = 50;
  return options;
}

// Polls a condition until it holds or the time runs out.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is also tested once after the deadline, so a change during the last sleep still
  // counts, and a zero limit still gets one check.
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Look at code before status: a transfer that times out after the headers can carry a normal
// status beside a curl error. status stays 0 when no response arrived. newConnections tells reuse:
// typically 1 for a first fetch, and 0 for a second one served over the kept connection.
struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  long newConnections = 0;
};

// Holds one easy handle for its whole life, because libcurl keeps open connections with the handle
// and later fetches can reuse them. The handle must not be used from two threads at once, and
// copying is deleted because two owners would clean it up twice.
class Http {
 public:
  Http() : curl_(curl_easy_init()) {}
  ~Http() { curl_easy_cleanup(curl_); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  HttpResult Fetch(const std::string& url, const std::string& method = "GET", const std::string& body = {},
                   const std::vector<std::string>& headers = {}, const std::string& caFile = {}) {
    HttpResult result;
    // The reset drops the options of the previous fetch, such as its body, CA file and pointers
    // into its locals, but leaves live connections open.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A POST without a body still takes this branch, so it goes out with a length of 0. libcurl
    // doesn't copy the body, which must therefore live until the transfer ends. The explicit size
    // lets the body contain zero bytes. For other methods the custom request set above keeps the
    // method word, where POSTFIELDS alone would send POST.
    if (!body.empty() || method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_slist* list = nullptr;
    for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    if (!caFile.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Http::Append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Http::Append);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &result.headers);
    result.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &result.newConnections);
    // libcurl reads the header list during the transfer, so it can be freed only after perform;
    // freeing a null list does nothing.
    curl_slist_free_all(list);
    return result;
  }

 private:
  // Serves both body and headers, with the target string as the user pointer. Returning any count
  // other than the bytes handed in would make libcurl abort the transfer.
  static size_t Append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  }
  CURL* curl_;
};

// A Beast WebSocket client; reads wait at most ten seconds.
template <class Next>
class BasicWsClient {
 public:
  template <class... Args>
  explicit BasicWsClient(unsigned short port, const std::string& target, bool deflate, Args&&... args)
      : ws_(ioc_, std::forward<Args>(args)...) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws_).connect(endpoint);
    // The TLS steps exist only on the ssl_stream, so the plain variant must discard them at
    // compile time. The TCP connection goes to the loopback address, while the certificate is
    // checked for the name localhost.
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
      ws_.next_layer().handshake(asio::ssl::stream_base::client);
    }
    // Compression is negotiated in the upgrade request, so the option has to be set before the
    // handshake below.
    if (deflate) {
      websocket::permessage_deflate option;
      option.client_enable = true;
      ws_.set_option(option);
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = std::chrono::seconds(10);
    // Without keep-alive pings a silent peer isn't probed, and the idle timeout ends a waiting
    // read after ten seconds.
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.handshake(response_, "localhost:" + std::to_string(port), target);
  }

  // The next message, or nothing when the connection ended (ec says how) or ten seconds passed.
  std::optional<std::string> Read(beast::error_code* error = nullptr) {
    // Empty means the read is still pending; a stored error code, even one that says success,
    // means its handler has run.
    std::optional<beast::error_code> result;
    buffer_.clear();
    ws_.async_read(buffer_, [&result](beast::error_code ec, std::size_t) { result = ec; });
    // An io_context that ran out of work stays stopped and would return 0 from run_one_until at
    // once, so it is restarted for each read.
    ioc_.restart();
    // The 15 seconds are a backstop behind the stream's own 10-second idle timeout, which normally
    // finishes the read first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!result && ioc_.run_one_until(deadline) > 0) {
    }
    if (!result) {
      // Closing the socket aborts the pending read, and running the context lets its handler
      // finish now. The handler refers to the local result, so it must not be left to run after
      // this method has returned.
      beast::get_lowest_layer(ws_).close();
      ioc_.restart();
      ioc_.run();
      result = asio::error::timed_out;
    }
    if (error) *error = *result;
    if (*result) return std::nullopt;
    return beast::buffers_to_string(buffer_.data());
  }

  Json ReadJson() {
    auto text = Read();
    if (!text) throw std::runtime_error("no message");
    return Json::parse(*text);
  }

  // Reads until a message satisfies the predicate; nothing when the connection ends first.
  std::optional<Json> ReadUntil(const std::function<bool(const Json&)>& wanted, int limit = 1000) {
    // The limit counts messages, not time, and messages that don't match are discarded. A later
    // read can't get them back.
    for (int i = 0; i < limit; ++i) {
      auto text = Read();
      if (!text) return std::nullopt;
      Json message = Json::parse(*text);
      if (wanted(message)) return message;
    }
    return std::nullopt;
  }

  void Send(const std::string& text) { ws_.write(asio::buffer(text)); }
  // Takes the next message as the answer, so a message the server pushes in between would be
  // returned instead.
  Json Call(const std::string& text) {
    Send(text);
    return ReadJson();
  }
  const websocket::response_type& HandshakeResponse() const { return response_; }
  websocket::stream<Next>& Stream() { return ws_; }

 private:
  // Declared before ws_, which is built on it: members are constructed in this order and destroyed
  // in reverse, so the context outlives the stream.
  asio::io_context ioc_;
  websocket::stream<Next> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
};

using WsClient = BasicWsClient<beast::tcp_stream>;
using WssClient = BasicWsClient<beast::ssl_stream<beast::tcp_stream>>;

// A bare TCP connection for raw bytes.
class RawConn {
 public:
  explicit RawConn(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return instead of a SIGPIPE that would end the test process; the
      // remaining bytes are then dropped without notice.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Bytes received within the time; an empty string with closed() set when the peer closed.
  std::string Receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout returns an empty string and leaves closed_ false, which is how a caller tells
    // silence from a closed peer. Data comes from a single recv, so it may be only part of what
    // was sent.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return {};
    }
    return {buffer, static_cast<std::size_t>(n)};
  }
  // Reads until the text appears, the peer closes or the time runs out.
  std::string ReceiveUntil(const std::string& marker,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers everything gathered so far, so a marker split across two receives is still
    // found. The result may run past the marker. Slices of 100 ms keep the overrun of the deadline
    // small.
    while (all.find(marker) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < deadline) {
      all += Receive(std::chrono::milliseconds(100));
    }
    return all;
  }
  bool closed() const { return closed_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool closed_ = false;
};

// The opening handshake by hand, for clients that misbehave afterwards.
inline std::string UpgradeRequestText(const std::string& target) {
  // The key is fixed, so the accept value a server derives from it is the same each time. The
  // empty line at the end completes the request, and frames may follow once the server has
  // answered.
  return "GET " + target +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace simtest
