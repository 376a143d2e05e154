#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/FTradeBarLogin.h"
#include "binance/kyrBinance_Signer.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QTimer;

namespace tradebar {

// What the OK button hands to the exchange client.
struct TTradeBarLoginRequest {
  std::string Symbol;
  std::string ApiKey;
  std::string ApiSecret;  // an HMAC key's secret; empty for a key pair
  bool Futures = false;
  int FuturesContracts = 0;  // item index: 0 USDT-margined, 1 coin-margined
  bool TestNet = false;
  // An Ed25519 or RSA key (the field held its PEM private key): signs instead of ApiSecret. Last, so
  // that the brace-initialised requests stay as they are.
  std::shared_ptr<const kyr::TkyrBinanceSigner> Signer;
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

  QLabel* lblConnecting = nullptr;    // says where the attempt under way is connecting
  QPushButton* btnKeyFile = nullptr;  // fills the secret field with a PEM private key file's text

  // Initialises and connects the exchange client: true on success, false when it could not connect;
  // a refused request raises. Runs on a thread of its own, never on the user-interface thread, so that
  // the dialog stays responsive against a silent exchange. Unbound, every login fails to connect.
  std::function<bool(const TTradeBarLoginRequest&)> OnInitialize;

  ~TFRMCoinbaseLogin() override;
  TFRMCoinbaseLogin(const TFRMCoinbaseLogin&) = delete;
  TFRMCoinbaseLogin& operator=(const TFRMCoinbaseLogin&) = delete;
  TFRMCoinbaseLogin(TFRMCoinbaseLogin&&) = delete;
  TFRMCoinbaseLogin& operator=(TFRMCoinbaseLogin&&) = delete;

  // True while a login attempt runs.
  bool Connecting() const { return FAttempt.joinable(); }

  void LoadSettings() override;
  void SaveSettings() override;
  void done(int aResult) override;

 protected:
  virtual bool Initialize(const TTradeBarLoginRequest& aRequest);
  // The pass phrase of an encrypted private key, asked at each login and never kept; empty when the
  // user cancels.
  virtual std::optional<std::string> AskPassphrase();
  // The PEM file's path for btnKeyFile; empty when the user cancels.
  virtual QString AskKeyFile();
  std::string CredentialExchange() const override;
  // Live keys serve spot and futures; the spot and futures test networks issue keys of their own.
  std::string CredentialNetwork() const override;

 protected Q_SLOTS:
  void btnOkClick();
  void btnKeyFileClick();
  void MarketChange();

 private:
  struct TAttemptResult {
    bool Connected = false;
    std::string Failure;  // why not, when not
  };

  std::string FCredentialNetwork;  // the network whose keys the fields hold
  std::thread FAttempt;
  TAttemptResult FAttemptResult;  // the attempt's until FAttemptDone, then the dialog's
  std::atomic<bool> FAttemptDone{false};
  QTimer* FAttemptPoll = nullptr;
  // Set by "Cancel" (or any close) during an attempt: its outcome is not wanted any more.
  // The user-interface thread's alone: the attempt's thread never reads it.
  bool FAbandoned = false;

  void CollectAttempt();
  void FinishAttempt(const TAttemptResult& aResult);
  void SetConnecting(bool aConnecting, const QString& aAddress = {});
  void JoinAttempt();
};

}  // namespace tradebar
