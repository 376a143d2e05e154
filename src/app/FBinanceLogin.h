#pragma once

#include <functional>
#include <string>

#include "app/FTradeBarLogin.h"

class QCheckBox;
class QComboBox;

namespace tradebar {

// What the OK button hands to the exchange client.
struct TTradeBarLoginRequest {
  std::string Symbol;
  std::string ApiKey;
  std::string ApiSecret;
  bool Futures = false;
  int FuturesContracts = 0;  // item index: 0 USDT-margined, 1 coin-margined
  bool TestNet = false;
};

// The Binance login: market (spot or futures, USDT or COIN contracts) and network on top of the
// symbol and credentials. OK initialises the exchange client; only success closes with Tag 1.
class TFRMCoinbaseLogin : public TFRMLogin {
  Q_OBJECT

 public:
  explicit TFRMCoinbaseLogin(QWidget* aParent = nullptr);

  QCheckBox* chkFutures = nullptr;
  QComboBox* cboFuturesContracts = nullptr;
  QCheckBox* chkTestNet = nullptr;

  // Initialises and connects the exchange client: true on success, false when it could not connect;
  // a refused request raises. Unbound, every login fails to connect.
  std::function<bool(const TTradeBarLoginRequest&)> OnInitialize;

  void LoadSettings() override;
  void SaveSettings() override;

 protected:
  virtual bool Initialize(const TTradeBarLoginRequest& aRequest);
  std::string CredentialExchange() const override;
  // Live keys serve spot and futures; the spot and futures test networks issue keys of their own.
  std::string CredentialNetwork() const override;

 protected Q_SLOTS:
  void btnOkClick();
  void MarketChange();

 private:
  std::string FCredentialNetwork;  // the network whose keys the fields hold
};

}  // namespace tradebar
