#pragma once

#include <string>

#include "app/FTradeBar.h"
#include "app/uTradeBarBinance.h"

namespace tradebar {

struct TTradeBarLoginRequest;

// The bar bound to Binance: its creation runs the login, which connects the process-wide exchange
// client; the order buttons and "Cancel Orders" trade through that client.
class TFRMCoinbaseTradeBar : public TFRMTradeBar {
  Q_OBJECT

 public:
  explicit TFRMCoinbaseTradeBar(QWidget* aParent = nullptr);
  ~TFRMCoinbaseTradeBar() override;
  TFRMCoinbaseTradeBar(const TFRMCoinbaseTradeBar&) = delete;
  TFRMCoinbaseTradeBar& operator=(const TFRMCoinbaseTradeBar&) = delete;
  TFRMCoinbaseTradeBar(TFRMCoinbaseTradeBar&&) = delete;
  TFRMCoinbaseTradeBar& operator=(TFRMCoinbaseTradeBar&&) = delete;

  // False when the login was cancelled: the program then ends without showing the bar.
  bool LoggedIn() const { return FLoggedIn; }

  // Waits for the requests still running, then disconnects and frees the exchange client, so that no
  // stream event reaches a window that is going.
  void Shutdown();

 protected:
  // For derived windows (tests): the login runs only when they call Login.
  TFRMCoinbaseTradeBar(QWidget* aParent, bool aRunLogin);
  void Login();
  // Shows the login dialog modally; its Tag (1 after a successful login).
  virtual int ShowLogin();
  // Points the exchange client at the hosts of the settings file for the market and network chosen.
  static void ApplyEndpoints(TkyrBinance& aClient, const TTradeBarLoginRequest& aRequest);

  void EditOrder(QWidget* aControl) override;
  TkyrSymbolFilters SwitchExchangeSymbol(const std::string& aSymbol) override;
  // The process-wide exchange client while logged in.
  TkyrTradeBarExchange* GetExchange() override;
  std::optional<TkyrHealthFigures> HealthFigures() override;

 private:
  bool FLoggedIn = false;
};

}  // namespace tradebar
