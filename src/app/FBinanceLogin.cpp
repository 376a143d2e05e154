#include "app/FBinanceLogin.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <QTimer>
#include <cstring>
#include <exception>
#include <utility>

#include "app/uTradeBarDemo.h"
#include "app/uTradeBarEndpoints.h"
#include "app/uTradeBarINIFiles.h"
#include "base/kyrBase_Exception.h"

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
  cboFuturesContracts->addItems({"USDT", "COIN"});
  cboFuturesContracts->setCurrentIndex(0);
  chkTestNet = new QCheckBox("TestNet", pnlBody);
  chkTestNet->setObjectName("chkTestNet");

  // The secret field takes an Ed25519 or RSA key's PEM private key too: pasted, or read from its file.
  Label2->setText("API Secret or Private Key");
  txtApiSecret->setToolTip("The API secret of an HMAC key, or the PEM private key of an Ed25519 or RSA key");
  btnKeyFile = new QPushButton("Key File…", pnlBody);
  btnKeyFile->setObjectName("btnKeyFile");
  connect(btnKeyFile, &QPushButton::clicked, this, &TFRMCoinbaseLogin::btnKeyFileClick);
  auto* futuresRow = new QHBoxLayout();
  futuresRow->addWidget(chkFutures);
  futuresRow->addWidget(cboFuturesContracts);
  futuresRow->addStretch(1);
  auto* body = static_cast<QVBoxLayout*>(pnlBody->layout());
  int afterSecret = body->indexOf(txtApiSecret) + 1;
  body->insertWidget(afterSecret++, btnKeyFile, 0, Qt::AlignLeft);
  body->insertLayout(afterSecret, futuresRow);
  body->insertWidget(afterSecret + 1, chkTestNet);
  FAttemptPoll = new QTimer(this);
  FAttemptPoll->setInterval(50);
  connect(FAttemptPoll, &QTimer::timeout, this, &TFRMCoinbaseLogin::CollectAttempt);
  lblConnecting = new QLabel(pnlBody);
  lblConnecting->setObjectName("lblConnecting");
  lblConnecting->setWordWrap(true);
  lblConnecting->hide();
  body->insertWidget(afterSecret + 2, lblConnecting);

  connect(btnOk, &QPushButton::clicked, this, &TFRMCoinbaseLogin::btnOkClick);
  FormCreate();
  FCredentialNetwork = CredentialNetwork();
  connect(chkFutures, &QCheckBox::toggled, this, &TFRMCoinbaseLogin::MarketChange);
  connect(chkTestNet, &QCheckBox::toggled, this, &TFRMCoinbaseLogin::MarketChange);
  connect(cboFuturesContracts, &QComboBox::currentIndexChanged, this, &TFRMCoinbaseLogin::MarketChange);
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
  // The simulator lists each demo symbol on its own market only.
  if (IsTradeBarDemoMode()) {
    txtSymbol->setText(QString::fromStdString(TradeBarDemoSymbol(
        txtSymbol->text().toStdString(), chkFutures->isChecked(), cboFuturesContracts->currentIndex())));
  }
  // The fields show the keys of the network now chosen; what was typed for the other one is kept.
  const std::string network = CredentialNetwork();
  if (network != FCredentialNetwork) {
    StoreCredentials(FCredentialNetwork);
    FCredentialNetwork = network;
    LoadCredentials(network);
  }
}

TFRMCoinbaseLogin::~TFRMCoinbaseLogin() {
  JoinAttempt();
}

void TFRMCoinbaseLogin::JoinAttempt() {
  FAbandoned = true;
  // The exchange client the attempt uses must outlive it: the caller frees it only after this returns.
  if (FAttempt.joinable()) FAttempt.join();
}

bool TFRMCoinbaseLogin::Initialize(const TTradeBarLoginRequest& aRequest) {
  // Without a callback the attempt counts as failed, and btnOkClick shows its error message.
  return OnInitialize ? OnInitialize(aRequest) : false;
}

void TFRMCoinbaseLogin::SetConnecting(bool aConnecting, const QString& aAddress) {
  for (QWidget* field : std::initializer_list<QWidget*>{txtSymbol, txtApiKey, txtApiSecret, btnKeyFile,
                                                        chkFutures, cboFuturesContracts, chkTestNet, btnOk}) {
    field->setEnabled(!aConnecting);
  }
  lblConnecting->setText(aConnecting ? "Connecting to " + aAddress + " …" : QString());
  lblConnecting->setVisible(aConnecting);
}

std::optional<std::string> TFRMCoinbaseLogin::AskPassphrase() {
  bool ok = false;
  const QString text = QInputDialog::getText(this, windowTitle(),
                                             "Pass phrase of the private key:", QLineEdit::Password, {}, &ok);
  if (!ok) return std::nullopt;
  return text.toStdString();
}

QString TFRMCoinbaseLogin::AskKeyFile() {
  return QFileDialog::getOpenFileName(this, "Private Key File", {},
                                      "PEM private keys (*.pem *.key);;All files (*)");
}

void TFRMCoinbaseLogin::btnKeyFileClick() {
  const QString path = AskKeyFile();
  if (path.isEmpty()) return;
  QFile file(path);
  // A key is a few kilobytes; anything far larger is not one.
  constexpr qint64 kMaxKeySize = 64 * 1024;
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxKeySize) {
    ShowErrorMessage("Cannot read the private key file " + path + ".");
    return;
  }
  const QByteArray text = file.read(kMaxKeySize);
  if (!kyr::TkyrBinanceSigner::IsPrivateKeyPEM(std::string_view(text.constData(), text.size()))) {
    ShowErrorMessage(path + " holds no PEM private key.");
    return;
  }
  txtApiSecret->setText(QString::fromUtf8(text));
}

void TFRMCoinbaseLogin::btnOkClick() {
  if (Connecting()) return;  // one attempt at a time
  TTradeBarLoginRequest request;
  request.ApiSecret = txtApiSecret->text().toStdString();
  if (kyr::TkyrBinanceSigner::IsPrivateKeyPEM(request.ApiSecret)) {
    // The key is read here, before any request: a wrong pass phrase is said at once, and the pass
    // phrase goes no further than this.
    std::optional<std::string> passphrase;
    if (kyr::TkyrBinanceSigner::IsEncryptedPEM(request.ApiSecret)) {
      passphrase = AskPassphrase();
      if (!passphrase) return;
    }
    std::string failure;
    try {
      request.Signer = kyr::TkyrBinanceSigner::FromPrivateKeyPEM(request.ApiSecret, passphrase.value_or(""));
    } catch (const kyr::Exception& error) {
      failure = error.what();
    }
    if (passphrase) explicit_bzero(passphrase->data(), passphrase->size());
    explicit_bzero(request.ApiSecret.data(), request.ApiSecret.size());
    request.ApiSecret.clear();
    if (!failure.empty()) {
      ShowErrorMessage(QString::fromStdString("The private key cannot be used: " + failure + "."));
      return;
    }
  }
  request.Futures = chkFutures->isChecked();
  request.FuturesContracts = cboFuturesContracts->currentIndex();
  request.TestNet = chkTestNet->isChecked();
  request.ApiKey = txtApiKey->text().toStdString();
  request.Symbol = txtSymbol->text().toStdString();
  const TkyrBinanceMarket market = TradeBarMarketOf(request.Futures, request.FuturesContracts);
  const TTradeBarLoginEndpoints endpoints =
      ResolveTradeBarEndpoints(GetTradeBarINIFile(), market, request.TestNet);
  const std::string rest = TradeBarRESTAddress(endpoints, market, request.TestNet);
  const std::string stream = TradeBarStreamAddress(endpoints, market, request.TestNet);
  SetConnecting(true, QString::fromStdString(rest));
  FAbandoned = false;
  // The requests (time, account, exchange information) and the stream's opening take seconds against a
  // slow exchange: they run here, the dialog stays live, and "Cancel" abandons the attempt.
  // The outcome is the thread's until it ends; the dialog reads it after joining (FAttemptPoll).
  FAttemptDone.store(false);
  FAttemptResult = {};
  FAttempt = std::thread([this, request, rest, stream, initialize = OnInitialize] {
    TAttemptResult result;
    try {
      result.Connected = initialize ? initialize(request) : false;
      if (!result.Connected) result.Failure = stream + ": the stream did not open within 10 seconds.";
    } catch (const std::exception& error) {
      result.Failure = DescribeTradeBarLoginFailure(rest, error.what());
    } catch (...) {
      result.Failure = rest + ": the request failed.";
    }
    FAttemptResult = std::move(result);
    FAttemptDone.store(true);
  });
  FAttemptPoll->start();
}

void TFRMCoinbaseLogin::CollectAttempt() {
  if (!FAttemptDone.load()) return;
  FAttemptPoll->stop();
  if (FAttempt.joinable()) FAttempt.join();
  FinishAttempt(FAttemptResult);
}

void TFRMCoinbaseLogin::FinishAttempt(const TAttemptResult& aResult) {
  SetConnecting(false);
  if (FAbandoned) return;
  if (aResult.Connected) {
    Tag = 1;
    accept();
    return;
  }
  ShowErrorMessage(QString::fromStdString("Cannot connect to Server API.\n\n" + aResult.Failure));
}

void TFRMCoinbaseLogin::done(int aResult) {
  // Closing during an attempt abandons it: a late success logs nothing in.
  if (aResult != QDialog::Accepted) FAbandoned = true;
  TFRMLogin::done(aResult);
}

}  // namespace tradebar
