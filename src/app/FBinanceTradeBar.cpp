#include "app/FBinanceTradeBar.h"

#include <QToolButton>
#include <memory>

#include "app/FBinanceLogin.h"
#include "app/FBinanceTradeBarOrder.h"
#include "app/uTradeBarEndpoints.h"
#include "app/uTradeBarINIFiles.h"

namespace tradebar {

TFRMCoinbaseTradeBar::TFRMCoinbaseTradeBar(QWidget* aParent) : TFRMCoinbaseTradeBar(aParent, true) {}

// FormCreate comes first because it installs the exception hook and loads the settings. During
// construction a virtual call does not reach a derived class, so a window that overrides ShowLogin
// passes false and calls Login itself.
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
  // No user data may reach the account model once the window goes: the feed is cleared, then the
  // client's threads end.
  if (FLoggedIn) {
    GetBinanceClient().SetAccountFeed(nullptr);
    FreeBinanceClient();
  }
  FLoggedIn = false;
}

void TFRMCoinbaseTradeBar::Login() {
  // Bound before the stream opens: the read thread must never see these events change under it.
  TkyrBinance& client = GetBinanceClient();
  client.OnTicker = [this](TkyrClient* /*Sender*/, const std::string& aSymbol, const std::string& aLast) {
    OnTickerEvent(nullptr, aSymbol, aLast);
  };
  client.OnBookTicker = [this](TkyrBinance* /*Sender*/, const std::string& aSymbol, const std::string& aBid,
                               const std::string& aAsk) { OnBookTickerEvent(aSymbol, aBid, aAsk); };
  client.OnConnectionState = [this](TkyrClient* /*Sender*/, TkyrConnectionState aState) {
    SetConnectionState(aState);
  };
  // Registered before the login runs, so that a snapshot the login takes is not missed.
  client.SetAccountFeed(&Account());
  FLoggedIn = ShowLogin() == 1;
  if (!FLoggedIn) {
    client.SetAccountFeed(nullptr);
    FreeBinanceClient();
    return;
  }
  Account().SetSymbol(client.GetMarket(), client.GetFilters());
  // The price at the symbol's precision; a symbol without a known tick shows it as received.
  SetLoggedInSymbol(client.GetSymbol(), client.GetFilters().TickDecimals);
}

TkyrSymbolFilters TFRMCoinbaseTradeBar::SwitchExchangeSymbol(const std::string& aSymbol) {
  if (!FLoggedIn) return TFRMTradeBar::SwitchExchangeSymbol(aSymbol);
  // The account model hears of the switch from the client, in order with the user data.
  return GetBinanceClient().SwitchSymbol(aSymbol);
}

std::optional<TkyrHealthFigures> TFRMCoinbaseTradeBar::HealthFigures() {
  if (!FLoggedIn) return std::nullopt;
  return GetBinanceClient().Health().Figures();
}

int TFRMCoinbaseTradeBar::ShowLogin() {
  TFRMCoinbaseLogin login;
  login.OnInitialize = [](const TTradeBarLoginRequest& aRequest) {
    TkyrBinance& client = GetBinanceClient();
    ApplyEndpoints(client, aRequest);
    if (aRequest.Signer)
      return client.Initialize(aRequest.Symbol, aRequest.ApiKey, aRequest.Signer, aRequest.Futures,
                               aRequest.FuturesContracts, aRequest.TestNet);
    return client.Initialize(aRequest.Symbol, aRequest.ApiKey, aRequest.ApiSecret, aRequest.Futures,
                             aRequest.FuturesContracts, aRequest.TestNet);
  };
  login.exec();
  return login.Tag;
}

void TFRMCoinbaseTradeBar::ApplyEndpoints(TkyrBinance& aClient, const TTradeBarLoginRequest& aRequest) {
  const TTradeBarOrderRoute route = ReadTradeBarOrderRoute(GetTradeBarINIFile());
  aClient.OrderRouteWebSocketAPI = route.WebSocketAPI;
  aClient.OrderRouteFallback = route.Fallback;
  ApplyTradeBarEndpoints(
      aClient, ResolveTradeBarEndpoints(GetTradeBarINIFile(),
                                        TradeBarMarketOf(aRequest.Futures, aRequest.FuturesContracts),
                                        aRequest.TestNet));
}

void TFRMCoinbaseTradeBar::EditOrder(QWidget* aControl) {
  TkyrTradeBarOrder* order = GetTradeBarOrders().GetOrder(Tag(aControl) - 1);
  if (order == nullptr) return;
  auto editor = std::make_unique<TFRMBinanceTradeBarOrder>();
  TkyrBinance& client = GetBinanceClient();
  const TkyrBinanceMarket market = client.GetMarket();
  editor->SetFutures(market == bmUSDT || market == bmCOIN);
  const int tickDecimals = client.GetFilters().TickDecimals;
  editor->SetMarginDecimals(tickDecimals >= 0 ? tickDecimals : 8);
  editor->SetOrder(order);
  editor->SetHotkey(Hotkey(aControl).toStdString());
  editor->HotkeyCheck = [this, aControl](const std::string& aHotkey) {
    return HotkeyRefusal(aControl, aHotkey);
  };
  // Cancel, Escape and the close box leave the definition and the file as they were.
  if (editor->exec() != QDialog::Accepted) return;
  editor->SaveSettings();
  if (editor->HotkeyChanged()) SetHotkey(aControl, editor->Hotkey());
  if (auto* button = qobject_cast<QToolButton*>(aControl); button != nullptr) {
    button->setText(QString::fromStdString(order->Description));
  }
}

TkyrTradeBarExchange* TFRMCoinbaseTradeBar::GetExchange() {
  return FLoggedIn ? &GetBinanceClient() : nullptr;
}

}  // namespace tradebar
