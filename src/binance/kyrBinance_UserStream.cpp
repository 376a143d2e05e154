#include "binance/kyrBinance_UserStream.h"

#include "base/kyrBase_Exception.h"
#include "binance/kyrWebSocket_API_Binance.h"
#include "http/kyrHTTP_Client.h"
#include "json/kyrJSON.h"

namespace kyr {

TkyrBinanceUserStreamEndpoint BinanceUserStreamEndpoint(TkyrBinanceUserStreamMarket aMarket, bool aTestNet) {
  if (aMarket == busCOIN) {
    return {aTestNet ? "https://testnet.binancefuture.com" : "https://dapi.binance.com", "/dapi/v1/listenKey",
            aTestNet ? "wss://dstream.binancefuture.com" : "wss://dstream.binance.com", "/private", ""};
  }
  return {aTestNet ? "https://testnet.binancefuture.com" : "https://fapi.binance.com", "/fapi/v1/listenKey",
          aTestNet ? "wss://fstream.binancefuture.com" : "wss://fstream.binance.com", "/private",
          "ORDER_TRADE_UPDATE/ACCOUNT_UPDATE/ALGO_UPDATE"};
}

TkyrBinanceUserStream::TkyrBinanceUserStream() : FClient(std::make_unique<TkyrWebSocketClient>()) {
  FClient->SetNotifyEvents(neNoSync);
  // Futures servers ping every 3 minutes and wait 10 for the pong, which the frame layer sends.
  FClient->HeartBeat.Enabled = true;
  FClient->HeartBeat.Interval = 180;
  FClient->HeartBeat.Timeout = 600;
  FClient->WatchDog.Enabled = true;
  FClient->WatchDog.Interval = 5;
  FClient->OnBeforeConnect = [this] { BeforeConnect(); };
  FClient->OnConnect = [this](TkyrWSConnection*) {
    ++FConnects;
    if (OnConnected) OnConnected();
  };
  FClient->OnDisconnect = [this](TkyrWSConnection*, int) {
    if (OnDisconnected) OnDisconnected();
  };
  FClient->OnMessage = [this](TkyrWSConnection*, const std::string& aText) { DoMessage(aText); };
  FClient->OnException = [this](TkyrWSConnection*, const std::exception& E) { ReportError(E.what()); };
}

TkyrBinanceUserStream::~TkyrBinanceUserStream() {
  Disconnect(5000);
  FClient.reset();
}

std::string TkyrBinanceUserStream::GetListenKey() const {
  std::lock_guard guard(FKeyLock);
  return FListenKey;
}

std::string TkyrBinanceUserStream::ListenKeyRequest(TCall aCall, const std::string& aKey) {
  TkyrIdHTTP http;
  http.SetTLSOptions(TLSOptions);
  http.CustomHeaders.push_back("X-MBX-APIKEY: " + ApiKey);
  const std::string url = Endpoint.RESTURL + Endpoint.ListenKeyPath;
  switch (aCall) {
    case cCreate:
      return ReadListenKey(http.Post(url, {}));
    case cKeepAlive:
      return http.Put(url + "?listenKey=" + aKey, {});
    case cClose:
      return http.Delete(url + "?listenKey=" + aKey);
  }
  return {};
}

void TkyrBinanceUserStream::BeforeConnect() {
  // Every connect asks for the key: the exchange answers the active one (and extends it) or a new one,
  // so a reconnection after the key died meanwhile still finds the account's events.
  std::string key;
  try {
    key = ListenKeyRequest(cCreate, {});
  } catch (const std::exception& e) {
    ReportError(std::string("listen key: ") + e.what());
    key = GetListenKey();
  }
  if (key.empty()) return;
  {
    std::lock_guard guard(FKeyLock);
    FListenKey = key;
  }
  std::string url = Endpoint.StreamURL + Endpoint.Route + "/ws?listenKey=" + key;
  if (!Endpoint.Events.empty()) url += "&events=" + Endpoint.Events;
  FClient->SetURL(url);
}

bool TkyrBinanceUserStream::Connect(int aTimeout) {
  if (ApiKey.empty()) throw Exception("the user data stream needs an API key");
  FReconnect.Allow();
  // A URL for the client to start from; the key is filled in before each connect.
  FClient->SetURL(Endpoint.StreamURL + Endpoint.Route + "/ws");
  {
    std::lock_guard guard(FKeepAliveLock);
    FStop = false;
  }
  if (!FKeepAlive.joinable()) FKeepAlive = std::thread([this] { RunKeepAlive(); });
  return FClient->Connect(aTimeout);
}

bool TkyrBinanceUserStream::Disconnect(int aTimeout) {
  FReconnect.Stop();
  {
    std::lock_guard guard(FKeepAliveLock);
    FStop = true;
  }
  FKeepAliveWake.notify_all();
  if (FKeepAlive.joinable()) FKeepAlive.join();
  const bool done = FClient->Disconnect(aTimeout);
  std::string key;
  {
    std::lock_guard guard(FKeyLock);
    key.swap(FListenKey);
  }
  if (!key.empty()) {
    try {
      ListenKeyRequest(cClose, key);
    } catch (const std::exception& e) {
      ReportError(std::string("listen key close: ") + e.what());
    }
  }
  return done;
}

void TkyrBinanceUserStream::DoMessage(const std::string& aText) {
  TkyrJSON document;
  document.Read(aText);
  if (TkyrWS_API_Binance_Base::IsServerShutdown(document)) {
    Reconnect(false);
    return;
  }
  for (const auto& event : ParseBinanceUserEvents(document)) {
    if (OnUserEvent) OnUserEvent(event);
    // The connection stays open but silent after an expiry: only a connection with a valid key gets the
    // account's events again.
    if (event.EventType == "listenKeyExpired") Reconnect(true);
  }
}

void TkyrBinanceUserStream::Reconnect(bool aNewKey) {
  FReconnect.Start(*FClient, [&] {
    if (!aNewKey) return;
    std::lock_guard keyGuard(FKeyLock);
    FListenKey.clear();
  });
}

void TkyrBinanceUserStream::RunKeepAlive() {
  std::unique_lock lock(FKeepAliveLock);
  while (!FStop) {
    FKeepAliveWake.wait_for(lock, std::chrono::milliseconds(KeepAliveInterval.load()),
                            [this] { return FStop; });
    if (FStop) return;
    const std::string key = GetListenKey();
    if (key.empty()) continue;
    lock.unlock();
    try {
      ListenKeyRequest(cKeepAlive, key);
    } catch (const std::exception& e) {
      // A key the exchange no longer knows: a new one, and a connection that carries it.
      ReportError(std::string("listen key keep-alive: ") + e.what());
      Reconnect(true);
    }
    lock.lock();
  }
}

void TkyrBinanceUserStream::ReportError(const std::string& aError) {
  if (OnError) OnError(aError);
}

}  // namespace kyr
