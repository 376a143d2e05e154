#include "app/uTradeBarBinance.h"

#include <algorithm>
#include <charconv>
#include <cmath>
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

double ParseDecimal(std::string_view aText) {
  double value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (error != std::errc() || end != aText.data() + aText.size() || !std::isfinite(value) || value < 0)
    return 0;
  return value;
}

std::string MemberText(const kyr::TkyrJSON& aJSON, std::string_view aName) {
  const kyr::TkyrObjectJSON* node = aJSON.GetNode(aName);
  return node != nullptr ? node->GetValueText() : std::string();
}

std::string LowerCase(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return aText;
}

bool SameSymbol(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerCase(std::string(a)) == LowerCase(std::string(b));
}

// Exchange symbols are letters, digits, "_" and "-"; anything else can name no market (and must not reach a
// query or a stream name).
bool IsSymbolText(std::string_view aSymbol) {
  if (aSymbol.empty() || aSymbol.size() > 32) return false;
  return std::all_of(aSymbol.begin(), aSymbol.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The REST clients write 8 decimals; a product of a tick carries binary noise below them.
double CleanDecimals(double aValue) {
  return std::round(aValue * 1e8) / 1e8;
}

// A value already on the grid must stay where it is despite the division's rounding error; the slack
// stays below half a unit, so that a value is never moved past a unit to the wrong side.
double GridSlack(double aUnits) {
  return std::clamp(aUnits * 1e-12, 1e-9, 0.25);
}

}  // namespace

double RoundToTick(double aPrice, double aTickSize, TkyrTickRounding aRounding) {
  if (!(aTickSize > 0) || !(aPrice > 0) || !std::isfinite(aPrice)) return aPrice;
  const double ticks = aPrice / aTickSize;
  const double slack = GridSlack(ticks);
  double whole = 0;
  switch (aRounding) {
    case trDown:
      whole = std::floor(ticks + slack);
      break;
    case trUp:
      // A price above 0 rounds up to one tick at least, however small it is against the tick.
      whole = std::max(1.0, std::ceil(ticks - slack));
      break;
    case trNearest:
      whole = std::round(ticks);
      break;
  }
  return CleanDecimals(whole * aTickSize);
}

double RoundToStep(double aQuantity, double aStepSize) {
  if (!(aStepSize > 0) || !(aQuantity > 0) || !std::isfinite(aQuantity)) return aQuantity;
  const double steps = aQuantity / aStepSize;
  return CleanDecimals(std::floor(steps + GridSlack(steps)) * aStepSize);
}

bool TkyrSymbolFilters::Read(std::string_view aExchangeInfo, std::string_view aSymbol) {
  *this = {};
  kyr::TkyrJSON document;
  document.Read(aExchangeInfo);
  const kyr::TkyrObjectJSON* symbols = document.GetNode("symbols");
  if (symbols == nullptr) return false;
  for (std::int64_t i = 0; i < symbols->GetCount(); ++i) {
    const kyr::TkyrObjectJSON* entry = symbols->GetItem(i);
    const kyr::TkyrObjectJSON* name = entry != nullptr ? entry->GetNode("symbol") : nullptr;
    if (name == nullptr || !SameSymbol(name->GetValueText(), aSymbol)) continue;
    const kyr::TkyrObjectJSON* filters = entry->GetNode("filters");
    const std::int64_t count = filters != nullptr ? filters->GetCount() : 0;
    for (std::int64_t f = 0; f < count; ++f) {
      const kyr::TkyrObjectJSON* filter = filters->GetItem(f);
      const kyr::TkyrObjectJSON* type = filter != nullptr ? filter->GetNode("filterType") : nullptr;
      if (type == nullptr) continue;
      const std::string kind = type->GetValueText();
      const char* member = kind == "PRICE_FILTER" ? "tickSize" : kind == "LOT_SIZE" ? "stepSize" : nullptr;
      const kyr::TkyrObjectJSON* value = member != nullptr ? filter->GetNode(member) : nullptr;
      if (value == nullptr) continue;
      (kind == "PRICE_FILTER" ? TickSize : StepSize) = ParseDecimal(value->GetValueText());
    }
    return true;
  }
  return false;
}

// ---- TkyrBinance --------------------------------------------------------------------------------------

TkyrBinance::TkyrBinance() = default;

TkyrBinance::~TkyrBinance() {
  SetDestroying();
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
    FClient_Futures = std::move(client);
  }
  return *FClient_Futures;
}

std::string TkyrBinance::GetSymbol() const {
  std::lock_guard<std::recursive_mutex> guard(FRequestLock);
  return FSymbol;
}

TkyrSymbolFilters TkyrBinance::GetFilters() const {
  std::lock_guard<std::recursive_mutex> guard(FRequestLock);
  return FFilters;
}

bool TkyrBinance::Initialize(const std::string& aSymbol, const std::string& aApiKey,
                             const std::string& aApiSecret, bool aFutures, int aFuturesContracts,
                             bool aTestNet) {
  const TkyrBinanceMarket market = !aFutures ? bmSpot : aFuturesContracts == 1 ? bmCOIN : bmUSDT;
  return Start(aSymbol, aApiKey, aApiSecret, market, aTestNet, true);
}

bool TkyrBinance::InitializeMarketData(const std::string& aSymbol, bool aFutures, int aFuturesContracts,
                                       bool aTestNet) {
  const TkyrBinanceMarket market = !aFutures ? bmSpot : aFuturesContracts == 1 ? bmCOIN : bmUSDT;
  return Start(aSymbol, {}, {}, market, aTestNet, false);
}

kyr::TkyrWS_API_Binance_Base& TkyrBinance::Configure(TkyrBinanceMarket aMarket, const std::string& aApiKey,
                                                     const std::string& aApiSecret, bool aTestNet) {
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
  api->TLSOptions.RootCertFile = RootCertFile;
  return *api;
}

kyr::TkyrHTTP_API_Binance_Rest_Base& TkyrBinance::REST(TkyrBinanceMarket aMarket) {
  if (aMarket == bmSpot) return Client().REST_API();
  return Client_Futures().REST_API();
}

TkyrSymbolFilters TkyrBinance::ReadFilters(kyr::TkyrHTTP_API_Binance_Rest_Base& aREST,
                                           const std::string& aSymbol) {
  if (!IsSymbolText(aSymbol)) throw TkyrTradeBarException(kInvalidSymbol);
  const std::string answer = aREST.DoPublicGet(aREST.GetExchangeInfoPath(), "symbol=" + aSymbol, {});
  TkyrSymbolFilters filters;
  if (!filters.Read(answer, aSymbol)) throw TkyrTradeBarException(kInvalidSymbol);
  return filters;
}

bool TkyrBinance::Start(const std::string& aSymbol, const std::string& aApiKey, const std::string& aApiSecret,
                        TkyrBinanceMarket aMarket, bool aTestNet, bool aCheckAccount) {
  std::lock_guard<std::recursive_mutex> guard(FRequestLock);
  // A new login ends the previous session: until it succeeds no order goes anywhere, and another market's
  // stream (or the same market's with other settings) is replaced, not joined.
  FMarket.store(bmNone);
  FSymbol = aSymbol;
  FFilters = {};
  kyr::TkyrWebSocketClient& ws = GetWSClient();
  if (ws.GetActive()) ws.Disconnect(DisconnectTimeout);
  kyr::TkyrWS_API_Binance_Base& api = Configure(aMarket, aApiKey, aApiSecret, aTestNet);
  {
    // Only these requests are the caller's: the stream's own (listen key on connect and disconnect) run
    // inside the WebSocket client, where an exception must not land.
    TRequesting requesting;
    kyr::TkyrHTTP_API_Binance_Rest_Base& rest = REST(aMarket);
    if (aCheckAccount) {
      const std::string account = aMarket == bmSpot ? Client().REST_API().GetAccountInformation()
                                                    : Client_Futures().REST_API().GetAccountInformation();
      if (account.empty()) return false;
    }
    // A symbol the market does not list would leave the bar without a price for ever.
    FFilters = ReadFilters(rest, aSymbol);
  }

  {
    std::lock_guard<std::mutex> streamGuard(FStreamLock);
    FStreamSymbol = LowerCase(aSymbol);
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
  FMarket.store(aMarket);
  return true;
}

template <class TSpot, class TFutures>
std::string TkyrBinance::Route(TSpot aSpot, TFutures aFutures) {
  std::lock_guard<std::recursive_mutex> guard(FRequestLock);
  TRequesting requesting;
  switch (FMarket.load()) {
    case bmSpot:
      return aSpot(Client().REST_API());
    case bmUSDT:
    case bmCOIN:
      return aFutures(Client_Futures().REST_API());
    case bmNone:
      break;
  }
  return {};
}

std::string TkyrBinance::PlaceMarketOrder(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                                          long double aSize) {
  const TkyrSymbolFilters filters = SameSymbol(aSymbol, GetSymbol()) ? GetFilters() : TkyrSymbolFilters{};
  const double quantity = RoundToStep(static_cast<double>(aSize), filters.StepSize);
  return Route([&](auto& rest) { return rest.PlaceMarketOrder(aSide, aSymbol, quantity); },
               [&](auto& rest) { return rest.PlaceMarketOrder(aSide, aSymbol, quantity); });
}

std::string TkyrBinance::PlaceLimitOrder(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                                         long double aSize, long double aLimitPrice) {
  const TkyrSymbolFilters filters = SameSymbol(aSymbol, GetSymbol()) ? GetFilters() : TkyrSymbolFilters{};
  const double quantity = RoundToStep(static_cast<double>(aSize), filters.StepSize);
  const double limit =
      RoundToTick(static_cast<double>(aLimitPrice), filters.TickSize, aSide == kyr::bosSell ? trUp : trDown);
  return Route([&](auto& rest) { return rest.PlaceLimitOrder(aSide, aSymbol, quantity, limit); },
               [&](auto& rest) { return rest.PlaceLimitOrder(aSide, aSymbol, quantity, limit); });
}

std::string TkyrBinance::PlaceStopOrder(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                                        long double aSize, long double aStopPrice, long double aLimitPrice) {
  const TkyrSymbolFilters filters = SameSymbol(aSymbol, GetSymbol()) ? GetFilters() : TkyrSymbolFilters{};
  const double quantity = RoundToStep(static_cast<double>(aSize), filters.StepSize);
  const double stop = RoundToTick(static_cast<double>(aStopPrice), filters.TickSize, trNearest);
  const double limit =
      RoundToTick(static_cast<double>(aLimitPrice), filters.TickSize, aSide == kyr::bosSell ? trUp : trDown);
  return Route([&](auto& rest) { return rest.PlaceStopOrder(aSide, aSymbol, quantity, stop, limit); },
               [&](auto& rest) { return rest.PlaceStopOrder(aSide, aSymbol, quantity, stop, limit); });
}

std::string TkyrBinance::CancelAllOpenOrders(const std::string& aSymbol) {
  return Route([&](auto& rest) { return rest.CancelAllOpenOrders(aSymbol); },
               [&](auto& rest) { return rest.CancelAllOpenOrders(aSymbol); });
}

void TkyrBinance::DoMessage(kyr::TkyrWSConnection* /*aConnection*/, const std::string& aText) {
  kyr::TkyrJSON document;
  document.Read(aText);
  if (MemberText(document, "e") == "24hrTicker") DoTickerMessage(document);
}

void TkyrBinance::DoTickerMessage(const kyr::TkyrJSON& aJSON) {
  DoTicker(MemberText(aJSON, "s"), MemberText(aJSON, "c"));
}

void TkyrBinance::DoBinanceHTTPException(kyr::TkyrWS_API_Binance_Base* /*Sender*/, const std::exception& E) {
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
      break;
    case bmUSDT:
    case bmCOIN:
      Client_Futures().SubscribeTicker(symbol);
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
