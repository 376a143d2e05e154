#include "app/FBinanceTradeBar.h"

#include <QToolButton>
#include <memory>

#include "app/FBinanceLogin.h"
#include "app/FBinanceTradeBarOrder.h"
#include "app/uTradeBarINIFiles.h"

namespace tradebar {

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

TkyrTradeBarExchange* TFRMCoinbaseTradeBar::GetExchange() {
  return FLoggedIn ? &GetBinanceClient() : nullptr;
}

}  // namespace tradebar
