#pragma once
// The simulator's listener: one loopback port for HTTP/1.1 and WebSocket, optionally TLS, a small pool
// of network threads, and the market clock that drives the exchange.

#include <iosfwd>
#include <memory>
#include <string>

#include "sim_interface.h"
#include "sim_options.h"

namespace exsim {

// One step of the market clock. A step that throws is written to aLog and the clock goes on: one bad
// step must not freeze every price for good.
void RunMarketTick(Exchange& aExchange, std::ostream& aLog);

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, starts the threads and the market clock. Throws std::runtime_error on failure.
  void Start();
  // Stops serving and joins the threads; safe to call twice.
  void Stop();

  unsigned short Port() const;
  std::string HttpBase() const;        // "http://127.0.0.1:PORT" or https
  std::string WsBase() const;          // "ws://127.0.0.1:PORT" or wss
  std::string CertificatePem() const;  // the served certificate (TLS only)
  Exchange& GetExchange();

  struct Impl;  // the sessions of sim_server.cpp work on it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace exsim
