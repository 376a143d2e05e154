#pragma once
// Observation and fault injection. Every control path answers JSON and needs no signature; none of
// them is recorded. GET and POST are both accepted.
//
//   GET    /sim/requests[?clear=1]        every recorded request, one JSON object per line:
//                                         {"time":ms,"method":…,"target":…,"headers":[[name,value],…],"body":…}
//                                         (header names and order as received); clear=1 empties the record
//   DELETE /sim/requests                  empties the record
//   /sim/subscriptions?stream=NAME[&venue=…]   {"stream":NAME,"count":N}: how often a connection has
//                                         taken up the market stream (SUBSCRIBE or path) since the start
//   /sim/fault/drop-streams               drops every stream and WebSocket API connection (no closing
//                                         handshake)
//   /sim/fault/refuse?seconds=N           for N seconds new connections are accepted and closed at once
//   /sim/fault/delay?ms=N                 REST answers wait N ms (0 ends the delay)
//   /sim/fault/next?status=S[&path=P][&executed=1]
//                                         the next REST answer (of a request whose path starts with P)
//                                         is status S with this request's body (default body: an
//                                         exchange error object); the exchange does not see that
//                                         request unless executed=1 (then only its answer is lost)
//   /sim/fault/exchange-error?status=S[&code=C][&path=P][&executed=1]
//                                         as next, with the exchange's own body for the status: 5xx
//                                         -1001 (or code=-1007, the backend time-out), 408 -1007,
//                                         429 and 418 -1003 with Retry-After (retryAfter=N, default 1)
//   /sim/fault/malformed-frame            every stream connection gets a frame with reserved opcode 0x3
//   /sim/fault/stall[?seconds=N]          every open stream connection goes silent: no events, no pings,
//                                         no pongs, the TCP connection stays open; after N seconds (or at
//                                         /sim/reset-faults) it is closed. New connections are served.
//   /sim/fault/cut-frame                  every stream connection gets the first part of a text frame,
//                                         then its TCP connection is closed (no closing handshake, no
//                                         TLS close_notify)
//   /sim/streams                          the open stream connections and what each is subscribed to
//   /sim/expire-listen-keys               every listen key expires now
//   /sim/price?symbol=X&price=P[&venue=spot|usdm|coinm]   sets a price now (venue default spot)
//   /sim/transfer?asset=A&amount=D[&venue=…][&apiKey=K]   deposit (D > 0) or withdraw (D < 0) on the
//                                         venue's wallet; pushed as balanceUpdate + outboundAccountPosition
//                                         (spot) or ACCOUNT_UPDATE DEPOSIT/WITHDRAW (futures)
//   /sim/server-shutdown[?venue=…]        every stream connection of the venue gets {"e":"serverShutdown"}
//                                         (maintenance notice; the connections stay open): wrapped as
//                                         {"stream":"!serverShutdown","data":…} on combined streams and
//                                         {"event":…} on WebSocket API connections (venue spot)
//   /sim/terminate-user-streams           every user data subscription of the WebSocket API ends with
//                                         {"subscriptionId":N,"event":{"e":"eventStreamTerminated",…}}
//   /sim/fault/ws-api-drop-order          the next order.place on a WebSocket API connection is carried
//                                         out, then its connection is dropped before the answer leaves
//   /sim/ws-api-lifetime?seconds=N        WebSocket API connections opened from now on are closed after
//                                         N seconds (0: the exchange's 24 hours)
//   /sim/clock?offsetMs=N                 shifts the exchange's clock by N ms against the system clock
//   /sim/reset-faults                     ends refuse, delay, stalls, a pending next-answer fault and a
//                                         pending dropped order
//                                         (the clock offset and prices stay)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_interface.h"
#include "sim_text.h"

namespace exsim {

class StreamHub;

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  // CLOCK_MONOTONIC ns when the request's last byte had been read: a client on this machine measures
  // from its own clock to the wire with it. 0: not known.
  std::int64_t receivedMonoNs = 0;
};

// CLOCK_MONOTONIC in ns, the clock receivedMonoNs is on.
std::int64_t MonotonicNanos();

// Keeps the received requests in memory (the newest ones, bounded) and appends them to a file.
class Recorder {
 public:
  explicit Recorder(const std::string& file = {});
  void Record(const RecordedRequest& request);
  std::string Lines();
  void Clear();

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::ofstream file_;
};

// A replaced REST answer: for the next request whose path starts with pathPrefix (any when empty).
struct NextFault {
  HttpResponse response;
  std::string pathPrefix;
  bool executed = false;  // the exchange still handles the request; only its answer is replaced
};

class Faults {
 public:
  bool Refusing() const;
  void RefuseFor(std::chrono::milliseconds duration);
  std::chrono::milliseconds Delay() const { return std::chrono::milliseconds(delayMs_.load()); }
  void SetDelay(std::chrono::milliseconds delay) { delayMs_.store(delay.count()); }
  void SetNext(NextFault fault);
  // The pending fault when it applies to a request of this path (it is then used up).
  std::optional<NextFault> TakeNext(const std::string& path);
  void Reset();

  void DropNextWsApiOrder() { dropWsApiOrder_.store(true); }
  // True once, for the order.place that the pending fault applies to.
  bool TakeWsApiOrderDrop() { return dropWsApiOrder_.exchange(false); }
  void SetWsApiLifetime(std::chrono::seconds lifetime) { wsApiLifetime_.store(lifetime.count()); }
  std::chrono::seconds WsApiLifetime() const { return std::chrono::seconds(wsApiLifetime_.load()); }

 private:
  std::atomic<std::int64_t> refuseUntil_{0};  // steady clock, nanoseconds
  std::atomic<std::int64_t> delayMs_{0};
  std::atomic<bool> dropWsApiOrder_{false};
  std::atomic<std::int64_t> wsApiLifetime_{0};  // seconds; 0 = the exchange's
  std::atomic<bool> hasNext_{false};
  std::mutex mutex_;
  std::optional<NextFault> next_;
};

class Control {
 public:
  Control(Exchange& exchange, StreamHub& hub, Faults& faults, Recorder& recorder)
      : exchange_(exchange), hub_(hub), faults_(faults), recorder_(recorder) {}
  static bool IsControlPath(const std::string& path) { return path == "/sim" || path.rfind("/sim/", 0) == 0; }
  HttpResponse Handle(const HttpRequest& request);

 private:
  Exchange& exchange_;
  StreamHub& hub_;
  Faults& faults_;
  Recorder& recorder_;
};

}  // namespace exsim
