/*
 * Runs the simulated exchange's WebSocket side. A request path becomes a StreamRoute,
 * StartStreamSession turns the accepted socket plus that route into a WsSession, and the session
 * enters its names in the StreamHub. Publishers hand payloads to the hub, which looks up the
 * receivers under its mutex and delivers outside it; a session posts the delivery to its own
 * executor, where a queue writes one frame at a time. The hub keeps weak pointers only, so a
 * session lives as long as its pending handlers do. Attach must come before subscriptions, and
 * Detach undoes both.
 */
#include "sim_streams.h"

#include "sim_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "sim_control.h"
#include "sim_wsapi.h"

namespace exsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Empty pieces are dropped, so "a//b/" gives "a" and "b", and empty text gives an empty list.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Matches whole path segments only: "/fstream" is taken off "/fstream/ws" and leaves "/ws", while
// "/fstreamx" does not match. On failure text stays untouched, which lets ParseStreamRoute try one
// prefix after another on the same view.
bool ConsumePrefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  if (text.size() > prefix.size() && text[prefix.size()] != '/') return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool IsFutures(Venue venue) {
  return venue != Venue::Spot;
}

// The exchange's per-connection rules (§ connection limits): spot is stricter on messages, futures
// on streams, and futures pings far less often.
struct VenueRules {
  int pingIntervalMs;
  int pongTimeoutMs;
  int messagesPerSecond;
  std::size_t maxStreams;
};
// These are defaults; the WsSession constructor replaces the ping interval and the pong timeout
// when the settings give positive values.
VenueRules RulesFor(Venue venue) {
  if (IsFutures(venue)) return {180'000, 600'000, 10, 1024};
  return {20'000, 60'000, 5, 1024};
}

constexpr std::chrono::hours kMaxConnectionAge{24};
// Compared with the queued bytes of one connection in Enqueue, not with a total over all
// connections.
constexpr std::size_t kMaxQueuedBytes = 64U << 20U;  // a reader this far behind is dropped
// 64 KiB. A larger message makes the read fail, which ends the session through OnRead.
constexpr std::size_t kMaxIncomingMessage = 64U << 10U;
// 1 MiB per raw write in blast mode; a longer single frame still goes out whole.
constexpr std::size_t kBlastBlockBytes = 1U << 20U;
constexpr int kBlastSendBuffer = 4 << 20;

// The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler dump would
// throw, and client text echoed in an error answer could then unwind out of a handler.
std::string Compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ErrorAnswer(int code, const std::string& message) {
  return Compact(Json{{"code", code}, {"msg", message}});
}

// The character goes in as unsigned char because toupper is undefined for negative values other
// than EOF.
std::string UpperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Wall-clock time, since the receiver compares it with a clock of its own; the timers here use the
// steady Clock instead.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The result is a bit that WsSession::Add tests against the route's kinds. "btcusdt@depth5" is
// public and "btcusdt@ticker" is market, so on a market-only route the first is accepted but stays
// silent.
StreamKind MarketStreamKind(std::string_view streamName) {
  if (streamName.find("@depth") != std::string_view::npos ||
      streamName.find("@bookTicker") != std::string_view::npos || streamName == "!bookTicker")
    return kStreamPublic;
  return kStreamMarket;
}

// Peels the path from the left: venue prefix, then an optional kind segment, then "/ws" or
// "/stream". For example "/fstream/market/ws/btcusdt@ticker" yields UsdM, kStreamMarket and one
// name. A path with no venue prefix keeps the route's default venue and kinds. Returns nullopt
// when the remainder is neither form or the name does not decode; whether a name exists is checked
// later, by the session.
std::optional<StreamRoute> ParseStreamRoute(std::string_view path, std::string_view query, bool legacyApi) {
  StreamRoute route;
  // The WebSocket API paths are matched in full and return early, so they carry no stream names;
  // their user streams are opened by requests instead.
  if (path == kWsApiPath || path == kWsFapiPath || path == kWsDapiPath) {
    route.wsApi = true;
    route.kinds = kStreamUser;
    route.venue = path == kWsFapiPath ? Venue::UsdM : path == kWsDapiPath ? Venue::CoinM : Venue::Spot;
    return route;
  }
  std::string_view rest = path;
  bool privatePath = false;
  if (ConsumePrefix(rest, "/fstream")) {
    route.venue = Venue::UsdM;
    // This value holds only when no kind segment follows; the branches below overwrite it.
    route.kinds = legacyApi ? kStreamAll : kStreamPublic;
    if (ConsumePrefix(rest, "/public")) {
      route.kinds = kStreamPublic;
    } else if (ConsumePrefix(rest, "/market")) {
      route.kinds = kStreamMarket;
    } else if (ConsumePrefix(rest, "/private")) {
      route.kinds = kStreamUser;
      privatePath = true;
    }
  } else if (ConsumePrefix(rest, "/dstream")) {
    route.venue = Venue::CoinM;
    // The un-routed path is reported silent on today's exchange: subscriptions are acknowledged, nothing
    // is forwarded.
    route.kinds = legacyApi ? kStreamAll : 0U;
    if (ConsumePrefix(rest, "/public")) {
      route.kinds = kStreamPublic;
    } else if (ConsumePrefix(rest, "/market")) {
      route.kinds = kStreamMarket;
    } else if (ConsumePrefix(rest, "/private")) {
      route.kinds = kStreamUser;
      privatePath = true;
    }
  }

  if (ConsumePrefix(rest, "/ws")) {
    // What is left is empty, "/" or "/name". A bare "/ws" is valid and opens a connection that
    // subscribes later by message. The rest is taken as one name and is not split at slashes.
    if (rest.size() > 1) {
      auto name = FormDecode(rest.substr(1));
      if (!name) return std::nullopt;
      route.names.push_back(std::move(*name));
    }
  } else if (rest == "/stream") {
    route.combined = true;
    if (auto streams = QueryParameter(query, "streams")) route.names = Split(*streams, '/');
  } else {
    return std::nullopt;
  }
  // Only the private paths read the key and the event filter from the query. An empty events list
  // means no filtering in WsSession::Send.
  if (privatePath) {
    if (auto key = QueryParameter(query, "listenKey"); key && !key->empty()) route.names.push_back(*key);
    if (auto events = QueryParameter(query, "events")) route.events = Split(*events, '/');
  }
  return route;
}

// The payload is pasted in as it is, without being parsed, so it must already be valid JSON. Only
// the stream name goes through the JSON writer for quoting and escaping.
std::string WrapCombined(const std::string& stream, const std::string& payload) {
  std::string out;
  // The fixed parts take 21 characters with the quotes around the name, so 24 avoids a
  // reallocation unless the name needs escapes.
  out.reserve(payload.size() + stream.size() + 24);
  out += R"({"stream":)";
  out += Compact(Json(stream));
  out += R"(,"data":)";
  out += payload;
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------------------------------
// StreamHub

bool StreamHub::Wants(Venue venue, const std::string& streamName) {
  std::lock_guard lock(mutex_);
  const auto& index = market_[static_cast<int>(venue)];
  return index.find(streamName) != index.end();
}

// Reads a set guarded by mutex_, so the caller must hold it. The strong pointers returned keep the
// sessions alive after the lock is gone; sessions already destroyed are skipped.
std::vector<std::shared_ptr<StreamConn>> StreamHub::Collect(const ConnSet& set) {
  std::vector<std::shared_ptr<StreamConn>> out;
  out.reserve(set.size());
  for (const auto& [raw, weak] : set) {
    if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

void StreamHub::Deliver(const std::vector<std::shared_ptr<StreamConn>>& conns,
                        const std::shared_ptr<Publication>& publication) {
  if (conns.empty()) return;
  // The wrapped text is built at most once per publication and only if a receiver wants it. It has
  // to be written before the first conn->Deliver, because from then on other threads may read the
  // publication.
  bool anyCombined = std::any_of(conns.begin(), conns.end(), [](const auto& c) { return c->Combined(); });
  if (anyCombined) publication->wrapped = WrapCombined(publication->stream, publication->raw);
  std::shared_ptr<const Publication> shared = publication;
  for (const auto& conn : conns) conn->Deliver(shared);
}

// The lock covers the lookup and the copying of pointers, not the wrapping and delivery, so a
// large fan-out does not hold up subscriptions.
void StreamHub::PublishMarket(Venue venue, const std::string& streamName, const std::string& payload) {
  std::vector<std::shared_ptr<StreamConn>> conns;
  {
    std::lock_guard lock(mutex_);
    const auto& index = market_[static_cast<int>(venue)];
    auto it = index.find(streamName);
    if (it == index.end()) return;
    conns = Collect(it->second);
  }
  Deliver(conns, std::make_shared<Publication>(Publication{streamName, payload, {}, false}));
}

// The listen key doubles as the stream name. The user flag makes the session apply its event
// filter, or on the WebSocket API look up the subscription.
void StreamHub::PublishUser(const std::string& listenKey, const std::string& payload) {
  std::vector<std::shared_ptr<StreamConn>> conns;
  {
    std::lock_guard lock(mutex_);
    auto it = users_.find(listenKey);
    if (it == users_.end()) return;
    conns = Collect(it->second);
  }
  Deliver(conns, std::make_shared<Publication>(Publication{listenKey, payload, {}, true}));
}

// Takes the key out of both directions of the index first and then sends the final payload to the
// connections collected before. Later publications for the key find no entry and are dropped.
void StreamHub::ListenKeyExpired(const std::string& listenKey, const std::string& payload) {
  std::vector<std::shared_ptr<StreamConn>> conns;
  {
    std::lock_guard lock(mutex_);
    auto it = users_.find(listenKey);
    if (it == users_.end()) return;
    conns = Collect(it->second);
    // The reverse lists must lose the key too, so that ConnEntry::listenKeys agrees with users_
    // and Connections() stops reporting it.
    for (const auto& [raw, weak] : it->second) {
      auto entry = conns_.find(raw);
      if (entry == conns_.end()) continue;
      auto& keys = entry->second.listenKeys;
      keys.erase(std::remove(keys.begin(), keys.end(), listenKey), keys.end());
    }
    users_.erase(it);
  }
  // The exchange keeps the connection open: only the key's stream goes silent.
  Deliver(conns, std::make_shared<Publication>(Publication{listenKey, payload, {}, true}));
}

// Has to run before Subscribe or SubscribeUser, which ignore a connection that is not registered
// here. The raw pointer is the key; the weak pointer is what gets copied into the subscription
// sets.
void StreamHub::Attach(const std::shared_ptr<StreamConn>& conn, Venue venue) {
  std::lock_guard lock(mutex_);
  ConnEntry& entry = conns_[conn.get()];
  entry.conn = conn;
  entry.venue = venue;
}

// Walks the entry's own lists instead of searching the whole index. Must run before the session is
// destroyed, since the raw pointer is the key. A second call finds no entry and does nothing.
void StreamHub::Detach(StreamConn* conn) {
  std::lock_guard lock(mutex_);
  auto entry = conns_.find(conn);
  if (entry == conns_.end()) return;
  for (const auto& [venue, name] : entry->second.streams) {
    auto& index = market_[static_cast<int>(venue)];
    auto it = index.find(name);
    if (it == index.end()) continue;
    it->second.erase(conn);
    // An empty set left behind would make Wants report interest in a stream with no subscriber.
    if (it->second.empty()) index.erase(it);
  }
  for (const auto& key : entry->second.listenKeys) {
    auto it = users_.find(key);
    if (it == users_.end()) continue;
    it->second.erase(conn);
    if (it->second.empty()) users_.erase(it);
  }
  conns_.erase(entry);
}

void StreamHub::Subscribe(Venue venue, const std::string& streamName, StreamConn* conn) {
  std::lock_guard lock(mutex_);
  auto entry = conns_.find(conn);
  if (entry == conns_.end()) return;
  auto& set = market_[static_cast<int>(venue)][streamName];
  // emplace reports false for a repeated subscription, which then changes neither the reverse list
  // nor the count. One connection therefore gets a payload once per stream.
  if (set.emplace(conn, entry->second.conn).second) {
    entry->second.streams.emplace_back(venue, streamName);
    // Counts subscriptions made, not those in force: Unsubscribe and Detach leave it alone.
    // Subscribing, unsubscribing and subscribing again gives 2.
    ++subscribed_[static_cast<int>(venue)][streamName];
  }
}

// Removes the name from both directions and tolerates a name that was not subscribed, which
// WsSession::Remove relies on.
void StreamHub::Unsubscribe(Venue venue, const std::string& streamName, StreamConn* conn) {
  std::lock_guard lock(mutex_);
  auto entry = conns_.find(conn);
  if (entry == conns_.end()) return;
  auto& streams = entry->second.streams;
  streams.erase(std::remove(streams.begin(), streams.end(), std::make_pair(venue, streamName)),
                streams.end());
  auto& index = market_[static_cast<int>(venue)];
  if (auto it = index.find(streamName); it != index.end()) {
    it->second.erase(conn);
    if (it->second.empty()) index.erase(it);
  }
}

void StreamHub::SubscribeUser(const std::string& listenKey, StreamConn* conn) {
  std::lock_guard lock(mutex_);
  // Checked before users_[listenKey] is touched, since operator[] would otherwise create an empty
  // set for an unregistered connection.
  auto entry = conns_.find(conn);
  if (entry == conns_.end()) return;
  if (users_[listenKey].emplace(conn, entry->second.conn).second)
    entry->second.listenKeys.push_back(listenKey);
}

void StreamHub::UnsubscribeUser(const std::string& listenKey, StreamConn* conn) {
  std::lock_guard lock(mutex_);
  auto entry = conns_.find(conn);
  if (entry == conns_.end()) return;
  auto& keys = entry->second.listenKeys;
  keys.erase(std::remove(keys.begin(), keys.end(), listenKey), keys.end());
  if (auto it = users_.find(listenKey); it != users_.end()) {
    it->second.erase(conn);
    if (it->second.empty()) users_.erase(it);
  }
}

// Takes mutex_ itself, so callers use it before locking or without a lock, and act on the returned
// copy afterwards.
std::vector<std::shared_ptr<StreamConn>> StreamHub::AllConnections() {
  std::vector<std::shared_ptr<StreamConn>> conns;
  std::lock_guard lock(mutex_);
  for (const auto& [raw, entry] : conns_) {
    if (auto conn = entry.conn.lock()) conns.push_back(std::move(conn));
  }
  return conns;
}

void StreamHub::DropAll() {
  for (const auto& conn : AllConnections()) conn->Drop();
}

void StreamHub::SendMalformedFrameToAll() {
  for (const auto& conn : AllConnections()) conn->SendMalformedFrame();
}

// Returns how many connections were told to stall; the stall itself happens later on each
// session's executor. An empty duration means until EndStalls.
std::size_t StreamHub::StallAll(std::optional<std::chrono::milliseconds> duration) {
  auto conns = AllConnections();
  {
    // A stalling session detaches from the hub, so AllConnections no longer finds it. This
    // separate list is how EndStalls reaches it. Expired entries are swept here, which keeps
    // repeated stalls from growing the list.
    std::lock_guard lock(mutex_);
    stalled_.erase(
        std::remove_if(stalled_.begin(), stalled_.end(), [](const auto& w) { return w.expired(); }),
        stalled_.end());
    for (const auto& conn : conns) stalled_.push_back(conn);
  }
  for (const auto& conn : conns) conn->Stall(duration);
  return conns.size();
}

void StreamHub::EndStalls() {
  std::vector<std::weak_ptr<StreamConn>> stalled;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list under the lock, so a session is told once, and the calls into
    // sessions run unlocked.
    stalled.swap(stalled_);
  }
  for (const auto& weak : stalled) {
    if (auto conn = weak.lock()) conn->EndStall();
  }
}

std::size_t StreamHub::CutAll() {
  auto conns = AllConnections();
  for (const auto& conn : conns) conn->CutMidFrame();
  return conns.size();
}

std::vector<StreamHub::ConnectionInfo> StreamHub::Connections() {
  std::vector<ConnectionInfo> out;
  std::lock_guard lock(mutex_);
  for (const auto& [raw, entry] : conns_) {
    ConnectionInfo info;
    info.venue = entry.venue;
    for (const auto& [venue, name] : entry.streams) info.streams.push_back(name);
    info.listenKeys = entry.listenKeys;
    out.push_back(std::move(info));
  }
  return out;
}

// Goes to connections of the venue whether or not they subscribed to anything, WebSocket API ones
// included. The last flag marks the publication as bare: it belongs to no stream, and the session
// picks the envelope.
std::size_t StreamHub::Announce(Venue venue, const std::string& payload) {
  std::vector<std::shared_ptr<StreamConn>> conns;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [raw, entry] : conns_) {
      if (entry.venue != venue) continue;
      if (auto conn = entry.conn.lock()) conns.push_back(std::move(conn));
    }
  }
  auto publication = std::make_shared<const Publication>(Publication{{}, payload, {}, false, true});
  for (const auto& conn : conns) conn->Deliver(publication);
  return conns.size();
}

std::size_t StreamHub::ConnectionCount() {
  // Stalled connections are not counted even though their sockets are still open, because they
  // have detached.
  std::lock_guard lock(mutex_);
  return conns_.size();
}

// Reads the running total kept by Subscribe, so it stays up after a client leaves and shows
// whether one subscribed again.
std::size_t StreamHub::SubscriptionCount(Venue venue, const std::string& streamName) {
  std::lock_guard lock(mutex_);
  const auto& counts = subscribed_[static_cast<int>(venue)];
  const auto it = counts.find(streamName);
  return it == counts.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------------
// ConnectionAttempts

int ConnectionAttempts::Admit() {
  // Returns 0 when the attempt is admitted, otherwise the seconds to wait. A limit of zero or less
  // turns the check off, and nothing is recorded.
  if (limit_ <= 0) return 0;
  std::lock_guard lock(mutex_);
  // Read under the lock so that the times enter admitted_ in ascending order. The loop below
  // depends on that, as it looks only at the front.
  const auto now = std::chrono::steady_clock::now();
  while (!admitted_.empty() && now - admitted_.front() >= window_) admitted_.pop_front();
  // A sliding window: only admitted attempts are recorded, so refused ones do not lengthen the
  // wait.
  if (admitted_.size() < static_cast<std::size_t>(limit_)) {
    admitted_.push_back(now);
    return 0;
  }
  // The oldest admission frees the next slot. With a limit of 2, a window of 60 s and admissions
  // at 0 s and 10 s, an attempt at 30.5 s has 29.5 s left and gets 30. Entries still present are
  // younger than the window, so the result is at least 1 and cannot be mistaken for 0.
  const auto wait = admitted_.front() + window_ - now;
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(wait).count());
}

// ---------------------------------------------------------------------------------------------------
// BlastFrames

BlastFrames::BlastFrames(const std::string& payload, const std::string& stream, std::size_t blockBytes) {
  // 19 digits hold nanoseconds since 1970 until the year 2286, so every frame has the same length.
  constexpr std::size_t kDigits = 19;
  // Adds a time field at the end of the JSON object by editing its text: cut back to the last
  // brace, drop it, append the field, close again. {"a":1} becomes
  // {"a":1,"<kTimeField>":0000000000000000000}. A payload without a closing brace is replaced by
  // an empty object.
  std::string body = payload;
  while (!body.empty() && body.back() != '}') body.pop_back();
  if (body.empty()) body = "{}";
  body.pop_back();
  // An object with no members must not get a comma before the new field. The search starts at 1 to
  // step over the opening brace.
  bool emptyObject = body.find_first_not_of(" \t\r\n", 1) == std::string::npos;
  if (!emptyObject) body += ',';
  body += '"';
  body += kTimeField;
  body += "\":";
  // Position of the first digit. It is moved along below when the combined prefix and then the
  // frame header are put in front.
  std::size_t stampInBody = body.size();
  // The zeros only reserve room. They are not a valid JSON number, so a frame must pass through
  // Fill before it is sent.
  body.append(kDigits, '0');
  body += '}';
  std::string message = body;
  if (!stream.empty()) {
    std::string prefix = R"({"stream":)" + Compact(Json(stream)) + R"(,"data":)";
    message = prefix + body + '}';
    stampInBody += prefix.size();
  }
  std::string header;
  header.push_back(static_cast<char>(0x81));  // FIN, text
  // Length coding of RFC 6455: up to 125 in the second byte, up to 65535 as 126 plus two bytes,
  // beyond that 127 plus eight, high byte first. A message of 300 bytes gets 126, 0x01, 0x2c. The
  // mask bit stays clear, as frames from a server are unmasked.
  std::size_t length = message.size();
  if (length < 126) {
    header.push_back(static_cast<char>(length));
  } else if (length < 65536) {
    header.push_back(static_cast<char>(126));
    header.push_back(static_cast<char>((length >> 8U) & 0xffU));
    header.push_back(static_cast<char>(length & 0xffU));
  } else {
    header.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>((length >> shift) & 0xffU));
  }
  std::string frame = header + message;
  frameSize_ = frame.size();
  stampOffset_ = header.size() + stampInBody;
  // At least one frame even if it is longer than the block. A 500-byte frame in a block of 1048576
  // bytes gives 2097 frames.
  framesPerBlock_ = std::max<std::size_t>(1, blockBytes / frameSize_);
  block_.reserve(framesPerBlock_ * frameSize_);
  for (std::size_t i = 0; i < framesPerBlock_; ++i) block_ += frame;
}

std::string_view BlastFrames::Fill(std::size_t count) {
  // One time for the whole block: it leaves in one write, so that time is the send time of each of
  // its frames (and the formatting stays out of the per-message cost).
  count = std::min(count, framesPerBlock_);
  char digits[19];
  // The floor is the smallest number with 19 digits. It keeps the first digit from being zero,
  // which JSON does not allow in a number.
  std::int64_t now = std::max<std::int64_t>(NowNanos(), 1'000'000'000'000'000'000);
  for (int d = 18; d >= 0; --d) {
    digits[d] = static_cast<char>('0' + now % 10);
    now /= 10;
  }
  char* stamp = block_.data() + stampOffset_;
  // Only the digits change between sends. Equal frame sizes let the pointer step from stamp to
  // stamp without looking at the frames.
  for (std::size_t i = 0; i < count; ++i, stamp += frameSize_) std::memcpy(stamp, digits, sizeof digits);
  // The view points into block_, so the next Fill must wait until the write of this one has
  // completed; BlastStep continues from the completion handler for that reason.
  return {block_.data(), count * frameSize_};
}

// ---------------------------------------------------------------------------------------------------
// Sessions

namespace {

// One client connection, over plain TCP or TLS. Start leads to OnAccept, then optionally the
// blast, then StartRunning with the read loop, ping timer and write queue; Finish ends it. The
// public calls other threads make only post to the stream's executor, so the queue and the state
// flags are touched there without a lock. Handlers capture Self(), which is what keeps the object
// alive.
template <class Stream>
class WsSession final : public StreamConn {
 public:
  // The initializers depend on the member order: rules_ reads route_, not the moved-from
  // parameter, and the timers take their executor from ws_.
  WsSession(Stream&& stream, StreamEnv& env, StreamRoute route)
      : ws_(std::move(stream)),
        env_(env),
        route_(std::move(route)),
        // Every WebSocket API pings as the spot one does.
        rules_(RulesFor(route_.wsApi ? Venue::Spot : route_.venue)),
        pingTimer_(ws_.get_executor()),
        blastTimer_(ws_.get_executor()),
        stallTimer_(ws_.get_executor()) {
    // The hub asks Combined() on the publisher's thread while SET_PROPERTY may change the flag on
    // this session's executor, hence the store.
    combined_.store(route_.combined);
    if (env_.settings.pingIntervalMs > 0) rules_.pingIntervalMs = env_.settings.pingIntervalMs;
    if (env_.settings.pongTimeoutMs > 0) rules_.pongTimeoutMs = env_.settings.pongTimeoutMs;
  }

  // Called once, after the session is owned by a shared_ptr, because shared_from_this is used. A
  // refused request returns before Attach, so the hub has not heard of that session.
  void Start(UpgradeRequest request) {
    // Names on the path are checked before the handshake so that a wrong one fails visibly.
    for (const auto& name : route_.names) {
      if (!Resolve(name)) {
        Refuse(request, name);
        return;
      }
    }
    // The TCP stream's own timeout is switched off because the websocket stream keeps its own;
    // with both active the lower one could cut an idle connection.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    // No idle timeout and no keep-alive pings from Beast: OnPingTimer sends the pings and judges
    // the pongs by the venue's intervals.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    websocket::permessage_deflate deflate;
    // Compression is only offered here; it is used when the client asks for it in its handshake.
    deflate.server_enable = true;
    ws_.set_option(deflate);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "exchange-sim"); }));
    ws_.read_message_max(kMaxIncomingMessage);
    // Beast calls this from within a read. Capturing plain this is enough because ws_ is a member;
    // a shared pointer stored there would keep the session alive forever.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      OnControlFrame(kind, std::string_view(payload.data(), payload.size()));
    });
    // Subscribed before the handshake answer leaves: a client that has seen it must not miss an
    // event (a listen key expiring right after the connect, say). Events queue until it is open.
    openedAt_ = Clock::now();
    api_.connectedSince = env_.exchange.ServerTimeMs();
    api_.venue = route_.venue;
    maxAge_ = kMaxConnectionAge;
    // Only WebSocket API connections can be given a shorter life, and only by a positive value.
    if (route_.wsApi && env_.faults != nullptr && env_.faults->WsApiLifetime().count() > 0)
      maxAge_ = env_.faults->WsApiLifetime();
    // Registration comes first because the hub ignores subscriptions of unknown connections.
    // attached_ tells Finish that there is something to undo.
    env_.hub.Attach(shared_from_this(), route_.venue);
    attached_ = true;
    for (const auto& name : route_.names) Add(name);
    auto self = Self();
    // async_accept refers to the request until it completes, so it is kept in a member and cleared
    // in OnAccept.
    request_ = std::move(request);
    ws_.async_accept(request_, [self](beast::error_code ec) { self->OnAccept(ec); });
  }

  // Called on the publisher's thread. The publication is shared, not copied, and the state checks
  // wait until Send runs on the executor.
  void Deliver(std::shared_ptr<const Publication> publication) override {
    asio::post(ws_.get_executor(), [self = Self(), publication = std::move(publication)] {
      self->Send(*publication, publication);
    });
  }

  // Ends the connection without a WebSocket close frame, as a network failure would.
  void Drop() override {
    asio::post(ws_.get_executor(), [self = Self()] { self->Abort(); });
  }

  void SendMalformedFrame() override {
    asio::post(ws_.get_executor(), [self = Self()] {
      // FIN with the reserved opcode 0x3 and no payload: a client must fail the connection.
      self->Enqueue({Item::kRaw, std::make_shared<const std::string>(std::string("\x83\x00", 2)), 0});
    });
  }

  void Stall(std::optional<std::chrono::milliseconds> duration) override {
    asio::post(ws_.get_executor(), [self = Self(), duration] { self->StartStall(duration); });
  }

  void EndStall() override {
    asio::post(ws_.get_executor(), [self = Self()] { self->stallTimer_.cancel(); });
  }

  // Queued like other output, so frames already waiting leave intact before the broken one.
  void CutMidFrame() override {
    asio::post(ws_.get_executor(), [self = Self()] {
      // A text frame that announces 200 bytes of payload, of which only the first 40 come.
      std::string part("\x81\x7e\x00\xc8", 4);
      part += R"({"e":"24hrTicker","E":1700000000000,"s":")";
      // Fixes the total at 4 header bytes and 40 of payload. The text above has 41 characters, so
      // its last quote is cut off; the fill character would matter only for a shorter text.
      part.resize(4 + 40, 'X');
      self->Enqueue({Item::kCut, std::make_shared<const std::string>(std::move(part)), 0});
      // Set after Enqueue, which refuses items once closing_ is true. From here on nothing can be
      // queued behind the cut.
      self->closing_ = true;
    });
  }

  // Covers a session destroyed while its stall wait is still pending, when CloseStalled has not
  // run.
  ~WsSession() override {
    if (stalledFd_ >= 0) ::close(stalledFd_);
  }

 private:
  // One unit of output. kText, kPing and kClose go through the websocket stream, while kRaw and
  // kCut are written to the layer below it as finished bytes. For kClose the data is the reason
  // text; closeCode is read for that kind only.
  struct Item {
    enum Kind { kText, kRaw, kPing, kClose, kCut } kind;
    std::shared_ptr<const std::string> data;
    std::uint16_t closeCode;
  };
  enum class Resolved { kMarket, kUser };

  std::shared_ptr<WsSession> Self() { return std::static_pointer_cast<WsSession>(shared_from_this()); }

  // What a name is on this venue: a listen key of it, one of its market streams, or nothing.
  std::optional<Resolved> Resolve(const std::string& name) const {
    // A key that belongs to another venue falls through to the checks below and is not taken as a
    // user stream here.
    if (auto venue = env_.exchange.ListenKeyVenue(name); venue && *venue == route_.venue)
      return Resolved::kUser;
    // On a user-only route a market name counts as unknown and is refused, unlike on a route that
    // merely lacks the stream's kind, where Add accepts it in silence.
    if (route_.kinds == kStreamUser) return std::nullopt;
    if (env_.exchange.IsValidStream(route_.venue, name)) return Resolved::kMarket;
    return std::nullopt;
  }

  // Answers with plain HTTP 400 in place of the upgrade, so it writes to the layer under ws_. The
  // handler holds the response, because async_write refers to it until done.
  void Refuse(const UpgradeRequest& request, const std::string& name) {
    auto response =
        std::make_shared<http::response<http::string_body>>(http::status::bad_request, request.version());
    response->set(http::field::server, "exchange-sim");
    response->set(http::field::content_type, "application/json");
    response->body() = ErrorAnswer(2, "Invalid request: unknown stream `" + name + "`");
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(ws_.next_layer(), *response,
                      [self = Self(), response](beast::error_code, std::size_t) { self->CloseTransport(); });
  }

  void CloseTransport() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  void OnAccept(beast::error_code ec) {
    request_ = {};
    if (ec) {
      // A failed handshake still has to undo the Attach made in Start.
      Finish();
      return;
    }
    if (env_.settings.blastCount > 0) {
      StartBlast();
    } else {
      StartRunning();
    }
  }

  void StartRunning() {
    // From here on Enqueue may start writes. Events that arrived during the handshake have been
    // waiting in queue_, and the last line of this method sends them.
    running_ = true;
    nextPingAt_ = Clock::now() + std::chrono::milliseconds(rules_.pingIntervalMs);
    ArmPingTimer();
    Read();
    if (!writing_) WriteNext();
  }

  // Subscribes one name; false when the connection is at its stream limit.
  bool Add(const std::string& name) {
    // A repeated name counts as success and takes no second slot of the limit.
    if (std::find(subscriptions_.begin(), subscriptions_.end(), name) != subscriptions_.end()) return true;
    if (subscriptions_.size() >= rules_.maxStreams) return false;
    auto resolved = Resolve(name);
    // Recorded before the kind is checked: a stream this route does not carry is acknowledged,
    // listed and counted, but not entered in the hub, so nothing arrives for it.
    subscriptions_.push_back(name);
    if (resolved == Resolved::kUser) {
      if ((route_.kinds & kStreamUser) != 0U) env_.hub.SubscribeUser(name, this);
    } else if (resolved == Resolved::kMarket) {
      if ((route_.kinds & MarketStreamKind(name)) != 0U) env_.hub.Subscribe(route_.venue, name, this);
    }
    return true;
  }

  void Remove(const std::string& name) {
    auto it = std::find(subscriptions_.begin(), subscriptions_.end(), name);
    if (it == subscriptions_.end()) return;
    subscriptions_.erase(it);
    // The list does not say whether the name was a market stream or a listen key, so both removals
    // run and the one that does not apply has no effect.
    env_.hub.Unsubscribe(route_.venue, name, this);
    env_.hub.UnsubscribeUser(name, this);
  }

  // ---- blast mode -----------------------------------------------------------------------------
  // The blast runs before the first read, so no frame the stream writes on its own (a pong, a close
  // answer) can land between the raw blocks.

  void StartBlast() {
    // The first ticker stream on the path decides what is blasted: "btcusdt@ticker" gives the
    // symbol "BTCUSDT" and keeps the name for the combined envelope. Without one, the first
    // configured symbol is used.
    std::string symbol;
    std::string stream;
    for (const auto& name : route_.names) {
      auto at = name.find("@ticker");
      if (at != std::string::npos && at > 0) {
        symbol = UpperCase(name.substr(0, at));
        stream = name;
        break;
      }
    }
    if (symbol.empty() && !env_.exchange.Config().symbols.empty())
      symbol = env_.exchange.Config().symbols.front();
    if (stream.empty()) {
      stream = symbol;
      std::transform(stream.begin(), stream.end(), stream.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      stream += "@ticker";
    }
    std::string payload;
    try {
      payload = env_.exchange.TickerPayload(route_.venue, symbol);
    } catch (const std::exception&) {
      payload.clear();  // a symbol the venue does not list: no blast
    }
    if (payload.empty()) {
      StartRunning();
      return;
    }
    // An empty stream name tells BlastFrames to leave out the combined envelope. The choice is
    // fixed for the whole blast, as the frames are built once.
    blast_ = std::make_unique<BlastFrames>(payload, Combined() ? stream : std::string(), kBlastBlockBytes);
    blastLeft_ = env_.settings.blastCount;
    blastStart_ = Clock::now();
    // A refused buffer size is ignored, since it affects throughput only and the blast works
    // without it.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(kBlastSendBuffer),
                                                     ignored);
    BlastStep();
  }

  // Sends one block and continues from the completion handler or the timer, so one write is in
  // flight at a time. It may be entered after the connection was dropped, hence the first check.
  void BlastStep() {
    if (closed_) return;
    if (blastLeft_ == 0) {
      // Send discards publications as long as blast_ is set, so it must be cleared for normal
      // delivery to begin.
      blast_.reset();
      StartRunning();
      return;
    }
    std::uint64_t due = blastLeft_;
    double rate = env_.settings.blastRate;
    // Pacing by total, not by interval, so a late step catches up. At a rate of 1000 and 0.5 s
    // elapsed, 501 frames are allowed; with 480 sent, 21 are due. The added 1 lets the first frame
    // leave at once. A rate of zero or less sends as fast as the socket takes the blocks.
    if (rate > 0) {
      double elapsed = std::chrono::duration<double>(Clock::now() - blastStart_).count();
      auto allowed = static_cast<std::uint64_t>(elapsed * rate) + 1;
      std::uint64_t sent = env_.settings.blastCount - blastLeft_;
      due = allowed > sent ? std::min(allowed - sent, blastLeft_) : 0;
      if (due == 0) {
        auto wait = std::chrono::duration<double>(1.0 / rate);
        // Waits for one message interval but at most 1 ms: a rate of 5000 waits 0.2 ms, a rate of
        // 100 checks again after 1 ms.
        blastTimer_.expires_after(std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait),
                                                            std::chrono::milliseconds(1)));
        blastTimer_.async_wait([self = Self()](beast::error_code ec) {
          if (!ec) self->BlastStep();
        });
        return;
      }
    }
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(due, blast_->FramesPerBlock()));
    std::string_view bytes = blast_->Fill(count);
    // Reduced before the write starts, because the next BlastStep reads it. The bytes belong to
    // blast_, which is not reset until a later step.
    blastLeft_ -= count;
    asio::async_write(ws_.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                      [self = Self()](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->Abort();
                          return;
                        }
                        self->BlastStep();
                      });
  }

  // ---- reading and the subscribe protocol -----------------------------------------------------

  void Read() {
    // Started again only after a message has been handled, so there is one read at a time and
    // requests are answered in order.
    ws_.async_read(readBuffer_, [self = Self()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // Taken before anything else so that the recorded receive time does not include parsing or
    // handling.
    readMonoNs_ = MonotonicNanos();
    if (ec) {
      Finish();
      return;
    }
    std::string text = beast::buffers_to_string(readBuffer_.data());
    // Without this the next message would be appended to the old one in the buffer.
    readBuffer_.consume(readBuffer_.size());
    // The message that breaks the limit is not handled, and no further read is started.
    if (!CountIncoming()) return;
    HandleRequest(text);
    Read();
  }

  // The exchange counts every incoming frame, pings and pongs too, and drops a connection that sends
  // too many in a second.
  bool CountIncoming() {
    if (route_.wsApi) return true;  // the WebSocket API limits by request weight instead
    auto now = Clock::now();
    // A fixed window that opens with the first frame after the previous one ran out, not a sliding
    // one. On spot the limit is 5, so the sixth frame within a window brings the close.
    if (now - windowStart_ >= std::chrono::seconds(1)) {
      windowStart_ = now;
      windowCount_ = 0;
    }
    if (++windowCount_ > rules_.messagesPerSecond) {
      EnqueueClose(websocket::close_code::policy_error, "Too many messages");
      return false;
    }
    return true;
  }

  void Answer(const Json& id, const Json& result) {
    EnqueueText(Compact(Json{{"result", result}, {"id", id}}));
  }

  // The request is carried out first and recorded next, so the recorder also shows an order whose
  // answer is then dropped.
  void HandleApiRequest(const std::string& text) {
    WsApiStep step = HandleWsApiRequest(env_.exchange, api_, text);
    if (env_.recorder != nullptr)
      env_.recorder->Record(RecordedRequest{step.method, WsApiPath(api_.venue), {}, text, readMonoNs_});
    // The method is tested first, so that other requests do not use up a pending order drop.
    if (step.method == "order.place" && env_.faults != nullptr && env_.faults->TakeWsApiOrderDrop()) {
      Abort();  // carried out, and the answer never leaves
      return;
    }
    // Subscribed before the answer is queued, so no event is lost in between. Such an event is
    // posted to the executor and therefore lands behind the answer.
    for (const auto& stream : step.opened) env_.hub.SubscribeUser(stream, this);
    EnqueueText(std::move(step.answer));
    // The hub lets go of the stream before it is closed, and the terminating event is queued here,
    // behind the answer to the request that closed it.
    for (const auto& [subscription, stream] : step.closed) {
      env_.hub.UnsubscribeUser(stream, this);
      env_.exchange.CloseUserStream(stream);
      EnqueueText(WrapWsApiEvent(
          subscription, Compact(Json{{"e", "eventStreamTerminated"}, {"E", env_.exchange.ServerTimeMs()}})));
    }
  }

  void HandleRequest(const std::string& text) {
    if (route_.wsApi) {
      HandleApiRequest(text);
      return;
    }
    Json request;
    try {
      request = Json::parse(text);
    } catch (const Json::parse_error& error) {
      // The parser counts bytes from 1 and uses 0 when it has no position, which is reported as
      // column 1.
      EnqueueText(ErrorAnswer(3, "Invalid JSON: expected value at line 1 column " +
                                     std::to_string(error.byte == 0 ? 1 : error.byte)));
      return;
    }
    if (!request.is_object() || !request.contains("method")) {
      EnqueueText(ErrorAnswer(
          2, "Invalid request: missing field `method` at line 1 column " + std::to_string(text.size())));
      return;
    }
    Json id = request.value("id", Json());
    // Accepted are a missing or null id, any integer, and strings of up to 36 characters, the
    // length of a UUID in text form.
    bool idOk =
        id.is_null() || id.is_number_integer() || (id.is_string() && id.get<std::string>().size() <= 36);
    if (!idOk) {
      EnqueueText(ErrorAnswer(2, "Invalid request: request ID must be an unsigned integer"));
      return;
    }
    const Json& method = request["method"];
    // A method that is not a string is turned into its JSON text, so it ends in the unknown
    // variant answer instead of throwing.
    std::string name = method.is_string() ? method.get<std::string>() : Compact(method);
    // Missing params count as an empty list, so SUBSCRIBE without names is acknowledged and
    // changes nothing.
    Json params = request.value("params", Json::array());
    if (!params.is_array()) {
      EnqueueText(ErrorAnswer(2, "Invalid request: invalid type: `params` must be an array"));
      return;
    }

    if (name == "SUBSCRIBE" || name == "UNSUBSCRIBE") {
      std::vector<std::string> names;
      for (const auto& param : params) {
        if (!param.is_string()) {
          EnqueueText(ErrorAnswer(2, "Invalid request: invalid type: stream names must be strings"));
          return;
        }
        names.push_back(param.get<std::string>());
      }
      if (name == "SUBSCRIBE") {
        // All names are checked before the first is added, so a request with one unknown stream
        // leaves the subscriptions as they were.
        for (const auto& stream : names) {
          if (!Resolve(stream)) {
            EnqueueText(ErrorAnswer(2, "Invalid request: unknown stream `" + stream + "`"));
            return;
          }
        }
        for (const auto& stream : names) {
          if (!Add(stream)) {
            EnqueueClose(websocket::close_code::policy_error, "Too many streams");
            return;
          }
        }
      } else {
        // Names that were not subscribed are skipped by Remove, and the request is still
        // acknowledged.
        for (const auto& stream : names) Remove(stream);
      }
      Answer(id, nullptr);
    } else if (name == "LIST_SUBSCRIPTIONS") {
      Answer(id, subscriptions_);
    } else if (name == "SET_PROPERTY" || name == "GET_PROPERTY") {
      bool set = name == "SET_PROPERTY";
      // The order of these tests matters: params[0] and params[1] are read only after the size
      // checks before them have passed.
      if (params.size() > (set ? 2U : 1U)) {
        EnqueueText(ErrorAnswer(2, "Invalid request: too many parameters"));
      } else if (params.empty() || !params[0].is_string()) {
        EnqueueText(ErrorAnswer(2, "Invalid request: property name must be a string"));
      } else if (params[0].get<std::string>() != "combined") {
        EnqueueText(ErrorAnswer(0, "Unknown property"));
      } else if (!set) {
        Answer(id, Combined());
      } else if (params.size() < 2 || !params[1].is_boolean()) {
        EnqueueText(ErrorAnswer(1, "Invalid value type: expected Boolean"));
      } else {
        // Applies to events handled from now on. Those already in the queue keep their form, and
        // answers are not wrapped in either mode.
        combined_.store(params[1].get<bool>());
        Answer(id, nullptr);
      }
    } else {
      EnqueueText(ErrorAnswer(2, "Invalid request: unknown variant `" + name +
                                     "`, expected one of `SUBSCRIBE`, `UNSUBSCRIBE`, `LIST_SUBSCRIPTIONS`, "
                                     "`SET_PROPERTY`, `GET_PROPERTY` at line 1 column 28"));
    }
  }

  // ---- pings ----------------------------------------------------------------------------------

  void OnControlFrame(websocket::frame_type kind, std::string_view payload) {
    // Beast answers a close frame itself, and the pending read then fails, which leads to Finish
    // through OnRead.
    if (kind == websocket::frame_type::close) return;
    auto it = kind == websocket::frame_type::pong ? outstandingPings_.find(std::string(payload))
                                                  : outstandingPings_.end();
    // Answers to our own pings are not held against the client's message budget (with a short
    // ping interval they alone would exceed it); its own pings and unsolicited pongs are.
    if (it == outstandingPings_.end()) {
      CountIncoming();
      return;
    }
    // Only an echo of a ping we sent proves the client alive.
    Clock::time_point answered = it->second;
    // A client may answer only the latest of several pings, so older ones are settled too: with
    // pings at 20 s and 40 s outstanding, an echo of the second clears both. The send time was
    // copied above because the loop erases the entry it came from.
    for (auto p = outstandingPings_.begin(); p != outstandingPings_.end();) {
      p = p->second <= answered ? outstandingPings_.erase(p) : std::next(p);
    }
  }

  void ArmPingTimer() {
    if (closed_) return;
    // One timer serves three deadlines: next ping, end of life and the earliest pong timeout. With
    // the spot defaults and a silent client, pings leave at 20, 40 and 60 s, and at 80 s the first
    // of them is 60 s old and the connection is dropped.
    Clock::time_point next = std::min(nextPingAt_, openedAt_ + maxAge_);
    for (const auto& [payload, sentAt] : outstandingPings_) {
      next = std::min(next, sentAt + std::chrono::milliseconds(rules_.pongTimeoutMs));
    }
    pingTimer_.expires_at(next);
    pingTimer_.async_wait([self = Self()](beast::error_code ec) {
      if (!ec) self->OnPingTimer();
    });
  }

  void OnPingTimer() {
    // Returns without arming the timer again, so pings stop once a close or a cut is queued.
    if (closed_ || closing_) return;
    auto now = Clock::now();
    // Checked before the ping is sent, so a client that has timed out is dropped and not pinged
    // once more.
    for (const auto& [payload, sentAt] : outstandingPings_) {
      if (now - sentAt >= std::chrono::milliseconds(rules_.pongTimeoutMs)) {
        Abort();
        return;
      }
    }
    if (now - openedAt_ >= maxAge_) {
      EnqueueClose(websocket::close_code::going_away, "Connection lifetime reached");
      return;
    }
    if (now >= nextPingAt_) {
      // The counter makes the payload unique within the connection, which lets a pong be matched
      // to its ping in outstandingPings_.
      std::string payload = std::to_string(++pingCounter_) + "-" +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
      outstandingPings_.emplace(payload, now);
      Enqueue({Item::kPing, std::make_shared<const std::string>(std::move(payload)), 0});
      // Counted from now and not from the missed deadline, so a delayed timer does not cause a
      // burst of pings.
      nextPingAt_ = now + std::chrono::milliseconds(rules_.pingIntervalMs);
    }
    ArmPingTimer();
  }

  // ---- writing --------------------------------------------------------------------------------

  void Send(const Publication& publication, const std::shared_ptr<const Publication>& owner) {
    // Publications that arrive during a blast are dropped here and not queued, unlike those that
    // arrive during the handshake.
    if (closed_ || closing_ || blast_) return;
    if (route_.wsApi) {
      SendApiEvent(publication);
      return;
    }
    if (publication.user && !route_.events.empty() && !WantedEvent(publication.raw)) return;
    if (Combined() && publication.bare) {
      EnqueueText(WrapCombined("!serverShutdown", publication.raw));
    } else if (Combined()) {
      if (!publication.wrapped.empty()) {
        // This shared_ptr points at the text but shares ownership of the whole publication, so one
        // copy of the payload serves all receivers until the last write is done.
        Enqueue({Item::kText, std::shared_ptr<const std::string>(owner, &publication.wrapped), 0});
      } else {
        // Reached when the client switched to combined mode after the hub had looked at the flag
        // and skipped the wrapping.
        EnqueueText(WrapCombined(publication.stream, publication.raw));
      }
    } else {
      Enqueue({Item::kText, std::shared_ptr<const std::string>(owner, &publication.raw), 0});
    }
  }

  void SendApiEvent(const Publication& publication) {
    if (publication.bare) {
      EnqueueText(WrapWsApiEvent(std::nullopt, publication.raw));
      return;
    }
    // Market data has no place on a WebSocket API connection; only account events and
    // announcements pass.
    if (!publication.user) return;
    auto subscription = SubscriptionOf(api_, publication.stream);
    if (!subscription) return;  // unsubscribed while the event was on its way
    EnqueueText(WrapWsApiEvent(subscription, publication.raw));
    // The exchange ended the stream (the hub has already let go of it).
    if (publication.raw.find("\"eventStreamTerminated\"") != std::string::npos)
      api_.subscriptions.erase(*subscription);
  }

  // Finds the type by text search, which spares parsing the payload. With
  // events=ORDER_TRADE_UPDATE, a payload starting {"e":"ACCOUNT_UPDATE" is held back. A payload
  // without a type is let through.
  bool WantedEvent(const std::string& payload) const {
    static constexpr std::string_view kKey = R"("e":")";
    auto at = payload.find(kKey);
    if (at == std::string::npos) return true;
    at += kKey.size();
    auto end = payload.find('"', at);
    std::string type = payload.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Passed whatever the filter says, since the client could not otherwise learn why its stream
    // went silent.
    if (type == "listenKeyExpired") return true;
    return std::find(route_.events.begin(), route_.events.end(), type) != route_.events.end();
  }

  void EnqueueText(std::string text) {
    Enqueue({Item::kText, std::make_shared<const std::string>(std::move(text)), 0});
  }

  void EnqueueClose(websocket::close_code code, const char* reason) {
    if (closing_ || closed_) return;
    // Queued before closing_ is set, because Enqueue refuses items afterwards. Frames already
    // waiting still go out ahead of the close.
    Enqueue({Item::kClose, std::make_shared<const std::string>(reason), static_cast<std::uint16_t>(code)});
    closing_ = true;
  }

  void Enqueue(Item item) {
    if (closed_ || closing_) return;
    // Includes the item being written, which OnWrite subtracts only on completion. A client that
    // stops reading therefore drives this up to the limit and is dropped.
    queuedBytes_ += item.data ? item.data->size() : 0;
    queue_.push_back(std::move(item));
    if (queuedBytes_ > kMaxQueuedBytes) {
      Abort();
      return;
    }
    // Before StartRunning items only pile up; while a write is in flight, OnWrite picks up the
    // next one.
    if (running_ && !writing_) WriteNext();
  }

  // Writes the front item and leaves it in the queue until OnWrite, because the asynchronous write
  // refers to its data. Appending to a deque does not invalidate that reference.
  void WriteNext() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    const Item& item = queue_.front();
    // The default argument lets one handler serve both the writes, which report a size, and the
    // ping and close calls, which do not.
    auto done = [self = Self()](beast::error_code ec, std::size_t = 0) { self->OnWrite(ec); };
    switch (item.kind) {
      case Item::kText:
        ws_.text(true);
        ws_.async_write(asio::buffer(*item.data), done);
        break;
      case Item::kRaw:
        asio::async_write(ws_.next_layer(), asio::buffer(*item.data), done);
        break;
      case Item::kPing:
        // A control frame carries at most 125 bytes, so the payload is cut to that.
        ws_.async_ping(websocket::ping_data(item.data->substr(0, websocket::ping_data::max_size_n)),
                       [done](beast::error_code ec) { done(ec); });
        break;
      case Item::kCut:
        // Ends the transport whether or not the write succeeded, and does not go back to the
        // queue.
        asio::async_write(ws_.next_layer(), asio::buffer(*item.data),
                          [self = Self()](beast::error_code, std::size_t) { self->CutTransport(); });
        break;
      case Item::kClose:
        ws_.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(item.closeCode), *item.data),
            [done](beast::error_code ec) { done(ec); });
        break;
    }
  }

  // The item is removed before the error is examined, which keeps queuedBytes_ equal to what is
  // still queued.
  void OnWrite(beast::error_code ec) {
    if (!queue_.empty()) {
      queuedBytes_ -= queue_.front().data ? queue_.front().data->size() : 0;
      queue_.pop_front();
    }
    if (ec) {
      Abort();
      return;
    }
    WriteNext();
  }

  // Ends the TCP connection under the stream: the bytes written so far leave, then FIN; over TLS no
  // close_notify.
  void CutTransport() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    Finish();
  }

  // The socket is taken away from the stream, so that nothing reads (Beast would answer pings) and
  // nothing writes; it stays open until the stall ends.
  void StartStall(std::optional<std::chrono::milliseconds> duration) {
    if (closed_) return;
    beast::error_code ec;
    // release takes the descriptor from the socket without closing it and cancels the pending
    // operations. Their handlers then find closed_ set by the Finish below.
    int fd = beast::get_lowest_layer(ws_).socket().release(ec);
    Finish();
    if (ec) return;
    stalledFd_ = fd;
    if (duration) {
      stallTimer_.expires_after(*duration);
    } else {
      // No end given: the wait lasts until EndStall cancels the timer.
      stallTimer_.expires_at(Clock::time_point::max());
    }
    // The error code is ignored on purpose, as a cancelled wait is how EndStall gets the socket
    // closed early. The pending handler also keeps the session alive after the hub has dropped it.
    stallTimer_.async_wait([self = Self()](beast::error_code) { self->CloseStalled(); });
  }

  void CloseStalled() {
    if (stalledFd_ < 0) return;
    ::close(stalledFd_);
    // Marks the descriptor as gone, so that the destructor does not close a number the system may
    // have reused.
    stalledFd_ = -1;
  }

  void Abort() {
    if (closed_) return;
    beast::get_lowest_layer(ws_).close();
    Finish();
  }

  // The single exit for session state, reached from read, write, timer and stall paths; closed_
  // makes later calls harmless. It does not touch the socket, which Abort and CutTransport close
  // and StartStall holds open. stallTimer_ is left alone because it is still needed afterwards.
  void Finish() {
    if (closed_) return;
    closed_ = true;
    running_ = false;
    pingTimer_.cancel();
    blastTimer_.cancel();
    if (attached_) env_.hub.Detach(this);
    // User streams opened by WebSocket API requests end with their connection.
    for (const auto& [subscription, stream] : api_.subscriptions) env_.exchange.CloseUserStream(stream);
    api_.subscriptions.clear();
  }

  websocket::stream<Stream> ws_;
  // Held by reference, so the environment, with its hub and exchange, must outlive the session.
  StreamEnv& env_;
  StreamRoute route_;
  VenueRules rules_;
  UpgradeRequest request_;
  beast::flat_buffer readBuffer_;
  asio::steady_timer pingTimer_;
  asio::steady_timer blastTimer_;
  asio::steady_timer stallTimer_;
  int stalledFd_ = -1;  // the socket of a stalled connection, held open
  std::deque<Item> queue_;
  std::size_t queuedBytes_ = 0;
  // True while the front of queue_ is being written; guards against a second write at the same
  // time.
  bool writing_ = false;
  // True from the end of the handshake, and of the blast if there is one, until Finish.
  bool running_ = false;
  // Nothing more may be queued, but what is in the queue still drains. closed_ is the stronger
  // state, in which nothing is written either.
  bool closing_ = false;
  bool closed_ = false;
  bool attached_ = false;
  // Names in the order they were added, including those this route accepts but keeps silent.
  // LIST_SUBSCRIPTIONS returns this list.
  std::vector<std::string> subscriptions_;
  WsApiSession api_;
  Clock::time_point openedAt_{};
  std::chrono::steady_clock::duration maxAge_ = kMaxConnectionAge;
  Clock::time_point nextPingAt_{};
  Clock::time_point windowStart_{};
  int windowCount_ = 0;
  std::int64_t readMonoNs_ = 0;  // when the request being handled had been read
  std::uint64_t pingCounter_ = 0;
  // Ping payload to send time, for pings not yet answered.
  std::map<std::string, Clock::time_point> outstandingPings_;
  std::unique_ptr<BlastFrames> blast_;
  std::uint64_t blastLeft_ = 0;
  Clock::time_point blastStart_{};
};

// The local pointer may go at the end, because the asynchronous operation begun by Start holds the
// session from then on.
template <class Stream>
void Launch(Stream stream, UpgradeRequest&& request, StreamEnv& env, StreamRoute route) {
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), env, std::move(route));
  session->Start(std::move(request));
}

}  // namespace

// Takes over the socket after the upgrade request has been read from it and returns without
// waiting for the handshake.
void StartStreamSession(beast::tcp_stream&& stream, UpgradeRequest&& request, StreamEnv& env,
                        StreamRoute route) {
  Launch<beast::tcp_stream>(std::move(stream), std::move(request), env, std::move(route));
}

// The TLS handshake must be complete, since the session starts by writing an HTTP answer through
// the stream.
void StartStreamSession(beast::ssl_stream<beast::tcp_stream>&& stream, UpgradeRequest&& request,
                        StreamEnv& env, StreamRoute route) {
  Launch<beast::ssl_stream<beast::tcp_stream>>(std::move(stream), std::move(request), env, std::move(route));
}

}  // namespace exsim
