#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;

namespace tradebar {

// The exchange-independent login dialog: symbol, API key and secret. The key and secret live in the
// desktop's credential store, never in the settings file. Tag is 1 only after a successful login.
class TFRMLogin : public QDialog {
  Q_OBJECT

 public:
  explicit TFRMLogin(QWidget* aParent = nullptr);

  int Tag = 0;

  QLabel* Label4 = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* txtSymbol = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* txtApiKey = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* txtApiSecret = nullptr;
  QLabel* lblStoreNotice = nullptr;  // says once that the key and secret cannot be remembered
  QLabel* LinkLabel1 = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;

  virtual void LoadSettings();
  virtual void SaveSettings();

  // The documentation shipped with the program, or an empty URL when none is installed.
  static QUrl DocumentationUrl();

  // Every close (OK, Cancel, Escape, the close box) saves the entries first.
  void done(int aResult) override;
  ~TFRMLogin() override;
  TFRMLogin(const TFRMLogin&) = delete;
  TFRMLogin& operator=(const TFRMLogin&) = delete;
  TFRMLogin(TFRMLogin&&) = delete;
  TFRMLogin& operator=(TFRMLogin&&) = delete;

  // True while the key and secret are being read from the keyring (which may prompt to unlock it): the
  // dialog is up and answers meanwhile, the two fields wait.
  bool ReadingCredentials() const { return FReading > 0; }

 protected:
  // For derived dialogs: they call FormCreate at the end of their own constructor, when their
  // overrides are in place.
  TFRMLogin(QWidget* aParent, bool aRunFormCreate);

  QWidget* pnlBody = nullptr;
  QWidget* pnlBottom = nullptr;

  void FormCreate();
  // Fills the key and secret from the store, else from a plain ApiKey/ApiSecret in the settings file,
  // which then moves into the store. Both run on the credential worker, in the order asked, never on
  // the user-interface thread: a keyring may prompt.
  void LoadCredentials(const std::string& aNetwork);
  void StoreCredentials(const std::string& aNetwork);
  // The credential entries these fields belong to.
  virtual std::string CredentialExchange() const;
  virtual std::string CredentialNetwork() const;
  virtual void ShowStoreNotice(const QString& aText);
  // A modal error box with OK and Cancel.
  virtual void ShowErrorMessage(const QString& aText);

 protected Q_SLOTS:
  void btnCancelClick();
  void LinkLabel1Click();

 private:
  struct TLink;
  std::shared_ptr<TLink> FLink;  // what the worker hands back while this dialog exists
  QTimer* FPoll = nullptr;       // collects it while reads or writes are under way
  int FReading = 0;
  int FStoring = 0;

  void CollectCredentialWork();
  void CheckStoreNotice();
  void CredentialsRead(const std::string& aKey, const std::string& aSecret);
};

// The credential worker: keyring reads and writes run there, one at a time, in order. At the program's
// end, FinishCredentialWork waits for the writes still queued; a prompt still waiting is ended at once
// with aCancel (as after SIGTERM), or once aCancelWhen (asked ten times a second) says so.
void FinishCredentialWork(bool aCancel, const std::function<bool()>& aCancelWhen = {});

}  // namespace tradebar
