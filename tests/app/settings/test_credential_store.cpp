// The credential store and the login's use of it, against gnome-keyring on a private D-Bus session.
#include <gtest/gtest.h>

#include <chrono>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>

#include "app/FBinanceLogin.h"
#include "app/uTradeBarINIFiles.h"
#include "keyring_test_support.h"
#include "platform/store/kyrStore_Credentials.h"
#include "qt_test_environment.h"

namespace tradebar {
namespace {

using kyr::platform::GetCredentialStore;
using kyr::platform::TkyrCredentialStore;
using testing::ReadFileText;
using testing::TPrivateKeyring;
using testing::TTempFolder;
using testing::WriteFileText;

// Set only while KeyringEnvironment is up; the fixture reads it to decide whether to skip. The
// object belongs to the environment.
TPrivateKeyring* gKeyring = nullptr;

class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    FKeyring = std::make_unique<TPrivateKeyring>();
    gKeyring = FKeyring.get();
  }
  void TearDown() override {
    gKeyring = nullptr;
    FKeyring.reset();
  }

 private:
  std::unique_ptr<TPrivateKeyring> FKeyring;
};

// The keyring comes up before Qt, so both see the private session bus.
[[maybe_unused]] auto* const gKeyringEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);
// gtest sets environments up in the order they were added and tears them down in reverse, so the
// QApplication is gone before the bus and the keyring stop.
[[maybe_unused]] auto* const gQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::TQtEnvironment);

// Skips each test when the private keyring did not come up, so missing tools do not count as
// failures.
class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gKeyring->Available()) {
      GTEST_SKIP() << "no private Secret Service: " << gKeyring->Missing();
    }
  }
};

// Walks one key through its life. Entries are told apart by application, exchange, network and
// field, so each step also checks that a neighbour differing in one of these is left alone.
TEST_F(CredentialStore, StoresReadsBackReplacesAndRemoves) {
  TkyrCredentialStore store("tradebar");
  EXPECT_EQ(store.Lookup("binance", "live", "api-key"), std::nullopt);
  EXPECT_EQ(store.Store("binance", "live", "api-key", "KEY-1"), TkyrCredentialStore::srStored);
  EXPECT_EQ(store.Store("binance", "testnet-spot", "api-key", "KEY-T"), TkyrCredentialStore::srStored);
  EXPECT_EQ(store.Lookup("binance", "live", "api-key"), "KEY-1");
  EXPECT_EQ(TPrivateKeyring::Lookup("application tradebar exchange binance network live field api-key"),
            "KEY-1");
  EXPECT_EQ(TkyrCredentialStore("other-app").Lookup("binance", "live", "api-key"), std::nullopt);

  store.Store("binance", "live", "api-key", "KEY-2");
  EXPECT_EQ(store.Lookup("binance", "live", "api-key"), "KEY-2");
  // Storing an empty value removes the entry: the lookup then gives nullopt, not an empty string.
  store.Store("binance", "live", "api-key", "");
  EXPECT_EQ(store.Lookup("binance", "live", "api-key"), std::nullopt);
  EXPECT_EQ(store.Lookup("binance", "testnet-spot", "api-key"), "KEY-T");
  EXPECT_TRUE(store.Available());
  EXPECT_FALSE(store.TakeUnavailableNotice());
  // Both tests share one keyring. If KEY-T stayed, the login test below would find it when it
  // switches to the test network and expects an empty field.
  store.Store("binance", "testnet-spot", "api-key", "");
}

// Keyring reads run on the credential worker: the dialog is up at once, its two fields filled when the
// read is back.
void WaitForCredentials(const TFRMLogin& aLogin) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (aLogin.ReadingCredentials() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ASSERT_FALSE(aLogin.ReadingCredentials());
}

// A key and secret kept in the clear by an older settings file move into the store and leave the file.
TEST_F(CredentialStore, LoginMovesPlainKeysFromTheFileIntoTheStore) {
  const TTempFolder folder;
  const auto path = folder.Path() / "tradebar.ini";
  SetTradeBarINIFilePath(path);
  WriteFileText(path, "[SETTINGS]\nSymbol=ETHUSDT\nApiKey=PLAIN-KEY\nApiSecret=PLAIN-SECRET\nTestNet=0\n");
  {
    TFRMCoinbaseLogin login;
    EXPECT_TRUE(login.ReadingCredentials());
    EXPECT_FALSE(login.txtApiKey->isEnabled());
    WaitForCredentials(login);
    EXPECT_TRUE(login.txtApiKey->isEnabled());
    EXPECT_EQ(login.txtApiKey->text(), "PLAIN-KEY");
    EXPECT_EQ(login.txtApiSecret->text(), "PLAIN-SECRET");
    EXPECT_EQ(ReadFileText(path), "[SETTINGS]\nSymbol=ETHUSDT\nTestNet=0\n");
    EXPECT_EQ(TPrivateKeyring::Lookup("application tradebar exchange binance network live field api-secret"),
              "PLAIN-SECRET");
    EXPECT_TRUE(login.lblStoreNotice->isHidden());

    // Keys typed for the spot test network are kept apart from the live ones.
    login.chkTestNet->setChecked(true);
    WaitForCredentials(login);
    EXPECT_EQ(login.txtApiKey->text(), "");
    login.txtApiKey->setText("TEST-KEY");
    login.txtApiSecret->setText("TEST-SECRET");
    login.reject();
  }
  FinishCredentialWork(false);  // the close's write is done
  EXPECT_EQ(ReadFileText(path), "[SETTINGS]\nSymbol=ETHUSDT\nTestNet=1\nFutures=0\nFuturesContracts=0\n");
  EXPECT_EQ(
      TPrivateKeyring::Lookup("application tradebar exchange binance network testnet-spot field api-key"),
      "TEST-KEY");
  {
    TFRMCoinbaseLogin login;
    WaitForCredentials(login);
    EXPECT_EQ(login.txtApiKey->text(), "TEST-KEY");
    login.chkTestNet->setChecked(false);
    WaitForCredentials(login);
    EXPECT_EQ(login.txtApiKey->text(), "PLAIN-KEY");
    EXPECT_EQ(login.txtApiSecret->text(), "PLAIN-SECRET");
  }
  EXPECT_EQ(ReadFileText(path).find("PLAIN"), std::string::npos);
}

}  // namespace
}  // namespace tradebar
