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
#include <QVBoxLayout>
#include <exception>
#include <iostream>
#include <optional>
#include <tuple>
#include <utility>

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

}  // namespace

TFRMLogin::TFRMLogin(QWidget* aParent) : TFRMLogin(aParent, true) {}

TFRMLogin::TFRMLogin(QWidget* aParent, bool aRunFormCreate) : QDialog(aParent) {
  setObjectName("FRMLogin");
  setWindowTitle("Login");
  setFont(QFont("Tahoma", 8));
  setFixedSize(555, 326);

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
  btnOk->setFixedSize(75, 25);
  btnOk->setDefault(true);
  btnCancel = new QPushButton("Cancel", pnlBottom);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setFixedSize(75, 25);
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
  TDesktopSecretStore store;
  // Demo mode's pair is the simulator's published one, kept in the demo's own settings file: the
  // desktop's keyring is never asked for it (and never prompts).
  const TTradeBarCredentials credentials = LoadTradeBarCredentials(
      IsTradeBarDemoMode() ? nullptr : &store, GetTradeBarINIFile(), CredentialExchange(), aNetwork);
  txtApiKey->setText(FromUtf8(credentials.ApiKey));
  txtApiSecret->setText(FromUtf8(credentials.ApiSecret));
  CheckStoreNotice();
}

void TFRMLogin::SaveSettings() {
  GetTradeBarINIFile().WriteString(kSettingsSection, "Symbol", ToUtf8(txtSymbol->text()));
  StoreCredentials(CredentialNetwork());
}

void TFRMLogin::StoreCredentials(const std::string& aNetwork) {
  if (IsTradeBarDemoMode()) return;  // the demo's pair lives in its settings file
  TDesktopSecretStore store;
  StoreTradeBarCredentials(store, CredentialExchange(), aNetwork,
                           {ToUtf8(txtApiKey->text()), ToUtf8(txtApiSecret->text())});
  CheckStoreNotice();
}

void TFRMLogin::CheckStoreNotice() {
  if (kyr::platform::GetCredentialStore().TakeUnavailableNotice()) {
    ShowStoreNotice(
        "No Secret Service is running, so the API key and secret cannot be remembered: they are kept until "
        "the "
        "program ends.");
  }
}

void TFRMLogin::ShowStoreNotice(const QString& aText) {
  lblStoreNotice->setText(aText);
  lblStoreNotice->show();
  std::cerr << "tradebar: " << ToUtf8(aText) << '\n';
}

void TFRMLogin::ShowErrorMessage(const QString& aText) {
  QMessageBox::critical(this, windowTitle(), aText, QMessageBox::Ok | QMessageBox::Cancel);
}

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

QUrl TFRMLogin::DocumentationUrl() {
  const QDir program(QCoreApplication::applicationDirPath());
  // A guide beside the program (a portable copy), the installed one, then the one the build tree makes
  // (build/<preset>/src/app/tradebar beside build/<preset>/docs/).
  for (const QString& candidate :
       {QStringLiteral("tradebar.html"), QStringLiteral(KYR_DOC_DIR_FROM_BIN "/user-guide.html"),
        QStringLiteral("../../docs/user-guide.html")}) {
    const QFileInfo file(program.filePath(candidate));
    if (file.isFile()) {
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
