#include "app/uTradeBarBinance.h"

#include "app/uTradeBarEndpoints.h"
#include "app/uTradeBarHelpers.h"
#include "base/kyrBase_Helpers.h"
#include "binance/kyrBinance_Query.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

namespace tradebar {

namespace {

constexpr const char* kInvalidSymbol = R"(Invalid symbol. {"code":-1121,"msg":"Invalid symbol."})";

// Requests of ours in progress on this thread: their failures are the caller's, while failures met on the
// stream's threads are not anyone's to catch.
thread_local int tRequests = 0;

class TRequesting {
 public:
  TRequesting() { ++tRequests; }
  ~TRequesting() { --tRequests; }
  TRequesting(const TRequesting&) = delete;
  TRequesting& operator=(const TRequesting&) = delete;
};

// A snapshot in progress on this thread: its requests' failures keep their own type, so that the snapshot
// can tell a missing service from a failure, and none of them is taken for an empty answer.
thread_local int tSnapshots = 0;

class TSnapshotting {
 public:
  TSnapshotting() { ++tSnapshots; }
  ~TSnapshotting() { --tSnapshots; }
  TSnapshotting(const TSnapshotting&) = delete;
  TSnapshotting& operator=(const TSnapshotting&) = delete;
};

// The request weight allowed a minute, as the exchange information lists it; without it, the documented
// limits (spot 6000, futures 2400).
std::int64_t RequestWeightLimit(const std::string& aExchangeInfo, TkyrBinanceMarket aMarket) {
  kyr::TkyrJSON document;
  document.Read(aExchangeInfo);
  if (const kyr::TkyrObjectJSON* limits = document.GetNode("rateLimits"); limits != nullptr) {
    for (std::int64_t i = 0; i < limits->GetCount(); ++i) {
      const kyr::TkyrObjectJSON* limit = limits->GetItem(i);
      if (limit == nullptr || MemberText(limit, "rateLimitType") != "REQUEST_WEIGHT" ||
          MemberText(limit, "interval") != "MINUTE" || MemberText(limit, "intervalNum") != "1")
        continue;
      std::int64_t value = 0;
      const std::string text = MemberText(limit, "limit");
      if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc() && value > 0)
        return value;
    }
  }
  return aMarket == bmSpot ? 6000 : 2400;
}

std::int64_t ElapsedMs(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - aStart)
      .count();
}

}  // namespace

// ---- TkyrBinance --------------------------------------------------------------------------------------

TkyrBinance::TkyrBinance() = default;

TkyrBinance::~TkyrBinance() {
  SetDestroying();
  {
    std::lock_guard<std::recursive_mutex> guard(FRequestLock);
    StopAccount();
    FOrderSession.reset();
  }
  // A component being freed sends no close of its listen key (the key lapses on its own), so the end of
  // the program waits for the stream's disconnect alone: detached first, the component's disconnect
  // handler does not run.
  if (HasWSClient()) {
    kyr::TkyrWebSocketClient& ws = GetWSClient();
    if (kyr::TkyrWSAPI* api = ws.GetAPI()) ws.UnRegisterAPI(api);
  }
  // The stream ends before the components are freed, so that no handler of it runs against them; the
  // base frees the WebSocket client last.
  ShutdownClient();
  FClient_Futures.reset();
  FClient.reset();
}

kyr::TkyrWSAPI_Binance& TkyrBinance::Client() {
  std::lock_guard<std::mutex> guard(FComponentsLock);
  if (!FClient) {
    auto client = std::make_unique<kyr::TkyrWSAPI_Binance>();
    GetWSClient();
    client->OnException = [this](kyr::TkyrWSConnection* aConnection, const std::exception& E) {
      DoException(aConnection, E);
    };
    client->OnBinanceHTTPException = [this](kyr::TkyrWS_API_Binance_Base* Sender, const std::exception& E) {
      DoBinanceHTTPException(Sender, E);
    };
    client->OnUserEvent = [this](const kyr::TkyrBinanceUserEvent& aEvent) { DoUserEvent(aEvent); };
    client->OnUserDataConnected = [this] { DoUserDataState(true); };
    client->OnUserDataDisconnected = [this] { DoUserDataState(false); };
    FClient = std::move(client);
  }
  return *FClient;
}

kyr::TkyrWSAPI_Binance_Futures& TkyrBinance::Client_Futures() {
  std::lock_guard<std::mutex> guard(FComponentsLock);
  if (!FClient_Futures) {
    auto client = std::make_unique<kyr::TkyrWSAPI_Binance_Futures>();
    GetWSClient();
    client->OnException = [this](kyr::TkyrWSConnection* aConnection, const std::exception& E) {
      DoException(aConnection, E);
    };
    client->OnBinanceHTTPException = [this](kyr::TkyrWS_API_Binance_Base* Sender, const std::exception& E) {
      DoBinanceHTTPException(Sender, E);
    };
    client->OnUserEvent = [this](const kyr::TkyrBinanceUserEvent& aEvent) { DoUserEvent(aEvent); };
    client->OnUserDataConnected = [this] { DoUserDataState(true); };
    client->OnUserDataDisconnected = [this] { DoUserDataState(false); };
    FClient_Futures = std::move(client);
  }
  return *FClient_Futures;
}

std::string TkyrBinance::GetSymbol() const {
  std::lock_guard<std::mutex> guard(FRulesLock);
  return FSymbol;
}

bool TkyrBinance::OfSession(const std::string& aSymbol) const {
  std::lock_guard<std::mutex> guard(FRulesLock);
  return FSymbol.empty() || SameSymbol(aSymbol, FSymbol);
}

TkyrSymbolFilters TkyrBinance::GetFilters() const {
  std::lock_guard<std::mutex> guard(FRulesLock);
  return FFilters;
}

bool TkyrBinance::Initialize(const std::string& aSymbol, const std::string& aApiKey,
                             const std::string& aApiSecret, bool aFutures, int aFuturesContracts,
                             bool aTestNet) {
  return Start(aSymbol, aApiKey, aApiSecret, TradeBarMarketOf(aFutures, aFuturesContracts), aTestNet, true);
}

bool TkyrBinance::Initialize(const std::string& aSymbol, const std::string& aApiKey,
                             const std::shared_ptr<const kyr::TkyrBinanceSigner>& aSigner, bool aFutures,
                             int aFuturesContracts, bool aTestNet) {
  return Start(aSymbol, aApiKey, {}, TradeBarMarketOf(aFutures, aFuturesContracts), aTestNet, true, aSigner);
}

bool TkyrBinance::InitializeMarketData(const std::string& aSymbol, bool aFutures, int aFuturesContracts,
                                       bool aTestNet) {
  return Start(aSymbol, {}, {}, TradeBarMarketOf(aFutures, aFuturesContracts), aTestNet, false);
}

kyr::TkyrWS_API_Binance_Base& TkyrBinance::Configure(
    TkyrBinanceMarket aMarket, const std::string& aApiKey, const std::string& aApiSecret,
    const std::shared_ptr<const kyr::TkyrBinanceSigner>& aSigner, bool aTestNet) {
  kyr::TkyrWS_API_Binance_Base* api = nullptr;
  if (aMarket == bmSpot) {
    api = &Client();
  } else {
    kyr::TkyrWSAPI_Binance_Futures& futures = Client_Futures();
    futures.FuturesContracts = aMarket == bmCOIN ? kyr::bfcCOIN : kyr::bfcUSDT;
    api = &futures;
  }
  kyr::TkyrWSBinance_Options& options = api->Binance();
  options.ApiKey = aApiKey;
  options.ApiSecret = aApiSecret;
  options.Signer = aSigner;
  options.TestNet = aTestNet;
  options.HTTPLogOptions.Enabled = options.HTTPLogOptions.REST.Enabled = !LogFileName.empty();
  options.HTTPLogOptions.FileName = options.HTTPLogOptions.REST.FileName = LogFileName;
  kyr::TkyrWSBinanceEndpoints& endpoints = api->Endpoints;
  for (kyr::TkyrWSBinanceEndpoint* endpoint :
       {&endpoints.SpotLive, &endpoints.SpotTestNet, &endpoints.USDTLive, &endpoints.USDTTestNet,
        &endpoints.COINLive, &endpoints.COINTestNet}) {
    if (!RESTURL.empty()) endpoint->RESTURL = RESTURL;
    if (!StreamURL.empty()) endpoint->StreamURL = StreamURL;
  }
  if (aMarket == bmSpot && !WSAPIURL.empty())
    Client().WSAPIEndpoints.SpotWSAPILive = Client().WSAPIEndpoints.SpotWSAPITestNet = WSAPIURL;
  api->TLSOptions.RootCertFile = RootCertFile;
  return *api;
}

kyr::TkyrHTTP_API_Binance_Rest_Base& TkyrBinance::REST(TkyrBinanceMarket aMarket) {
  if (aMarket == bmSpot) return Client().REST_API();
  return Client_Futures().REST_API();
}

int TkyrBinance::ReadLeverage(kyr::TkyrHTTP_API_Binance_Futures_Rest& aREST, const std::string& aSymbol) {
  // Without it a size in % is refused; the login goes on.
  try {
    kyr::TkyrJSON risk;
    risk.Read(aREST.GetPositionRisk(aSymbol));
    for (std::int64_t i = 0; i < risk.GetCount(); ++i) {
      const kyr::TkyrObjectJSON* entry = risk.GetItem(i);
      if (entry == nullptr || !SameSymbol(MemberText(entry, "symbol"), aSymbol)) continue;
      const std::string text = MemberText(entry, "leverage");
      int leverage = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), leverage);
      if (error == std::errc() && end == text.data() + text.size() && leverage > 0) return leverage;
    }
  } catch (const std::exception&) {
  }
  return 0;
}

TkyrSymbolFilters TkyrBinance::ReadFilters(kyr::TkyrHTTP_API_Binance_Rest_Base& aREST,
                                           TkyrBinanceMarket aMarket, const std::string& aSymbol) {
  if (!IsSymbolText(aSymbol)) throw TkyrTradeBarException(kInvalidSymbol);
  // Futures exchange information takes no parameters: the whole list is read and the symbol picked.
  // Spot is asked for the one symbol, in the exchange's upper case (ASCII letters only).
  const std::string query =
      aMarket == bmSpot ? "symbol=" + kyr::EncodeQueryValue(AsciiUpperCase(aSymbol)) : std::string();
  const std::string answer = aREST.DoPublicGet(aREST.GetExchangeInfoPath(), query, {});
  FWeightLimit.store(RequestWeightLimit(answer, aMarket));
  NoteREST(aREST, false);
  TkyrSymbolFilters filters;
  if (!filters.Read(answer, aSymbol)) throw TkyrTradeBarException(kInvalidSymbol);
  if (!filters.IsTrading()) {
    throw TkyrTradeBarException(filters.Symbol + " is not trading on this market now (status " +
                                filters.Status + ").");
  }
  return filters;
}

bool TkyrBinance::Start(const std::string& aSymbol, const std::string& aApiKey, const std::string& aApiSecret,
                        TkyrBinanceMarket aMarket, bool aTestNet, bool aCheckAccount,
                        const std::shared_ptr<const kyr::TkyrBinanceSigner>& aSigner) {
  std::lock_guard<std::mutex> switching(FSwitchLock);
  std::lock_guard<std::recursive_mutex> guard(FRequestLock);
  FCheckREST.reset();
  // A new login ends the previous session: until it succeeds no order goes anywhere, and another market's
  // stream (or the same market's with other settings) is replaced, not joined.
  StopAccount();
  FOrderSession.reset();
  FMarket.store(bmNone);
  FHealth.Reset();
  {
    std::lock_guard<std::mutex> rules(FRulesLock);
    FSymbol = aSymbol;
    FFilters = {};
  }
  kyr::TkyrWebSocketClient& ws = GetWSClient();
  if (ws.GetActive()) ws.Disconnect(DisconnectTimeout);
  // The futures component's book-ticker connection is its own: it reads the settings about to change.
  kyr::TkyrWSAPI_Binance_Futures* futures = nullptr;
  {
    std::lock_guard<std::mutex> components(FComponentsLock);
    futures = FClient_Futures.get();
  }
  if (futures != nullptr) futures->StopPublic(DisconnectTimeout);
  kyr::TkyrWS_API_Binance_Base& api = Configure(aMarket, aApiKey, aApiSecret, aSigner, aTestNet);
  TkyrSymbolFilters filters;
  {
    // Only these requests are the caller's: the stream's own (listen key on connect and disconnect) run
    // inside the WebSocket client, where an exception must not land.
    TRequesting requesting;
    kyr::TkyrHTTP_API_Binance_Rest_Base& rest = REST(aMarket);
    if (aCheckAccount) {
      const std::string account = aMarket == bmSpot ? Client().REST_API().GetAccountInformation()
                                                    : Client_Futures().REST_API().GetAccountInformation();
      NoteREST(rest, true);
      if (account.empty()) return false;
    }
    // A symbol the market does not list would leave the bar without a price for ever.
    filters = ReadFilters(rest, aMarket, aSymbol);
    // Hedge mode refuses every one-way order (-4061): the plans say so instead.
    if (aCheckAccount && aMarket != bmSpot) {
      kyr::TkyrJSON mode;
      mode.Read(Client_Futures().REST_API().GetCurrentPositionMode());
      filters.HedgeMode = MemberText(mode, "dualSidePosition") == "true";
      NoteREST(rest, true);
    }
    FLeverage.store(
        aCheckAccount && aMarket != bmSpot ? ReadLeverage(Client_Futures().REST_API(), filters.Symbol) : 0);
    MakeCheckREST(aMarket, rest);
    FCheckAccount = aCheckAccount;
  }
  {
    std::lock_guard<std::mutex> rules(FRulesLock);
    FSymbol = filters.Symbol;
    FFilters = filters;
  }

  {
    std::lock_guard<std::mutex> streamGuard(FStreamLock);
    // Stream names take the lower-case name, lower-cased in ASCII only and percent-encoded beyond it.
    FStreamSymbol = kyr::EncodeQueryValue(AsciiLowerCase(filters.Symbol));
  }
  FStreamMarket.store(aMarket);
  if (kyr::TkyrWSAPI* other = ws.GetAPI(); other != nullptr && other != &api) ws.UnRegisterAPI(other);
  ws.RegisterAPI(&api);
  ws.TLSOptions.RootCertFile = RootCertFile;
  ws.LogFile.Enabled = !LogFileName.empty();
  ws.LogFile.FileName = LogFileName;
  if (!ws.Connect(ConnectTimeout)) {
    // No attempt may go on in the background of a login that reported failure.
    ws.Disconnect(DisconnectTimeout);
    return false;
  }
  if (aMarket != bmSpot && !Client_Futures().GetPublicURL().empty()) {
    std::string symbol;
    {
      std::lock_guard<std::mutex> streamGuard(FStreamLock);
      symbol = FStreamSymbol;
    }
    Client_Futures().SubscribeBookTicker(symbol);
  }
  FMarket.store(aMarket);
  if (aCheckAccount && OrderRouteWebSocketAPI)
    StartOrderSession(aMarket, aApiKey, aApiSecret, aSigner, aTestNet);
  if (aCheckAccount && FAccountFeed.load() != nullptr) StartAccount(aMarket, filters.Symbol);
  return true;
}

// ---- switching the symbol ------------------------------------------------------------------------------

void TkyrBinance::MakeCheckREST(TkyrBinanceMarket aMarket, kyr::TkyrHTTP_API_Binance_Rest_Base& aREST) {
  std::unique_ptr<kyr::TkyrHTTP_API_Binance_Rest_Base> check;
  if (aMarket == bmSpot) {
    check = std::make_unique<kyr::TkyrHTTP_API_Binance_Rest>();
  } else {
    auto futures = std::make_unique<kyr::TkyrHTTP_API_Binance_Futures_Rest>();
    futures->FuturesContracts = aMarket == bmCOIN ? kyr::bfchCOIN : kyr::bfchUSDT;
    check = std::move(futures);
  }
  check->Endpoints.Assign(aREST.Endpoints);
  check->SetBinanceOptions(aREST.BinanceOptions());
  check->TLSOptions.Assign(aREST.TLSOptions);
  check->ConnectionOptions.Assign(aREST.ConnectionOptions);
  check->SyncServerTime = aREST.SyncServerTime;
  // Every failure is the switch's caller's, with the exchange's answer.
  check->OnHTTPAPIException = [](kyr::TkyrHTTPAPI_client* /*aSender*/, const std::exception& E) {
    throw TkyrTradeBarException(E.what());
  };
  FCheckREST = std::move(check);
}

void TkyrBinance::MoveSubscriptions(TkyrBinanceMarket aMarket, const std::string& aOld,
                                    const std::string& aNew) {
  // A connection that is down meanwhile subscribes the new names when it is back (DoConnect, and the
  // public route's own list): a failed write here loses nothing.
  const auto attempt = [](const auto& aWrite) {
    try {
      aWrite();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see above
    }
  };
  // On futures the book ticker goes where the component routes it: the market connection or the public one.
  const auto move = [&](auto& aStreams) {
    attempt([&] { aStreams.UnSubscribeTicker(aOld); });
    attempt([&] { aStreams.UnSubscribeBookTicker(aOld); });
    attempt([&] { aStreams.SubscribeTicker(aNew); });
    attempt([&] { aStreams.SubscribeBookTicker(aNew); });
  };
  if (aMarket == bmSpot) {
    move(Client());
  } else {
    move(Client_Futures());
  }
}

TkyrSymbolFilters TkyrBinance::SwitchSymbol(const std::string& aSymbol) {
  std::lock_guard<std::mutex> switching(FSwitchLock);
  const TkyrBinanceMarket market = FMarket.load();
  if (market == bmNone || !FCheckREST)
    throw TkyrTradeBarException("Not logged in: there is no symbol to switch.");
  TkyrSymbolFilters current = GetFilters();
  TkyrSymbolFilters filters;
  int leverage = 0;
  // The check client raises every failure itself, as TkyrTradeBarException.
  filters = ReadFilters(*FCheckREST, market, aSymbol);
  if (filters.Symbol == current.Symbol) return current;
  if (FCheckAccount && market != bmSpot) {
    if (auto* futures = dynamic_cast<kyr::TkyrHTTP_API_Binance_Futures_Rest*>(FCheckREST.get()))
      leverage = ReadLeverage(*futures, filters.Symbol);
    NoteREST(*FCheckREST, true);
  }
  // The position mode is the account's, read at login.
  filters.HedgeMode = current.HedgeMode;
  // The rules first: from here on a tick of the old symbol is dropped and every plan is the new symbol's.
  {
    std::unique_lock<std::shared_mutex> ticks(FTickLock);
    std::lock_guard<std::mutex> rules(FRulesLock);
    FSymbol = filters.Symbol;
    FFilters = filters;
  }
  FLeverage.store(leverage);
  std::string oldStream;
  const std::string newStream = kyr::EncodeQueryValue(AsciiLowerCase(filters.Symbol));
  {
    std::lock_guard<std::mutex> streamGuard(FStreamLock);
    oldStream = std::exchange(FStreamSymbol, newStream);
  }
  MoveSubscriptions(market, oldStream, newStream);
  bool feedOn = false;
  {
    std::lock_guard<std::mutex> feed(FFeedLock);
    feedOn = FFeedOn;
    if (FFeedOn) {
      FFeedSymbol = filters.Symbol;
      if (std::none_of(FFeedSymbols.begin(), FFeedSymbols.end(),
                       [&](const std::string& aKnown) { return SameSymbol(aKnown, filters.Symbol); }))
        FFeedSymbols.push_back(filters.Symbol);
      if (TkyrTradeBarAccountFeed* receiver = FAccountFeed.load(); receiver != nullptr)
        receiver->AccountSymbolSwitched(filters);
    }
  }
  if (feedOn) {
    // The new symbol's open orders and positions.
    {
      std::lock_guard<std::mutex> guard(FSnapshotLock);
      FSnapshotDue = true;
    }
    FSnapshotWake.notify_all();
  }
  return filters;
}

// ---- the WebSocket API order route ----------------------------------------------------------------------

void TkyrBinance::StartOrderSession(TkyrBinanceMarket aMarket, const std::string& aApiKey,
                                    const std::string& aApiSecret,
                                    const std::shared_ptr<const kyr::TkyrBinanceSigner>& aSigner,
                                    bool aTestNet) {
  auto session = std::make_unique<kyr::TkyrBinanceWSAPI>();
  session->Market = aMarket == bmSpot ? kyr::bwmSpot : aMarket == bmCOIN ? kyr::bwmCOIN : kyr::bwmUSDT;
  session->ApiKey = aApiKey;
  session->ApiSecret = aApiSecret;
  session->Signer = aSigner;  // a key pair's; with none the secret signs
  session->TestNet = aTestNet;
  session->UserData = false;  // the account feed has its own
  // An order without an answer is unknown after the same time on either route.
  const int restTimeout = REST(aMarket).ConnectionOptions.Timeout;
  session->RequestTimeout = restTimeout > 0 ? restTimeout : 30000;
  kyr::TkyrBinanceWSAPI_Endpoints& endpoints = session->Endpoints;
  // One simulator serves every market on one address: the futures paths follow the spot one's.
  const auto futures = [&](const std::string& aGiven, const char* aPath) -> std::string {
    if (!aGiven.empty()) return aGiven;
    constexpr std::string_view kSpotPath = "/ws-api/v3";
    if (WSAPIURL.size() <= kSpotPath.size() || !WSAPIURL.ends_with(kSpotPath)) return {};
    return WSAPIURL.substr(0, WSAPIURL.size() - kSpotPath.size()) + aPath;
  };
  if (!WSAPIURL.empty()) endpoints.SpotWSAPILive = endpoints.SpotWSAPITestNet = WSAPIURL;
  if (const std::string usdt = futures(WSAPIURL_USDT, "/ws-fapi/v1"); !usdt.empty())
    endpoints.USDTWSAPILive = endpoints.USDTWSAPITestNet = usdt;
  if (const std::string coin = futures(WSAPIURL_COIN, "/ws-dapi/v1"); !coin.empty())
    endpoints.COINWSAPILive = endpoints.COINWSAPITestNet = coin;
  session->Client().TLSOptions.RootCertFile = RootCertFile;
  // A session that does not open now is reported at the first order; its watchdog keeps trying.
  session->Connect(ConnectTimeout);
  FOrderSession = std::move(session);
}

std::optional<std::string> TkyrBinance::OverSession(const std::string& aMethod,
                                                    kyr::TkyrBinanceWSAPIParams aParams,
                                                    bool aAlwaysFallBack) {
  std::lock_guard<std::recursive_mutex> guard(FRequestLock);
  if (FOrderSession == nullptr || FMarket.load() == bmNone) return std::nullopt;
  if (!FOrderSession->Ready()) {
    if (OrderRouteFallback || aAlwaysFallBack) return std::nullopt;
    throw TkyrTradeBarRouteDownException(
        "the WebSocket API session is down, and orders do not fall back to REST (OrderRouteFallback=0).");
  }
  kyr::TkyrBinanceWSAPIAnswer answer;
  try {
    answer = FOrderSession->Call(aMethod, std::move(aParams), true);
  } catch (const std::exception& e) {
    // It may have left in part: asked for, never sent again by the other route.
    throw TkyrTradeBarUnknownOutcomeException(std::string("WebSocket API: ") + e.what());
  }
  if (answer.TimedOut || answer.Lost) throw TkyrTradeBarUnknownOutcomeException(answer.ErrorMessage);
  if (!answer.Ok()) {
    const std::string error = R"({"code":)" + std::to_string(answer.ErrorCode) + R"(,"msg":")" +
                              kyr::EscapeString(answer.ErrorMessage) + "\"}";
    // As on REST: the exchange itself does not know what became of it.
    if (answer.Status >= 500 || answer.ErrorCode == -1007) throw TkyrTradeBarUnknownOutcomeException(error);
    throw TkyrTradeBarException(error);
  }
  return answer.Result;
}

// ---- the account feed ---------------------------------------------------------------------------------

void TkyrBinance::SetAccountFeed(TkyrTradeBarAccountFeed* aFeed) {
  // Every call to the receiver is made under the feed lock: once it is ours, none is under way.
  std::lock_guard<std::mutex> feed(FFeedLock);
  FAccountFeed.store(aFeed);
}

void TkyrBinance::StartAccount(TkyrBinanceMarket aMarket, const std::string& aSymbol) {
  // Assigning over a thread that was never joined would end the program.
  StopSnapshots();
  {
    std::lock_guard<std::mutex> feed(FFeedLock);
    // Down until its connection says it is up.
    FHealth.LinkState(hkUserData, csReconnecting, HealthNowMs());
    FFeedOn = true;
    FFeedSymbol = aSymbol;
    FFeedSymbols = {aSymbol};
    FUserDataUp = false;
  }
  {
    std::lock_guard<std::mutex> guard(FSnapshotLock);
    FSnapshotStop = false;
    FSnapshotDue = false;
  }
  FSnapshotThread = std::thread([this, aMarket] { RunSnapshots(aMarket); });
  kyr::TkyrWS_API_Binance_Base& api =
      aMarket == bmSpot ? static_cast<kyr::TkyrWS_API_Binance_Base&>(Client()) : Client_Futures();
  try {
    // A first connection that fails is no failed login: orders work without it, its watchdog goes on
    // trying, and the feed hears of the stream when it comes up.
    api.StartUserData(ConnectTimeout);
  } catch (const std::exception&) {  // no key: no user data
  }
}

void TkyrBinance::StopAccount() {
  {
    std::lock_guard<std::mutex> feed(FFeedLock);
    FHealth.LinkUnused(hkUserData);
    FFeedOn = false;
    FFeedSymbol.clear();
    FFeedSymbols.clear();
    FUserDataUp = false;
  }
  StopSnapshots();
  // The components, once made, live as long as this client; their user data ends outside the lock.
  kyr::TkyrWSAPI_Binance* spot = nullptr;
  kyr::TkyrWSAPI_Binance_Futures* futures = nullptr;
  {
    std::lock_guard<std::mutex> guard(FComponentsLock);
    spot = FClient.get();
    futures = FClient_Futures.get();
  }
  if (spot != nullptr) spot->StopUserData(DisconnectTimeout);
  if (futures != nullptr) futures->StopUserData(DisconnectTimeout);
}

void TkyrBinance::StopSnapshots() {
  {
    std::lock_guard<std::mutex> guard(FSnapshotLock);
    FSnapshotStop = true;
  }
  FSnapshotWake.notify_all();
  if (FSnapshotThread.joinable()) FSnapshotThread.join();
}

void TkyrBinance::DoUserEvent(const kyr::TkyrBinanceUserEvent& aEvent) {
  std::lock_guard<std::mutex> feed(FFeedLock);
  TkyrTradeBarAccountFeed* receiver = FAccountFeed.load();
  if (!FFeedOn || receiver == nullptr) return;
  switch (aEvent.Kind) {
    case kyr::bueOrder:
      if (std::any_of(FFeedSymbols.begin(), FFeedSymbols.end(),
                      [&](const std::string& aSymbol) { return SameSymbol(aEvent.Order.Symbol, aSymbol); }))
        receiver->AccountEvent(aEvent);
      return;
    case kyr::buePosition: {
      kyr::TkyrBinanceUserEvent mine = aEvent;
      std::erase_if(mine.Positions, [this](const kyr::TkyrBinancePosition& aPosition) {
        return !SameSymbol(aPosition.Symbol, FFeedSymbol);
      });
      if (!mine.Positions.empty()) receiver->AccountEvent(mine);
      return;
    }
    case kyr::bueBalance:
    case kyr::bueStreamEnded:
      receiver->AccountEvent(aEvent);
      return;
  }
}

void TkyrBinance::DoUserDataState(bool aUp) {
  {
    std::lock_guard<std::mutex> feed(FFeedLock);
    if (aUp && FUserDataUp) return;
    FUserDataUp = aUp;
    // Its watchdog brings a lost connection back: down is reconnecting.
    if (FFeedOn) FHealth.LinkState(hkUserData, aUp ? csConnected : csReconnecting, HealthNowMs());
    TkyrTradeBarAccountFeed* receiver = FAccountFeed.load();
    if (!FFeedOn || receiver == nullptr) return;
    receiver->AccountStreamState(aUp);
  }
  if (!aUp) return;
  {
    std::lock_guard<std::mutex> guard(FSnapshotLock);
    FSnapshotDue = true;
  }
  FSnapshotWake.notify_all();
}

bool TkyrBinance::TakeSnapshot(TkyrBinanceMarket aMarket, const std::string& aSymbol,
                               kyr::TkyrBinanceAccountSnapshot& aSnapshot) {
  // An order in flight holds the request lock, and so does a login that is stopping this thread: it is
  // tried, not waited for, so that the stop is seen.
  std::unique_lock<std::recursive_mutex> requests(FRequestLock, std::defer_lock);
  while (!requests.try_lock()) {
    std::unique_lock<std::mutex> guard(FSnapshotLock);
    if (FSnapshotWake.wait_for(guard, std::chrono::milliseconds(20), [this] { return FSnapshotStop; }))
      return false;
  }
  TSnapshotting snapshotting;
  try {
    aSnapshot = aMarket == bmSpot ? Client().REST_API().GetAccountSnapshot(aSymbol)
                                  : Client_Futures().REST_API().GetAccountSnapshot(aSymbol);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TkyrBinance::RunSnapshots(TkyrBinanceMarket aMarket) {
  std::unique_lock<std::mutex> lock(FSnapshotLock);
  while (true) {
    FSnapshotWake.wait(lock, [this] { return FSnapshotDue || FSnapshotStop; });
    if (FSnapshotStop) return;
    FSnapshotDue = false;
    lock.unlock();
    // Off the stream's threads: events that arrive meanwhile are delivered, and the receiver matches the
    // snapshot against them.
    std::string symbol;
    {
      std::lock_guard<std::mutex> feed(FFeedLock);
      symbol = FFeedSymbol;
    }
    kyr::TkyrBinanceAccountSnapshot snapshot;
    const bool taken = TakeSnapshot(aMarket, symbol, snapshot);
    if (taken) {
      std::lock_guard<std::mutex> feed(FFeedLock);
      TkyrTradeBarAccountFeed* receiver = FAccountFeed.load();
      // A snapshot of the symbol before a switch would close the new one's orders: the switch asked for
      // the new one's.
      if (FFeedOn && receiver != nullptr && symbol == FFeedSymbol) receiver->AccountSnapshot(snapshot);
    }
    lock.lock();
    // A failed snapshot is tried again shortly: a state missed while the stream was down must not stay
    // missing.
    if (!taken && !FSnapshotStop &&
        FSnapshotWake.wait_for(lock, std::chrono::seconds(2), [this] { return FSnapshotStop; }) == false)
      FSnapshotDue = true;
  }
}

template <class TSpot, class TFutures>
std::string TkyrBinance::Route(TSpot aSpot, TFutures aFutures) {
  std::lock_guard<std::recursive_mutex> guard(FRequestLock);
  TRequesting requesting;
  kyr::TkyrHTTP_API_Binance_Rest_Base* rest = nullptr;
  // A refused request has its answer's weight too.
  struct TNote {
    TNote(TkyrBinance& aSelf, kyr::TkyrHTTP_API_Binance_Rest_Base*& aREST) : Self(aSelf), REST(aREST) {}
    TkyrBinance& Self;
    kyr::TkyrHTTP_API_Binance_Rest_Base*& REST;
    ~TNote() {
      if (REST != nullptr) Self.NoteREST(*REST, true);
    }
    TNote(const TNote&) = delete;
    TNote& operator=(const TNote&) = delete;
  } note{*this, rest};
  switch (FMarket.load()) {
    case bmSpot:
      rest = &Client().REST_API();
      return aSpot(Client().REST_API());
    case bmUSDT:
    case bmCOIN:
      rest = &Client_Futures().REST_API();
      return aFutures(Client_Futures().REST_API());
    case bmNone:
      break;
  }
  return {};
}

std::string TkyrBinance::PlaceChecked(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                                      TkyrTradeBarOrderType aType, long double aSize, long double aLimitPrice,
                                      long double aStopPrice) {
  const TkyrBinanceMarket market = GetMarket();
  if (market == bmNone) return {};
  TkyrSymbolFilters filters = GetFilters();
  if (!SameSymbol(aSymbol, filters.Symbol)) {
    // Another symbol than the login's: its rules are unknown here, the exchange checks them.
    filters = {};
    filters.Symbol = aSymbol;
  }
  const TkyrTradeBarOrderSide side = aSide == kyr::bosSell ? tbosSell : tbosBuy;
  const double step =
      aType == tbotMarket && filters.MarketStepSize > 0 ? filters.MarketStepSize : filters.StepSize;
  const TkyrOrderPlanning planning =
      PlanTradeBarOrder(market, filters, side, aType, RoundToStep(static_cast<double>(aSize), step),
                        static_cast<double>(aLimitPrice), static_cast<double>(aStopPrice), false, 0);
  if (!planning) throw TkyrTradeBarException(planning.Refusal);
  return SubmitOrder(*planning.Plan);
}

std::string TkyrBinance::PlaceMarketOrder(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                                          long double aSize) {
  return PlaceChecked(aSide, aSymbol, tbotMarket, aSize, 0, 0);
}

std::string TkyrBinance::PlaceLimitOrder(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                                         long double aSize, long double aLimitPrice) {
  return PlaceChecked(aSide, aSymbol, tbotLimit, aSize, aLimitPrice, 0);
}

std::string TkyrBinance::PlaceStopOrder(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                                        long double aSize, long double aStopPrice, long double aLimitPrice) {
  return PlaceChecked(aSide, aSymbol, aLimitPrice > 0 ? tbotStopLimit : tbotStop, aSize, aLimitPrice,
                      aStopPrice);
}

std::string TkyrBinance::SubmitOrder(const TkyrOrderPlan& aPlan) {
  const TkyrBinanceMarket market = FMarket.load();
  // COIN-M's conditional orders exist on REST alone.
  if (OrderRouteWebSocketAPI && !(market == bmCOIN && aPlan.Conditional)) {
    kyr::TkyrBinanceWSAPIParams params;
    const auto add = [&](const char* aName, const std::string& aValue) {
      if (!aValue.empty()) params.push_back({aName, aValue, false});
    };
    const bool limited = aPlan.Type == tbotLimit || aPlan.Type == tbotStopLimit;
    const bool algo = market != bmSpot && aPlan.Conditional;
    if (algo) add("algoType", "CONDITIONAL");
    add("symbol", aPlan.Symbol);
    add("side", aPlan.Side == tbosSell ? "SELL" : "BUY");
    add("type", aPlan.ExchangeType);
    if (market != bmSpot) add("positionSide", "BOTH");
    if (limited) add("timeInForce", "GTC");
    add("quantity", aPlan.QuantityText);
    if (market != bmSpot) add("reduceOnly", aPlan.ReduceOnly ? "true" : "false");
    add("price", aPlan.LimitPriceText);
    add(algo ? "triggerPrice" : "stopPrice", aPlan.StopPriceText);
    add(algo ? "clientAlgoId" : "newClientOrderId", aPlan.ClientOrderId);
    if (!algo) add("newOrderRespType", market == bmSpot ? "FULL" : "RESULT");
    // Timed as on REST: an answer or a refusal has a round trip, a route that is down sent nothing.
    const auto start = std::chrono::steady_clock::now();
    try {
      if (auto answer = OverSession(algo ? "algoOrder.place" : "order.place", std::move(params))) {
        FHealth.OrderRoundTrip(ElapsedMs(start));
        return *answer;
      }
    } catch (const TkyrTradeBarUnknownOutcomeException&) {
      throw;
    } catch (const TkyrTradeBarException&) {
      FHealth.OrderRoundTrip(ElapsedMs(start));
      throw;
    }
  }
  kyr::TkyrHTTPBinanceOrder order;
  order.Symbol = aPlan.Symbol;
  order.Side = aPlan.Side == tbosSell ? kyr::bosSell : kyr::bosBuy;
  order.Type = aPlan.ExchangeType;
  if (aPlan.Type == tbotLimit || aPlan.Type == tbotStopLimit) order.TimeInForce = "GTC";
  order.Quantity = aPlan.QuantityText;
  order.Price = aPlan.LimitPriceText;
  order.StopPrice = aPlan.StopPriceText;
  order.ClientOrderId = aPlan.ClientOrderId;
  order.ReduceOnly = aPlan.ReduceOnly;
  order.Conditional = aPlan.Conditional;
  // The round trip is the exchange's answer, a refusal included; a request without one has none.
  const auto timed = [this](const auto& aSend) {
    const auto start = std::chrono::steady_clock::now();
    try {
      std::string answer = aSend();
      FHealth.OrderRoundTrip(ElapsedMs(start));
      return answer;
    } catch (const TkyrTradeBarUnknownOutcomeException&) {
      throw;
    } catch (const TkyrTradeBarException&) {
      FHealth.OrderRoundTrip(ElapsedMs(start));
      throw;
    }
  };
  return Route(
      [&](auto& rest) {
        order.NewOrderRespType = "FULL";
        // A market buy sized in the quote asset: the exchange works out the quantity the amount buys.
        if (!aPlan.QuoteOrderQtyText.empty() && aPlan.Type == tbotMarket && aPlan.Side == tbosBuy) {
          return timed([&] {
            return rest.NewOrder(order.Symbol, "BUY", "MARKET", "", 0, std::stod(aPlan.QuoteOrderQtyText), 0,
                                 order.ClientOrderId, 0, 0, order.NewOrderRespType);
          });
        }
        return timed([&] { return rest.SubmitOrder(order); });
      },
      [&](auto& rest) {
        // The conditional-order service answers with the order's state; it takes no answer type.
        if (!order.Conditional) order.NewOrderRespType = "RESULT";
        return timed([&] { return rest.SubmitOrder(order); });
      });
}

std::string TkyrBinance::QueryOrder(const TkyrOrderPlan& aPlan) {
  // The futures WebSocket APIs cannot ask for a conditional order. Asking is safe to repeat: with the
  // session down it goes by REST.
  if (OrderRouteWebSocketAPI && !(FMarket.load() != bmSpot && aPlan.Conditional)) {
    if (auto answer = OverSession(
            "order.status",
            {{"symbol", aPlan.Symbol, false}, {"origClientOrderId", aPlan.ClientOrderId, false}}, true))
      return *answer;
  }
  return Route([&](auto& rest) { return rest.QueryOrder(aPlan.Symbol, 0, aPlan.ClientOrderId); },
               [&](auto& rest) {
                 return aPlan.Conditional ? rest.QueryAlgoOrder(0, aPlan.ClientOrderId)
                                          : rest.QueryOrder(aPlan.Symbol, 0, aPlan.ClientOrderId);
               });
}

std::string TkyrBinance::CancelOrder(const kyr::TkyrBinanceOrderUpdate& aOrder) {
  if (aOrder.OrderId <= 0) throw TkyrTradeBarException("The order to cancel carries no exchange id.");
  if (OrderRouteWebSocketAPI && !(FMarket.load() == bmCOIN && aOrder.Algo)) {
    kyr::TkyrBinanceWSAPIParams params;
    if (!aOrder.Algo) params.push_back({"symbol", aOrder.Symbol, false});
    params.push_back({aOrder.Algo ? "algoId" : "orderId", std::to_string(aOrder.OrderId), true});
    auto answer = OverSession(aOrder.Algo ? "algoOrder.cancel" : "order.cancel", std::move(params));
    if (answer) return *answer;
  }
  return Route([&](auto& rest) { return rest.CancelOrder(aOrder.Symbol, aOrder.OrderId, {}); },
               [&](auto& rest) {
                 return aOrder.Algo ? rest.CancelAlgoOrder(aOrder.OrderId, {})
                                    : rest.CancelOrder(aOrder.Symbol, aOrder.OrderId, {});
               });
}

std::string TkyrBinance::CancelAllOpenOrders(const std::string& aSymbol) {
  // The futures WebSocket APIs have no cancel-all: both of their services are cancelled by REST.
  if (OrderRouteWebSocketAPI && FMarket.load() == bmSpot) {
    if (auto answer = OverSession("openOrders.cancelAll", {{"symbol", aSymbol, false}})) return *answer;
  }
  return Route([&](auto& rest) { return rest.CancelAllOpenOrders(aSymbol); },
               [&](auto& rest) { return rest.CancelAllOpenOrders(aSymbol); });
}

void TkyrBinance::DoMessage(kyr::TkyrWSConnection* /*aConnection*/, const std::string& aText) {
  kyr::TkyrJSON document;
  document.Read(aText);
  const std::string event = MemberText(document, "e");
  if (event == "24hrTicker") {
    DoTickerMessage(document);
  } else if (event == "bookTicker" ||
             (event.empty() && document.GetNode("b") != nullptr && document.GetNode("a") != nullptr &&
              document.GetNode("u") != nullptr)) {
    // Spot's book ticker carries no event type.
    DoBookTickerMessage(document);
  }
}

void TkyrBinance::DoTickerMessage(const kyr::TkyrJSON& aJSON) {
  // A tick of the symbol before a switch, still on its way when the subscription moved.
  std::shared_lock<std::shared_mutex> ticks(FTickLock);
  if (!OfSession(MemberText(aJSON, "s"))) return;
  const std::string eventTime = MemberText(aJSON, "E");
  std::int64_t event = 0;
  if (std::from_chars(eventTime.data(), eventTime.data() + eventTime.size(), event).ec == std::errc() &&
      event > 0)
    FHealth.Ticker(event, HealthNowMs());
  DoTicker(MemberText(aJSON, "s"), MemberText(aJSON, "c"));
}

void TkyrBinance::DoBookTickerMessage(const kyr::TkyrJSON& aJSON) {
  const std::string symbol = MemberText(aJSON, "s");
  std::shared_lock<std::shared_mutex> ticks(FTickLock);
  if (symbol.empty() || !OnBookTicker || !OfSession(symbol)) return;
  OnBookTicker(this, symbol, MemberText(aJSON, "b"), MemberText(aJSON, "a"));
}

void TkyrBinance::DoConnectionState(TkyrConnectionState aState) {
  if (aState == csStopped) {
    FHealth.LinkUnused(hkMarketData);
  } else {
    FHealth.LinkState(hkMarketData, aState, HealthNowMs());
  }
  TkyrClient::DoConnectionState(aState);
}

void TkyrBinance::NoteREST(kyr::TkyrHTTP_API_Binance_Rest_Base& aREST, bool aSigned) {
  FHealth.Weight(aREST.GetUsedWeight(), FWeightLimit.load());
  if (aSigned && aREST.SyncServerTime) FHealth.ClockOffset(aREST.GetServerTimeOffset());
}

void TkyrBinance::DoBinanceHTTPException(kyr::TkyrWS_API_Binance_Base* /*Sender*/, const std::exception& E) {
  // Called while the REST client handles the failure: this raises it again as it was.
  if (tSnapshots > 0) {
    if (std::current_exception()) throw;
    throw TkyrTradeBarException(E.what());
  }
  if (tRequests <= 0) return;
  if (dynamic_cast<const kyr::TkyrHTTPUnknownOutcomeException*>(&E) != nullptr)
    throw TkyrTradeBarUnknownOutcomeException(E.what());
  // Answers that leave the fate open: the exchange's own failure (5xx), a request time-out (408) and
  // its backend time-out (-1007, "execution status unknown"). 429, 418 and other 4xx are refusals.
  if (const auto* answer = dynamic_cast<const kyr::TkyrHTTPProtocolException*>(&E); answer != nullptr) {
    bool unknown = answer->ErrorCode >= 500 || answer->ErrorCode == 408;
    if (!unknown) {
      kyr::TkyrJSON body;
      body.Read(answer->ErrorMessage);
      const kyr::TkyrObjectJSON* code = body.GetNode("code");
      unknown = code != nullptr && code->GetValueText() == "-1007";
    }
    if (unknown) throw TkyrTradeBarUnknownOutcomeException(E.what());
  }
  throw TkyrTradeBarException(E.what());
}

void TkyrBinance::DoConnect(kyr::TkyrWSConnection* /*aConnection*/) {
  std::string symbol;
  {
    std::lock_guard<std::mutex> guard(FStreamLock);
    symbol = FStreamSymbol;
  }
  if (symbol.empty()) return;
  // The component exists: the stream of its market is the one that connected.
  switch (FStreamMarket.load()) {
    case bmSpot:
      Client().SubscribeTicker(symbol);
      Client().SubscribeBookTicker(symbol);
      break;
    case bmUSDT:
    case bmCOIN:
      Client_Futures().SubscribeTicker(symbol);
      // On the market route the book ticker has a connection of its own, which keeps its names through
      // its reconnections; it is subscribed once after the login (Start), never from this read thread,
      // which must not wait for another connection to open.
      if (Client_Futures().GetPublicURL().empty()) Client_Futures().SubscribeBookTicker(symbol);
      break;
    case bmNone:
      break;
  }
}

// ---- process-wide client ---------------------------------------------------------------------------

namespace {

std::mutex gBinanceLock;
std::unique_ptr<TkyrBinance> gBinance;  // under gBinanceLock

}  // namespace

TkyrBinance& GetBinanceClient() {
  std::lock_guard<std::mutex> guard(gBinanceLock);
  if (!gBinance) gBinance = std::make_unique<TkyrBinance>();
  return *gBinance;
}

void FreeBinanceClient() {
  std::unique_ptr<TkyrBinance> client;
  {
    std::lock_guard<std::mutex> guard(gBinanceLock);
    client = std::move(gBinance);
  }
  client.reset();
}

}  // namespace tradebar
