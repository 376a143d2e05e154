/*
 * Builds the Binance login dialog on top of the shared login form, adding a futures choice and a
 * test network switch. The check boxes select the network name under which the API keys are kept,
 * and toggling them swaps the keys shown in the fields. Pressing OK packs the fields into a
 * request for the OnInitialize callback, whose result decides whether the dialog closes.
 */
#include "app/FBinanceLogin.h"

#include "app/uTradeBarDemo.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/uTradeBarDemo.h"
#include "app/uTradeBarINIFiles.h"

namespace tradebar {

namespace {
constexpr const char* kSettingsSection = "SETTINGS";
}  // namespace

TFRMCoinbaseLogin::TFRMCoinbaseLogin(QWidget* aParent) : TFRMLogin(aParent, false) {
  setObjectName("FRMCoinbaseLogin");
  setWindowTitle("Binance");
  Label4->setText("Binance");
  txtSymbol->setText("BNBBTC");

  chkFutures = new QCheckBox("Futures", pnlBody);
  chkFutures->setObjectName("chkFutures");
  cboFuturesContracts = new QComboBox(pnlBody);
  cboFuturesContracts->setObjectName("cboFuturesContracts");
  // The index, not the text, is saved and sent in the request (0 USDT, 1 COIN), so reordering
  // these items would change what stored settings mean.
  cboFuturesContracts->addItems({"USDT", "COIN"});
  cboFuturesContracts->setCurrentIndex(0);
  chkTestNet = new QCheckBox("TestNet", pnlBody);
  chkTestNet->setObjectName("chkTestNet");

  auto* futuresRow = new QHBoxLayout();
  futuresRow->addWidget(chkFutures);
  futuresRow->addWidget(cboFuturesContracts);
  futuresRow->addStretch(1);
  auto* body = static_cast<QVBoxLayout*>(pnlBody->layout());
  // The row takes the slot right after the secret field and the check box the one after that: with
  // the field at 5, they land at 6 and 7.
  const int afterSecret = body->indexOf(txtApiSecret) + 1;
  body->insertLayout(afterSecret, futuresRow);
  body->insertWidget(afterSecret + 1, chkTestNet);

  connect(btnOk, &QPushButton::clicked, this, &TFRMCoinbaseLogin::btnOkClick);
  FormCreate();
  // Recorded before the toggled signals are connected, so MarketChange has a network to compare
  // with and changes made during FormCreate do not swap keys.
  FCredentialNetwork = CredentialNetwork();
  connect(chkFutures, &QCheckBox::toggled, this, &TFRMCoinbaseLogin::MarketChange);
  connect(chkTestNet, &QCheckBox::toggled, this, &TFRMCoinbaseLogin::MarketChange);
}

void TFRMCoinbaseLogin::LoadSettings() {
  TFRMLogin::LoadSettings();
  if (txtSymbol->text().isEmpty()) {
    txtSymbol->setText("BTCUSDT");
  }
  const TkyrTradeBarINIFile& file = GetTradeBarINIFile();
  chkFutures->setChecked(file.ReadBool(kSettingsSection, "Futures", false));
  cboFuturesContracts->setCurrentIndex(file.ReadInteger(kSettingsSection, "FuturesContracts", 0));
  chkTestNet->setChecked(file.ReadBool(kSettingsSection, "TestNet", false));
}

void TFRMCoinbaseLogin::SaveSettings() {
  TFRMLogin::SaveSettings();
  TkyrTradeBarINIFile& file = GetTradeBarINIFile();
  file.WriteBool(kSettingsSection, "Futures", chkFutures->isChecked());
  file.WriteInteger(kSettingsSection, "FuturesContracts", cboFuturesContracts->currentIndex());
  file.WriteBool(kSettingsSection, "TestNet", chkTestNet->isChecked());
}

std::string TFRMCoinbaseLogin::CredentialExchange() const {
  // Demo keys live in entries of their own: a demo never reads or replaces the user's keys.
  return IsTradeBarDemoMode() ? "binance-demo" : "binance";
}

// Futures matters only on the test network; live spot and live futures share one entry, so
// toggling Futures there reloads nothing.
std::string TFRMCoinbaseLogin::CredentialNetwork() const {
  if (!chkTestNet->isChecked()) {
    return "live";
  }
  return chkFutures->isChecked() ? "testnet-futures" : "testnet-spot";
}

void TFRMCoinbaseLogin::MarketChange() {
  // The fields show the keys of the network now chosen; what was typed for the other one is kept.
  const std::string network = CredentialNetwork();
  if (network != FCredentialNetwork) {
    // Must come before the load, which needs the fields: ticking TestNet with Futures on files
    // them under "live", then loads "testnet-futures".
    StoreCredentials(FCredentialNetwork);
    FCredentialNetwork = network;
    LoadCredentials(network);
  }
}

bool TFRMCoinbaseLogin::Initialize(const TTradeBarLoginRequest& aRequest) {
  // Without a callback the attempt counts as failed, and btnOkClick shows its error message.
  return OnInitialize ? OnInitialize(aRequest) : false;
}

void TFRMCoinbaseLogin::btnOkClick() {
  TTradeBarLoginRequest request;
  request.ApiSecret = txtApiSecret->text().toStdString();
  request.Futures = chkFutures->isChecked();
  request.FuturesContracts = cboFuturesContracts->currentIndex();
  request.TestNet = chkTestNet->isChecked();
  request.ApiKey = txtApiKey->text().toStdString();
  request.Symbol = txtSymbol->text().toStdString();
  // A refused request raises out of here to the application's exception handler; the dialog stays.
  if (Initialize(request)) {
    // Set before accept(), which emits its signals synchronously, so connected slots already see
    // the result.
    Tag = 1;
    accept();
  } else {
    ShowErrorMessage("Cannot connect to Server API.");
  }
}

}  // namespace tradebar
