/*
 * Builds, signs and sends the REST calls for Binance spot and for USDT-M and COIN-M futures, and
 * returns the answers as JSON text or, for account snapshots, as filled structures. An endpoint
 * method assembles its query with the shared Add and query helpers, then passes it to a public or
 * a signed sender. The signed path stamps a query with the exchange's time, appends the signature
 * last and repeats the request once when the timestamp is refused. Clock offsets are shared state,
 * kept by base URL under FClockLock, so markets and networks don't mix. Failures caught in the
 * senders go through HandleException, whose return value then becomes the result.
 */
#include "binance/kyrHTTP_API_Binance.h"

#include <chrono>
#include <exception>

#include "base/kyrBase_Helpers.h"
#include "binance/kyrBinance_Query.h"
#include "json/kyrJSON.h"

namespace kyr {

namespace {

// Wall clock in milliseconds, not the steady clock, because the exchange compares timestamps with
// real time. It can jump when the system time is set; a measured offset is then stale until
// MeasureClock runs again.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The "code" member of an error answer, or "".
std::string ErrorCode(const std::string& aBody) {
  TkyrJSON document;
  document.Read(aBody);
  const TkyrObjectJSON* code = document.GetNode("code");
  // The code stays text, so SignedRequest can compare it with "-1021" directly. An answer without
  // the member gives "", which matches no code and so leads to no retry.
  return code != nullptr ? code->GetValueText() : std::string();
}

}  // namespace

// The side as the exchange spells it. bosNone gives an empty text, and OrderHead writes "&side="
// without looking at the value, so a side has to be chosen before an order is built. The switch
// has no default, which lets a compiler warn about a newly added side.
std::string GetOrderSideText(TkyrHTTPBinanceOrderSide aSide) {
  switch (aSide) {
    case bosBuy:
      return "BUY";
    case bosSell:
      return "SELL";
    case bosNone:
      break;
  }
  return {};
}

std::string GetChartIntervalText(TkyrHTTPBinanceChartIntervals aInterval) {
  // Indexed by the enum's value, so the order here must match the enum's declaration: index 0 is
  // "1m", index 14 is "1M". There is no range check; a new interval needs its text at the same
  // position. Case matters, since "1m" is a minute and "1M" a month.
  static const char* const kTexts[] = {"1m", "3m", "5m",  "15m", "30m", "1h", "2h", "4h",
                                       "6h", "8h", "12h", "1d",  "3d",  "1w", "1M"};
  return kTexts[aInterval];
}

std::string GetPeriodText(TkyrHTTPBinanceFutOpenInterestPeriods aPeriod) {
  // Same scheme as the chart intervals, but a shorter list with positions of its own: index 3 is
  // "1h" here and "15m" there. The two enums can't stand in for each other.
  static const char* const kTexts[] = {"5m", "15m", "30m", "1h", "2h", "4h", "6h", "12h", "1d"};
  return kTexts[aPeriod];
}

// ---- TkyrHTTP_API_Binance -------------------------------------------------------------------------

void TkyrHTTP_API_Binance::SyncLogOptions() {
  // Runs before a request and passes the log options on only when the wanted on/off state differs
  // from the one in force. Callers can therefore change the options between requests, and an
  // unchanged state costs just the comparison.
  bool log = false;
  std::string fileName;
  GetLogSettings(log, fileName);
  if (log != FBinanceOptions.LogOptions.Enabled) {
    SetLogSettings(FBinanceOptions.LogOptions.Enabled, FBinanceOptions.LogOptions.FileName);
  }
}

// The measured difference between the exchange's clock and the local one for the current base URL,
// in ms; 0 as long as none was measured. The base is read before the lock is taken, so GetBaseURL,
// which is overridden, never runs under FClockLock.
std::int64_t TkyrHTTP_API_Binance::GetServerTimeOffset() {
  const std::string base = GetBaseURL();
  std::lock_guard<std::mutex> guard(FClockLock);
  const auto it = FClockOffsets.find(base);
  return it != FClockOffsets.end() ? it->second : 0;
}

// Time for a signed query, on the exchange's clock when SyncServerTime is set. The division and
// multiplication cut it down to a whole second: local 1700000001600 with an offset of 250 is
// 1700000001850 and becomes 1700000001000. The stamp is thus up to 999 ms behind, never ahead of
// the corrected clock.
std::int64_t TkyrHTTP_API_Binance::GetTimestamp() {
  const std::int64_t offset = SyncServerTime ? GetServerTimeOffset() : 0;
  return (NowMs() + offset) / 1000 * 1000;
}

// Keeps the request weight used in the current minute, as the exchange reports it in a response
// header. A response without the header leaves the last known value standing.
void TkyrHTTP_API_Binance::DoResponse(const TkyrHTTPResponse& aResponse) {
  const std::string weight = HeaderValue(aResponse.Headers, "X-MBX-USED-WEIGHT-1M");
  if (weight.empty()) return;
  std::int64_t value = 0;
  for (const char c : weight) {
    // One character that is no digit discards the whole header. The value is stored only after the
    // loop, so a half-read number never replaces the last good one.
    if (c < '0' || c > '9') return;
    value = value * 10 + (c - '0');
  }
  // An atomic store, so the weight can be read from another thread while requests are running.
  FUsedWeight.store(value);
}

// Sends an unsigned request and lets its exceptions out; the DoPublic methods around it turn them
// into a result. aHeader is one complete "Name: value" line, or empty for none. An empty query
// leaves out the "?" as well.
std::string TkyrHTTP_API_Binance::PublicRequest(std::string_view aMethod, std::string_view aPath,
                                                std::string_view aQuery, std::string_view aBody,
                                                bool aHasBody, std::string_view aHeader) {
  std::string url = GetBaseURL();
  url.append(aPath);
  if (!aQuery.empty()) url.append("?").append(aQuery);
  TkyrHTTPHeaders headers;
  if (!aHeader.empty()) headers.emplace_back(aHeader);
  try {
    return Request(aMethod, url, aBody, aHasBody, &headers);
  } catch (const TkyrHTTPProtocolException& e) {
    // 429 and 418 are the exchange's answers to too many requests and to a ban that follows them.
    // Other statuses go on unchanged.
    if (e.ErrorCode != 429 && e.ErrorCode != 418) throw;
    // A limit hit says how long to stay away; the caller must see it.
    std::string retry = HeaderValue(e.ResponseHeaders, "Retry-After");
    // Without the header the text still reads properly, with "?" in place of the seconds.
    if (retry.empty()) retry = "?";
    // The new exception carries the same code, status line, body and headers, so handlers that
    // look at those work as before. Only the message differs: a header of 30 gives the status line
    // followed by ". Retry after 30 seconds. " and the body.
    throw TkyrHTTPProtocolException(e.ErrorCode, e.StatusLine, e.ErrorMessage, e.ResponseHeaders,
                                    e.StatusLine + ". Retry after " + retry + " seconds. " + e.ErrorMessage);
  }
}

// Public GET with the error handling around it. An exception derived from std::exception goes to
// HandleException, which either supplies the text to return or raises in its turn.
std::string TkyrHTTP_API_Binance::DoPublicGet(std::string_view aPath, std::string_view aQuery,
                                              std::string_view aHeader) {
  SyncLogOptions();
  try {
    return PublicRequest("GET", aPath, aQuery, {}, false, aHeader);
  } catch (const std::exception&) {
    return HandleException(std::current_exception());
  }
}

// The body flag is true even when aBody is empty, so the request still counts as one with a body.
// Parameters belong in the body here; no query is put in the URL.
std::string TkyrHTTP_API_Binance::DoPublicPost(std::string_view aPath, std::string_view aBody,
                                               std::string_view aHeader) {
  SyncLogOptions();
  try {
    return PublicRequest("POST", aPath, {}, aBody, true, aHeader);
  } catch (const std::exception&) {
    return HandleException(std::current_exception());
  }
}

// As DoPublicGet, with the parameters in the URL and no body.
std::string TkyrHTTP_API_Binance::DoPublicDelete(std::string_view aPath, std::string_view aQuery,
                                                 std::string_view aHeader) {
  SyncLogOptions();
  try {
    return PublicRequest("DELETE", aPath, aQuery, {}, false, aHeader);
  } catch (const std::exception&) {
    return HandleException(std::current_exception());
  }
}

// Tells whether an offset is stored, which GetServerTimeOffset can't: its 0 may be a measured 0 or
// a missing entry. Without the difference, a clock that agrees exactly would be measured again
// before every signed request.
bool TkyrHTTP_API_Binance::ClockMeasured(const std::string& aBase) {
  std::lock_guard<std::mutex> guard(FClockLock);
  return FClockOffsets.count(aBase) != 0;
}

// Asks the exchange for its time and stores the offset for aBase. Returns false, leaving an
// earlier offset in place, when there is no clock path, the request fails or the answer has no
// usable "serverTime". It never raises for a failed request, since it is only a preparation for
// the caller's own.
bool TkyrHTTP_API_Binance::MeasureClock(const std::string& aBase) {
  const std::string path = GetClockPath();
  // An empty path means there is no time endpoint to ask; callers then go on with the offset they
  // have, and no request is made.
  if (path.empty()) return false;
  std::string body;
  // Taken directly before the request, and its counterpart directly after it, so that the interval
  // holds little besides the round trip. Work moved between the two would shift the midpoint.
  const std::int64_t sent = NowMs();
  try {
    body = Request("GET", aBase + path, {}, false, nullptr);
  } catch (const std::exception&) {
    // The signed request itself will report what is wrong with the exchange.
    return false;
  }
  const std::int64_t received = NowMs();
  TkyrJSON document;
  document.Read(body);
  const TkyrObjectJSON* serverTime = document.GetNode("serverTime");
  if (serverTime == nullptr) return false;
  std::int64_t server = 0;
  try {
    // stoll raises on text that is no number or doesn't fit 64 bits; both count as a failed
    // measurement.
    server = std::stoll(serverTime->GetValueText());
  } catch (const std::exception&) {
    return false;
  }
  // Locked only for the store. Holding the lock during the request would stall every thread that
  // needs a timestamp for as long as the network takes.
  std::lock_guard<std::mutex> guard(FClockLock);
  // The exchange is assumed to have read its clock halfway through the round trip. Sent at 1000,
  // received at 1200 and a server time of 1600 give 1600 - 1100 = 500, which GetTimestamp adds to
  // the local clock.
  FClockOffsets[aBase] = server - (sent + received) / 2;
  return true;
}

// 75 characters, used for reserving memory only. A signer whose signature is longer still works;
// the string then grows once more.
constexpr std::size_t kSignatureSize = 11 + 64;  // "&signature=" and the hex digest

// Returns the query with its signature attached, for use as a request body. The signature covers
// exactly the bytes of aQuery, so nothing may be added or re-encoded afterwards.
std::string TkyrHTTP_API_Binance::SignQuery(std::string_view aQuery) {
  std::string signedQuery;
  signedQuery.reserve(aQuery.size() + kSignatureSize);
  signedQuery.append(aQuery);
  AppendSignature(signedQuery, aQuery);
  return signedQuery;
}

// Appends the signature of aQuery to aTarget, which may already hold a URL in front of the query.
// aQuery must not be a view into aTarget: the first append can move the target's memory and leave
// the view dangling.
void TkyrHTTP_API_Binance::AppendSignature(std::string& aTarget, std::string_view aQuery) {
  aTarget.append("&signature=");
  // A Signer takes precedence; ApiSecret is used only when none is set.
  if (FBinanceOptions.Signer) {
    FBinanceOptions.Signer->AppendQuerySignature(aTarget, aQuery);
  } else {
    AppendHMACSHA256(aTarget, aQuery, FBinanceOptions.ApiSecret);
  }
}

// Makes one signed attempt, without retry or error handling. The signature covers the query alone,
// not the host or path, and comes last. aQueryInURL matters for POST only; the other methods carry
// their parameters in the URL in either case.
std::string TkyrHTTP_API_Binance::SendSigned(std::string_view aMethod, const std::string& aBase,
                                             std::string_view aPath, std::string_view aQuery,
                                             bool aQueryInURL) {
  const TkyrHTTPHeaders headers{"X-MBX-APIKEY: " + FBinanceOptions.ApiKey};
  std::string url;
  // Room for the base, the path, the "?", the query and the signature, so that the usual signed
  // URL is built in one allocation.
  url.reserve(aBase.size() + aPath.size() + 1 + aQuery.size() + kSignatureSize);
  url.append(aBase).append(aPath);
  if (aMethod != "POST" || aQueryInURL) {
    url.append("?").append(aQuery);
    AppendSignature(url, aQuery);
    // A POST with its parameters in the URL is still sent as a request with a body, an empty one;
    // GET and DELETE go without.
    return Request(aMethod, url, {}, aMethod == "POST", &headers);
  }
  // The remaining case: a POST whose signed query is the body, with the bare path as URL.
  return Request(aMethod, url, SignQuery(aQuery), true, &headers);
}

// Sends a signed request and raises on failure. The callers have already put a timestamp in
// aQuery; it is replaced here whenever the clock has been measured since. The DoSigned methods add
// the exception handling; CancelAllOpenOrders on futures calls this directly to do its own.
std::string TkyrHTTP_API_Binance::SignedRequest(std::string_view aMethod, std::string_view aPath,
                                                std::string_view aQuery, bool aQueryInURL) {
  SyncLogOptions();
  // Fixed once for the whole call, so that the measurement, the first attempt and the retry
  // address the same host.
  const std::string base = GetBaseURL();
  std::string restamped;
  // A view of the caller's text, or of restamped once that is filled. restamped is declared
  // outside the if because the view has to stay valid through the first attempt.
  std::string_view query = aQuery;
  // The order of the conditions keeps the extra request rare: the clock is measured only when
  // synchronising is on and this base has no offset yet. If measuring fails, the query goes out
  // with the caller's stamp, and the next signed call tries to measure again.
  if (SyncServerTime && !ClockMeasured(base) && MeasureClock(base)) {
    // The caller's stamp was computed with offset 0, before the clock was known. Sending it as it
    // is would waste the measurement just made.
    restamped = ReplaceQueryValue(query, "timestamp", std::to_string(GetTimestamp()));
    query = restamped;
  }
  try {
    return SendSigned(aMethod, base, aPath, query, aQueryInURL);
  } catch (const TkyrHTTPProtocolException& e) {
    // -1021: the timestamp was outside the exchange's window and nothing was executed, so one
    // retry on the exchange's clock is safe.
    if (!SyncServerTime || e.ErrorCode != 400 || ErrorCode(e.ErrorMessage) != "-1021" ||
        !MeasureClock(base)) {
      throw;
    }
  }
  // query may be a view of restamped's old text, so from this assignment on only restamped may be
  // used. The stamp is taken after the new measurement and therefore includes the corrected
  // offset.
  restamped = ReplaceQueryValue(query, "timestamp", std::to_string(GetTimestamp()));
  // Outside the try block on purpose of control flow: a second refusal goes straight to the
  // caller, so a request is sent twice at most.
  return SendSigned(aMethod, base, aPath, restamped, aQueryInURL);
}

// Signed GET with its parameters in the URL. Exceptions take the same way through HandleException
// as in the public calls.
std::string TkyrHTTP_API_Binance::DoSignedGet(std::string_view aPath, std::string_view aQuery) {
  try {
    return SignedRequest("GET", aPath, aQuery, true);
  } catch (const std::exception&) {
    return HandleException(std::current_exception());
  }
}

// aQueryInURL chooses where the signed parameters travel: true puts them behind the "?", false
// makes them the body. In this code the order calls pass true and the futures account settings
// pass false.
std::string TkyrHTTP_API_Binance::DoSignedPost(std::string_view aPath, std::string_view aQuery,
                                               bool aQueryInURL) {
  try {
    return SignedRequest("POST", aPath, aQuery, aQueryInURL);
  } catch (const std::exception&) {
    return HandleException(std::current_exception());
  }
}

// Signed DELETE, with parameters and signature in the URL.
std::string TkyrHTTP_API_Binance::DoSignedDelete(std::string_view aPath, std::string_view aQuery) {
  try {
    return SignedRequest("DELETE", aPath, aQuery, true);
  } catch (const std::exception&) {
    return HandleException(std::current_exception());
  }
}

// ---- TkyrHTTP_API_Binance_Rest_Base ---------------------------------------------------------------

std::string TkyrHTTP_API_Binance_Rest_Base::FormatNumber(double aValue) {
  return FormatNumber8(aValue);
}

// Encodes a value for use in a query. Text from callers has to pass through here or
// AppendQueryValue, as a raw "&" or "=" in it would split off a parameter of its own, and the
// signature would cover that altered query.
std::string TkyrHTTP_API_Binance_Rest_Base::Enc(std::string_view aValue) {
  return EncodeQueryValue(aValue);
}

// The parameters that regular orders share: symbol, side, type and timestamp, all written whether
// or not they are empty. Optional ones follow through the Add helpers, whose fragments begin with
// "&" and so rely on something standing before them.
std::string TkyrHTTP_API_Binance_Rest_Base::OrderHead(std::string_view aSymbol, std::string_view aSide,
                                                      std::string_view aType) {
  // Orders are the hot path: one buffer, no temporaries.
  std::string query;
  // Large enough for a usual order with its optional parameters. It is no limit; a longer query
  // just allocates again.
  query.reserve(256);
  query.append("symbol=");
  AppendQueryValue(query, aSymbol);
  query.append("&side=");
  AppendQueryValue(query, aSide);
  query.append("&type=");
  AppendQueryValue(query, aType);
  query.append("&timestamp=").append(Stamp());
  return query;
}

// Adds an optional text parameter; an empty value leaves out name and value together. aFragment is
// the literal lead-in such as "&price=" and is not encoded. append returns the query itself, so
// the encoded value lands right behind the fragment.
void TkyrHTTP_API_Binance_Rest_Base::AddText(std::string& aQuery, std::string_view aFragment,
                                             std::string_view aValue) {
  if (!aValue.empty()) AppendQueryValue(aQuery.append(aFragment), aValue);
}

// Adds an optional id or time. Zero and negative numbers mean "not given" and are left out: AddInt
// with "&orderId=" and 42 appends "&orderId=42", with 0 nothing.
void TkyrHTTP_API_Binance_Rest_Base::AddInt(std::string& aQuery, std::string_view aFragment,
                                            std::int64_t aValue) {
  if (aValue > 0) aQuery.append(aFragment).append(std::to_string(aValue));
}

// As AddInt, but a negative number is sent too; only 0 counts as not given.
void TkyrHTTP_API_Binance_Rest_Base::AddIntNotZero(std::string& aQuery, std::string_view aFragment,
                                                   std::int64_t aValue) {
  if (aValue != 0) aQuery.append(aFragment).append(std::to_string(aValue));
}

// Adds an optional amount or price. 0 means "not given", so a parameter for which 0 is a real
// value can't go through here; such a caller has to write it itself, as NewOCO does with its
// required amounts.
void TkyrHTTP_API_Binance_Rest_Base::AddNum(std::string& aQuery, std::string_view aFragment, double aValue) {
  if (aValue != 0) AppendQueryValue(aQuery.append(aFragment), FormatNumber(aValue));
}

// The timestamp as text, taken when the query is built, not when it is sent. SignedRequest renews
// it if the clock is measured in between.
std::string TkyrHTTP_API_Binance_Rest_Base::Stamp() {
  return std::to_string(GetTimestamp());
}

std::string TkyrHTTP_API_Binance_Rest_Base::ApiKeyHeader() {
  return "X-MBX-APIKEY: " + BinanceOptions().ApiKey;
}

// Names one order by the exchange's id, the client's id or both. For "BTCUSDT", 42 and "" the
// query has the symbol, the timestamp and "&orderId=42". With 0 and "" neither id is sent and it
// is left to the exchange to refuse the request.
std::string TkyrHTTP_API_Binance_Rest_Base::OrderIdQuery(std::string_view aSymbol, std::int64_t aOrderId,
                                                         std::string_view aOrigClientOrderId) {
  std::string query = "symbol=" + Enc(aSymbol) + "&timestamp=" + Stamp();
  AddInt(query, "&orderId=", aOrderId);
  AddText(query, "&origClientOrderId=", aOrigClientOrderId);
  return query;
}

// For calls whose symbol is optional. The timestamp comes first because it is always there, so
// that "&symbol=" can be added or dropped without a stray "&" at the start.
std::string TkyrHTTP_API_Binance_Rest_Base::StampQuery(std::string_view aSymbol) {
  std::string query = "timestamp=" + Stamp();
  AddText(query, "&symbol=", aSymbol);
  return query;
}

// Query for an order history. The limit is always sent as given, even 0; the order id and the two
// times only when above 0.
std::string TkyrHTTP_API_Binance_Rest_Base::AllOrdersQuery(std::string_view aSymbol, std::int64_t aOrderId,
                                                           std::int64_t aStartTime, std::int64_t aEndTime,
                                                           int aLimit) {
  std::string query = "symbol=" + Enc(aSymbol) + "&limit=" + std::to_string(aLimit) + "&timestamp=" + Stamp();
  AddInt(query, "&orderId=", aOrderId);
  AddInt(query, "&startTime=", aStartTime);
  AddInt(query, "&endTime=", aEndTime);
  return query;
}

// As the order history, with a trade id as the starting point instead of an order id. Note the
// parameter order: the times come before aFromId here, and swapped arguments would compile, as all
// three have the same type.
std::string TkyrHTTP_API_Binance_Rest_Base::TradeListQuery(std::string_view aSymbol, std::int64_t aStartTime,
                                                           std::int64_t aEndTime, std::int64_t aFromId,
                                                           int aLimit) {
  std::string query = "symbol=" + Enc(aSymbol) + "&timestamp=" + Stamp() + "&limit=" + std::to_string(aLimit);
  AddInt(query, "&fromId=", aFromId);
  AddInt(query, "&startTime=", aStartTime);
  AddInt(query, "&endTime=", aEndTime);
  return query;
}

bool TkyrHTTP_API_Binance_Rest_Base::Ping() {
  // True only when the answer is exactly an empty JSON object, to the character. Other text,
  // including what HandleException may return for a failure, gives false.
  return DoPublicGet(GetPingPath(), {}, {}) == "{}";
}

std::string TkyrHTTP_API_Binance_Rest_Base::GetServerTime() {
  return DoPublicGet(GetTimePath(), {}, {});
}

std::string TkyrHTTP_API_Binance_Rest_Base::GetExchangeInformation() {
  return DoPublicGet(GetExchangeInfoPath(), {}, {});
}

std::string TkyrHTTP_API_Binance_Rest_Base::GetOrderBook(std::string_view aSymbol, int aLimit) {
  return DoPublicGet(GetDepthPath(), "symbol=" + Enc(aSymbol) + "&limit=" + std::to_string(aLimit), {});
}

std::string TkyrHTTP_API_Binance_Rest_Base::GetTrades(std::string_view aSymbol, int aLimit) {
  return DoPublicGet(GetTradesPath(), "symbol=" + Enc(aSymbol) + "&limit=" + std::to_string(aLimit), {});
}

// Needs the API key as a header but neither timestamp nor signature, so it takes the public route
// with ApiKeyHeader. A trade id below 1 is left out.
std::string TkyrHTTP_API_Binance_Rest_Base::GetHistoricalTrades(std::string_view aSymbol, int aLimit,
                                                                std::int64_t aFromId) {
  std::string query = "symbol=" + Enc(aSymbol) + "&limit=" + std::to_string(aLimit);
  if (aFromId >= 1) query += "&fromId=" + std::to_string(aFromId);
  return DoPublicGet(GetHistoricalTradesPath(), query, ApiKeyHeader());
}

// Id and times are optional and independent here; whatever is above 0 is sent, and the exchange
// decides whether the combination is allowed.
std::string TkyrHTTP_API_Binance_Rest_Base::GetAggregateTrades(std::string_view aSymbol, std::int64_t aFromId,
                                                               std::int64_t aStartTime, std::int64_t aEndTime,
                                                               int aLimit) {
  std::string query = "symbol=" + Enc(aSymbol) + "&limit=" + std::to_string(aLimit);
  AddInt(query, "&fromId=", aFromId);
  AddInt(query, "&startTime=", aStartTime);
  AddInt(query, "&endTime=", aEndTime);
  return DoPublicGet(GetAggTradesPath(), query, {});
}

// Candles for one interval, whose text comes from the enum and so needs no encoding. Times are in
// ms and left out when 0.
std::string TkyrHTTP_API_Binance_Rest_Base::GetKLines(std::string_view aSymbol,
                                                      TkyrHTTPBinanceChartIntervals aInterval,
                                                      std::int64_t aStartTime, std::int64_t aEndTime,
                                                      int aLimit) {
  std::string query = "symbol=" + Enc(aSymbol) + "&interval=" + GetChartIntervalText(aInterval) +
                      "&limit=" + std::to_string(aLimit);
  AddInt(query, "&startTime=", aStartTime);
  AddInt(query, "&endTime=", aEndTime);
  return DoPublicGet(GetKLinesPath(), query, {});
}

// The symbol is always written, unlike in the price and book tickers below, where an empty one is
// dropped.
std::string TkyrHTTP_API_Binance_Rest_Base::Get24hrTicker(std::string_view aSymbol) {
  return DoPublicGet(Get24hrTickerPath(), "symbol=" + Enc(aSymbol), {});
}

// An empty symbol makes the query empty, and PublicRequest then leaves out the "?" too, so the
// request covers the whole market instead of naming a blank symbol.
std::string TkyrHTTP_API_Binance_Rest_Base::GetPriceTicker(std::string_view aSymbol) {
  return DoPublicGet(GetPriceTickerPath(), aSymbol.empty() ? std::string() : "symbol=" + Enc(aSymbol), {});
}

std::string TkyrHTTP_API_Binance_Rest_Base::GetBookTicker(std::string_view aSymbol) {
  return DoPublicGet(GetBookTickerPath(), aSymbol.empty() ? std::string() : "symbol=" + Enc(aSymbol), {});
}

// ---- Spot -------------------------------------------------------------------------------------------

std::string TkyrHTTP_API_Binance_Rest::GetBaseURL() {
  // Just the host, so the spot paths in this class carry the full "/api/v3" prefix. The result is
  // also the key under which the clock offset is stored: switching TestNet leads to a measurement
  // of its own.
  return BinanceOptions().TestNet ? Endpoints.SpotTestNet : Endpoints.SpotLive;
}

std::string TkyrHTTP_API_Binance_Rest::GetAveragePrice(std::string_view aSymbol) {
  return DoPublicGet("/api/v3/avgPrice", "symbol=" + Enc(aSymbol), {});
}

// Builds the order text for both NewOrder and TestNewOrder, so a test order checks the same
// parameters a real one would send. Empty texts and zero amounts are left out.
std::string TkyrHTTP_API_Binance_Rest::BuildNewOrder(std::string_view aSymbol, std::string_view aSide,
                                                     std::string_view aType, std::string_view aTimeInForce,
                                                     double aQuantity, double aQuoteOrderQty, double aPrice,
                                                     std::string_view aNewClientOrderId, double aStopPrice,
                                                     double aIcebergQty, std::string_view aNewOrderRespType) {
  std::string query = OrderHead(aSymbol, aSide, aType);
  AddText(query, "&timeInForce=", aTimeInForce);
  AddNum(query, "&quantity=", aQuantity);
  AddNum(query, "&quoteOrderQty=", aQuoteOrderQty);
  AddNum(query, "&price=", aPrice);
  AddText(query, "&newClientOrderId=", aNewClientOrderId);
  AddNum(query, "&stopPrice=", aStopPrice);
  AddNum(query, "&icebergQty=", aIcebergQty);
  AddText(query, "&newOrderRespType=", aNewOrderRespType);
  return query;
}

std::string TkyrHTTP_API_Binance_Rest::NewOrder(std::string_view aSymbol, std::string_view aSide,
                                                std::string_view aType, std::string_view aTimeInForce,
                                                double aQuantity, double aQuoteOrderQty, double aPrice,
                                                std::string_view aNewClientOrderId, double aStopPrice,
                                                double aIcebergQty, std::string_view aNewOrderRespType) {
  return DoSignedPost("/api/v3/order",
                      BuildNewOrder(aSymbol, aSide, aType, aTimeInForce, aQuantity, aQuoteOrderQty, aPrice,
                                    aNewClientOrderId, aStopPrice, aIcebergQty, aNewOrderRespType),
                      true);
}

// Takes quantity and prices as text and passes them on without a detour through double, so no
// digit is changed. The test for "not given" is the empty text: a price of "0" is sent, whereas
// NewOrder would drop a numeric 0. ReduceOnly and Conditional are not read on spot.
std::string TkyrHTTP_API_Binance_Rest::SubmitOrder(const TkyrHTTPBinanceOrder& aOrder) {
  std::string query = OrderHead(aOrder.Symbol, GetOrderSideText(aOrder.Side), aOrder.Type);
  AddText(query, "&timeInForce=", aOrder.TimeInForce);
  AddText(query, "&quantity=", aOrder.Quantity);
  AddText(query, "&price=", aOrder.Price);
  AddText(query, "&newClientOrderId=", aOrder.ClientOrderId);
  AddText(query, "&stopPrice=", aOrder.StopPrice);
  AddText(query, "&newOrderRespType=", aOrder.NewOrderRespType);
  return DoSignedPost("/api/v3/order", query, true);
}

// Differs from NewOrder in the path alone; the "/test" endpoint checks an order without placing
// it.
std::string TkyrHTTP_API_Binance_Rest::TestNewOrder(std::string_view aSymbol, std::string_view aSide,
                                                    std::string_view aType, std::string_view aTimeInForce,
                                                    double aQuantity, double aQuoteOrderQty, double aPrice,
                                                    std::string_view aNewClientOrderId, double aStopPrice,
                                                    double aIcebergQty, std::string_view aNewOrderRespType) {
  return DoSignedPost("/api/v3/order/test",
                      BuildNewOrder(aSymbol, aSide, aType, aTimeInForce, aQuantity, aQuoteOrderQty, aPrice,
                                    aNewClientOrderId, aStopPrice, aIcebergQty, aNewOrderRespType),
                      true);
}

std::string TkyrHTTP_API_Binance_Rest::PlaceMarketOrder(TkyrHTTPBinanceOrderSide aSide,
                                                        std::string_view aSymbol, double aQuantity) {
  // The empty texts and zeros are parameters that BuildNewOrder leaves out, so symbol, side, type,
  // timestamp and quantity remain.
  return NewOrder(aSymbol, GetOrderSideText(aSide), "MARKET", "", aQuantity, 0, 0, "", 0, 0, "");
}

std::string TkyrHTTP_API_Binance_Rest::PlaceLimitOrder(TkyrHTTPBinanceOrderSide aSide,
                                                       std::string_view aSymbol, double aQuantity,
                                                       double aLimitPrice) {
  // "GTC" keeps the order open until it is filled or cancelled. The 0 between quantity and price
  // is the quote quantity, which must stay unset here.
  return NewOrder(aSymbol, GetOrderSideText(aSide), "LIMIT", "GTC", aQuantity, 0, aLimitPrice, "", 0, 0, "");
}

// The limit price chooses the kind of order. A stop of 90 with a limit of 89 becomes
// STOP_LOSS_LIMIT with "GTC" and both prices; a stop of 90 with a limit of 0 becomes STOP_LOSS,
// with no time in force and no price.
std::string TkyrHTTP_API_Binance_Rest::PlaceStopOrder(TkyrHTTPBinanceOrderSide aSide,
                                                      std::string_view aSymbol, double aQuantity,
                                                      double aStopPrice, double aLimitPrice) {
  if (aLimitPrice > 0) {
    return NewOrder(aSymbol, GetOrderSideText(aSide), "STOP_LOSS_LIMIT", "GTC", aQuantity, 0, aLimitPrice, "",
                    aStopPrice, 0, "");
  }
  return NewOrder(aSymbol, GetOrderSideText(aSide), "STOP_LOSS", "", aQuantity, 0, 0, "", aStopPrice, 0, "");
}

std::string TkyrHTTP_API_Binance_Rest::QueryOrder(std::string_view aSymbol, std::int64_t aOrderId,
                                                  std::string_view aOrigClientOrderId) {
  return DoSignedGet("/api/v3/order", OrderIdQuery(aSymbol, aOrderId, aOrigClientOrderId));
}

std::string TkyrHTTP_API_Binance_Rest::CancelOrder(std::string_view aSymbol, std::int64_t aOrderId,
                                                   std::string_view aOrigClientOrderId) {
  return DoSignedDelete("/api/v3/order", OrderIdQuery(aSymbol, aOrderId, aOrigClientOrderId));
}

// The symbol is always sent, so this cancels for one symbol and has no form for the whole account.
std::string TkyrHTTP_API_Binance_Rest::CancelAllOpenOrders(std::string_view aSymbol) {
  return DoSignedDelete("/api/v3/openOrders", "symbol=" + Enc(aSymbol) + "&timestamp=" + Stamp());
}

// An empty symbol is left out, which asks for the open orders of all symbols.
std::string TkyrHTTP_API_Binance_Rest::GetOpenOrders(std::string_view aSymbol) {
  return DoSignedGet("/api/v3/openOrders", StampQuery(aSymbol));
}

std::string TkyrHTTP_API_Binance_Rest::GetAllOrders(std::string_view aSymbol, std::int64_t aOrderId,
                                                    std::int64_t aStartTime, std::int64_t aEndTime,
                                                    int aLimit) {
  return DoSignedGet("/api/v3/allOrders", AllOrdersQuery(aSymbol, aOrderId, aStartTime, aEndTime, aLimit));
}

std::string TkyrHTTP_API_Binance_Rest::NewOCO(std::string_view aSymbol, std::string_view aSide,
                                              double aQuantity, double aPrice, double aStopPrice,
                                              std::string_view aListClientOrderId,
                                              std::string_view aLimitClientOrderId, double aLimitIcebergQty,
                                              std::string_view aStopClientOrderId, double aStopLimitPrice,
                                              double aStopIcebergQty, std::string_view aStopLimitTimeInForce,
                                              std::string_view aNewOrderRespType) {
  // Quantity, price and stop price belong to every OCO order and are written even when 0, so that
  // the exchange reports a missing one. The Add helpers below would drop it silently.
  std::string query = "symbol=" + Enc(aSymbol) + "&side=" + Enc(aSide) +
                      "&quantity=" + Enc(FormatNumber(aQuantity)) + "&price=" + Enc(FormatNumber(aPrice)) +
                      "&stopPrice=" + Enc(FormatNumber(aStopPrice)) + "&timestamp=" + Stamp();
  AddText(query, "&listClientOrderId=", aListClientOrderId);
  AddText(query, "&limitClientOrderId=", aLimitClientOrderId);
  AddNum(query, "&limitIcebergQty=", aLimitIcebergQty);
  AddText(query, "&stopClientOrderId=", aStopClientOrderId);
  AddNum(query, "&stopLimitPrice=", aStopLimitPrice);
  AddNum(query, "&stopIcebergQty=", aStopIcebergQty);
  AddText(query, "&stopLimitTimeInForce=", aStopLimitTimeInForce);
  AddText(query, "&newOrderRespType=", aNewOrderRespType);
  return DoSignedPost("/api/v3/order/oco", query, true);
}

// The list is named by the exchange's id, by the client's id for the list, or both; an id of 0 or
// less is not sent. aNewClientOrderId is a further optional text and does not select the list.
std::string TkyrHTTP_API_Binance_Rest::CancelOCO(std::string_view aSymbol, int aOrderListId,
                                                 std::string_view aListClientOrderId,
                                                 std::string_view aNewClientOrderId) {
  std::string query = "symbol=" + Enc(aSymbol) + "&timestamp=" + Stamp();
  AddInt(query, "&orderListId=", aOrderListId);
  AddText(query, "&listClientOrderId=", aListClientOrderId);
  AddText(query, "&newClientOrderId=", aNewClientOrderId);
  return DoSignedDelete("/api/v3/orderList", query);
}

std::string TkyrHTTP_API_Binance_Rest::QueryOCO(std::string_view aSymbol, int aOrderListId,
                                                std::string_view aOrigClientOrderId) {
  std::string query = "symbol=" + Enc(aSymbol) + "&timestamp=" + Stamp();
  AddInt(query, "&orderListId=", aOrderListId);
  AddText(query, "&origClientOrderId=", aOrigClientOrderId);
  return DoSignedGet("/api/v3/orderList", query);
}

// History of order lists over all symbols; hence no symbol parameter. Start id and times are sent
// only when above 0.
std::string TkyrHTTP_API_Binance_Rest::GetAllOCO(std::int64_t aFromId, std::int64_t aStartTime,
                                                 std::int64_t aEndTime, int aLimit) {
  std::string query = "limit=" + std::to_string(aLimit) + "&timestamp=" + Stamp();
  AddInt(query, "&fromId=", aFromId);
  AddInt(query, "&startTime=", aStartTime);
  AddInt(query, "&endTime=", aEndTime);
  return DoSignedGet("/api/v3/allOrderList", query);
}

std::string TkyrHTTP_API_Binance_Rest::GetOpenOCO() {
  return DoSignedGet("/api/v3/openOrderList", "timestamp=" + Stamp());
}

std::string TkyrHTTP_API_Binance_Rest::GetAccountInformation() {
  return DoSignedGet("/api/v3/account", "timestamp=" + Stamp());
}

std::string TkyrHTTP_API_Binance_Rest::GetAccountTradeList(std::string_view aSymbol, std::int64_t aStartTime,
                                                           std::int64_t aEndTime, std::int64_t aFromId,
                                                           int aLimit) {
  return DoSignedGet("/api/v3/myTrades", TradeListQuery(aSymbol, aStartTime, aEndTime, aFromId, aLimit));
}

// ---- Futures ----------------------------------------------------------------------------------------

std::string TkyrHTTP_API_Binance_Futures_Rest::GetBaseURL() {
  // The base includes "/dapi" or "/fapi", so the paths in this class start at the version, as in
  // "/v1/order". On the test network both contract kinds share one host, but the suffix keeps
  // their base URLs, and with them their clock offsets, apart.
  if (FuturesContracts == bfchCOIN) {
    return (BinanceOptions().TestNet ? Endpoints.FuturesTestNet : Endpoints.COINLive) + "/dapi";
  }
  return (BinanceOptions().TestNet ? Endpoints.FuturesTestNet : Endpoints.USDTLive) + "/fapi";
}

// Resources that are at version 1 for COIN-M and version 2 for USDT-M: "balance" becomes
// "/v1/balance" or "/v2/balance". Resources with other versions choose their path themselves, such
// as GetAccountInformation and GetPositionRisk.
std::string TkyrHTTP_API_Binance_Futures_Rest::AccountPath(std::string_view aResource) {
  return (FuturesContracts == bfchCOIN ? "/v1/" : "/v2/") + std::string(aResource);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetMarkPrice(std::string_view aSymbol) {
  return DoPublicGet("/v1/premiumIndex", aSymbol.empty() ? std::string() : "symbol=" + Enc(aSymbol), {});
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetFundingRateHistory(std::string_view aSymbol,
                                                                     std::int64_t aStartTime,
                                                                     std::int64_t aEndTime, int aLimit) {
  std::string query = "symbol=" + Enc(aSymbol) + "&limit=" + std::to_string(aLimit);
  AddInt(query, "&startTime=", aStartTime);
  AddInt(query, "&endTime=", aEndTime);
  return DoPublicGet("/v1/fundingRate", query, {});
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetOpenInterest(std::string_view aSymbol) {
  return DoPublicGet("/v1/openInterest", aSymbol.empty() ? std::string() : "symbol=" + Enc(aSymbol), {});
}

std::string TkyrHTTP_API_Binance_Futures_Rest::Statistics(std::string_view aPath, std::string_view aSymbol,
                                                          TkyrHTTPBinanceFutOpenInterestPeriods aPeriod,
                                                          int aLimit, std::int64_t aStartTime,
                                                          std::int64_t aEndTime) {
  std::string query =
      "symbol=" + Enc(aSymbol) + "&period=" + GetPeriodText(aPeriod) + "&limit=" + std::to_string(aLimit);
  AddInt(query, "&startTime=", aStartTime);
  AddInt(query, "&endTime=", aEndTime);
  return DoPublicGet(aPath, query, {});
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetOpenInterestStatistics(
    std::string_view aSymbol, TkyrHTTPBinanceFutOpenInterestPeriods aPeriod, int aLimit,
    std::int64_t aStartTime, std::int64_t aEndTime) {
  return Statistics("/futures/data/openInterestHist", aSymbol, aPeriod, aLimit, aStartTime, aEndTime);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetTopTraderAccountRatio(
    std::string_view aSymbol, TkyrHTTPBinanceFutOpenInterestPeriods aPeriod, int aLimit,
    std::int64_t aStartTime, std::int64_t aEndTime) {
  return Statistics("/futures/data/topLongShortAccountRatio", aSymbol, aPeriod, aLimit, aStartTime, aEndTime);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetTopTraderPositionRatio(
    std::string_view aSymbol, TkyrHTTPBinanceFutOpenInterestPeriods aPeriod, int aLimit,
    std::int64_t aStartTime, std::int64_t aEndTime) {
  return Statistics("/futures/data/topLongShortPositionRatio", aSymbol, aPeriod, aLimit, aStartTime,
                    aEndTime);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetGlobalAccountRatio(
    std::string_view aSymbol, TkyrHTTPBinanceFutOpenInterestPeriods aPeriod, int aLimit,
    std::int64_t aStartTime, std::int64_t aEndTime) {
  return Statistics("/futures/data/globalLongShortAccountRatio", aSymbol, aPeriod, aLimit, aStartTime,
                    aEndTime);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetTakerVolume(std::string_view aSymbol,
                                                              TkyrHTTPBinanceFutOpenInterestPeriods aPeriod,
                                                              int aLimit, std::int64_t aStartTime,
                                                              std::int64_t aEndTime) {
  return Statistics("/futures/data/takerlongshortRatio", aSymbol, aPeriod, aLimit, aStartTime, aEndTime);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::ChangePositionMode(bool aDualPosition) {
  return DoSignedPost(
      "/v1/positionSide/dual",
      std::string("dualSidePosition=") + (aDualPosition ? "true" : "false") + "&timestamp=" + Stamp(), false);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetCurrentPositionMode() {
  return DoSignedGet("/v1/positionSide/dual", "timestamp=" + Stamp());
}

// reduceOnly and closePosition are texts rather than bools because they have three states: "true",
// "false" and empty, which leaves the parameter out. The other optional values follow the usual
// rule, with empty text or 0 for "not given".
std::string TkyrHTTP_API_Binance_Futures_Rest::NewOrder(
    std::string_view aSymbol, std::string_view aSide, std::string_view aPositionSide, std::string_view aType,
    std::string_view aTimeInForce, double aQuantity, std::string_view aReduceOnly, double aPrice,
    std::string_view aNewClientOrderId, double aStopPrice, std::string_view aClosePosition,
    double aActivationPrice, double aCallbackRate, std::string_view aWorkingType,
    std::string_view aNewOrderRespType) {
  std::string query = OrderHead(aSymbol, aSide, aType);
  AddText(query, "&positionSide=", aPositionSide);
  AddText(query, "&timeInForce=", aTimeInForce);
  AddNum(query, "&quantity=", aQuantity);
  AddText(query, "&reduceOnly=", aReduceOnly);
  AddNum(query, "&price=", aPrice);
  AddText(query, "&newClientOrderId=", aNewClientOrderId);
  AddNum(query, "&stopPrice=", aStopPrice);
  AddText(query, "&closePosition=", aClosePosition);
  AddNum(query, "&activationPrice=", aActivationPrice);
  AddNum(query, "&callbackRate=", aCallbackRate);
  AddText(query, "&workingType=", aWorkingType);
  AddText(query, "&newOrderRespType=", aNewOrderRespType);
  return DoSignedPost("/v1/order", query, true);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::PlaceMarketOrder(TkyrHTTPBinanceOrderSide aSide,
                                                                std::string_view aSymbol, double aQuantity) {
  // "BOTH" is the position side of an account in one-way mode. The empty texts and zeros drop the
  // rest, reduceOnly included, which the limit order below states as "false".
  return NewOrder(aSymbol, GetOrderSideText(aSide), "BOTH", "MARKET", "", aQuantity, "", 0, "", 0, "", 0, 0,
                  "", "");
}

std::string TkyrHTTP_API_Binance_Futures_Rest::PlaceLimitOrder(TkyrHTTPBinanceOrderSide aSide,
                                                               std::string_view aSymbol, double aQuantity,
                                                               double aLimitPrice) {
  return NewOrder(aSymbol, GetOrderSideText(aSide), "BOTH", "LIMIT", "GTC", aQuantity, "false", aLimitPrice,
                  "", 0, "", 0, 0, "", "");
}

// Stop orders go to the conditional order service, not to "/v1/order". The limit price again picks
// the kind: a stop of 90 with a limit of 89 is a STOP with "GTC" and a price, a limit of 0 gives
// STOP_MARKET without either.
std::string TkyrHTTP_API_Binance_Futures_Rest::PlaceStopOrder(TkyrHTTPBinanceOrderSide aSide,
                                                              std::string_view aSymbol, double aQuantity,
                                                              double aStopPrice, double aLimitPrice) {
  const bool limit = aLimitPrice > 0;
  std::string query = "algoType=CONDITIONAL&symbol=" + Enc(aSymbol) + "&side=" + GetOrderSideText(aSide) +
                      "&type=" + (limit ? "STOP" : "STOP_MARKET") + "&timestamp=" + Stamp() +
                      "&positionSide=BOTH";
  if (limit) query += "&timeInForce=GTC";
  AddNum(query, "&quantity=", aQuantity);
  query += "&reduceOnly=false";
  if (limit) AddNum(query, "&price=", aLimitPrice);
  // This service calls the stop price "triggerPrice"; "price" is the limit of the order placed
  // once it triggers.
  AddNum(query, "&triggerPrice=", aStopPrice);
  return DoSignedPost("/v1/algoOrder", query, true);
}

// Chooses the service by aOrder.Conditional, not by the order's type, so the caller has to set the
// flag to match. Quantities and prices are texts and go out digit for digit. Both branches use
// position side "BOTH" and always state reduceOnly.
std::string TkyrHTTP_API_Binance_Futures_Rest::SubmitOrder(const TkyrHTTPBinanceOrder& aOrder) {
  const char* reduceOnly = aOrder.ReduceOnly ? "true" : "false";
  if (aOrder.Conditional) {
    // The conditional service has its own names: the stop price goes as "triggerPrice" and the
    // client's id as "clientAlgoId". NewOrderRespType is not sent on this branch.
    std::string query = "algoType=CONDITIONAL&symbol=" + Enc(aOrder.Symbol) +
                        "&side=" + GetOrderSideText(aOrder.Side) + "&type=" + Enc(aOrder.Type) +
                        "&timestamp=" + Stamp() + "&positionSide=BOTH";
    AddText(query, "&timeInForce=", aOrder.TimeInForce);
    AddText(query, "&quantity=", aOrder.Quantity);
    query.append("&reduceOnly=").append(reduceOnly);
    AddText(query, "&price=", aOrder.Price);
    AddText(query, "&triggerPrice=", aOrder.StopPrice);
    AddText(query, "&clientAlgoId=", aOrder.ClientOrderId);
    return DoSignedPost("/v1/algoOrder", query, true);
  }
  // The regular branch does not send StopPrice; an order that needs a trigger has to come with
  // Conditional set.
  std::string query = OrderHead(aOrder.Symbol, GetOrderSideText(aOrder.Side), aOrder.Type);
  query.append("&positionSide=BOTH");
  AddText(query, "&timeInForce=", aOrder.TimeInForce);
  AddText(query, "&quantity=", aOrder.Quantity);
  query.append("&reduceOnly=").append(reduceOnly);
  AddText(query, "&price=", aOrder.Price);
  AddText(query, "&newClientOrderId=", aOrder.ClientOrderId);
  AddText(query, "&newOrderRespType=", aOrder.NewOrderRespType);
  return DoSignedPost("/v1/order", query, true);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::QueryOrder(std::string_view aSymbol, std::int64_t aOrderId,
                                                          std::string_view aOrigClientOrderId) {
  return DoSignedGet("/v1/order", OrderIdQuery(aSymbol, aOrderId, aOrigClientOrderId));
}

std::string TkyrHTTP_API_Binance_Futures_Rest::CancelOrder(std::string_view aSymbol, std::int64_t aOrderId,
                                                           std::string_view aOrigClientOrderId) {
  return DoSignedDelete("/v1/order", OrderIdQuery(aSymbol, aOrderId, aOrigClientOrderId));
}

// Cancels regular and conditional orders of a symbol in two requests, the second one even when the
// first failed. It calls SignedRequest instead of DoSignedDelete, because HandleException may
// raise, which would skip the second request.
std::string TkyrHTTP_API_Binance_Futures_Rest::CancelAllOpenOrders(std::string_view aSymbol) {
  std::string result;
  // Holds the first failure until both requests were made; empty means that both succeeded.
  std::exception_ptr failure;
  try {
    result = SignedRequest("DELETE", "/v1/allOpenOrders", "symbol=" + Enc(aSymbol) + "&timestamp=" + Stamp(),
                           true);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Conditional orders live in their own service; a cancel button must reach them as well.
  try {
    // The answer is dropped: callers get the text of the regular cancellation. The stamp is taken
    // afresh, since the first request may have taken a while.
    SignedRequest("DELETE", "/v1/algoOpenOrders", "symbol=" + Enc(aSymbol) + "&timestamp=" + Stamp(), true);
  } catch (const std::exception&) {
    // The first failure is the one reported; a later one does not replace it.
    if (!failure) failure = std::current_exception();
  }
  // Handled once for the pair, after both attempts. A failure here doesn't mean that nothing was
  // cancelled: the other request may have succeeded.
  if (failure) return HandleException(failure);
  return result;
}

// The countdown is always sent, even as 0, so 0 reaches the exchange as a value and not as a
// missing parameter.
std::string TkyrHTTP_API_Binance_Futures_Rest::AutoCancelAllOpenOrders(std::string_view aSymbol,
                                                                       int aCountdownTime) {
  return DoSignedPost(
      "/v1/countdownCancelAll",
      "symbol=" + Enc(aSymbol) + "&countdownTime=" + std::to_string(aCountdownTime) + "&timestamp=" + Stamp(),
      false);
}

// Asks for a single order that is still open, by either id; QueryOrder uses the same parameters on
// the general order path.
std::string TkyrHTTP_API_Binance_Futures_Rest::QueryCurrentOpenOrder(std::string_view aSymbol,
                                                                     std::int64_t aOrderId,
                                                                     std::string_view aOrigClientOrderId) {
  return DoSignedGet("/v1/openOrder", OrderIdQuery(aSymbol, aOrderId, aOrigClientOrderId));
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetOpenOrders(std::string_view aSymbol) {
  return DoSignedGet("/v1/openOrders", StampQuery(aSymbol));
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetAllOrders(std::string_view aSymbol, std::int64_t aOrderId,
                                                            std::int64_t aStartTime, std::int64_t aEndTime,
                                                            int aLimit) {
  return DoSignedGet("/v1/allOrders", AllOrdersQuery(aSymbol, aOrderId, aStartTime, aEndTime, aLimit));
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetAccountBalance() {
  return DoSignedGet(AccountPath("balance"), "timestamp=" + Stamp());
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetAccountInformation() {
  // USDⓈ-M's v2 account is deprecated in favour of v3.
  return DoSignedGet(FuturesContracts == bfchCOIN ? "/v1/account" : "/v3/account", "timestamp=" + Stamp());
}

std::string TkyrHTTP_API_Binance_Futures_Rest::ChangeInitialLeverage(std::string_view aSymbol,
                                                                     int aLeverage) {
  return DoSignedPost(
      "/v1/leverage",
      "symbol=" + Enc(aSymbol) + "&leverage=" + std::to_string(aLeverage) + "&timestamp=" + Stamp(), false);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::ChangeMarginType(std::string_view aSymbol,
                                                                std::string_view aMarginType) {
  return DoSignedPost("/v1/marginType",
                      "symbol=" + Enc(aSymbol) + "&marginType=" + Enc(aMarginType) + "&timestamp=" + Stamp(),
                      false);
}

// The amount is written even when 0, as it is required. aType is passed on as a bare number and
// not checked here; the position side is left out when empty.
std::string TkyrHTTP_API_Binance_Futures_Rest::ModifyIsolatedPositionMargin(std::string_view aSymbol,
                                                                            double aAmount, int aType,
                                                                            std::string_view aPositionSide) {
  std::string query = "symbol=" + Enc(aSymbol) + "&amount=" + Enc(FormatNumber(aAmount)) +
                      "&type=" + std::to_string(aType) + "&timestamp=" + Stamp();
  AddText(query, "&positionSide=", aPositionSide);
  return DoSignedPost("/v1/positionMargin", query, false);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetPositionMarginChangeHistory(
    std::string_view aSymbol, int aType, std::int64_t aStartTime, std::int64_t aEndTime, int aLimit) {
  std::string query = "symbol=" + Enc(aSymbol) + "&limit=" + std::to_string(aLimit) + "&timestamp=" + Stamp();
  // These go through AddIntNotZero, so a negative type or time reaches the exchange and can be
  // refused there; the histories built with AddInt would drop it and answer as if it had not been
  // given.
  AddIntNotZero(query, "&type=", aType);
  AddIntNotZero(query, "&startTime=", aStartTime);
  AddIntNotZero(query, "&endTime=", aEndTime);
  return DoSignedGet("/v1/positionMargin/history", query);
}

// Uses the version from AccountPath, so USDT-M goes to "/v2/positionRisk". GetPositionRisk, which
// the snapshot uses, asks "/v3/positionRisk" there; for COIN-M both use "/v1/positionRisk".
std::string TkyrHTTP_API_Binance_Futures_Rest::GetPositionInformation(std::string_view aSymbol) {
  return DoSignedGet(AccountPath("positionRisk"), StampQuery(aSymbol));
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetAccountTradeList(std::string_view aSymbol,
                                                                   std::int64_t aStartTime,
                                                                   std::int64_t aEndTime,
                                                                   std::int64_t aFromId, int aLimit) {
  return DoSignedGet("/v1/userTrades", TradeListQuery(aSymbol, aStartTime, aEndTime, aFromId, aLimit));
}

// Symbol and income type are both optional filters; with both empty, only the timestamp, the limit
// and any times remain.
std::string TkyrHTTP_API_Binance_Futures_Rest::GetIncomeHistory(std::string_view aSymbol,
                                                                std::string_view aIncomeType,
                                                                std::int64_t aStartTime,
                                                                std::int64_t aEndTime, int aLimit) {
  std::string query = "timestamp=" + Stamp() + "&limit=" + std::to_string(aLimit);
  AddText(query, "&symbol=", aSymbol);
  AddText(query, "&incomeType=", aIncomeType);
  AddInt(query, "&startTime=", aStartTime);
  AddInt(query, "&endTime=", aEndTime);
  return DoSignedGet("/v1/income", query);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetNotionalLeverageBracket(std::string_view aSymbol) {
  return DoSignedGet("/v1/leverageBracket", StampQuery(aSymbol));
}

// Places a conditional order with the caller's own side, type and working type, all as text.
// Unlike PlaceStopOrder it sends neither position side nor reduceOnly, which leaves both to the
// exchange's defaults.
std::string TkyrHTTP_API_Binance_Futures_Rest::NewAlgoOrder(std::string_view aSymbol, std::string_view aSide,
                                                            std::string_view aType, double aQuantity,
                                                            double aPrice, double aTriggerPrice,
                                                            std::string_view aTimeInForce,
                                                            std::string_view aWorkingType,
                                                            std::string_view aClientAlgoId) {
  std::string query = "algoType=CONDITIONAL&symbol=" + Enc(aSymbol) + "&side=" + Enc(aSide) +
                      "&type=" + Enc(aType) + "&timestamp=" + Stamp();
  AddNum(query, "&quantity=", aQuantity);
  AddNum(query, "&price=", aPrice);
  AddNum(query, "&triggerPrice=", aTriggerPrice);
  AddText(query, "&timeInForce=", aTimeInForce);
  AddText(query, "&workingType=", aWorkingType);
  AddText(query, "&clientAlgoId=", aClientAlgoId);
  return DoSignedPost("/v1/algoOrder", query, true);
}

// Either id will do; one of the two has to be given to name an order. These are ids of the
// conditional service and not the order ids that CancelOrder takes.
std::string TkyrHTTP_API_Binance_Futures_Rest::CancelAlgoOrder(std::int64_t aAlgoId,
                                                               std::string_view aClientAlgoId) {
  std::string query = "timestamp=" + Stamp();
  AddInt(query, "&algoId=", aAlgoId);
  AddText(query, "&clientAlgoId=", aClientAlgoId);
  return DoSignedDelete("/v1/algoOrder", query);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::QueryAlgoOrder(std::int64_t aAlgoId,
                                                              std::string_view aClientAlgoId) {
  std::string query = "timestamp=" + Stamp();
  AddInt(query, "&algoId=", aAlgoId);
  AddText(query, "&clientAlgoId=", aClientAlgoId);
  return DoSignedGet("/v1/algoOrder", query);
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetOpenAlgoOrders(std::string_view aSymbol) {
  return DoSignedGet("/v1/openAlgoOrders", StampQuery(aSymbol));
}

// Reaches the conditional orders alone; CancelAllOpenOrders covers these and the regular ones.
std::string TkyrHTTP_API_Binance_Futures_Rest::CancelAllAlgoOpenOrders(std::string_view aSymbol) {
  return DoSignedDelete("/v1/algoOpenOrders", "symbol=" + Enc(aSymbol) + "&timestamp=" + Stamp());
}

// ---------------------------------------------------------------------------------------------------
// Account snapshots

TkyrBinanceAccountSnapshot TkyrHTTP_API_Binance_Rest::GetAccountSnapshot(std::string_view aSymbol) {
  TkyrBinanceAccountSnapshot snapshot;
  // Orders and balances come from two requests in a row, so the result is not one instant: an
  // order filled in between can still be listed as open while the balances already show the fill.
  // aSymbol narrows the orders only; the balances are those of the whole account.
  ReadBinanceOpenOrders(GetOpenOrders(aSymbol), snapshot.OpenOrders);
  ReadBinanceSpotBalances(GetAccountInformation(), snapshot.Balances);
  return snapshot;
}

std::string TkyrHTTP_API_Binance_Futures_Rest::GetPositionRisk(std::string_view aSymbol) {
  // Not built with AccountPath, because USDT-M is at version 3 here. An empty symbol is left out
  // and asks for all positions.
  return DoSignedGet(FuturesContracts == bfchCOIN ? "/v1/positionRisk" : "/v3/positionRisk",
                     StampQuery(aSymbol));
}

TkyrBinanceAccountSnapshot TkyrHTTP_API_Binance_Futures_Rest::GetAccountSnapshot(std::string_view aSymbol) {
  TkyrBinanceAccountSnapshot snapshot;
  // Regular orders first, then the conditional ones into the same list, then balances and
  // positions. Four requests one after the other, with the account free to change between them.
  ReadBinanceOpenOrders(GetOpenOrders(aSymbol), snapshot.OpenOrders);
  try {
    ReadBinanceOpenAlgoOrders(GetOpenAlgoOrders(aSymbol), snapshot.OpenOrders);
  } catch (const TkyrHTTPProtocolException& e) {
    // The older coin-margined exchange keeps its conditional orders among the regular ones.
    if (e.ErrorCode != 404) throw;
  }
  ReadBinanceFuturesBalances(GetAccountBalance(), snapshot.Balances);
  ReadBinancePositions(GetPositionRisk(aSymbol), snapshot.Positions);
  return snapshot;
}

}  // namespace kyr
