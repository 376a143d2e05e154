/*
 * Serves HTTP/1.1 and WebSocket upgrades on one loopback port, plain or under TLS, and moves the
 * exchange forward with a periodic tick. Accept gives each socket its own session, which reads,
 * processes and replies in a loop until the connection closes or is handed to a stream session.
 * Sessions run on separate strands across a thread pool and share the exchange, faults, recorder
 * and control objects in the Impl. Start has to queue the first accept and tick before it launches
 * the threads.
 */
#include "sim_server.h"

#include <atomic>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "sim_control.h"
#include "sim_streams.h"
#include "sim_tls.h"
#include "sim_wsapi.h"

namespace exsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// 8 << 10 is 8192 bytes and 1 << 20 is 1048576 bytes; a request over either limit is answered with
// 431 or 413.
constexpr std::size_t kHeaderLimit = 8U << 10U;
constexpr std::size_t kBodyLimit = 1U << 20U;
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(30);

// Escapes only quotes and backslashes: -1000 with the message bad "x" gives
// {"code":-1000,"msg":"bad \"x\""}.
std::string ErrorBody(int code, const std::string& message) {
  std::string out = R"({"code":)" + std::to_string(code) + R"(,"msg":")";
  for (char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\"}";
  return out;
}

}  // namespace

// Members are built in declaration order, so those below may take references to those above; the
// initializers read options, because opts has been moved from.
struct Server::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)),
        recorder(options.recordFile),
        exchange(options.exchange, &hub),
        control(exchange, hub, faults, recorder),
        env{exchange, hub,
            StreamSettings{options.exchange.legacyApi, options.pingIntervalMs, options.pongTimeoutMs,
                           options.blastCount, options.blastRate},
            &recorder, &faults},
        spotAttempts(options.connectLimit, std::chrono::minutes(5)),
        acceptor(asio::make_strand(ioc)),
        tickTimer(asio::make_strand(ioc)) {}

  void Accept();
  void ScheduleTick();
  void RunThread();

  Options options;
  asio::io_context ioc;  // first: outlives everything a pending handler may hold
  // Empty means plain HTTP. Start fills it before any thread runs, and both Accept and the base
  // URLs choose by it.
  std::optional<asio::ssl::context> ssl;
  std::string certPem;
  StreamHub hub;  // before the exchange, which publishes into it until it is gone
  Faults faults;
  Recorder recorder;
  Exchange exchange;
  Control control;
  StreamEnv env;
  ConnectionAttempts spotAttempts;
  tcp::acceptor acceptor;
  asio::steady_timer tickTimer;
  // Planned time of the next tick, not the time the last one really ran.
  std::chrono::steady_clock::time_point nextTick{};
  std::vector<std::thread> threads;
  unsigned short port = 0;
  bool started = false;
  bool stopped = false;
};

namespace {

using SslStream = beast::ssl_stream<beast::tcp_stream>;

// Each pending handler holds a shared_ptr to the session, so it lives exactly as long as some
// operation is outstanding. It must be created with make_shared before Run is called.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(tcp::socket&& socket, Server::Impl& server)
      : stream_(MakeStream(std::move(socket), server)),
        server_(server),
        delayTimer_(stream_.get_executor()) {}

  void Run() {
    if constexpr (std::is_same_v<Stream, SslStream>) {
      beast::get_lowest_layer(stream_).expires_after(kTlsHandshakeTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return;
                                self->Read();
                              });
    } else {
      Read();
    }
  }

 private:
  static Stream MakeStream(tcp::socket&& socket, Server::Impl& server) {
    if constexpr (std::is_same_v<Stream, SslStream>) {
      return Stream(std::move(socket), *server.ssl);
    } else {
      return Stream(std::move(socket));
    }
  }

  // A parser handles a single message, so each request gets a new one. buffer_ is kept, since it
  // may already hold the start of the next request.
  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // One deadline for the whole request, not for each chunk; it also covers the reply, until the
    // next Read renews it.
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    const std::int64_t received = MonotonicNanos();
    if (ec == http::error::end_of_stream) {
      Shutdown();
      return;
    }
    if (ec == http::error::header_limit) {
      // The rest of the message is unread, so the connection can't be reused; no request was
      // released, so version 11 (HTTP/1.1) is assumed.
      Reply({431, ErrorBody(-1000, "Request header fields too large."), {}}, 11, false);
      return;
    }
    if (ec == http::error::body_limit) {
      Reply({413, ErrorBody(-1000, "Request body too large."), {}}, 11, false);
      return;
    }
    // Matches any remaining HTTP parser error by category. The cases above share that category, so
    // they have to be tested first.
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category()) {
      Reply({400, ErrorBody(-1000, "Malformed request."), {}}, 11, false);
      return;
    }
    // Transport errors such as a reset or a timeout: nobody is left to answer.
    if (ec) {
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
      return;
    }
    Process(parser_->release(), received);
  }

  void Process(http::request<http::string_body> request, std::int64_t receivedMonoNs) {
    HttpRequest req;
    req.method = std::string(request.method_string());
    req.target = std::string(request.target());
    // Without a question mark, find returns npos and the whole target becomes the path. "/a/b?x=1"
    // splits into "/a/b" and "x=1".
    auto question = req.target.find('?');
    req.path = req.target.substr(0, question);
    if (question != std::string::npos) req.query = req.target.substr(question + 1);
    RecordedRequest record{req.method, req.target, {}, request.body(), receivedMonoNs};
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::string value(field.value());
      record.headers.emplace_back(name, value);
      // The record keeps repeated headers apart, while the request joins them: values 1 and 2
      // under one name become "1, 2".
      auto [it, inserted] = req.headers.emplace(name, value);
      if (!inserted) it->second += ", " + value;
    }
    req.body = request.body();
    unsigned version = request.version();
    bool keepAlive = request.keep_alive();

    // Handled first, so control requests are neither recorded here nor hit by the faults and
    // delays below.
    if (Control::IsControlPath(req.path)) {
      Reply(server_.control.Handle(req), version, keepAlive);
      return;
    }
    if (req.path != kWsApiPath && req.path != kWsFapiPath && req.path != kWsDapiPath)
      server_.recorder.Record(record);  // its requests are recorded one by one

    if (websocket::is_upgrade(request)) {
      if (auto route = ParseStreamRoute(req.path, req.query, server_.options.exchange.legacyApi)) {
        if (route->venue == Venue::Spot) {
          // A positive result is the wait sent as Retry-After; zero admits the connection.
          if (int wait = server_.spotAttempts.Admit(); wait > 0) {
            Reply({429,
                   ErrorBody(-1003, "Too many connection attempts; at most " +
                                        std::to_string(server_.spotAttempts.Limit()) + " per 5 minutes."),
                   {{"Retry-After", std::to_string(wait)}}},
                  version, false);
            return;
          }
        }
        // The deadline set in Read would otherwise still apply to the stream. After the move below
        // this session must not touch stream_ again.
        beast::get_lowest_layer(stream_).expires_never();
        StartStreamSession(std::move(stream_), std::move(request), server_.env, std::move(*route));
        return;
      }
      // An upgrade to an unknown path is answered like a plain request, then the connection
      // closes.
      keepAlive = false;
    }

    HttpResponse response;
    auto fault = server_.faults.TakeNext(req.path);
    // A fault marked executed still runs the request, so an order may take effect although the
    // client receives the fault's response instead.
    if (!fault || fault->executed) {
      try {
        response = server_.exchange.HandleRest(req);
      } catch (const std::exception& error) {
        response = {500, ErrorBody(-1000, std::string("Internal error: ") + error.what()), {}};
      }
    }
    if (fault) response = std::move(fault->response);
    auto delay = server_.faults.Delay();
    if (delay.count() > 0) {
      // A timer keeps the network thread free for other sessions. The exchange has already done
      // its work; only the answer is late.
      delayTimer_.expires_after(delay);
      delayTimer_.async_wait([self = this->shared_from_this(), response = std::move(response), version,
                              keepAlive](beast::error_code ec) mutable {
        if (ec) return;
        self->Reply(std::move(response), version, keepAlive);
      });
      return;
    }
    Reply(std::move(response), version, keepAlive);
  }

  // The answer is built in the member response_ because async_write needs it alive until its
  // handler runs; only one reply may be in flight.
  void Reply(HttpResponse answer, unsigned version, bool keepAlive) {
    response_ = {};
    response_.version(version);
    response_.result(static_cast<unsigned>(answer.status));
    response_.set(http::field::server, "exchange-sim");
    bool hasType = false;
    for (const auto& [name, value] : answer.headers) {
      if (beast::iequals(name, "Content-Type")) hasType = true;
      // insert, unlike set, keeps several headers of the same name.
      response_.insert(name, value);
    }
    if (!hasType) response_.set(http::field::content_type, "application/json;charset=UTF-8");
    response_.body() = std::move(answer.body);
    response_.keep_alive(keepAlive);
    // Derives the length header from the body, so it has to follow the body assignment.
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = this->shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (keepAlive) {
                          self->Read();
                        } else {
                          self->Shutdown();
                        }
                      });
  }

  // TLS says goodbye first, for at most five seconds, then closes the socket. Plain TCP ends only
  // the sending side; the socket closes when the session is destroyed.
  void Shutdown() {
    if constexpr (std::is_same_v<Stream, SslStream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  Server::Impl& server_;
  asio::steady_timer delayTimer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    // Ends the accept chain once the acceptor is closed; other errors fall through and accepting
    // goes on.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // The client's TCP connect succeeds, but the connection is dropped before any byte is
      // answered.
      if (faults.Refusing()) {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      } else {
        socket.set_option(tcp::no_delay(true), ec);
        if (ssl) {
          std::make_shared<HttpSession<SslStream>>(std::move(socket), *this)->Run();
        } else {
          std::make_shared<HttpSession<beast::tcp_stream>>(std::move(socket), *this)->Run();
        }
      }
    }
    Accept();
  });
}

void RunMarketTick(Exchange& aExchange, std::ostream& aLog) {
  try {
    aExchange.Tick();
  } catch (const std::exception& error) {
    aLog << "exchange-sim: market tick failed: " << error.what() << std::endl;
  } catch (...) {
    aLog << "exchange-sim: market tick failed" << std::endl;
  }
}

// Adds the period to the planned time, so small delays don't add up: with 100 ms, a tick planned
// at 1000 that runs at 1004 is followed by 1100. If it ends at 1350, the next is 1450.
void Server::Impl::ScheduleTick() {
  auto period = std::chrono::milliseconds(options.exchange.tickMs);
  auto now = std::chrono::steady_clock::now();
  nextTick += period;
  if (nextTick < now) nextTick = now + period;  // after a stall, skip the missed steps
  tickTimer.expires_at(nextTick);
  tickTimer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    // Nothing thrown by the step gets past this call, so the rescheduling below is always reached;
    // doing it afterwards keeps ticks from overlapping.
    RunMarketTick(exchange, std::cerr);
    ScheduleTick();
  });
}

// An exception from a handler leaves run(), but the context isn't stopped, so the thread can
// simply enter it again. A normal return ends the thread.
void Server::Impl::RunThread() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& error) {
      std::cerr << "exchange-sim: " << error.what() << std::endl;
    }
  }
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Stop();
}

void Server::Start() {
  Impl& s = *impl_;
  if (s.started) throw std::runtime_error("already started");
  if (s.options.tls) {
    CertificatePair pair;
    if (!s.options.certFile.empty()) {
      // A configured certificate file needs its key file too; caOut is written only for a
      // generated certificate.
      pair = {ReadTextFile(s.options.certFile), ReadTextFile(s.options.keyFile)};
    } else {
      pair = MakeLoopbackCertificate();
      if (!s.options.caOut.empty()) WriteTextFile(s.options.caOut, pair.certPem);
    }
    s.ssl.emplace(MakeServerContext(pair));
    s.certPem = pair.certPem;
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), s.options.port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen(asio::socket_base::max_listen_connections);
  // Read back after binding, because port 0 lets the system choose a free one.
  s.port = s.acceptor.local_endpoint().port();
  s.started = true;
  s.Accept();
  s.nextTick = std::chrono::steady_clock::now();
  s.ScheduleTick();
  // Launched last: with no work queued, run() would return at once and the threads would end.
  for (int i = 0; i < s.options.threads; ++i) s.threads.emplace_back([&s] { s.RunThread(); });
}

void Server::Stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  asio::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
  // Handlers still waiting are abandoned, while join waits for those already running. Don't call
  // Stop from a network thread, which would then join itself.
  s.ioc.stop();
  for (auto& thread : s.threads) thread.join();
  s.threads.clear();
}

unsigned short Server::Port() const {
  return impl_->port;
}

// Meaningful only after Start; before it the port is 0 and the scheme is http.
std::string Server::HttpBase() const {
  return std::string(impl_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string Server::WsBase() const {
  return std::string(impl_->ssl ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string Server::CertificatePem() const {
  return impl_->certPem;
}

// The reference is valid as long as the Server; network threads use the same object while it runs.
Exchange& Server::GetExchange() {
  return impl_->exchange;
}

}  // namespace exsim
