/*
 * Answers the /sim control paths and keeps the state behind them. Handle compares the path with
 * one block after another, reads the query parameters, and then acts on the exchange, the stream
 * hub, the fault switches or the recorder. Faults holds what a control request has set until other
 * traffic asks for it, so setting a fault and meeting it happen in different calls, possibly on
 * different threads. Recorder turns each request into one JSON line, kept in memory up to a limit
 * and optionally appended to a file. A mutex guards the pending answer and the recorded lines,
 * while the simpler switches are atomics.
 */
#include "sim_control.h"

#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "sim_streams.h"

namespace exsim {

namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
// Bounds only the lines held in memory; the recording file keeps growing.
constexpr std::size_t kMaxRecorded = 100'000;

// A template because both the sorted and the insertion-ordered JSON types pass through it. Line
// breaks inside strings come out escaped, so the result is always a single line, which the record
// format relies on.
template <class J>
std::string Compact(const J& value) {
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw on them, and recorded bodies and headers can hold any bytes.
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// extra must be a JSON object, since the result is added to it by key.
HttpResponse Ok(Json extra = Json::object()) {
  extra["result"] = "ok";
  return {200, Compact(extra), {}};
}

HttpResponse Bad(int status, const std::string& message) {
  return {status, Compact(Json{{"code", -1}, {"msg", message}}), {}};
}

// Steady time, so a change of the system clock neither shortens nor prolongs a refusal.
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Absent and malformed both give nullopt, so a caller using value_or treats "status=abc" like no
// status at all. One that must tell them apart has to look the parameter up itself, as the stall
// path does.
template <typename T>
std::optional<T> NumberParameter(const std::string& query, const std::string& name) {
  auto text = QueryParameter(query, name);
  if (!text) return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be the number: "5s" stops at the "s" and is rejected, as are an empty
  // text, a leading "+" and a value out of range for T.
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

constexpr const char* kBadVenue = "Parameter 'venue' must be spot, usdm or coinm.";

// The venue parameter: spot when absent, nothing when it names no venue.
std::optional<Venue> VenueParameter(const std::string& query) {
  std::string name = QueryParameter(query, "venue").value_or("spot");
  if (name == "spot") return Venue::Spot;
  if (name == "usdm") return Venue::UsdM;
  if (name == "coinm") return Venue::CoinM;
  return std::nullopt;
}

// The exchange's own error answer for a status (and an optional code), as its front end sends it.
std::optional<HttpResponse> ExchangeErrorAnswer(const std::string& query) {
  int status = NumberParameter<int>(query, "status").value_or(503);
  // Without a code, 408 gives -1007 and every other status -1001; so 504 needs an explicit
  // code=-1007 to report the backend time-out.
  int code = NumberParameter<int>(query, "code").value_or(status == 408 ? -1007 : -1001);
  // For these two the code parameter is ignored.
  if (status == 429 || status == 418) {
    int retryAfter = NumberParameter<int>(query, "retryAfter").value_or(1);
    // The ban end is in epoch milliseconds: retryAfter=2 gives now + 2000. The LL factor widens
    // the product, which would overflow an int from about 2.1 million seconds on.
    std::string message =
        status == 429 ? "Too much request weight used; current limit is 6000 request weight per 1 MINUTE. "
                        "Please use WebSocket Streams for live updates to avoid polling the API."
                      : "Way too much request weight used; IP banned until " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count() +
                                           retryAfter * 1000LL) +
                            ". Please use WebSocket Streams for live updates to avoid bans.";
    return HttpResponse{status,
                        Compact(Json{{"code", -1003}, {"msg", message}}),
                        {{"Retry-After", std::to_string(retryAfter)}}};
  }
  if (status != 408 && (status < 500 || status > 599)) return std::nullopt;
  const char* message = nullptr;
  if (code == -1001) message = "Internal error; unable to process your request. Please try again.";
  if (code == -1007) {
    message =
        "Timeout waiting for response from backend server. Send status unknown; execution status unknown.";
  }
  // Any code but the two above has no text and is refused, which Handle answers with 400.
  if (message == nullptr) return std::nullopt;
  return HttpResponse{status, Compact(Json{{"code", code}, {"msg", message}}), {}};
}

// A REST fault's answer with the request it is aimed at (path=P: the first whose path starts so) and
// whether the request is carried out before its answer is lost (executed=1).
NextFault AimedFault(HttpResponse answer, const std::string& query) {
  // A missing path becomes the empty prefix, which fits every request.
  return {std::move(answer), QueryParameter(query, "path").value_or(""),
          QueryParameter(query, "executed").value_or("") == "1"};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

Recorder::Recorder(const std::string& file) {
  // Without a file name the record lives in memory only. Append mode keeps the lines of earlier
  // runs.
  if (!file.empty()) {
    file_.open(file, std::ios::app | std::ios::binary);
    if (!file_) throw std::runtime_error("cannot open " + file + " for recording");
  }
}

std::int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The line is built before the lock is taken, so threads wait for each other only while storing.
// File and memory are written under the same lock and therefore hold the lines in the same order.
void Recorder::Record(const RecordedRequest& request) {
  // Headers are an array of pairs, not an object, so repeated names and the received order
  // survive.
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& [name, value] : request.headers)
    headers.push_back(nlohmann::ordered_json::array({name, value}));
  nlohmann::ordered_json line;
  line["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  line["method"] = request.method;
  line["target"] = request.target;
  line["headers"] = std::move(headers);
  line["body"] = request.body;
  if (request.receivedMonoNs != 0) line["receivedMonoNs"] = request.receivedMonoNs;
  std::string text = Compact(line);
  std::lock_guard lock(mutex_);
  if (file_.is_open()) {
    file_ << text << '\n';
    // Flushed per line, so a reader of the file sees each request at once.
    file_.flush();
  }
  // Comes after the file write because the move gives the text away.
  lines_.push_back(std::move(text));
  // Each call adds one line, so removing one oldest line is enough to keep the bound.
  if (lines_.size() > kMaxRecorded) lines_.pop_front();
}

std::string Recorder::Lines() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

// Empties the memory only; lines already in the file stay.
void Recorder::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// ---------------------------------------------------------------------------------------------------

bool Faults::Refusing() const {
  return SteadyNanos() < refuseUntil_.load();
}

// Replaces the running period instead of adding to it; a duration of 0 therefore ends a refusal.
void Faults::RefuseFor(std::chrono::milliseconds duration) {
  refuseUntil_.store(SteadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

// There is one slot: a second fault set before the first is taken replaces it.
void Faults::SetNext(NextFault fault) {
  std::lock_guard lock(mutex_);
  next_ = std::move(fault);
  hasNext_.store(true);
}

// The flag spares requests the mutex while nothing is pending. next_ is tested again under the
// lock because another thread may have taken the fault in between.
std::optional<NextFault> Faults::TakeNext(const std::string& path) {
  if (!hasNext_.load()) return std::nullopt;
  std::lock_guard lock(mutex_);
  // A plain text prefix, not a path segment: "/api/v3/order" also fits "/api/v3/orderList". A
  // request that does not fit leaves the fault pending.
  if (!next_ || path.rfind(next_->pathPrefix, 0) != 0) return std::nullopt;
  std::optional<NextFault> out;
  // The swap leaves next_ empty; moving from it would leave it engaged with a moved-from value.
  out.swap(next_);
  hasNext_.store(false);
  return out;
}

// The WebSocket API lifetime is not touched here, and stalls belong to the hub, which the reset
// path ends separately.
void Faults::Reset() {
  refuseUntil_.store(0);
  delayMs_.store(0);
  dropWsApiOrder_.store(false);
  std::lock_guard lock(mutex_);
  next_.reset();
  hasNext_.store(false);
}

// ---------------------------------------------------------------------------------------------------

HttpResponse Control::Handle(const HttpRequest& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  bool getOrPost = method == "GET" || method == "POST";

  if (path == "/sim/requests") {
    if (method == "DELETE") {
      recorder_.Clear();
      return Ok();
    }
    if (method != "GET") return Bad(405, "Use GET or DELETE.");
    HttpResponse response{200, recorder_.Lines(), {{"Content-Type", "application/x-ndjson"}}};
    // The lines are copied into the response before this; clearing first would answer an empty
    // record.
    if (QueryParameter(request.query, "clear").value_or("") == "1") recorder_.Clear();
    return response;
  }
  // Must stay below the block above, the one path that also takes DELETE.
  if (!getOrPost) return Bad(405, "Use GET or POST.");

  if (path == "/sim/fault/drop-streams") {
    // Counted before the drop, as the connections to report are gone afterwards.
    std::size_t count = hub_.ConnectionCount();
    hub_.DropAll();
    return Ok({{"connections", count}});
  }
  if (path == "/sim/subscriptions") {
    auto stream = QueryParameter(request.query, "stream");
    auto venue = VenueParameter(request.query);
    if (!venue) return Bad(400, kBadVenue);
    if (!stream) return Bad(400, "Parameter 'stream' is required.");
    return Ok({{"stream", *stream}, {"count", hub_.SubscriptionCount(*venue, *stream)}});
  }
  if (path == "/sim/fault/refuse") {
    auto seconds = NumberParameter<double>(request.query, "seconds");
    if (!seconds || *seconds < 0) return Bad(400, "Parameter 'seconds' is missing or not a number.");
    // Fractions count to the millisecond: 0.5 gives 500 ms, and anything finer is cut off.
    faults_.RefuseFor(std::chrono::milliseconds(static_cast<std::int64_t>(*seconds * 1000)));
    return Ok();
  }
  if (path == "/sim/fault/delay") {
    auto ms = NumberParameter<std::int64_t>(request.query, "ms");
    if (!ms || *ms < 0) return Bad(400, "Parameter 'ms' is missing or not a number.");
    faults_.SetDelay(std::chrono::milliseconds(*ms));
    return Ok();
  }
  if (path == "/sim/fault/next") {
    auto status = NumberParameter<int>(request.query, "status");
    if (!status || *status < 100 || *status > 599) return Bad(400, "Parameter 'status' must be 100 to 599.");
    std::string body = request.body;
    if (body.empty()) {
      body =
          Compact(Json{{"code", -1000}, {"msg", "An unknown error occurred while processing the request."}});
    }
    // Uses the same single slot as exchange-error, so the later of the two calls wins.
    faults_.SetNext(AimedFault({*status, std::move(body), {}}, request.query));
    return Ok();
  }
  if (path == "/sim/fault/exchange-error") {
    auto answer = ExchangeErrorAnswer(request.query);
    if (!answer)
      return Bad(400, "Parameter 'status' must be 408, 418, 429 or 500 to 599; 'code' -1001 or -1007.");
    faults_.SetNext(AimedFault(std::move(*answer), request.query));
    return Ok();
  }
  if (path == "/sim/fault/malformed-frame") {
    std::size_t count = hub_.ConnectionCount();
    hub_.SendMalformedFrameToAll();
    return Ok({{"connections", count}});
  }
  if (path == "/sim/fault/stall") {
    auto seconds = NumberParameter<double>(request.query, "seconds");
    // An absent value means a stall without a time limit. The second lookup catches a value that
    // is present but unreadable, which would otherwise turn into such an endless stall.
    if (QueryParameter(request.query, "seconds") && (!seconds || *seconds <= 0))
      return Bad(400, "Parameter 'seconds' must be a positive number.");
    auto duration = seconds
                        ? std::optional<std::chrono::milliseconds>(static_cast<std::int64_t>(*seconds * 1000))
                        : std::nullopt;
    return Ok({{"connections", hub_.StallAll(duration)}});
  }
  if (path == "/sim/fault/cut-frame") {
    return Ok({{"connections", hub_.CutAll()}});
  }
  if (path == "/sim/streams") {
    Json list = Json::array();
    for (const auto& info : hub_.Connections()) {
      // Indexed by the numeric value of Venue, so the names must follow the order of its
      // enumerators, and a new venue needs an entry here.
      static const char* const kVenues[] = {"spot", "usdm", "coinm"};
      list.push_back({{"venue", kVenues[static_cast<int>(info.venue)]},
                      {"streams", info.streams},
                      {"listenKeys", info.listenKeys}});
    }
    return Ok({{"connections", std::move(list)}});
  }
  if (path == "/sim/expire-listen-keys") {
    exchange_.ExpireAllListenKeys();
    return Ok();
  }
  if (path == "/sim/price") {
    auto symbol = QueryParameter(request.query, "symbol");
    auto price = QueryParameter(request.query, "price");
    auto venue = VenueParameter(request.query);
    if (!venue) return Bad(400, kBadVenue);
    if (!symbol || !price) return Bad(400, "Parameters 'symbol' and 'price' are required.");
    if (!exchange_.SetPrice(*venue, *symbol, *price)) return Bad(400, "Unknown symbol or bad price.");
    return Ok();
  }
  if (path == "/sim/transfer") {
    auto asset = QueryParameter(request.query, "asset");
    auto amount = QueryParameter(request.query, "amount");
    auto venue = VenueParameter(request.query);
    if (!venue) return Bad(400, kBadVenue);
    if (!asset || !amount) return Bad(400, "Parameters 'asset' and 'amount' are required.");
    // Transfer reports failure as a text, which becomes the message of the 400 answer; an empty
    // text means success.
    std::string error =
        exchange_.Transfer(*venue, *asset, *amount, QueryParameter(request.query, "apiKey").value_or(""));
    if (!error.empty()) return Bad(400, error);
    return Ok();
  }
  if (path == "/sim/server-shutdown") {
    auto venue = VenueParameter(request.query);
    if (!venue) return Bad(400, kBadVenue);
    std::size_t count =
        hub_.Announce(*venue, Compact(Json{{"e", "serverShutdown"}, {"E", exchange_.ServerTimeMs()}}));
    return Ok({{"connections", count}});
  }
  if (path == "/sim/terminate-user-streams") {
    return Ok({{"subscriptions", exchange_.TerminateUserStreams()}});
  }
  if (path == "/sim/fault/ws-api-drop-order") {
    faults_.DropNextWsApiOrder();
    return Ok();
  }
  if (path == "/sim/ws-api-lifetime") {
    // Read as an integer, so "1.5" is refused here although the refuse and stall paths take
    // fractions.
    auto seconds = NumberParameter<std::int64_t>(request.query, "seconds");
    if (!seconds || *seconds < 0) return Bad(400, "Parameter 'seconds' is missing or not a count.");
    faults_.SetWsApiLifetime(std::chrono::seconds(*seconds));
    return Ok();
  }
  if (path == "/sim/clock") {
    // Negative offsets are valid and set the clock back, hence no sign check. The answer reads the
    // server time after the change, so it already shows the offset.
    auto offset = NumberParameter<std::int64_t>(request.query, "offsetMs");
    if (!offset) return Bad(400, "Parameter 'offsetMs' is missing or not a number.");
    exchange_.SetClockOffset(*offset);
    return Ok({{"serverTime", exchange_.ServerTimeMs()}});
  }
  if (path == "/sim/reset-faults") {
    faults_.Reset();
    hub_.EndStalls();
    return Ok();
  }
  return Bad(404, "Unknown control path.");
}

}  // namespace exsim
