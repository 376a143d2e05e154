#include "app/FBinanceTradeBar.h"

#include <QToolButton>
#include <cctype>
#include <memory>

#include "app/FBinanceLogin.h"
#include "app/FBinanceTradeBarOrder.h"
#include "app/uTradeBarINIFiles.h"
#include "json/kyrJSON.h"

namespace tradebar {

namespace {

// The client's side for the bar's; no side sends nothing.
bool MapSide(TkyrTradeBarOrderSide aSide, kyr::TkyrHTTPBinanceOrderSide& aResult) {
  if (aSide == tbosBuy) {
    aResult = kyr::bosBuy;
    return true;
  }
  if (aSide == tbosSell) {
    aResult = kyr::bosSell;
    return true;
  }
  return false;
}

// Runs one client request; a refusal that leaves the order's fate open becomes a time-out.
template <class TRequest>
TTradeBarOrderAnswer Request(TRequest aRequest) {
  try {
    return ReadOrderAnswer(aRequest());
  } catch (const TkyrTradeBarUnknownOutcomeException& e) {
    throw TkyrTradeBarTimeoutException(e.what());
  } catch (const TkyrTradeBarException& e) {
    if (IsUnknownOutcome(e.what())) throw TkyrTradeBarTimeoutException(e.what());
    throw;
  }
}

// The status code of a message that starts with an HTTP status line ("HTTP/1.1 503 ..."); 0 otherwise.
int StatusOf(std::string_view aMessage) {
  if (aMessage.substr(0, 5) != "HTTP/") return 0;
  const std::size_t space = aMessage.find(' ');
  if (space == std::string_view::npos || aMessage.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (std::isdigit(static_cast<unsigned char>(aMessage[i])) == 0) return 0;
    status = status * 10 + (aMessage[i] - '0');
  }
  return status;
}

}  // namespace

bool IsUnknownOutcome(std::string_view aMessage) {
  const int status = StatusOf(aMessage);
  if (status != 0)
    return status >= 500 || status == 408 || aMessage.find("\"code\":-1007") != std::string_view::npos;
  // Without an answer the exception's class tells (TkyrTradeBarUnknownOutcomeException), not its text.
  return false;
}

TTradeBarOrderAnswer ReadOrderAnswer(std::string_view aAnswer) {
  kyr::TkyrJSON document;
  document.Read(aAnswer);
  TTradeBarOrderAnswer answer;
  if (const kyr::TkyrObjectJSON* id = document.GetNode("orderId"); id != nullptr)
    answer.OrderID = id->GetValueText();
  if (const kyr::TkyrObjectJSON* status = document.GetNode("status"); status != nullptr) {
    answer.Status = status->GetValueText();
  }
  return answer;
}

TFRMCoinbaseTradeBar::TFRMCoinbaseTradeBar(QWidget* aParent) : TFRMCoinbaseTradeBar(aParent, true) {}

TFRMCoinbaseTradeBar::TFRMCoinbaseTradeBar(QWidget* aParent, bool aRunLogin)
    : TFRMTradeBar("FRMCoinbaseTradeBar", aParent) {
  setWindowTitle("Binance Trade Bar - Telvoran");
  FormCreate();
  if (aRunLogin) Login();
}

TFRMCoinbaseTradeBar::~TFRMCoinbaseTradeBar() {
  Shutdown();
}

void TFRMCoinbaseTradeBar::Shutdown() {
  WaitForRequests();
  if (FLoggedIn) FreeBinanceClient();
  FLoggedIn = false;
}

void TFRMCoinbaseTradeBar::Login() {
  // Bound before the stream opens: the read thread must never see these events change under it.
  TkyrBinance& client = GetBinanceClient();
  client.OnTicker = [this](TkyrClient* /*Sender*/, const std::string& aSymbol, const std::string& aLast) {
    OnTickerEvent(nullptr, aSymbol, aLast);
  };
  client.OnConnectionState = [this](TkyrClient* /*Sender*/, TkyrConnectionState aState) {
    SetConnectionState(aState);
  };
  FLoggedIn = ShowLogin() == 1;
  if (!FLoggedIn) FreeBinanceClient();
}

int TFRMCoinbaseTradeBar::ShowLogin() {
  TFRMCoinbaseLogin login;
  login.OnInitialize = [](const TTradeBarLoginRequest& aRequest) {
    TkyrBinance& client = GetBinanceClient();
    ApplyEndpoints(client, aRequest);
    return client.Initialize(aRequest.Symbol, aRequest.ApiKey, aRequest.ApiSecret, aRequest.Futures,
                             aRequest.FuturesContracts, aRequest.TestNet);
  };
  login.exec();
  return login.Tag;
}

void TFRMCoinbaseTradeBar::ApplyEndpoints(TkyrBinance& aClient, const TTradeBarLoginRequest& aRequest) {
  const TTradeBarEndpoints endpoints = ReadTradeBarEndpoints(GetTradeBarINIFile());
  const TTradeBarEndpoints defaults;
  const bool coin = aRequest.Futures && aRequest.FuturesContracts == 1;
  std::string rest;
  std::string stream;
  std::string defaultRest;
  std::string defaultStream;
  if (!aRequest.Futures) {
    rest = aRequest.TestNet ? endpoints.REST.SpotTestNet : endpoints.REST.SpotLive;
    defaultRest = aRequest.TestNet ? defaults.REST.SpotTestNet : defaults.REST.SpotLive;
    stream = aRequest.TestNet ? endpoints.SpotStreamTestNet : endpoints.SpotStreamLive;
    defaultStream = aRequest.TestNet ? defaults.SpotStreamTestNet : defaults.SpotStreamLive;
  } else if (aRequest.TestNet) {
    rest = endpoints.REST.FuturesTestNet;
    defaultRest = defaults.REST.FuturesTestNet;
    stream = coin ? endpoints.COINStreamTestNet : endpoints.USDTStreamTestNet;
    defaultStream = coin ? defaults.COINStreamTestNet : defaults.USDTStreamTestNet;
  } else {
    rest = coin ? endpoints.REST.COINLive : endpoints.REST.USDTLive;
    defaultRest = coin ? defaults.REST.COINLive : defaults.REST.USDTLive;
    stream = coin ? endpoints.COINStreamLive : endpoints.USDTStreamLive;
    defaultStream = coin ? defaults.COINStreamLive : defaults.USDTStreamLive;
  }
  // Only hosts the user changed replace the client's own, which know the exchange's current routes.
  aClient.RESTURL = rest != defaultRest ? rest : std::string();
  aClient.StreamURL = stream != defaultStream ? stream : std::string();
  // An extra trusted root (a company's TLS inspection, the demo exchange), beside the system's.
  aClient.RootCertFile = GetTradeBarINIFile().ReadString(kEndpointsSection, "RootCertFile", "");
}

void TFRMCoinbaseTradeBar::EditOrder(QWidget* aControl) {
  TkyrTradeBarOrder* order = GetTradeBarOrders().GetOrder(Tag(aControl) - 1);
  if (order == nullptr) return;
  auto editor = std::make_unique<TFRMBinanceTradeBarOrder>();
  editor->SetOrder(order);
  editor->exec();
  order->SaveSettings();
  if (auto* button = qobject_cast<QToolButton*>(aControl); button != nullptr) {
    button->setText(QString::fromStdString(order->Description));
  }
}

TTradeBarOrderAnswer TFRMCoinbaseTradeBar::DoMarketOrder(TkyrTradeBarOrderSide aSide,
                                                         const std::string& aSymbol, long double aSize) {
  kyr::TkyrHTTPBinanceOrderSide side{};
  if (!MapSide(aSide, side)) return {};
  return Request([&] { return GetBinanceClient().PlaceMarketOrder(side, aSymbol, aSize); });
}

TTradeBarOrderAnswer TFRMCoinbaseTradeBar::DoLimitOrder(TkyrTradeBarOrderSide aSide,
                                                        const std::string& aSymbol, long double aSize,
                                                        long double aLimitPrice) {
  kyr::TkyrHTTPBinanceOrderSide side{};
  if (!MapSide(aSide, side)) return {};
  return Request([&] { return GetBinanceClient().PlaceLimitOrder(side, aSymbol, aSize, aLimitPrice); });
}

TTradeBarOrderAnswer TFRMCoinbaseTradeBar::DoStopOrder(TkyrTradeBarOrderSide aSide,
                                                       const std::string& aSymbol, long double aSize,
                                                       long double aStopPrice) {
  kyr::TkyrHTTPBinanceOrderSide side{};
  if (!MapSide(aSide, side)) return {};
  return Request([&] { return GetBinanceClient().PlaceStopOrder(side, aSymbol, aSize, aStopPrice, 0); });
}

TTradeBarOrderAnswer TFRMCoinbaseTradeBar::DoStopLimitOrder(TkyrTradeBarOrderSide aSide,
                                                            const std::string& aSymbol, long double aSize,
                                                            long double aStopPrice, long double aLimitPrice) {
  kyr::TkyrHTTPBinanceOrderSide side{};
  if (!MapSide(aSide, side)) return {};
  return Request(
      [&] { return GetBinanceClient().PlaceStopOrder(side, aSymbol, aSize, aStopPrice, aLimitPrice); });
}

void TFRMCoinbaseTradeBar::DoCancelOpenOrders(const std::string& aSymbol) {
  Request([&] { return GetBinanceClient().CancelAllOpenOrders(aSymbol); });
}

}  // namespace tradebar
