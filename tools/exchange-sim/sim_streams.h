#pragma once
// WebSocket side of the simulator: which stream paths exist, the fan-out of exchange publications to
// the sessions that subscribed, and the sessions themselves.
//
// Path scheme (one port for every venue; the path prefix stands for the exchange's stream host):
//   spot      /ws  /ws/<stream or listenKey>  /stream?streams=a/b/c
//   USDT-M    /fstream/ws[/<name>]  /fstream/stream?streams=   un-routed: depth and book ticker only
//             /fstream/public/ws[/<name>]  /fstream/public/stream?streams=    depth, book ticker
//             /fstream/market/ws[/<name>]  /fstream/market/stream?streams=    every other market stream
//             /fstream/private/ws?listenKey=K[&events=A/B]  /fstream/private/stream?listenKey=K   user data
//   COIN-M    /dstream/ws[/<name or listenKey>]  /dstream/stream?streams=   un-routed: nothing
//             (subscriptions acknowledged, no events), everything with --legacy-api
//             /dstream/public/…, /dstream/market/…, /dstream/private/ws?listenKey=K   as on USDT-M
//   WebSocket API  spot /ws-api/v3, USDT-M /ws-fapi/v1, COIN-M /ws-dapi/v1
// With the legacy exchange (--legacy-api) the un-routed USDT-M paths carry every stream and listen key.
// A name a path does not carry is accepted (and listed) but never delivers, as on the exchange.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "sim_interface.h"

namespace exsim {

// What a stream carries, as the exchange groups its USDT-M stream hosts.
enum StreamKind : unsigned { kStreamPublic = 1U, kStreamMarket = 2U, kStreamUser = 4U };
constexpr unsigned kStreamAll = kStreamPublic | kStreamMarket | kStreamUser;

// Market stream names are public (depth, book ticker) or market (everything else).
StreamKind MarketStreamKind(std::string_view streamName);

struct StreamRoute {
  Venue venue = Venue::Spot;
  unsigned kinds = kStreamAll;      // what this path delivers
  bool combined = false;            // /stream: events wrapped as {"stream":…,"data":…}
  std::vector<std::string> names;   // streams or listen keys named by the path or query
  std::vector<std::string> events;  // private path: the user event types wanted (empty = all)
  bool wsApi = false;               // a WebSocket API: requests and answers (spot: user data by subscription)
};

// The route of a WebSocket upgrade target, or nothing for a path that is not a stream path.
std::optional<StreamRoute> ParseStreamRoute(std::string_view path, std::string_view query, bool legacyApi);

// One published event, shared by every connection that receives it.
struct Publication {
  std::string stream;   // stream name or listen key
  std::string raw;      // the bare event
  std::string wrapped;  // {"stream":…,"data":…}; filled when a combined connection receives it
  bool user = false;
  bool bare = false;  // a connection-level event (serverShutdown): sent as it is, never wrapped
};

std::string WrapCombined(const std::string& stream, const std::string& payload);

// A connection as the hub sees it. Every member may be called from any thread.
class StreamConn : public std::enable_shared_from_this<StreamConn> {
 public:
  virtual ~StreamConn() = default;
  StreamConn() = default;
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;

  virtual void Deliver(std::shared_ptr<const Publication> publication) = 0;
  // Drops the connection without a closing handshake.
  virtual void Drop() = 0;
  // Writes a frame with a reserved opcode straight onto the socket.
  virtual void SendMalformedFrame() = 0;
  // Goes silent with the TCP connection left open (no events, pings or pongs); closed after the
  // duration, or at EndStall when there is none.
  virtual void Stall(std::optional<std::chrono::milliseconds> duration) = 0;
  virtual void EndStall() = 0;
  // Writes the first part of a text frame, then closes the TCP connection without a closing handshake.
  virtual void CutMidFrame() = 0;

  bool Combined() const { return combined_.load(std::memory_order_relaxed); }

 protected:
  std::atomic<bool> combined_{false};
};

// Fans the exchange's publications out to the subscribed connections.
class StreamHub : public StreamSink {
 public:
  bool Wants(Venue venue, const std::string& streamName) override;
  void PublishMarket(Venue venue, const std::string& streamName, const std::string& payload) override;
  void PublishUser(const std::string& listenKey, const std::string& payload) override;
  void ListenKeyExpired(const std::string& listenKey, const std::string& payload) override;

  void Attach(const std::shared_ptr<StreamConn>& conn, Venue venue);
  void Detach(StreamConn* conn);
  void Subscribe(Venue venue, const std::string& streamName, StreamConn* conn);
  void Unsubscribe(Venue venue, const std::string& streamName, StreamConn* conn);
  void SubscribeUser(const std::string& listenKey, StreamConn* conn);
  void UnsubscribeUser(const std::string& listenKey, StreamConn* conn);

  void DropAll();
  void SendMalformedFrameToAll();
  // Sends a connection-level event to every connection of the venue; returns how many got it.
  std::size_t Announce(Venue venue, const std::string& payload);
  std::size_t ConnectionCount();
  // How often a connection has taken up the market stream (by a SUBSCRIBE or by its path) since the start.
  std::size_t SubscriptionCount(Venue venue, const std::string& streamName);
  // Stalls, or cuts mid-frame, every open connection; returns how many.
  std::size_t StallAll(std::optional<std::chrono::milliseconds> duration);
  void EndStalls();
  std::size_t CutAll();

  struct ConnectionInfo {
    Venue venue = Venue::Spot;
    std::vector<std::string> streams;  // the market streams it receives
    std::vector<std::string> listenKeys;
  };
  std::vector<ConnectionInfo> Connections();

 private:
  std::vector<std::shared_ptr<StreamConn>> AllConnections();
  using ConnSet = std::unordered_map<StreamConn*, std::weak_ptr<StreamConn>>;
  struct ConnEntry {
    std::weak_ptr<StreamConn> conn;
    Venue venue = Venue::Spot;
    std::vector<std::pair<Venue, std::string>> streams;
    std::vector<std::string> listenKeys;
  };
  std::vector<std::shared_ptr<StreamConn>> Collect(const ConnSet& set);
  static void Deliver(const std::vector<std::shared_ptr<StreamConn>>& conns,
                      const std::shared_ptr<Publication>& publication);

  std::mutex mutex_;
  std::unordered_map<std::string, ConnSet> market_[3];  // per venue: stream name -> subscribers
  std::unordered_map<std::string, ConnSet> users_;      // listen key -> connections
  std::unordered_map<StreamConn*, ConnEntry> conns_;
  std::unordered_map<std::string, std::size_t> subscribed_[3];  // per venue: stream name -> count
  std::vector<std::weak_ptr<StreamConn>> stalled_;              // until their stall ends
};

// The exchange's cap on new stream connections per address (everything here comes from 127.0.0.1): at
// most `limit` admitted within a sliding window; 0 = no cap.
class ConnectionAttempts {
 public:
  ConnectionAttempts(int limit, std::chrono::seconds window) : limit_(limit), window_(window) {}
  // Admits one more connection and returns 0, or returns the seconds until one would be admitted.
  int Admit();
  int Limit() const { return limit_; }

 private:
  std::mutex mutex_;
  int limit_;
  std::chrono::seconds window_;
  std::deque<std::chrono::steady_clock::time_point> admitted_;
};

struct StreamSettings {
  bool legacyApi = false;
  int pingIntervalMs = 0;  // 0 = the venue's cadence
  int pongTimeoutMs = 0;
  std::uint64_t blastCount = 0;
  double blastRate = 0;
};

class Recorder;
class Faults;

struct StreamEnv {
  Exchange& exchange;
  StreamHub& hub;
  StreamSettings settings;
  Recorder* recorder = nullptr;  // WebSocket API requests are recorded like REST ones
  Faults* faults = nullptr;      // the WebSocket API's dropped order and session lifetime
};

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Takes over an upgraded connection: answers the handshake (or refuses a route whose names are not
// streams) and serves it until it closes.
void StartStreamSession(boost::beast::tcp_stream&& stream, UpgradeRequest&& request, StreamEnv& env,
                        StreamRoute route);
void StartStreamSession(boost::beast::ssl_stream<boost::beast::tcp_stream>&& stream, UpgradeRequest&& request,
                        StreamEnv& env, StreamRoute route);

// Blast mode: a ticker message with its send time, as prebuilt WebSocket frames of equal length whose
// time field is rewritten before each send.
class BlastFrames {
 public:
  // payload: the bare ticker event; stream: non-empty to wrap it for a combined connection.
  BlastFrames(const std::string& payload, const std::string& stream, std::size_t blockBytes);
  std::size_t FrameSize() const { return frameSize_; }
  std::size_t FramesPerBlock() const { return framesPerBlock_; }
  // Stamps the first `count` frames with the current time; returns the bytes to write.
  std::string_view Fill(std::size_t count);
  static constexpr std::string_view kTimeField = "T0";

 private:
  std::string block_;
  std::size_t frameSize_ = 0;
  std::size_t stampOffset_ = 0;  // offset of the time digits inside a frame
  std::size_t framesPerBlock_ = 0;
};

}  // namespace exsim
