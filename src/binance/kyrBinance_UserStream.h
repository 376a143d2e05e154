// The futures user data stream on a connection of its own: the listen key from REST (made or renewed
// before every connect, kept alive on a timer, replaced after it expires) and the private route
// (<base>/private/ws?listenKey=K[&events=…]) that carries the account's events since the exchange split
// its stream hosts. Typed events, reconnection by the watchdog, at once on the maintenance notice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "binance/kyrBinance_Reconnect.h"
#include "binance/kyrBinance_UserData.h"
#include "http/kyrHTTP_Classes.h"
#include "websocket/kyrWebSocket.h"

namespace kyr {

enum TkyrBinanceUserStreamMarket : std::uint8_t { busUSDT, busCOIN };

// Where the account's user data comes from. Base and route are settings so that a user can mend them:
// the coin-margined private route is inferred from the USDT-margined one (unconfirmed).
struct TkyrBinanceUserStreamEndpoint {
  std::string RESTURL;        // REST base, no path
  std::string ListenKeyPath;  // "/fapi/v1/listenKey"
  std::string StreamURL;      // stream base without route: "wss://fstream.binance.com"
  std::string Route;          // "/private"
  std::string Events;         // "&events=" of the private route ("A/B/C"); empty: none sent
};

// The exchange's hosts for a market and network.
TkyrBinanceUserStreamEndpoint BinanceUserStreamEndpoint(TkyrBinanceUserStreamMarket aMarket, bool aTestNet);

using TkyrBinanceUserStreamEvent = std::function<void(const TkyrBinanceUserEvent& Event)>;
using TkyrBinanceUserStreamNotify = std::function<void()>;
using TkyrBinanceUserStreamError = std::function<void(const std::string& Error)>;

// Settings and events are set before Connect. Events run on the connection's read thread (OnConnected
// and OnError also on the connecting or keep-alive thread).
class TkyrBinanceUserStream {
 public:
  TkyrBinanceUserStream();
  ~TkyrBinanceUserStream();
  TkyrBinanceUserStream(const TkyrBinanceUserStream&) = delete;
  TkyrBinanceUserStream& operator=(const TkyrBinanceUserStream&) = delete;

  std::string ApiKey;
  TkyrBinanceUserStreamEndpoint Endpoint = BinanceUserStreamEndpoint(busUSDT, false);
  TkyrIdHTTPTLS_Options TLSOptions;             // the listen-key requests'
  std::atomic<int> KeepAliveInterval{1800000};  // ms between keep-alives (the exchange advises 30 minutes)

  TkyrBinanceUserStreamEvent OnUserEvent;
  TkyrBinanceUserStreamNotify OnConnected;     // user data flows (again): the time for a snapshot
  TkyrBinanceUserStreamNotify OnDisconnected;  // the connection ended (a reconnection may follow)
  TkyrBinanceUserStreamError OnError;

  // The connection: its TLS options, heartbeat and watchdog are set there; its events are this
  // component's.
  TkyrWebSocketClient& Client() { return *FClient; }

  bool Connect(int aTimeout);
  // Disconnects and closes the listen key.
  bool Disconnect(int aTimeout);
  std::string GetListenKey() const;
  int ConnectCount() const { return FConnects.load(); }

 private:
  enum TCall : std::uint8_t { cCreate, cKeepAlive, cClose };
  std::string ListenKeyRequest(TCall aCall, const std::string& aKey);
  void BeforeConnect();
  void DoMessage(const std::string& aText);
  void Reconnect(bool aNewKey);
  void RunKeepAlive();
  void ReportError(const std::string& aError);

  std::unique_ptr<TkyrWebSocketClient> FClient;
  std::atomic<int> FConnects{0};

  mutable std::mutex FKeyLock;  // FListenKey
  std::string FListenKey;

  std::mutex FKeepAliveLock;  // FStop
  std::condition_variable FKeepAliveWake;
  bool FStop = false;
  std::thread FKeepAlive;

  TkyrBinanceReconnect FReconnect;
};

}  // namespace kyr
