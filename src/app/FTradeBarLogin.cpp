#include "app/FTradeBarLogin.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "app/FTradeBarOrderConfirmation.h"
#include "app/uTradeBarCredentials.h"
#include "app/uTradeBarDemo.h"
#include "app/uTradeBarINIFiles.h"
#include "platform/store/kyrStore_Credentials.h"

namespace tradebar {

namespace {

constexpr const char* kSettingsSection = "SETTINGS";

QString FromUtf8(const std::string& aText) {
  return QString::fromStdString(aText);
}
std::string ToUtf8(const QString& aText) {
  return aText.toStdString();
}

QLabel* NewLabel(const QString& aName, const QString& aText, QWidget* aParent) {
  auto* label = new QLabel(aText, aParent);
  label->setObjectName(aName);
  return label;
}

// The desktop's credential store behind the trade bar's interface.
class TDesktopSecretStore final : public TTradeBarSecretStore {
 public:
  std::optional<std::string> Lookup(std::string_view aExchange, std::string_view aNetwork,
                                    std::string_view aField) override {
    return kyr::platform::GetCredentialStore().Lookup(aExchange, aNetwork, aField);
  }
  bool Store(std::string_view aExchange, std::string_view aNetwork, std::string_view aField,
             std::string_view aValue) override {
    return kyr::platform::GetCredentialStore().Store(aExchange, aNetwork, aField, aValue) ==
           kyr::platform::TkyrCredentialStore::srStored;
  }
};

QLineEdit* NewEdit(const QString& aName, int aWidth, QWidget* aParent) {
  auto* edit = new QLineEdit(aParent);
  edit->setObjectName(aName);
  edit->setFixedWidth(aWidth);
  return edit;
}

// One thread for every keyring call: a prompt waits there, not on the user-interface thread.
class TCredentialWorker {
 public:
  static TCredentialWorker& Get() {
    static TCredentialWorker worker;
    return worker;
  }
  TCredentialWorker(const TCredentialWorker&) = delete;
  TCredentialWorker& operator=(const TCredentialWorker&) = delete;
  TCredentialWorker(TCredentialWorker&&) = delete;
  TCredentialWorker& operator=(TCredentialWorker&&) = delete;
  ~TCredentialWorker() { Finish(); }

  void Post(std::function<void()> aTask) {
    const std::lock_guard lock(FLock);
    FTasks.push_back(std::move(aTask));
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
    FWake.notify_one();
  }
  // Waits until every queued task ran; aCancelWhen, asked ten times a second meanwhile, ends a waiting
  // keyring prompt when it says so.
  void Finish(const std::function<bool()>& aCancelWhen = {}) {
    {
      std::unique_lock lock(FLock);
      FStopping = true;
      FWake.notify_one();
      bool cancelled = false;
      while (FThread.joinable() && !FDone) {
        FIdle.wait_for(lock, std::chrono::milliseconds(100));
        if (!cancelled && aCancelWhen && aCancelWhen()) {
          cancelled = true;
          kyr::platform::GetCredentialStore().CancelPending();
        }
      }
    }
    if (FThread.joinable()) FThread.join();
    const std::lock_guard lock(FLock);
    FStopping = false;
    FDone = false;
  }

 private:
  TCredentialWorker() = default;

  void Run() {
    std::unique_lock lock(FLock);
    for (;;) {
      FWake.wait(lock, [this] { return FStopping || !FTasks.empty(); });
      if (FTasks.empty()) {  // stopping, and every task done
        FDone = true;
        FIdle.notify_all();
        return;
      }
      std::function<void()> task = std::move(FTasks.front());
      FTasks.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& error) {
        std::cerr << "tradebar: " << error.what() << '\n';
      }
      lock.lock();
    }
  }

  std::mutex FLock;  // guards FTasks, FStopping, FThread's start
  std::condition_variable FWake;
  std::condition_variable FIdle;  // the thread has run every task and ends
  std::deque<std::function<void()>> FTasks;
  bool FStopping = false;
  bool FDone = false;
  std::thread FThread;
};

}  // namespace

void FinishCredentialWork(bool aCancel, const std::function<bool()>& aCancelWhen) {
  if (aCancel) kyr::platform::GetCredentialStore().CancelPending();
  TCredentialWorker::Get().Finish(aCancelWhen);
}

// What the credential worker hands back; the dialog collects it on its own thread (FPoll), so that no
// call crosses from the worker into the dialog.
struct TFRMLogin::TLink {
  std::mutex Lock;
  bool Alive = true;                       // under Lock; false once the dialog goes
  std::deque<TTradeBarCredentials> Reads;  // under Lock
  int StoresDone = 0;                      // under Lock
};

// Passes true so that a plain TFRMLogin loads its values at once. Virtual calls made during this
// constructor reach this class's versions, which is why a derived dialog passes false and calls
// FormCreate itself.
TFRMLogin::TFRMLogin(QWidget* aParent) : TFRMLogin(aParent, true) {}

TFRMLogin::~TFRMLogin() {
  const std::lock_guard lock(FLink->Lock);
  FLink->Alive = false;
}

void TFRMLogin::CollectCredentialWork() {
  std::deque<TTradeBarCredentials> reads;
  int stores = 0;
  {
    const std::lock_guard lock(FLink->Lock);
    reads.swap(FLink->Reads);
    stores = std::exchange(FLink->StoresDone, 0);
  }
  for (const TTradeBarCredentials& credentials : reads) {
    --FReading;
    CredentialsRead(credentials.ApiKey, credentials.ApiSecret);
  }
  FStoring -= stores;
  if (stores > 0) CheckStoreNotice();
  if (FReading <= 0 && FStoring <= 0) FPoll->stop();
}

TFRMLogin::TFRMLogin(QWidget* aParent, bool aRunFormCreate)
    : QDialog(aParent), FLink(std::make_shared<TLink>()), FPoll(new QTimer(this)) {
  FPoll->setInterval(50);
  connect(FPoll, &QTimer::timeout, this, &TFRMLogin::CollectCredentialWork);
  setObjectName("FRMLogin");
  setWindowTitle("Login");
  setFont(QFont("Tahoma", 8));

  pnlBody = new QWidget(this);
  pnlBody->setObjectName("pnlBody");
  pnlBottom = new QWidget(this);
  pnlBottom->setObjectName("pnlBottom");
  pnlBottom->setFixedHeight(41);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(pnlBody, 1);
  outer->addWidget(pnlBottom);
  // The design's 555 × 326 at least (the body is what the bottom panel leaves), and as large as the
  // fields and notices need in the font and scale in use; never resized by hand.
  pnlBody->setMinimumSize(555, 326 - 41);
  outer->setSizeConstraint(QLayout::SetFixedSize);

  Label4 = NewLabel("Label4", "Broker", pnlBody);
  QFont titleFont("Arial Black");
  titleFont.setPixelSize(33);
  Label4->setFont(titleFont);
  Label4->setForegroundRole(QPalette::Highlight);
  Label3 = NewLabel("Label3", "Symbol", pnlBody);
  txtSymbol = NewEdit("txtSymbol", 113, pnlBody);
  Label1 = NewLabel("Label1", "API Key", pnlBody);
  txtApiKey = NewEdit("txtApiKey", 305, pnlBody);
  Label2 = NewLabel("Label2", "API Secret", pnlBody);
  txtApiSecret = NewEdit("txtApiSecret", 473, pnlBody);
  txtApiSecret->setEchoMode(QLineEdit::Password);
  // A key and a secret as the exchange issues them, 64 letters and digits, show whole: the key at the
  // capitals' mean width (a key with more capitals than usual still fits), the secret as its dots.
  constexpr int kKeyLength = 64;
  const QString alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const int keyText =
      txtApiKey->fontMetrics().horizontalAdvance(alphabet) * kKeyLength / static_cast<int>(alphabet.size());
  txtApiKey->setFixedWidth(
      std::max(txtApiKey->width(), TradeBarFieldWidthFor(*txtApiKey, QString()) + keyText));
  const QChar dot(
      txtApiSecret->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, txtApiSecret));
  txtApiSecret->setFixedWidth(
      std::max(txtApiSecret->width(), TradeBarFieldWidthFor(*txtApiSecret, QString(kKeyLength, dot))));
  lblStoreNotice = NewLabel("lblStoreNotice", "", pnlBody);
  lblStoreNotice->setWordWrap(true);
  lblStoreNotice->hide();

  auto* body = new QVBoxLayout(pnlBody);
  body->setContentsMargins(12, 8, 12, 4);
  body->addWidget(Label4);
  for (auto [label, edit] : {std::pair{Label3, txtSymbol}, {Label1, txtApiKey}, {Label2, txtApiSecret}}) {
    body->addWidget(label);
    body->addWidget(edit);
  }
  body->addWidget(lblStoreNotice);
  body->addStretch(1);

  LinkLabel1 = NewLabel("LinkLabel1", "<a href=\"#documentation\">Powered by Telvoran</a>", pnlBottom);
  LinkLabel1->setTextFormat(Qt::RichText);
  LinkLabel1->setOpenExternalLinks(false);
  btnOk = new QPushButton("Ok", pnlBottom);
  btnOk->setObjectName("btnOk");
  btnOk->setMinimumSize(75, 25);
  btnOk->setDefault(true);
  btnCancel = new QPushButton("Cancel", pnlBottom);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setMinimumSize(75, 25);
  auto* bottom = new QHBoxLayout(pnlBottom);
  bottom->setContentsMargins(12, 8, 12, 8);
  bottom->addWidget(LinkLabel1);
  bottom->addStretch(1);
  bottom->addWidget(btnOk);
  bottom->addWidget(btnCancel);

  connect(btnCancel, &QPushButton::clicked, this, &TFRMLogin::btnCancelClick);
  connect(LinkLabel1, &QLabel::linkActivated, this, &TFRMLogin::LinkLabel1Click);

  if (aRunFormCreate) {
    FormCreate();
  }
}

// LoadSettings runs before CredentialNetwork is asked, so an override that picks the network from
// loaded settings already finds them in place.
void TFRMLogin::FormCreate() {
  LoadSettings();
  LoadCredentials(CredentialNetwork());
}

std::string TFRMLogin::CredentialExchange() const {
  return "default";
}

std::string TFRMLogin::CredentialNetwork() const {
  return "live";
}

void TFRMLogin::LoadSettings() {
  txtSymbol->setText(FromUtf8(GetTradeBarINIFile().ReadString(kSettingsSection, "Symbol", "")));
}

void TFRMLogin::LoadCredentials(const std::string& aNetwork) {
  // Demo mode's pair is the simulator's published one, kept in the demo's own settings file: the
  // desktop's keyring is never asked for it (and never prompts).
  if (IsTradeBarDemoMode()) {
    const TTradeBarCredentials credentials =
        LoadTradeBarCredentials(nullptr, GetTradeBarINIFile(), CredentialExchange(), aNetwork);
    CredentialsRead(credentials.ApiKey, credentials.ApiSecret);
    return;
  }
  ++FReading;
  txtApiKey->setEnabled(false);
  txtApiSecret->setEnabled(false);
  txtApiKey->setPlaceholderText("Reading the keyring…");
  FPoll->start();
  TCredentialWorker::Get().Post([link = FLink, exchange = CredentialExchange(), aNetwork] {
    TDesktopSecretStore store;
    TTradeBarCredentials credentials =
        LoadTradeBarCredentials(&store, GetTradeBarINIFile(), exchange, aNetwork);
    const std::lock_guard lock(link->Lock);
    if (link->Alive) link->Reads.push_back(std::move(credentials));
  });
}

void TFRMLogin::CredentialsRead(const std::string& aKey, const std::string& aSecret) {
  // A later read (another network chosen meanwhile) fills the fields; this one is not wanted.
  if (FReading > 0) return;
  txtApiKey->setText(FromUtf8(aKey));
  txtApiSecret->setText(FromUtf8(aSecret));
  txtApiKey->setEnabled(true);
  txtApiSecret->setEnabled(true);
  txtApiKey->setPlaceholderText({});
  CheckStoreNotice();
}

void TFRMLogin::SaveSettings() {
  GetTradeBarINIFile().WriteString(kSettingsSection, "Symbol", ToUtf8(txtSymbol->text()));
  StoreCredentials(CredentialNetwork());
}

void TFRMLogin::StoreCredentials(const std::string& aNetwork) {
  if (IsTradeBarDemoMode()) return;  // the demo's pair lives in its settings file
  // Fields still waiting for the keyring hold nothing of the user's: nothing to keep.
  if (FReading > 0) return;
  ++FStoring;
  FPoll->start();
  TCredentialWorker::Get().Post(
      [link = FLink, exchange = CredentialExchange(), aNetwork,
       credentials = TTradeBarCredentials{ToUtf8(txtApiKey->text()), ToUtf8(txtApiSecret->text())}] {
        TDesktopSecretStore store;
        StoreTradeBarCredentials(store, exchange, aNetwork, credentials);
        const std::lock_guard lock(link->Lock);
        if (link->Alive) {
          ++link->StoresDone;
          return;
        }
        // Told on standard error once the dialog is gone.
        auto& desktop = kyr::platform::GetCredentialStore();
        if (desktop.TakeUnavailableNotice()) {
          const std::string reason = desktop.UnavailableReason();
          std::cerr << "tradebar: the API key and secret cannot be remembered ("
                    << (reason.empty() ? std::string("no Secret Service is running") : reason)
                    << "): they are kept until the program ends.\n";
        }
      });
}

void TFRMLogin::CheckStoreNotice() {
  auto& store = kyr::platform::GetCredentialStore();
  if (!store.TakeUnavailableNotice()) return;
  const std::string reason = store.UnavailableReason();
  if (reason.empty()) {
    ShowStoreNotice(
        "No Secret Service is running, so the API key and secret cannot be remembered: they are kept until "
        "the program ends.");
  } else {
    ShowStoreNotice(FromUtf8("The keyring did not keep the API key and secret (" + reason +
                             "), so they cannot be remembered: they are kept until the program ends."));
  }
}

// The text also goes to the error stream because a notice raised while saving appears on a dialog
// that is about to close.
void TFRMLogin::ShowStoreNotice(const QString& aText) {
  lblStoreNotice->setText(aText);
  lblStoreNotice->show();
  std::cerr << "tradebar: " << ToUtf8(aText) << '\n';
}

void TFRMLogin::ShowErrorMessage(const QString& aText) {
  QMessageBox::critical(this, windowTitle(), aText, QMessageBox::Ok | QMessageBox::Cancel);
}

// QDialog's accept and reject both end here, so one override covers them. Saving comes first
// because QDialog::done hides the dialog and lets a waiting exec return.
void TFRMLogin::done(int aResult) {
  try {
    SaveSettings();
  } catch (const std::exception& error) {
    // A refused settings write loses that value only; the dialog still closes.
    std::cerr << "tradebar: " << error.what() << '\n';
  }
  QDialog::done(aResult);
}

void TFRMLogin::btnCancelClick() {
  reject();
}

// The user guide's folder under the installation prefix, seen from the program's folder; the build
// derives it from its install directories.
#ifndef KYR_DOC_DIR_FROM_BIN
#define KYR_DOC_DIR_FROM_BIN "../share/doc/tradebar"
#endif

// The first candidate that exists as a file wins. Relative paths are resolved from the program's
// folder: for /usr/bin the default second one becomes /usr/share/doc/tradebar/user-guide.html.
QUrl TFRMLogin::DocumentationUrl() {
  const QDir program(QCoreApplication::applicationDirPath());
  // A guide beside the program (a portable copy), the installed one, then the one the build tree makes
  // (build/<preset>/src/app/tradebar beside build/<preset>/docs/).
  for (const QString& candidate :
       {QStringLiteral("tradebar.html"), QStringLiteral(KYR_DOC_DIR_FROM_BIN "/user-guide.html"),
        QStringLiteral("../../docs/user-guide.html")}) {
    const QFileInfo file(program.filePath(candidate));
    if (file.isFile()) {
      // The canonical path drops the ".." parts and symbolic links; it is not empty here because
      // isFile has just succeeded.
      return QUrl::fromLocalFile(file.canonicalFilePath());
    }
  }
  return {};
}

void TFRMLogin::LinkLabel1Click() {
  const QUrl documentation = DocumentationUrl();
  if (documentation.isEmpty()) {
    std::cerr << "tradebar: no documentation is installed beside the program\n";
    return;
  }
  QDesktopServices::openUrl(documentation);
}

}  // namespace tradebar
