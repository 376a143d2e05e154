#include "binance/kyrWebSocket_API_Binance.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "base/kyrBase_Exception.h"
#include "binance/kyrBinance_UserStream.h"
#include "http/kyrHTTP_Client.h"
#include "json/kyrJSON.h"
#include "websocket/kyrWebSocket_Client.h"

namespace kyr {

namespace {

// Listen-key resources that answered 410 Gone: retired for good, so the rest of the process does without.
std::mutex gGoneLock;
std::set<std::string> gGone;  // REST base + listen-key path, under gGoneLock

// The lookup is by full URL, so a 410 seen by one component also turns user data off for others
// with the same base and path. The two futures test networks share a REST base by default, yet
// their different listen-key paths keep their entries apart.
bool IsGone(const std::string& aURL) {
  std::lock_guard guard(gGoneLock);
  return gGone.count(aURL) != 0;
}

void SetGone(const std::string& aURL) {
  std::lock_guard guard(gGoneLock);
  gGone.insert(aURL);
}

// A one-shot thread that runs a function; its owner joins it.
class TRunThread : public TkyrIdThread {
 public:
  TRunThread(std::string aName, std::function<void()> aRun)
      : TkyrIdThread(false, false, std::move(aName)), FRun(std::move(aRun)) {
    // Starting in the constructor body, not in the base constructor, means FRun is already filled
    // and Run already resolves to this class when the thread begins.
    TkyrIdThread::Start();
  }
  // The wait has to happen in this destructor: once it returns, FRun is destroyed, and the thread
  // may still be running it.
  ~TRunThread() override { TerminateAndWait(); }
  TRunThread(const TRunThread&) = delete;
  TRunThread& operator=(const TRunThread&) = delete;

 protected:
  void Run() override { FRun(); }

 private:
  std::function<void()> FRun;
};

}  // namespace

// Held through a shared_ptr that the timer handlers copy, so the lock and the flag stay valid even
// when a handler runs after the component is gone. Users take Lock shared; Close takes it
// exclusively. Closed goes from false to true once and is never reset.
struct TkyrWS_API_Binance_Base::TGuard {
  std::shared_mutex Lock;
  bool Closed = false;  // under Lock
};

// ---- TkyrWS_API_Binance_Base ------------------------------------------------------------------------

TkyrWS_API_Binance_Base::TkyrWS_API_Binance_Base() : FGuard(std::make_shared<TGuard>()) {
  // Expiry events are recognised in the raw text handed to DoNotifyRawMessage.
  RawMessages.store(true);
  TLSOptions.Version = tls1_2;
}

TkyrWS_API_Binance_Base::~TkyrWS_API_Binance_Base() {
  Close();
}

void TkyrWS_API_Binance_Base::Close() {
  // The own user data connection ends first: none of its handlers may run against a closing component.
  StopUserData(5000);
  SetDestroying();
  {
    // Waits for hooks and keep-alives under way; later ones return at once.
    std::unique_lock use(FGuard->Lock);
    if (FGuard->Closed) return;
    FGuard->Closed = true;
  }
  std::unique_ptr<TkyrIdThread> reconnect;
  {
    std::lock_guard guard(FReconnectLock);
    reconnect = std::move(FReconnect);
  }
  reconnect.reset();
  StopUserStreamTimer();
  if (auto* client = GetClient()) client->UnRegisterAPI(this);
}

TkyrWSBinanceStreamBase SplitStreamBase(std::string_view aStreamURL) {
  std::string_view base = aStreamURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  // A base copied from a full address ("…/market/ws") is read without its "/ws".
  if (base.ends_with("/ws")) base.remove_suffix(3);
  for (const std::string_view route : {"/market", "/public", "/private"}) {
    // A route is a whole last segment of the path, never a part of the host ("wss://x/market").
    const std::size_t scheme = base.find("://");
    const std::size_t pathStart = base.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (base.ends_with(route) && pathStart != std::string_view::npos &&
        base.size() - route.size() >= pathStart)
      return {std::string(base.substr(0, base.size() - route.size())), std::string(route)};
  }
  return {std::string(base), {}};
}

std::string StreamAddress(const TkyrWSBinanceEndpoint& aEndpoint) {
  TkyrWSBinanceStreamBase base = SplitStreamBase(aEndpoint.StreamURL);
  if (base.Route.empty()) base.Route = aEndpoint.StreamRoute;
  return base.Base + base.Route + "/ws";
}

std::string TkyrWS_API_Binance_Base::GetURL() const {
  return StreamAddress(GetEndpoint());
}

std::string TkyrWS_API_Binance_Base::GetListenKey() const {
  std::lock_guard guard(FUserStreamLock);
  return FListenKey;
}

bool TkyrWS_API_Binance_Base::UserDataEnabled() const {
  return GetEndpoint().UserData == budShared && !IsGone(GetRESTURL() + GetListenKeyPath());
}

std::string TkyrWS_API_Binance_Base::GetDepthLevelText(TkyrWSBinanceDepthLevels aDepth) const {
  switch (aDepth) {
    case bde5:
      return "5";
    case bde10:
      return "10";
    case bde15:
      // Leaves the switch for the final return, so bde15 gives "20", as would a value outside the
      // enum.
      break;
  }
  return "20";
}

std::string TkyrWS_API_Binance_Base::GetChartIntervalText(TkyrWSBinanceChartIntervals aInterval) const {
  // Indexed by the enum value, so the order must match TkyrWSBinanceChartIntervals: bci1h is 5 and
  // kTexts[5] is "1h". There is no range check, so a new interval needs its text at the same
  // position. Case matters at the ends: "1m" is a minute, "1M" a month.
  static const char* const kTexts[] = {"1m", "3m", "5m",  "15m", "30m", "1h", "2h", "4h",
                                       "6h", "8h", "12h", "1d",  "3d",  "1w", "1M"};
  return kTexts[aInterval];
}

// Builds the name from symbol, kind and parameter: "btcusdt" with bskKLine and "15m" gives
// "btcusdt@kline_15m". The symbol is used in the case the caller gives. The all-market kinds
// return fixed names starting with "!" and ignore both texts.
std::string TkyrWS_API_Binance_Base::GetStreamName(TkyrWSBinanceStreamKind aKind, std::string_view aSymbol,
                                                   std::string_view aParameter) const {
  const std::string symbol = std::string(aSymbol) + "@";
  const std::string parameter(aParameter);
  switch (aKind) {
    case bskAggregateTrades:
      return symbol + "aggTrade";
    case bskTrades:
      return symbol + "trade";
    case bskKLine:
      return symbol + "kline_" + parameter;
    case bskMiniTicker:
      return symbol + "miniTicker";
    case bskAllMiniTickers:
      return "!miniTicker@arr";
    case bskTicker:
      return symbol + "ticker";
    case bskAllMarketTickers:
      return "!ticker@arr";
    case bskBookTicker:
      return symbol + "bookTicker";
    case bskAllBookTickers:
      return "!bookTicker";
    case bskPartialBookDepth:  // the level text, and on futures a speed
    case bskDiffDepth:         // on futures a speed
      // Partial depth always brings at least a level, as in "btcusdt@depth5"; with an empty
      // parameter the same expression gives the diff stream, "btcusdt@depth".
      return symbol + "depth" + parameter;
    case bskMarkPrice:
      return symbol + "markPrice" + parameter;
    case bskMarkPriceAllMarket:
      return "!markPrice@arr";
    case bskLiquidationOrders:
      return symbol + "forceOrder";
    case bskAllMarketLiquidationOrders:
      return "!forceOrder@arr";
  }
  // Reached only by a value outside the enum, which yields an empty stream name.
  return {};
}

int TkyrWS_API_Binance_Base::DoSubscribe(TkyrWSBinanceStreamKind aKind, std::string_view aSymbol,
                                         std::string_view aParameter) {
  auto* client = dynamic_cast<TkyrWSClient*>(GetClient());
  if (client == nullptr) return 0;
  const int id = GetNextId();
  client->WriteData(R"({"method": "SUBSCRIBE", "params":[")" +
                    EscapeString(GetStreamName(aKind, aSymbol, aParameter)) + R"("], "id": )" +
                    std::to_string(id) + "}");
  return id;
}

int TkyrWS_API_Binance_Base::DoUnSubscribe(TkyrWSBinanceStreamKind aKind, std::string_view aSymbol,
                                           std::string_view aParameter) {
  auto* client = dynamic_cast<TkyrWSClient*>(GetClient());
  if (client == nullptr) return 0;
  const int id = GetNextId();
  client->WriteData(R"({"method": "UNSUBSCRIBE", "params":[")" +
                    EscapeString(GetStreamName(aKind, aSymbol, aParameter)) + R"("], "id": )" +
                    std::to_string(id) + "}");
  return id;
}

int TkyrWS_API_Binance_Base::DoListSubscriptions() {
  auto* client = dynamic_cast<TkyrWSClient*>(GetClient());
  if (client == nullptr) return 0;
  // Shares the counter with the subscribe requests, so ids do not repeat among the three request
  // types within a connection.
  const int id = GetNextId();
  client->WriteData(R"({"method": "LIST_SUBSCRIPTIONS", "id": )" + std::to_string(id) + "}");
  return id;
}

void TkyrWS_API_Binance_Base::SetClientURL(const std::string& aURL) {
  if (auto* client = GetClient()) client->SetURL(aURL);
}

// Fixes the URL along with the credentials. A key created on the USDT market is therefore still
// renewed and closed there, even if FuturesContracts or TestNet is changed before the next
// activation.
TkyrWS_API_Binance_Base::TUserStreamRequest TkyrWS_API_Binance_Base::SnapshotRequest() const {
  TUserStreamRequest request;
  request.URL = GetRESTURL() + GetListenKeyPath();
  request.ApiKey = FBinance.ApiKey;
  request.Log = FBinance.HTTPLogOptions.Enabled;
  request.LogFileName = FBinance.HTTPLogOptions.FileName;
  request.TLSOptions.Assign(TLSOptions);
  return request;
}

std::string TkyrWS_API_Binance_Base::ListenKeyRequest(const TUserStreamRequest& aRequest,
                                                      TListenKeyCall aCall, const std::string& aListenKey) {
  // A client of its own for each call: the timer thread and the connection hooks can both send
  // requests without sharing HTTP state.
  TkyrIdHTTP http;
  http.SetTLSOptions(aRequest.TLSOptions);
  if (aRequest.Log) {
    http.LogOptions().FileName = aRequest.LogFileName;
    http.SetLog(true);
  }
  // A user-stream request: the key header, neither signed nor time-stamped.
  http.CustomHeaders.push_back("X-MBX-APIKEY: " + aRequest.ApiKey);
  try {
    switch (aCall) {
      case lkcCreate:
        return http.Post(aRequest.URL, {});
      case lkcKeepAlive:
        // The key is put into the query without escaping, which relies on the character check in
        // ReadListenKey.
        return http.Put(aRequest.URL + "?listenKey=" + aListenKey, {});
      case lkcClose:
        return http.Delete(aRequest.URL + "?listenKey=" + aListenKey);
    }
  } catch (const TkyrHTTPProtocolException& e) {
    // The exchange's error text is what a handler wants to show, as the REST clients report it.
    throw TkyrHTTPProtocolException(e.ErrorCode, e.StatusLine, e.ErrorMessage, e.ResponseHeaders,
                                    e.StatusLine + ". " + e.ErrorMessage);
  }
  return {};
}

// Chooses the URL for the coming connection. The guard stays held through the listen-key request,
// so destruction waits until that request has ended.
void TkyrWS_API_Binance_Base::DoBeforeConnect() {
  std::shared_lock use(FGuard->Lock);
  if (FGuard->Closed) return;
  // Request ids start again at 1 for each connection.
  FId.store(0);
  std::string key;
  {
    std::lock_guard guard(FUserStreamLock);
    // Reads and clears the flag in one step, so the kept key serves one reconnection and the next
    // ordinary activation creates its own. If the renewal met a 410, the key is empty and the code
    // goes on to StartUserStream, which sets the plain URL.
    if (std::exchange(FKeepKey, false)) key = FListenKey;
  }
  if (!key.empty()) {
    // The reconnection after an expiry: its key is fresh and its keep-alive already runs.
    SetClientURL(GetURL() + "/" + key);
    return;
  }
  StartUserStream();
}

void TkyrWS_API_Binance_Base::StartUserStream() {
  // Without an API key no listen key is requested and the client's URL is left as it is.
  if (FBinance.ApiKey.empty()) return;
  if (!UserDataEnabled()) {
    SetClientURL(GetURL());
    return;
  }
  const std::string key = CreateListenKey();
  {
    std::lock_guard guard(FUserStreamLock);
    // Stored even when empty, so that a failed creation does not leave the previous key in place
    // for later keep-alive or close requests.
    FListenKey = key;
  }
  if (key.empty()) {
    // A retired resource (410 Gone) is no failure: the endpoint carries market streams only from now on.
    if (!UserDataEnabled()) {
      SetClientURL(GetURL());
      return;
    }
    // Reached when the request failed, in which case DoHTTPException has already reported it, or
    // when the answer held no key. Raising keeps the caller from going on with a URL that lacks
    // user data.
    throw Exception("ListenKey cannot be empty.");
  }
  SetClientURL(GetURL() + "/" + key);
}

// Returns an empty key instead of raising when the request or the parsing fails: errors go to
// DoHTTPException, while a 410 is only recorded. StartUserStream tells the two apart by asking
// UserDataEnabled again.
std::string TkyrWS_API_Binance_Base::CreateListenKey() {
  const TUserStreamRequest request = SnapshotRequest();
  {
    std::lock_guard guard(FUserStreamLock);
    // Keep-alive and close requests reuse this copy, so they go to the same URL with the same API
    // key that created the listen key.
    FRequest = request;
  }
  std::string result;
  try {
    const std::string text = ListenKeyRequest(request, lkcCreate, {});
    if (!text.empty()) result = ReadListenKey(text);
  } catch (const TkyrHTTPProtocolException& e) {
    // Decided on the status alone: the exchange's front proxy answers with an HTML page.
    if (e.ErrorCode == 410) {
      SetGone(request.URL);
      return {};
    }
    DoHTTPException(e);
  } catch (const std::exception& e) {
    DoHTTPException(e);
  }
  // No key, no timer: there would be nothing to renew.
  if (!result.empty()) StartUserStreamTimer();
  return result;
}

void TkyrWS_API_Binance_Base::StartUserStreamTimer() {
  // Ends the previous timer first, so that two timers do not renew keys side by side.
  StopUserStreamTimer();
  auto timer = std::make_unique<TkyrTimer>("UserStream");
  // The interval is read once, so a change to KeepAliveInterval takes effect when the next timer
  // is made. The default of 600000 ms is ten minutes.
  timer->SetInterval(KeepAliveInterval.load());
  // The timer may outlive the component by a moment (it frees itself when stopped from inside a handler):
  // its handlers reach the component only through the guard.
  timer->OnTimer = [this, guard = FGuard](TkyrTimer* /*aSender*/) {
    std::shared_lock use(guard->Lock);
    if (!guard->Closed) KeepAliveUserStream();
  };
  timer->OnException = [this, guard = FGuard](TkyrTimer* /*aSender*/, const std::exception& E) {
    std::shared_lock use(guard->Lock);
    if (!guard->Closed) DoHTTPException(E);
  };
  // Enabled after both handlers are set, so a first tick cannot find them missing.
  timer->SetEnabled(true);
  std::lock_guard guard(FTimerLock);
  FTimerUserStream = std::move(timer);
}

// Moving the pointer out under the lock lets only one of two concurrent callers get the timer. It
// is freed after the lock is released, so FTimerLock is not held while the timer ends.
void TkyrWS_API_Binance_Base::StopUserStreamTimer() {
  std::unique_ptr<TkyrTimer> timer;
  {
    std::lock_guard guard(FTimerLock);
    timer = std::move(FTimerUserStream);
  }
  FreeIdThread(timer);
}

// Copies the request and key under the lock and sends without it, so GetListenKey does not block
// for the length of an HTTP call. A failure is reported and leaves both key and timer in place, so
// a later tick tries again.
void TkyrWS_API_Binance_Base::KeepAliveUserStream() {
  TUserStreamRequest request;
  std::string key;
  {
    std::lock_guard guard(FUserStreamLock);
    request = FRequest;
    key = FListenKey;
  }
  if (key.empty()) return;
  try {
    ListenKeyRequest(request, lkcKeepAlive, key);
  } catch (const std::exception& e) {
    DoHTTPException(e);
  }
}

void TkyrWS_API_Binance_Base::CloseUserStream() {
  TUserStreamRequest request;
  std::string key;
  {
    std::lock_guard guard(FUserStreamLock);
    request = FRequest;
    key = FListenKey;
  }
  if (key.empty()) return;
  try {
    // Only the exact answer "{}" counts as closed; after any other answer or an error the key
    // stays stored.
    if (ListenKeyRequest(request, lkcClose, key) == "{}") {
      std::lock_guard guard(FUserStreamLock);
      // Another thread may have stored a newer key while the request was under way; that one must
      // not be cleared.
      if (FListenKey == key) FListenKey.clear();
    }
  } catch (const std::exception& e) {
    DoHTTPException(e);
  }
}

// Every call of the client goes through the guard, so that the destructor's exclusive turn comes after
// the calls already under way.
void TkyrWS_API_Binance_Base::DoNotifyConnect(TkyrWSConnection* aConnection) {
  std::shared_lock use(FGuard->Lock);
  if (FGuard->Closed) return;
  TkyrWSAPI_client::DoNotifyConnect(aConnection);
  if (FUserDataShared.load() && !GetListenKey().empty()) RaiseUserDataConnected();
}

void TkyrWS_API_Binance_Base::ForgetConnection(const TkyrWSConnection* aConnection) {
  std::shared_lock use(FGuard->Lock);
  if (!FGuard->Closed) TkyrWSAPI_client::ForgetConnection(aConnection);
}

void TkyrWS_API_Binance_Base::DoNotifyDisconnect(TkyrWSConnection* aConnection) {
  {
    std::shared_lock use(FGuard->Lock);
    if (!FGuard->Closed && !IsDestroying()) {
      bool keep = false;
      {
        std::lock_guard guard(FUserStreamLock);
        keep = FKeepKey;
      }
      // The deliberate reconnection after an expiry keeps its fresh key and keep-alive.
      if (!keep) {
        CloseUserStream();
        StopUserStreamTimer();
      }
      if (FUserDataShared.load()) RaiseUserDataDisconnected();
    }
  }
  TkyrWSAPI_client::DoNotifyDisconnect(aConnection);
}

bool TkyrWS_API_Binance_Base::StartUserData(int aTimeout) {
  if (FBinance.ApiKey.empty()) throw Exception("the user data stream needs an API key");
  StopUserData(aTimeout);
  std::lock_guard guard(FUserDataLock);
  const bool shared = UserDataEnabled();
  FUserDataShared = shared;
  FUserDataOn = true;
  if (shared) {
    // The market connection's listen key carries the events: they flow once it is connected, which the
    // caller has seen happen.
    auto* client = dynamic_cast<TkyrWSClient*>(GetClient());
    if (client != nullptr && client->Connection() != nullptr && !GetListenKey().empty())
      RaiseUserDataConnected();
    return true;
  }
  if (ConnectUserData(aTimeout)) return true;
  FUserDataOn = false;
  return false;
}

void TkyrWS_API_Binance_Base::StopUserData(int aTimeout) {
  std::unique_ptr<TkyrBinanceWSAPI> wsapi;
  std::unique_ptr<TkyrBinanceUserStream> userStream;
  {
    std::lock_guard guard(FUserDataLock);
    FUserDataOn = false;
    FUserDataShared = false;
    wsapi = std::move(FWSAPI);
    userStream = std::move(FUserStream);
  }
  // Outside the lock: their last handlers may still be raising events that read the flags above.
  if (wsapi) wsapi->Disconnect(aTimeout);
  if (userStream) userStream->Disconnect(aTimeout);
}

void TkyrWS_API_Binance_Base::RaiseUserDataConnected() {
  if (FUserDataOn.load() && OnUserDataConnected) OnUserDataConnected();
}

void TkyrWS_API_Binance_Base::RaiseUserDataDisconnected() {
  if (FUserDataOn.load() && OnUserDataDisconnected) OnUserDataDisconnected();
}

void TkyrWS_API_Binance_Base::RaiseUserEvent(const TkyrBinanceUserEvent& aEvent) {
  if (FUserDataOn.load() && OnUserEvent) OnUserEvent(aEvent);
}

void TkyrWS_API_Binance_Base::RaiseUserDataError(const std::string& aError) {
  if (FUserDataOn.load() && OnUserDataError) OnUserDataError(aError);
}

std::string TkyrWS_API_Binance_Base::GetVenueBase() const {
  return SplitStreamBase(GetEndpoint().StreamURL).Base;
}

std::string ReadListenKey(std::string_view aAnswer) {
  TkyrJSON document;
  document.Read(aAnswer);
  const TkyrObjectJSON* node = document.GetNode("listenKey");
  // A missing member gives "". So does an empty value, since all_of is true for an empty range.
  if (node == nullptr) return {};
  std::string key = node->GetValueText();
  // These characters need no escaping in a path or query. A key such as "ab&c=1" would add a query
  // parameter and is refused here.
  const bool unreserved = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
  if (!unreserved) throw Exception("The exchange answered a malformed listenKey.");
  return key;
}

bool TkyrWS_API_Binance_Base::IsExpiry(std::string_view aText) {
  // Most messages are market data: only a text that names the event is read.
  if (aText.find("listenKeyExpired") == std::string_view::npos) return false;
  TkyrJSON document;
  document.Read(aText);
  const TkyrObjectJSON* event = document.GetNode("e");
  return event != nullptr && event->GetValueText() == "listenKeyExpired";
}

bool TkyrWS_API_Binance_Base::IsServerShutdown(std::string_view aText) {
  // Most messages are market data: only a text that names the event is read.
  if (aText.find("serverShutdown") == std::string_view::npos) return false;
  TkyrJSON document;
  document.Read(aText);
  return IsServerShutdown(document);
}

bool TkyrWS_API_Binance_Base::IsServerShutdown(const TkyrJSON& aDocument) {
  const auto named = [](const auto* aEvent) {
    const TkyrObjectJSON* type = aEvent == nullptr ? nullptr : aEvent->GetNode("e");
    return type != nullptr && type->GetValueText() == "serverShutdown";
  };
  return named(&aDocument) || named(aDocument.GetNode("data")) || named(aDocument.GetNode("event"));
}

namespace {

// Reads a stream message's event type in one pass that stops at the first "e" it meets: at the top of a
// bare event, or in the object under "data" (a combined stream) or "event" (the WebSocket API). The
// exchange's messages are one or the other, and a market event names its type first, so a ticker is
// decided by its first member. Values in between are stepped over, strings included, so text inside a
// string value is never taken for a member. Anything beyond plain JSON (the lenient reader's comments,
// unquoted names) leaves it undecided, and the caller falls back to reading the whole text.
class TEventTypeScan {
 public:
  explicit TEventTypeScan(std::string_view aText) : FText(aText) {}

  bool Read() { return Object(true, false) && (Found || AtEnd()); }

  bool Found = false;
  bool Wrapped = false;
  std::string_view Type;

 private:
  bool AtEnd() {
    SkipBlanks();
    return FPos == FText.size();
  }
  void SkipBlanks() {
    while (FPos < FText.size() &&
           (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' || FText[FPos] == '\r')) {
      ++FPos;
    }
  }
  bool Peek(char aChar) {
    SkipBlanks();
    return FPos < FText.size() && FText[FPos] == aChar;
  }
  // A string as written (escapes kept, as the document reader keeps them), without its quotes.
  bool String(std::string_view& aValue) {
    if (!Peek('"')) return false;
    const std::size_t start = ++FPos;
    for (;;) {
      const std::size_t at = FText.find_first_of("\"\\", FPos);
      if (at == std::string_view::npos) return false;
      if (FText[at] == '"') {
        aValue = FText.substr(start, at - start);
        FPos = at + 1;
        return true;
      }
      FPos = at + 2;  // an escape: the character after the backslash is content
    }
  }
  // Steps over one value of any kind.
  bool Value() {
    SkipBlanks();
    if (FPos >= FText.size()) return false;
    std::string_view ignored;
    switch (FText[FPos]) {
      case '"':
        return String(ignored);
      case '{':
        return Object(false, false);
      case '[':
        return Array();
      default:
        break;
    }
    const std::size_t start = FPos;
    while (FPos < FText.size() &&
           std::string_view("-+.0123456789eEtruefalsn").find(FText[FPos]) != std::string_view::npos) {
      ++FPos;
    }
    return FPos > start;
  }
  bool Array() {
    ++FPos;  // [
    if (Peek(']')) {
      ++FPos;
      return true;
    }
    for (;;) {
      if (!Value()) return false;
      if (Peek(',')) {
        ++FPos;
        continue;
      }
      if (!Peek(']')) return false;
      ++FPos;
      return true;
    }
  }
  // Steps over an object's members. In a searched object (the top, or a wrapper under it) an "e" member
  // with a string ends the scan: that string is the type.
  bool Object(bool aSearched, bool aWrapper) {
    if (!Peek('{')) return false;
    ++FPos;
    if (Peek('}')) {
      ++FPos;
      return true;
    }
    for (;;) {
      std::string_view name;
      if (!String(name) || !Peek(':')) return false;
      ++FPos;
      if (aSearched && name == "e" && Peek('"')) {
        Found = true;
        Wrapped = aWrapper;
        return String(Type);
      }
      const bool wrapper = aSearched && !aWrapper && (name == "data" || name == "event") && Peek('{');
      if (!(wrapper ? Object(true, true) : Value())) return false;
      if (Found) return true;
      if (Peek(',')) {
        ++FPos;
        continue;
      }
      if (!Peek('}')) return false;
      ++FPos;
      return true;
    }
  }

  std::string_view FText;
  std::size_t FPos = 0;
};

// The account events that ride a shared listen key's market connection.
bool IsUserDataType(std::string_view aType) {
  return aType == "executionReport" || aType == "ORDER_TRADE_UPDATE" || aType == "ACCOUNT_UPDATE" ||
         aType == "ALGO_UPDATE" || aType == "outboundAccountPosition" || aType == "balanceUpdate" ||
         aType == "listenKeyExpired";
}

}  // namespace

TkyrWS_API_Binance_Base::TStreamMessageKind TkyrWS_API_Binance_Base::ClassifyStreamMessage(
    std::string_view aText) {
  TStreamMessageKind kind;
  TEventTypeScan scan(aText);
  if (scan.Read()) {
    kind.Shutdown = scan.Type == "serverShutdown";
    kind.UserData = IsUserDataType(scan.Type);
    kind.Expiry = !scan.Wrapped && scan.Type == "listenKeyExpired";
    return kind;
  }
  // Not plain JSON: the text is searched for the names, and read whole where one occurs.
  kind.Shutdown = IsServerShutdown(aText);
  kind.UserData = aText.find("executionReport") != std::string_view::npos ||
                  aText.find("_UPDATE") != std::string_view::npos ||
                  aText.find("outboundAccountPosition") != std::string_view::npos ||
                  aText.find("balanceUpdate") != std::string_view::npos ||
                  aText.find("listenKeyExpired") != std::string_view::npos;
  kind.Expiry = IsExpiry(aText);
  return kind;
}

void TkyrWS_API_Binance_Base::DoNotifyRawMessage(TkyrWSConnection* /*aConnection*/,
                                                 const std::string& aText) {
  // Without a shared listen key only the two notices matter, and a search for each one's name passes
  // over market data faster than any reading: a book ticker or a depth snapshot names no event type, so
  // the scan would walk all of it. Both ways give the same notices.
  const TStreamMessageKind kind = FUserDataShared.load()
                                      ? ClassifyStreamMessage(aText)
                                      : TStreamMessageKind{IsServerShutdown(aText), false, IsExpiry(aText)};
  if (kind.Shutdown) {
    std::shared_lock use(FGuard->Lock);
    if (FGuard->Closed) return;
    // The server is going down for maintenance: a new connection lands on one that stays. The listen key
    // is still good and goes with it.
    if (!GetListenKey().empty()) {
      std::lock_guard guard(FUserStreamLock);
      FKeepKey = true;
    }
    StartReconnect();
    return;
  }
  // A shared listen key's events ride among the market data.
  if (kind.UserData) {
    std::shared_lock use(FGuard->Lock);
    if (FGuard->Closed) return;
    for (const TkyrBinanceUserEvent& event : ParseBinanceUserEvents(aText)) RaiseUserEvent(event);
  }
  if (!kind.Expiry) return;
  std::shared_lock use(FGuard->Lock);
  // Without a key of ours the connection carries no user data that could have expired.
  if (FGuard->Closed || GetListenKey().empty()) return;
  // The exchange keeps the connection open but silent: user data flows again only on a connection with a
  // valid key, so a new key is made and the client reconnects with it. The dead key is not kept alive.
  StopUserStreamTimer();
  StartUserStream();
  {
    std::lock_guard guard(FUserStreamLock);
    FKeepKey = true;
  }
  StartReconnect();
}

void TkyrWS_API_Binance_Base::StartReconnect() {
  auto* client = dynamic_cast<TkyrWSClient*>(GetClient());
  if (client == nullptr) return;
  std::unique_ptr<TkyrIdThread> previous;
  std::lock_guard guard(FReconnectLock);
  previous = std::move(FReconnect);
  // Not on the read thread, which the deactivation stops; under the component lock, as the client's own
  // start and stop threads.
  FReconnect = std::make_unique<TRunThread>("binance-reconnect", [client] {
    client->EnterCS();
    try {
      // Deactivating runs the disconnect hook, which sees FKeepKey and keeps the key; activating
      // runs DoBeforeConnect, which consumes the flag and uses that key.
      client->SetActive(false);
      // An exception from either call is swallowed below, so LeaveCS is still reached and the
      // client's lock is not left held.
      client->SetActive(true);
    } catch (...) {  // activation reports its own failures
    }
    client->LeaveCS();
  });
  if (previous) {
    // An earlier reconnection has long ended: one expiry comes per key and connection.
    previous->Terminate();
    previous->WaitFor();
  }
}

// Without a handler the error is dropped. From the hooks and the timer it runs on their thread
// with the guard held shared, so a handler must not destroy the component there: Close would wait
// for its own caller.
void TkyrWS_API_Binance_Base::DoHTTPException(const std::exception& E) {
  if (OnBinanceHTTPException) OnBinanceHTTPException(this, E);
}

void TkyrWS_API_Binance_Base::CarryOver(TkyrHTTP_API_Binance& aREST) {
  TkyrHTTPBinance_Options& options = aREST.BinanceOptions();
  if (options.ApiKey != FBinance.ApiKey) options.ApiKey = FBinance.ApiKey;
  if (options.ApiSecret != FBinance.ApiSecret) options.ApiSecret = FBinance.ApiSecret;
  if (options.Signer != FBinance.Signer) options.Signer = FBinance.Signer;
  if (options.TestNet != FBinance.TestNet) options.TestNet = FBinance.TestNet;
  const TkyrWSBinanceRestLog_Options& log = FBinance.HTTPLogOptions.REST;
  if (options.LogOptions.Enabled != log.Enabled) {
    options.LogOptions.Enabled = log.Enabled;
    options.LogOptions.FileName = log.FileName;
  }
  auto carry = [](std::string& aTarget, const std::string& aSource) {
    if (aTarget != aSource) aTarget = aSource;
  };
  carry(aREST.Endpoints.SpotLive, Endpoints.SpotLive.RESTURL);
  carry(aREST.Endpoints.SpotTestNet, Endpoints.SpotTestNet.RESTURL);
  carry(aREST.Endpoints.USDTLive, Endpoints.USDTLive.RESTURL);
  carry(aREST.Endpoints.COINLive, Endpoints.COINLive.RESTURL);
}

// ---- TkyrWS_API_Binance -----------------------------------------------------------------------------

TkyrWS_API_Binance::~TkyrWS_API_Binance() {
  Close();
}

const TkyrWSBinanceEndpoint& TkyrWS_API_Binance::GetEndpoint() const {
  return Binance().TestNet ? Endpoints.SpotTestNet : Endpoints.SpotLive;
}

std::string TkyrWS_API_Binance::GetRESTURL() const {
  return GetEndpoint().RESTURL;
}

TkyrHTTP_API_Binance_Rest& TkyrWS_API_Binance::REST_API() {
  // Covers creation and the copying of settings, so concurrent first reads get the same client.
  // The reference stays valid as long as the component lives.
  std::lock_guard guard(FRESTLock);
  if (!FREST_API) {
    FREST_API = std::make_unique<TkyrHTTP_API_Binance_Rest>();
    FREST_API->TLSOptions.Assign(TLSOptions);
    // Capturing this is enough, since the component owns the client. REST errors thus arrive at
    // the same OnBinanceHTTPException event as listen-key errors.
    FREST_API->OnHTTPAPIException = [this](TkyrHTTPAPI_client* /*aSender*/, const std::exception& E) {
      DoRESTException(E);
    };
  }
  CarryOver(*FREST_API);
  return *FREST_API;
}

bool TkyrWS_API_Binance::ConnectUserData(int aTimeout) {
  auto wsapi = std::make_unique<TkyrBinanceWSAPI>();
  wsapi->ApiKey = Binance().ApiKey;
  wsapi->ApiSecret = Binance().ApiSecret;
  wsapi->Signer = Binance().Signer;
  wsapi->TestNet = Binance().TestNet;
  wsapi->Endpoints = WSAPIEndpoints;
  wsapi->Client().TLSOptions.Assign(TLSOptions);
  wsapi->OnUserEvent = [this](const TkyrBinanceUserEvent& aEvent) { RaiseUserEvent(aEvent); };
  wsapi->OnSubscribed = [this](std::int64_t /*aSubscriptionId*/) { RaiseUserDataConnected(); };
  wsapi->OnDisconnected = [this] { RaiseUserDataDisconnected(); };
  wsapi->OnError = [this](const std::string& aError) { RaiseUserDataError(aError); };
  const bool connected = wsapi->Connect(aTimeout);
  // Kept when the first attempt failed too: its watchdog goes on trying, and StopUserData ends it.
  FWSAPI = std::move(wsapi);
  return connected;
}

int TkyrWS_API_Binance::SubscribeAggregateTrades(std::string_view aSymbol) {
  return DoSubscribe(bskAggregateTrades, aSymbol, {});
}
int TkyrWS_API_Binance::UnSubscribeAggregateTrades(std::string_view aSymbol) {
  return DoUnSubscribe(bskAggregateTrades, aSymbol, {});
}
int TkyrWS_API_Binance::SubscribeTrades(std::string_view aSymbol) {
  return DoSubscribe(bskTrades, aSymbol, {});
}
int TkyrWS_API_Binance::UnSubscribeTrades(std::string_view aSymbol) {
  return DoUnSubscribe(bskTrades, aSymbol, {});
}
int TkyrWS_API_Binance::SubscribeKLine(std::string_view aSymbol, TkyrWSBinanceChartIntervals aInterval) {
  // The interval text is a temporary that lives until the call ends, so an override of DoSubscribe
  // may read the view but must not keep it. For bci4h the stream is "btcusdt@kline_4h".
  return DoSubscribe(bskKLine, aSymbol, GetChartIntervalText(aInterval));
}
int TkyrWS_API_Binance::UnSubscribeKLine(std::string_view aSymbol, TkyrWSBinanceChartIntervals aInterval) {
  return DoUnSubscribe(bskKLine, aSymbol, GetChartIntervalText(aInterval));
}
int TkyrWS_API_Binance::SubscribeMiniTicker(std::string_view aSymbol) {
  return DoSubscribe(bskMiniTicker, aSymbol, {});
}
int TkyrWS_API_Binance::UnSubscribeMiniTicker(std::string_view aSymbol) {
  return DoUnSubscribe(bskMiniTicker, aSymbol, {});
}
int TkyrWS_API_Binance::SubscribeAllMiniTickers() {
  // No symbol is needed: the all-market name is fixed.
  return DoSubscribe(bskAllMiniTickers, {}, {});
}
int TkyrWS_API_Binance::UnSubscribeAllMiniTickers() {
  return DoUnSubscribe(bskAllMiniTickers, {}, {});
}
int TkyrWS_API_Binance::SubscribeTicker(std::string_view aSymbol) {
  return DoSubscribe(bskTicker, aSymbol, {});
}
int TkyrWS_API_Binance::UnSubscribeTicker(std::string_view aSymbol) {
  return DoUnSubscribe(bskTicker, aSymbol, {});
}
int TkyrWS_API_Binance::SubscribeAllMarketTickers() {
  return DoSubscribe(bskAllMarketTickers, {}, {});
}
int TkyrWS_API_Binance::UnSubscribeAllMarketTickers() {
  return DoUnSubscribe(bskAllMarketTickers, {}, {});
}
int TkyrWS_API_Binance::SubscribeBookTicker(std::string_view aSymbol) {
  return DoSubscribe(bskBookTicker, aSymbol, {});
}
int TkyrWS_API_Binance::UnSubscribeBookTicker(std::string_view aSymbol) {
  return DoUnSubscribe(bskBookTicker, aSymbol, {});
}
int TkyrWS_API_Binance::SubscribeAllBookTickers() {
  return DoSubscribe(bskAllBookTickers, {}, {});
}
int TkyrWS_API_Binance::UnSubscribeAllBookTickers() {
  return DoUnSubscribe(bskAllBookTickers, {}, {});
}
int TkyrWS_API_Binance::SubscribePartialBookDepth(std::string_view aSymbol, TkyrWSBinanceDepthLevels aDepth) {
  // bde10 gives "btcusdt@depth10", and bde15 gives "btcusdt@depth20".
  return DoSubscribe(bskPartialBookDepth, aSymbol, GetDepthLevelText(aDepth));
}
int TkyrWS_API_Binance::UnSubscribePartialBookDepth(std::string_view aSymbol,
                                                    TkyrWSBinanceDepthLevels aDepth) {
  // Goes through the same level text as the subscription, so bde15 again names the 20-level
  // stream.
  return DoUnSubscribe(bskPartialBookDepth, aSymbol, GetDepthLevelText(aDepth));
}
int TkyrWS_API_Binance::SubscribeDiffDepth(std::string_view aSymbol) {
  return DoSubscribe(bskDiffDepth, aSymbol, {});
}
int TkyrWS_API_Binance::UnSubscribeDiffDepth(std::string_view aSymbol) {
  return DoUnSubscribe(bskDiffDepth, aSymbol, {});
}

// ---- TkyrWS_API_Binance_Futures ---------------------------------------------------------------------

TkyrWS_API_Binance_Futures::~TkyrWS_API_Binance_Futures() {
  FPublicReconnect.Stop();
  std::unique_ptr<TkyrWebSocketClient> publicClient;
  {
    std::lock_guard guard(FPublicConnectLock);
    publicClient = std::move(FPublic);
  }
  // Its messages go to the attached client: it ends before the component detaches.
  if (publicClient) publicClient->Disconnect(5000);
  publicClient.reset();
  Close();
}

bool TkyrWS_API_Binance_Futures::ConnectUserData(int aTimeout) {
  auto stream = std::make_unique<TkyrBinanceUserStream>();
  const bool coin = FuturesContracts.load() == bfcCOIN;
  stream->ApiKey = Binance().ApiKey;
  stream->Endpoint = BinanceUserStreamEndpoint(coin ? busCOIN : busUSDT, Binance().TestNet);
  stream->Endpoint.RESTURL = GetRESTURL();
  stream->Endpoint.StreamURL = GetVenueBase();
  stream->TLSOptions.Assign(TLSOptions);
  stream->Client().TLSOptions.Assign(TLSOptions);
  stream->OnUserEvent = [this](const TkyrBinanceUserEvent& aEvent) { RaiseUserEvent(aEvent); };
  stream->OnConnected = [this] { RaiseUserDataConnected(); };
  stream->OnDisconnected = [this] { RaiseUserDataDisconnected(); };
  stream->OnError = [this](const std::string& aError) { RaiseUserDataError(aError); };
  const bool connected = stream->Connect(aTimeout);
  FUserStream = std::move(stream);
  return connected;
}

std::string TkyrWS_API_Binance_Futures::GetPublicURL() const {
  const TkyrWSBinanceEndpoint& endpoint = GetEndpoint();
  TkyrWSBinanceStreamBase base = SplitStreamBase(endpoint.StreamURL);
  if (base.Route.empty()) base.Route = endpoint.StreamRoute;
  if (base.Route != "/market") return {};
  return base.Base + "/public/ws";
}

TkyrWebSocketClient& TkyrWS_API_Binance_Futures::PublicClient() {
  std::lock_guard guard(FPublicConnectLock);
  if (!FPublic) {
    auto client = std::make_unique<TkyrWebSocketClient>();
    client->SetNotifyEvents(neNoSync);
    client->HeartBeat.Enabled = true;
    client->HeartBeat.Interval = 180;
    client->HeartBeat.Timeout = 600;
    client->WatchDog.Enabled = true;
    client->WatchDog.Interval = 5;
    client->TLSOptions.Assign(TLSOptions);
    // The handlers name the client itself: the component's pointer to it changes on the way out.
    TkyrWebSocketClient* raw = client.get();
    client->OnConnect = [this, raw](TkyrWSConnection* /*aConnection*/) { DoPublicConnect(*raw); };
    client->OnMessage = [this, raw](TkyrWSConnection* aConnection, const std::string& aText) {
      DoPublicMessage(*raw, aConnection, aText);
    };
    client->OnException = [this](TkyrWSConnection* aConnection, const std::exception& E) {
      if (OnException) OnException(aConnection, E);
    };
    FPublic = std::move(client);
  }
  return *FPublic;
}

bool TkyrWS_API_Binance_Futures::IsPublicStream(TkyrWSBinanceStreamKind aKind) {
  return aKind == bskBookTicker || aKind == bskAllBookTickers || aKind == bskPartialBookDepth ||
         aKind == bskDiffDepth;
}

int TkyrWS_API_Binance_Futures::DoSubscribe(TkyrWSBinanceStreamKind aKind, std::string_view aSymbol,
                                            std::string_view aParameter) {
  if (!IsPublicStream(aKind) || GetPublicURL().empty())
    return TkyrWS_API_Binance_Base::DoSubscribe(aKind, aSymbol, aParameter);
  return SendPublic(true, GetStreamName(aKind, aSymbol, aParameter));
}

int TkyrWS_API_Binance_Futures::DoUnSubscribe(TkyrWSBinanceStreamKind aKind, std::string_view aSymbol,
                                              std::string_view aParameter) {
  if (!IsPublicStream(aKind) || GetPublicURL().empty())
    return TkyrWS_API_Binance_Base::DoUnSubscribe(aKind, aSymbol, aParameter);
  return SendPublic(false, GetStreamName(aKind, aSymbol, aParameter));
}

int TkyrWS_API_Binance_Futures::SendPublic(bool aSubscribe, const std::string& aName) {
  TkyrWebSocketClient& client = PublicClient();
  std::lock_guard guard(FPublicConnectLock);
  if (aSubscribe && client.Connection() == nullptr) {
    FPublicReconnect.Allow();
    if (std::string url = GetPublicURL(); url != FPublicURL) {
      client.SetURL(url);
      FPublicURL = std::move(url);
    }
    // The names known so far are subscribed by its connect handler; this one follows below.
    if (!client.Connect(PublicConnectTimeout.load())) return 0;
  }
  {
    std::lock_guard names(FPublicLock);
    if (aSubscribe) {
      FPublicNames.insert(aName);
    } else {
      FPublicNames.erase(aName);
    }
  }
  if (client.Connection() == nullptr) return 0;
  const int id = GetNextId();
  client.WriteData(std::string(R"({"method": ")") + (aSubscribe ? "SUBSCRIBE" : "UNSUBSCRIBE") +
                   R"(", "params":[")" + EscapeString(aName) + R"("], "id": )" + std::to_string(id) + "}");
  return id;
}

void TkyrWS_API_Binance_Futures::StopPublic(int aTimeout) {
  FPublicReconnect.Stop();
  TkyrWebSocketClient* client = nullptr;
  {
    std::lock_guard guard(FPublicConnectLock);
    client = FPublic.get();
    FPublicURL.clear();
  }
  if (client != nullptr && client->GetActive()) client->Disconnect(aTimeout);
  std::lock_guard names(FPublicLock);
  FPublicNames.clear();
}

void TkyrWS_API_Binance_Futures::DoPublicConnect(TkyrWebSocketClient& aClient) {
  std::string params;
  {
    std::lock_guard names(FPublicLock);
    for (const std::string& name : FPublicNames) {
      if (!params.empty()) params += ',';
      params += '"' + EscapeString(name) + '"';
    }
  }
  // A reconnection (the watchdog's, a maintenance notice's) subscribes what was subscribed before.
  if (params.empty()) return;
  aClient.WriteData(R"({"method": "SUBSCRIBE", "params":[)" + params + R"(], "id": )" +
                    std::to_string(GetNextId()) + "}");
}

void TkyrWS_API_Binance_Futures::DoPublicMessage(TkyrWebSocketClient& aClient, TkyrWSConnection* aConnection,
                                                 const std::string& aText) {
  if (IsServerShutdown(aText)) {
    FPublicReconnect.Start(aClient);
    return;
  }
  TkyrWSComponent_Client* client = GetClient();
  if (client != nullptr && client->OnMessage) client->OnMessage(aConnection, aText);
}

// Contract type and network together select one of four endpoints; any contract value other than
// bfcCOIN means USDT.
const TkyrWSBinanceEndpoint& TkyrWS_API_Binance_Futures::GetEndpoint() const {
  const bool testNet = Binance().TestNet;
  if (FuturesContracts.load() == bfcCOIN) return testNet ? Endpoints.COINTestNet : Endpoints.COINLive;
  return testNet ? Endpoints.USDTTestNet : Endpoints.USDTLive;
}

std::string TkyrWS_API_Binance_Futures::GetRESTURL() const {
  return GetEndpoint().RESTURL;
}

// The REST base and this path come from separate reads of FuturesContracts, so the setting must
// stay put while SnapshotRequest joins them.
std::string TkyrWS_API_Binance_Futures::GetListenKeyPath() const {
  return FuturesContracts.load() == bfcCOIN ? "/dapi/v1/listenKey" : "/fapi/v1/listenKey";
}

TkyrHTTP_API_Binance_Futures_Rest& TkyrWS_API_Binance_Futures::REST_API() {
  std::lock_guard guard(FRESTLock);
  if (!FREST_API) {
    FREST_API = std::make_unique<TkyrHTTP_API_Binance_Futures_Rest>();
    FREST_API->TLSOptions.Assign(TLSOptions);
    FREST_API->OnHTTPAPIException = [this](TkyrHTTPAPI_client* /*aSender*/, const std::exception& E) {
      DoRESTException(E);
    };
  }
  CarryOver(*FREST_API);
  // Read once, so the contract type and the test network URL chosen below belong to the same
  // market.
  const bool coin = FuturesContracts.load() == bfcCOIN;
  const TkyrHTTPBinanceFuturesContracts contracts = coin ? bfchCOIN : bfchUSDT;
  if (FREST_API->FuturesContracts != contracts) FREST_API->FuturesContracts = contracts;
  const std::string& testNet = coin ? Endpoints.COINTestNet.RESTURL : Endpoints.USDTTestNet.RESTURL;
  // Written only on a difference, as in CarryOver, so that repeated reads with unchanged settings
  // do not touch a string another thread may be using.
  if (FREST_API->Endpoints.FuturesTestNet != testNet) FREST_API->Endpoints.FuturesTestNet = testNet;
  return *FREST_API;
}

int TkyrWS_API_Binance_Futures::SubscribeAggregateTrades(std::string_view aSymbol) {
  return DoSubscribe(bskAggregateTrades, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::UnSubscribeAggregateTrades(std::string_view aSymbol) {
  return DoUnSubscribe(bskAggregateTrades, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::SubscribeMarkPrice(std::string_view aSymbol, std::string_view aUpdateSpeed) {
  // The speed carries its own "@": "btcusdt" and "@1s" give "btcusdt@markPrice@1s".
  return DoSubscribe(bskMarkPrice, aSymbol, aUpdateSpeed);
}
int TkyrWS_API_Binance_Futures::UnSubscribeMarkPrice(std::string_view aSymbol) {
  return DoUnSubscribe(bskMarkPrice, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::SubscribeMarkPriceAllMarket(std::string_view /*aSymbol*/,
                                                            std::string_view /*aUpdateSpeed*/) {
  return DoSubscribe(bskMarkPriceAllMarket, {}, {});
}
int TkyrWS_API_Binance_Futures::UnSubscribeMarkPriceAllMarket(std::string_view /*aSymbol*/) {
  return DoUnSubscribe(bskMarkPriceAllMarket, {}, {});
}
int TkyrWS_API_Binance_Futures::SubscribeKLine(std::string_view aSymbol,
                                               TkyrWSBinanceChartIntervals aInterval) {
  return DoSubscribe(bskKLine, aSymbol, GetChartIntervalText(aInterval));
}
int TkyrWS_API_Binance_Futures::UnSubscribeKLine(std::string_view aSymbol,
                                                 TkyrWSBinanceChartIntervals aInterval) {
  return DoUnSubscribe(bskKLine, aSymbol, GetChartIntervalText(aInterval));
}
int TkyrWS_API_Binance_Futures::SubscribeMiniTicker(std::string_view aSymbol) {
  return DoSubscribe(bskMiniTicker, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::UnSubscribeMiniTicker(std::string_view aSymbol) {
  return DoUnSubscribe(bskMiniTicker, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::SubscribeAllMiniTickers() {
  return DoSubscribe(bskAllMiniTickers, {}, {});
}
int TkyrWS_API_Binance_Futures::UnSubscribeAllMiniTickers() {
  return DoUnSubscribe(bskAllMiniTickers, {}, {});
}
int TkyrWS_API_Binance_Futures::SubscribeTicker(std::string_view aSymbol) {
  return DoSubscribe(bskTicker, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::UnSubscribeTicker(std::string_view aSymbol) {
  return DoUnSubscribe(bskTicker, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::SubscribeAllMarketTickers() {
  return DoSubscribe(bskAllMarketTickers, {}, {});
}
int TkyrWS_API_Binance_Futures::UnSubscribeAllMarketTickers() {
  return DoUnSubscribe(bskAllMarketTickers, {}, {});
}
int TkyrWS_API_Binance_Futures::SubscribeBookTicker(std::string_view aSymbol) {
  return DoSubscribe(bskBookTicker, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::UnSubscribeBookTicker(std::string_view aSymbol) {
  return DoUnSubscribe(bskBookTicker, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::SubscribeAllBookTickers() {
  return DoSubscribe(bskAllBookTickers, {}, {});
}
int TkyrWS_API_Binance_Futures::UnSubscribeAllBookTickers() {
  return DoUnSubscribe(bskAllBookTickers, {}, {});
}
int TkyrWS_API_Binance_Futures::SubscribeLiquidationOrders(std::string_view aSymbol) {
  // Gives "btcusdt@forceOrder", the forced orders of one symbol; the all-market variant below uses
  // "!forceOrder@arr" instead.
  return DoSubscribe(bskLiquidationOrders, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::UnSubscribeLiquidationOrders(std::string_view aSymbol) {
  return DoUnSubscribe(bskLiquidationOrders, aSymbol, {});
}
int TkyrWS_API_Binance_Futures::SubscribeAllMarketLiquidationOrders() {
  return DoSubscribe(bskAllMarketLiquidationOrders, {}, {});
}
int TkyrWS_API_Binance_Futures::UnSubscribeAllMarketLiquidationOrders() {
  return DoUnSubscribe(bskAllMarketLiquidationOrders, {}, {});
}
int TkyrWS_API_Binance_Futures::SubscribePartialBookDepth(std::string_view aSymbol,
                                                          TkyrWSBinanceDepthLevels aDepth,
                                                          std::string_view aUpdateSpeed) {
  // Level first, then speed: bde5 and "@100ms" form "5@100ms", and the stream is
  // "btcusdt@depth5@100ms". The view is converted to a string because the two cannot be joined
  // with + directly.
  return DoSubscribe(bskPartialBookDepth, aSymbol, GetDepthLevelText(aDepth) + std::string(aUpdateSpeed));
}
int TkyrWS_API_Binance_Futures::UnSubscribePartialBookDepth(std::string_view aSymbol,
                                                            TkyrWSBinanceDepthLevels aDepth) {
  return DoUnSubscribe(bskPartialBookDepth, aSymbol, GetDepthLevelText(aDepth));
}
// With "@100ms" the stream is "btcusdt@depth@100ms"; an empty speed gives the same name as the
// spot version, "btcusdt@depth".
int TkyrWS_API_Binance_Futures::SubscribeDiffDepth(std::string_view aSymbol, std::string_view aUpdateSpeed) {
  // The speed follows the stream kind, as for partial depth and mark price.
  return DoSubscribe(bskDiffDepth, aSymbol, aUpdateSpeed);
}
int TkyrWS_API_Binance_Futures::UnSubscribeDiffDepth(std::string_view aSymbol) {
  return DoUnSubscribe(bskDiffDepth, aSymbol, {});
}

}  // namespace kyr
