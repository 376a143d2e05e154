// The login and order editor dialogs on Qt's offscreen platform, with no Secret Service reachable.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "../../binance/key_vectors.h"
#include "app/FBinanceLogin.h"
#include "app/FBinanceTradeBarOrder.h"
#include "app/uTradeBarClient.h"
#include "app/uTradeBarHelpers.h"
#include "app/uTradeBarHotkeys.h"
#include "app/uTradeBarINIFiles.h"
#include "qt_test_environment.h"
#include "settings_test_support.h"

namespace tradebar {
namespace {

using testing::ReadFileText;
using testing::TTempFolder;
using testing::WriteFileText;

// No session bus at all: the credential store must fall back to this run only.
class NoSecretServiceEnvironment : public ::testing::Environment {
 public:
  // The last argument makes setenv replace an address inherited from the desktop session. Without
  // it the tests would talk to the developer's own keyring.
  void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tradebar-test-bus", 1); }
};
// Googletest sets up global environments in the order they were registered, and these two
// initialisers run from top to bottom. So the bus address is replaced before the QApplication
// exists. Googletest owns and deletes both objects.
[[maybe_unused]] auto* const gNoStore = ::testing::AddGlobalTestEnvironment(new NoSecretServiceEnvironment);
[[maybe_unused]] auto* const gQt = ::testing::AddGlobalTestEnvironment(new testing::TQtEnvironment);

// Stands in for the person at the login: the overrides record what would be shown and hand back
// answers set beforehand. A test must therefore fill Passphrase and KeyFile before the click that
// asks for them.
class TestLogin : public TFRMCoinbaseLogin {
 public:
  using TFRMCoinbaseLogin::btnOkClick;
  QStringList Errors;
  // No value means the user cancelled the question, which differs from an answer that is wrong.
  std::optional<std::string> Passphrase;  // the user's answer when asked
  int PassphraseAsked = 0;
  QString KeyFile;

 protected:
  void ShowErrorMessage(const QString& aText) override { Errors << aText; }
  std::optional<std::string> AskPassphrase() override {
    ++PassphraseAsked;
    return Passphrase;
  }
  QString AskKeyFile() override { return KeyFile; }
};

// Polls for up to 10 seconds and runs the event loop between looks, because what worker threads
// post to a dialog lands only while events are processed. The condition is tested first, so one
// that already holds returns true without processing an event.
bool WaitUntil(const std::function<bool()>& aCondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class SettingsDialogs : public ::testing::Test {
 protected:
  TTempFolder FFolder;
  // Built from FFolder, so it has to stay declared after it: members are initialised in
  // declaration order. Googletest makes a new fixture object for each test.
  std::filesystem::path FPath = FFolder.Path() / "tradebar.ini";
  void SetUp() override { SetTradeBarINIFilePath(FPath); }
};

// The credential store is process-wide: the order of these steps matters, so they are one test.
TEST_F(SettingsDialogs, LoginFirstStartStoredValuesAndNoSecretService) {
  {
    // No settings file has been written yet, so the values expected here are the dialog's
    // defaults. Each dialog lives in its own block, so it is gone before the next step looks at
    // the file.
    TestLogin login;
    ASSERT_TRUE(WaitUntil([&] { return !login.ReadingCredentials(); }));
    EXPECT_EQ(login.windowTitle(), "Binance");
    EXPECT_EQ(login.Label4->text(), "Binance");
    EXPECT_EQ(login.txtSymbol->text(), "BTCUSDT");
    EXPECT_EQ(login.txtApiKey->text(), "");
    EXPECT_EQ(login.txtApiSecret->text(), "");
    EXPECT_EQ(login.txtApiSecret->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(login.chkFutures->isChecked());
    EXPECT_EQ(login.cboFuturesContracts->currentText(), "USDT");
    EXPECT_FALSE(login.chkTestNet->isChecked());
    EXPECT_EQ(login.Tag, 0);
    // Told once, in the dialog, that the key and secret cannot be remembered.
    EXPECT_FALSE(login.lblStoreNotice->isHidden());
    EXPECT_TRUE(login.lblStoreNotice->text().contains("cannot be remembered"));

    login.txtSymbol->setText("ETHBTC");
    login.txtApiKey->setText("TYPED-KEY");
    login.txtApiSecret->setText("TYPED-SECRET");
    login.chkFutures->setChecked(true);
    login.cboFuturesContracts->setCurrentIndex(1);
    // Found by its Qt object name, so changing that name breaks this line even if the member keeps
    // its own.
    login.findChild<QPushButton*>("btnCancel")->click();
    EXPECT_EQ(login.result(), QDialog::Rejected);
    EXPECT_EQ(login.Tag, 0);
  }
  // Cancel saved the symbol and the market; the key and secret never reach the file.
  FinishCredentialWork(false);
  // The whole file is compared, so an added ApiKey or ApiSecret line would fail here, as would a
  // changed key order. The check box is kept as 0 or 1 and the contracts as the list index, here
  // 1.
  EXPECT_EQ(ReadFileText(FPath), "[SETTINGS]\nSymbol=ETHBTC\nFutures=1\nFuturesContracts=1\nTestNet=0\n");
  {
    // This is a new object: symbol and market can come back only through the file, and the key and
    // secret only through what the process still holds.
    TestLogin login;
    ASSERT_TRUE(WaitUntil([&] { return !login.ReadingCredentials(); }));
    EXPECT_EQ(login.txtSymbol->text(), "ETHBTC");
    EXPECT_TRUE(login.chkFutures->isChecked());
    EXPECT_EQ(login.cboFuturesContracts->currentIndex(), 1);
    EXPECT_EQ(login.txtApiKey->text(), "TYPED-KEY");  // kept for this run
    EXPECT_EQ(login.txtApiSecret->text(), "TYPED-SECRET");
    EXPECT_TRUE(login.lblStoreNotice->isHidden());  // said once only
  }
  // Plain values in the file are used when the store has none, and stay there without a store.
  WriteFileText(FPath, "[settings]\napikey=FILE-KEY\nAPISECRET=FILE-SECRET\nTestNet=1\n");
  {
    // The keys typed above belong to the live futures market. This file says TestNet=1 and has no
    // Futures line, so the dialog opens on the spot test network, for which nothing is stored, and
    // the file's own values are used. Section and key names are found whatever their case.
    TestLogin login;
    ASSERT_TRUE(WaitUntil([&] { return !login.ReadingCredentials(); }));
    EXPECT_EQ(login.txtApiKey->text(), "FILE-KEY");
    EXPECT_EQ(login.txtApiSecret->text(), "FILE-SECRET");
    EXPECT_TRUE(login.chkTestNet->isChecked());
    EXPECT_EQ(login.txtSymbol->text(), "BTCUSDT");
    login.reject();
  }
  // Closing adds the missing settings to the existing section. "[settings]" and the lines in it
  // keep their spelling and place; no second "[SETTINGS]" section appears.
  EXPECT_EQ(ReadFileText(FPath),
            "[settings]\napikey=FILE-KEY\nAPISECRET=FILE-SECRET\nTestNet=1\nSymbol=BTCUSDT\nFutures=0\n"
            "FuturesContracts=0\n");
}

// Three attempts run on one dialog: the handler returns false, then throws, then returns true.
// Only the last may close it, so the first two also show that a failed attempt leaves the dialog
// ready for another.
TEST_F(SettingsDialogs, LoginOkInitialisesTheClientAndClosesOnlyOnSuccess) {
  TestLogin login;
  login.chkFutures->setChecked(true);
  login.cboFuturesContracts->setCurrentIndex(1);
  login.chkTestNet->setChecked(true);  // the fields now show the futures test network's keys
  // This wait belongs between the check boxes and the typed values: changing the network starts a
  // read that fills both fields when it is back, and a late one would overwrite "K" and "S".
  ASSERT_TRUE(WaitUntil([&] { return !login.ReadingCredentials(); }));
  login.txtSymbol->setText("BNBUSDT");
  login.txtApiKey->setText("K");
  login.txtApiSecret->setText("S");
  login.show();

  std::vector<TTradeBarLoginRequest> calls;
  // Called on the attempt's thread while the vector belongs to the test. The test looks at calls
  // only after Connecting() has turned false, so the two do not touch it at the same time.
  login.OnInitialize = [&](const TTradeBarLoginRequest& aRequest) {
    calls.push_back(aRequest);
    return false;
  };
  // The attempt runs off the user-interface thread; the dialog says where it connects meanwhile.
  login.btnOk->click();
  // No events are processed between the click and these checks, so they see the state the click
  // itself leaves, even though the handler returns at once.
  EXPECT_TRUE(login.Connecting());
  EXPECT_FALSE(login.lblConnecting->isHidden());
  EXPECT_TRUE(login.lblConnecting->text().startsWith("Connecting to https://testnet.binancefuture.com"));
  // The handler's plain false carries no reason, so the dialog has to supply one. The list is
  // compared whole, which also proves that a single message was shown.
  ASSERT_TRUE(WaitUntil([&] { return !login.Connecting(); }));
  // The Part's sentence, then why: where, and what came back.
  EXPECT_EQ(login.Errors,
            QStringList{"Cannot connect to Server API.\n\nwss://dstream.binancefuture.com/ws: the "
                        "stream did not open within 10 seconds."});
  EXPECT_TRUE(login.isVisible());
  EXPECT_TRUE(login.btnOk->isEnabled());
  EXPECT_EQ(login.Tag, 0);

  // The exception starts on the attempt's thread and must end as a message in the dialog. The raw
  // answer is taken apart: status 401, then the server's msg, then its code. The written return
  // type is needed, since a body that only throws would be deduced as void and not fit a handler
  // returning bool.
  login.OnInitialize = [](const TTradeBarLoginRequest&) -> bool {
    throw TkyrTradeBarException(R"(HTTP/1.1 401 Unauthorized. {"code":-2015,"msg":"Invalid API-key."})");
  };
  login.btnOk->click();
  ASSERT_TRUE(WaitUntil([&] { return !login.Connecting(); }));
  EXPECT_TRUE(login.isVisible());
  EXPECT_EQ(login.Tag, 0);
  ASSERT_EQ(login.Errors.size(), 2);
  EXPECT_EQ(login.Errors[1],
            "Cannot connect to Server API.\n\nhttps://testnet.binancefuture.com answered HTTP 401 "
            "Unauthorized: Invalid API-key. (code -2015)");

  login.OnInitialize = [&](const TTradeBarLoginRequest& aRequest) {
    calls.push_back(aRequest);
    return true;
  };
  login.btnOk->click();
  ASSERT_TRUE(WaitUntil([&] { return !login.Connecting(); }));
  EXPECT_EQ(login.Tag, 1);
  EXPECT_FALSE(login.isVisible());
  EXPECT_EQ(login.result(), QDialog::Accepted);
  // Two, not three: the throwing handler recorded nothing. Entry 0 is the attempt that returned
  // false and entry 1 the successful one.
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[1].Symbol, "BNBUSDT");
  EXPECT_EQ(calls[1].ApiKey, "K");
  EXPECT_EQ(calls[1].ApiSecret, "S");
  EXPECT_TRUE(calls[1].Futures);
  EXPECT_EQ(calls[1].FuturesContracts, 1);
  EXPECT_TRUE(calls[1].TestNet);
  EXPECT_EQ(GetTradeBarINIFile().ReadString("SETTINGS", "Symbol", ""), "BNBUSDT");  // saved on close
}

// A private key in the secret field: read before any request, its pass phrase asked each time.
TEST_F(SettingsDialogs, LoginWithAPrivateKeyAsksItsPassPhraseAndSaysWhatIsWrong) {
  namespace kv = key_vectors;
  const std::string fileKey = (FFolder.Path() / "key.pem").string();
  WriteFileText(fileKey, std::string(kv::kRSAPrivate));
  struct TCase {
    std::string_view Secret;  // empty: read from the key file
    std::optional<std::string> Passphrase;
    int Asked;
    // Three outcomes share this field: nullptr goes ahead, an empty text stops without a message,
    // and other text must appear in the message shown.
    const char* Error;  // nullptr: the login goes ahead
    // Compared only in rows that go ahead; in the rows with an Error it is never read.
    kyr::TkyrBinanceKeyKind Kind;
  };
  // The last row matters beyond its own case: the dialog opened after the loop must show that
  // row's secret, so a row added below it changes the final check.
  const TCase cases[] = {
      {kv::kEd25519PrivateEncrypted, "wrong horse", 1, "pass phrase does not open", kyr::bkkEd25519},
      {kv::kEd25519PrivateEncrypted, std::nullopt, 1, "", kyr::bkkEd25519},  // cancelled: nothing happens
      {kv::kEd25519PrivateEncrypted, std::string(kv::kPassphrase), 1, nullptr, kyr::bkkEd25519},
      {kv::kEd25519Private, std::nullopt, 0, nullptr, kyr::bkkEd25519},
      {{}, std::nullopt, 0, nullptr, kyr::bkkRSA},
      {kv::kECPrivate, std::nullopt, 0, "neither Ed25519 nor RSA", kyr::bkkEd25519},
      {"PLAIN-SECRET", std::nullopt, 0, nullptr, kyr::bkkHMAC},
  };
  for (const TCase& tc : cases) {
    TestLogin login;
    // Earlier rows leave a key and secret behind for this run, which the new dialog reads back.
    // Typing before that read has ended could see the row's values replaced.
    ASSERT_TRUE(WaitUntil([&] { return !login.ReadingCredentials(); }));
    login.txtApiKey->setText("K");
    if (tc.Secret.empty()) {
      // Set before the click, because the button asks AskKeyFile(), which returns this member.
      login.KeyFile = QString::fromStdString(fileKey);
      login.btnKeyFile->click();
    } else {
      login.txtApiSecret->setText(QString::fromStdString(std::string(tc.Secret)));
    }
    login.Passphrase = tc.Passphrase;
    std::vector<TTradeBarLoginRequest> calls;
    login.OnInitialize = [&](const TTradeBarLoginRequest& aRequest) {
      calls.push_back(aRequest);
      return true;
    };
    login.btnOk->click();
    ASSERT_TRUE(WaitUntil([&] { return !login.Connecting(); }));
    // The count starts at 0 with each new dialog. The third row is asked again although the same
    // encrypted key was tried in the two rows before, so no answer is carried from one login to
    // the next.
    EXPECT_EQ(login.PassphraseAsked, tc.Asked) << tc.Secret;
    if (tc.Error != nullptr) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(login.Tag, 0);
      // The cancelled pass phrase has an empty Error: the login must stop without a request and
      // without a message, since the user already knows why.
      if (*tc.Error != 0) {
        ASSERT_EQ(login.Errors.size(), 1);
        EXPECT_TRUE(login.Errors[0].startsWith("The private key cannot be used: "))
            << login.Errors[0].toStdString();
        EXPECT_TRUE(login.Errors[0].contains(tc.Error)) << login.Errors[0].toStdString();
      } else {
        EXPECT_TRUE(login.Errors.empty());
      }
      // Nothing was requested in these rows, so the checks below, which read calls[0], must not be
      // reached.
      continue;
    }
    ASSERT_EQ(calls.size(), 1U) << login.Errors.join("; ").toStdString();
    // An ordinary secret is passed on as text and has no signer; a private key is the reverse, an
    // empty ApiSecret and a signer of the expected kind.
    if (tc.Kind == kyr::bkkHMAC) {
      EXPECT_EQ(calls[0].ApiSecret, "PLAIN-SECRET");
      EXPECT_EQ(calls[0].Signer, nullptr);
    } else {
      EXPECT_EQ(calls[0].ApiSecret, "");  // the key travels as its signer only
      ASSERT_NE(calls[0].Signer, nullptr);
      EXPECT_EQ(calls[0].Signer->Kind(), tc.Kind);
    }
  }
  // The key, as given (an encrypted one still encrypted), is the keyring's: the settings file holds none.
  FinishCredentialWork(false);
  // The header of a PEM private key contains these words, encrypted or not, so one search covers
  // the different keys used above.
  EXPECT_EQ(ReadFileText(FPath).find("PRIVATE KEY"), std::string::npos) << ReadFileText(FPath);
  TestLogin again;
  ASSERT_TRUE(WaitUntil([&] { return !again.ReadingCredentials(); }));
  EXPECT_EQ(again.txtApiSecret->text().toStdString(), "PLAIN-SECRET");
}

TEST_F(SettingsDialogs, LoginCancelDuringAnAttemptClosesAtOnceAndLogsNothingIn) {
  // These three are declared outside the dialog's block because the handler uses them on the
  // attempt's thread. They must outlive the dialog, whose end waits for that attempt.
  std::mutex lock;
  std::condition_variable wake;
  bool release = false;
  {
    TestLogin login;
    ASSERT_TRUE(WaitUntil([&] { return !login.ReadingCredentials(); }));
    login.show();
    login.OnInitialize = [&](const TTradeBarLoginRequest&) {
      std::unique_lock guard(lock);
      // The predicate makes the order harmless: if release is already true when the attempt gets
      // here, the wait returns at once and no wake-up is missed.
      wake.wait(guard, [&] { return release; });
      return true;  // a success that comes too late
    };
    login.btnOk->click();
    ASSERT_TRUE(login.Connecting());
    login.btnCancel->click();
    // The handler is still blocked at this point, because release is set further down by this same
    // thread. If Cancel waited for the attempt, the test would hang here.
    EXPECT_FALSE(login.isVisible());
    EXPECT_EQ(login.result(), QDialog::Rejected);
    {
      // The flag changes under the mutex the handler waits with, and the inner block frees it
      // before the notification. This has to come before the dialog's block ends, or its
      // destruction would wait for an attempt that cannot finish.
      const std::lock_guard guard(lock);
      release = true;
    }
    wake.notify_all();
    // Gives the late success a chance to be delivered; the cancelled dialog must keep Tag at 0 all
    // the same.
    QCoreApplication::processEvents();
    EXPECT_EQ(login.Tag, 0);
  }  // the attempt ends before the dialog does
}

// Qt calls a URL handler by its slot name, so the class needs Q_OBJECT and Open must remain a slot
// taking one QUrl. Because it is declared in a .cpp file, the .moc include at the end of the file
// is needed too.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> Urls;
 public Q_SLOTS:
  void Open(const QUrl& aUrl) { Urls << aUrl; }
};

TEST_F(SettingsDialogs, LinkOpensTheLocalDocumentation) {
  UrlRecorder recorder;
  // The web schemes are caught as well, so a link that fell back to a web address would be
  // recorded here and fail the test instead of starting a browser.
  QDesktopServices::setUrlHandler("file", &recorder, "Open");
  QDesktopServices::setUrlHandler("https", &recorder, "Open");
  QDesktopServices::setUrlHandler("http", &recorder, "Open");
  TestLogin login;
  EXPECT_EQ(login.LinkLabel1->text().contains("Powered by Telvoran"), true);
  const std::filesystem::path document =
      std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "tradebar.html";
  // A copy left beside the test program would spoil the "nothing installed" step. Removing a file
  // that does not exist is not an error.
  std::filesystem::remove(document);
  emit login.LinkLabel1->linkActivated("#documentation");
  EXPECT_TRUE(recorder.Urls.isEmpty());  // nothing installed: no web address in its place
  WriteFileText(document, "<html></html>");
  emit login.LinkLabel1->linkActivated("#documentation");
  // Removed before the assertions, since a failing ASSERT leaves the test and would leave the file
  // behind.
  std::filesystem::remove(document);
  ASSERT_EQ(recorder.Urls.size(), 1);
  EXPECT_TRUE(recorder.Urls[0].isLocalFile());
  EXPECT_EQ(recorder.Urls[0].toLocalFile().toStdString(), document.string());
  // The handlers are registered for the whole process while the recorder is a local object, so
  // they are taken back before it goes.
  for (const char* scheme : {"file", "https", "http"}) {
    QDesktopServices::unsetUrlHandler(scheme);
  }
}

// ---- order editor ----

TEST_F(SettingsDialogs, EditorKeepsTheTypedPrecisionAndOkSaves) {
  TkyrTradeBarOrder order;
  order.ID = "Order3";
  order.Description = "SL";
  order.OrderType = tbotStopLimit;
  order.Side = tbosSell;
  order.Confirmation = false;
  order.StopPrice = tbopLast;
  order.StopPriceOperator = tbomMinus;
  order.StopPriceMargin = 1.5L;
  order.LimitPrice = tbopValue;
  order.LimitPriceMargin = 0.00012L;

  TFRMBinanceTradeBarOrder editor;
  EXPECT_EQ(editor.windowTitle(), "Binance Order");
  // The editor gets a pointer and OK writes through it, so the order is declared first and
  // outlives the editor.
  editor.SetOrder(&order);
  EXPECT_EQ(editor.txtDescription->text(), "SL");
  // The list index is compared with the enum value itself: the entries must stay in the order of
  // the enum. The same holds for the price, operator and unit lists used in these tests.
  EXPECT_EQ(editor.cboOrderType->currentIndex(), tbotStopLimit);
  EXPECT_EQ(editor.cboOrderSide->currentText(), "Sell");
  EXPECT_FALSE(editor.chkConfirmation->isChecked());
  EXPECT_EQ(editor.pageOrderType->currentWidget(), editor.tabOrderStopLimit);
  EXPECT_EQ(editor.cboStopLimitStopPrice->currentText(), "<Last>");
  EXPECT_EQ(editor.cboStopLimitStopPriceMarginOperator->currentText(), "-");
  // Margins are shown with at least two decimals and more where the value has them: 1.5 becomes
  // "1.50", while 0.00012 keeps its five.
  EXPECT_EQ(editor.txtStopLimitStopPriceMarginValue->text(), "1.50");
  EXPECT_EQ(editor.cboStopLimitLimitPrice->currentText(), "Fixed Price");
  // A low-priced symbol's fixed price keeps its digits.
  EXPECT_EQ(editor.txtStopLimitLimitPriceMarginValue->text(), "0.00012");
  EXPECT_EQ(editor.txtLimitMarginValue->text(), "0.00");  // other pages keep their design state

  // Both prices of a stop-limit get their rows' full height.
  editor.show();
  // The casts give the three fields one type, which a braced list in a range-for needs. Their
  // heights mean something only after show() has laid the dialog out.
  for (QWidget* field : {static_cast<QWidget*>(editor.txtStopLimitStopPriceMarginValue),
                         static_cast<QWidget*>(editor.cboStopLimitLimitPrice),
                         static_cast<QWidget*>(editor.txtStopLimitLimitPriceMarginValue)}) {
    EXPECT_GE(field->height(), field->minimumSizeHint().height()) << field->objectName().toStdString();
  }

  editor.txtStopLimitLimitPriceMarginValue->setText("25000.125");
  editor.cboStopLimitLimitPriceMarginOperator->setCurrentIndex(1);
  editor.btnOk->click();
  EXPECT_FALSE(editor.isVisible());
  // An exact comparison is fine here: .125 is one eighth, which binary floating point holds
  // without rounding.
  EXPECT_EQ(order.LimitPriceMargin, 25000.125L);
  EXPECT_EQ(order.LimitPriceOperator, tbomMinus);
  EXPECT_EQ(order.StopPriceMargin, 1.5L);

  // OK changed the order in memory; the file is written by this call. The enums are stored as
  // numbers, for example OrderType=4 for tbotStopLimit and LimitPrice=0 for tbopValue, so
  // renumbering them would give existing files another meaning.
  order.SaveSettings();
  EXPECT_EQ(ReadFileText(FPath),
            "[Order3]\nDescription=SL\nOrderType=4\nSide=1\nConfirmation=0\nReduceOnly=0\nStopPrice=1\n"
            "StopPriceOperator=1\nStopPriceMargin=1.50\nLimitPrice=0\nLimitPriceOperator=1\n"
            "LimitPriceMargin=25000.125\n");
  TFRMTradeBarOrder again;
  again.SetOrder(&order);
  EXPECT_EQ(again.txtStopLimitLimitPriceMarginValue->text(), "25000.125");
}

TEST_F(SettingsDialogs, EditorCancelEscapeAndTheCloseBoxChangeNothing) {
  const std::pair<const char*, std::function<void(TFRMTradeBarOrder&)>> ways[] = {
      {"Cancel", [](TFRMTradeBarOrder& aEditor) { aEditor.btnCancel->click(); }},
      {"Escape",
       [](TFRMTradeBarOrder& aEditor) {
         // Sent straight to the dialog, so the key is handled before the next line and does not
         // depend on which widget has the focus.
         QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QCoreApplication::sendEvent(&aEditor, &escape);
       }},
      {"close box", [](TFRMTradeBarOrder& aEditor) { aEditor.close(); }},
  };
  for (const auto& [name, leave] : ways) {
    SCOPED_TRACE(name);
    TkyrTradeBarOrder order;
    order.OrderType = tbotLimit;
    order.LimitPrice = tbopLast;
    order.LimitPriceMargin = 10;
    TFRMTradeBarOrder editor;
    editor.SetOrder(&order);
    // Three fields are changed before leaving, so an editor that wrote to the order as the user
    // typed would be caught below.
    editor.txtDescription->setText("changed");
    editor.cboOrderType->setCurrentIndex(tbotMarket);
    editor.txtLimitMarginValue->setText("99");
    editor.show();
    leave(editor);
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(order.Description, "");
    EXPECT_EQ(order.OrderType, tbotLimit);
    EXPECT_EQ(order.LimitPriceMargin, 10);
  }
  EXPECT_FALSE(std::filesystem::exists(FPath));
}

TEST_F(SettingsDialogs, EditorOffersTheBookTickerAndMarginsInTicksAndPercent) {
  TFRMTradeBarOrder editor;
  editor.SetMarginDecimals(2);
  TkyrTradeBarOrder order;
  order.OrderType = tbotStopLimit;
  order.Side = tbosSell;
  order.StopPrice = tbopBid;
  order.StopPriceUnit = tbmuPercent;
  order.StopPriceOperator = tbomMinus;
  order.StopPriceMargin = 0.25L;
  order.LimitPrice = tbopValue;
  order.LimitPriceMargin = 49000;
  editor.SetOrder(&order);
  EXPECT_EQ(editor.cboStopLimitStopPrice->currentText().toStdString(), "<Bid>");
  EXPECT_EQ(editor.cboStopLimitStopPriceMarginUnit->currentText().toStdString(), "%");
  // The margin of a fixed price is the price itself, here 49000, so ticks or percent would make no
  // sense for it.
  EXPECT_FALSE(editor.cboStopLimitLimitPriceMarginUnit->isEnabled()) << "a fixed price is in price units";
  editor.show();
  // Ticks are whole: a fraction of one is refused, with the field marked.
  editor.cboStopLimitStopPrice->setCurrentIndex(tbopAsk);
  editor.cboStopLimitStopPriceMarginUnit->setCurrentIndex(tbmuTicks);
  // Two decimals are allowed in this editor, so 2.5 would pass as a price margin; it is refused
  // because the unit is now ticks.
  editor.txtStopLimitStopPriceMarginValue->setText("2.5");
  editor.btnOk->click();
  EXPECT_TRUE(editor.isVisible());
  EXPECT_TRUE(editor.txtStopLimitStopPriceMarginValue->property("invalid").toBool());
  EXPECT_EQ(order.StopPrice, tbopBid) << "nothing saved";
  editor.txtStopLimitStopPriceMarginValue->setText("3");
  // Leaving the fixed price comes first, as the unit is a choice only for a price taken from the
  // market.
  editor.cboStopLimitLimitPrice->setCurrentIndex(tbopMid);
  editor.cboStopLimitLimitPriceMarginUnit->setCurrentIndex(tbmuPercent);
  editor.txtStopLimitLimitPriceMarginValue->setText("0.125");  // more decimals than the tick's: percent
  editor.btnOk->click();
  EXPECT_FALSE(editor.isVisible());
  EXPECT_EQ(order.StopPrice, tbopAsk);
  EXPECT_EQ(order.StopPriceUnit, tbmuTicks);
  EXPECT_EQ(order.StopPriceMargin, 3);
  EXPECT_EQ(order.LimitPrice, tbopMid);
  EXPECT_EQ(order.LimitPriceUnit, tbmuPercent);
  EXPECT_EQ(order.LimitPriceMargin, TradeBarStrToFloat("0.125"));
}

TEST_F(SettingsDialogs, EditorListsAreChoicesAndOkRefusesWhatWouldSendNothing) {
  TFRMTradeBarOrder editor;
  for (const QComboBox* combo : editor.findChildren<QComboBox*>()) {
    EXPECT_FALSE(combo->isEditable()) << combo->objectName().toStdString();
  }
  TkyrTradeBarOrder order;
  editor.SetOrder(&order);
  // A new order has the type tbotNone, which has no price page to show.
  EXPECT_TRUE(editor.pageOrderType->isHidden());
  editor.cboOrderType->setCurrentIndex(tbotLimit);
  EXPECT_EQ(editor.pageOrderType->currentWidget(), editor.tabOrderLimit);
  EXPECT_EQ(editor.cboLimitPrice->currentIndex(), -1);
  // No price kind chosen: OK says so and keeps the editor open; nothing is saved.
  editor.show();
  editor.btnOk->click();
  EXPECT_TRUE(editor.isVisible());
  EXPECT_TRUE(editor.cboLimitPrice->property("invalid").toBool());
  EXPECT_EQ(order.OrderType, tbotNone);
  editor.cboLimitPrice->setCurrentIndex(tbopLast);
  editor.btnOk->click();
  EXPECT_FALSE(editor.isVisible());
  EXPECT_EQ(order.OrderType, tbotLimit);
  EXPECT_EQ(order.LimitPrice, tbopLast);

  // A type or side beyond the lists (a hand-edited file) shows none chosen, and OK asks for one.
  for (const bool badType : {true, false}) {
    // The first pass gives a bad type with a good side, the second a good type with a bad side. So
    // the one list marked as invalid must be the faulty one.
    TkyrTradeBarOrder unknown;
    unknown.OrderType = badType ? static_cast<TkyrTradeBarOrderType>(7) : tbotMarket;
    unknown.Side = badType ? tbosBuy : static_cast<TkyrTradeBarOrderSide>(2);
    TFRMTradeBarOrder second;
    second.SetOrder(&unknown);
    QComboBox* faulty = badType ? second.cboOrderType : second.cboOrderSide;
    EXPECT_EQ(faulty->currentIndex(), -1);
    second.show();
    second.btnOk->click();
    EXPECT_TRUE(second.isVisible());
    EXPECT_TRUE(faulty->property("invalid").toBool());
    // Entry 1 is tbotMarket in the type list and tbosSell in the side list. Either way the order
    // is now a market order, which needs no price, so OK can succeed.
    faulty->setCurrentIndex(1);
    second.btnOk->click();
    EXPECT_FALSE(second.isVisible());
    // The casts are needed because the two branches have different enum types.
    EXPECT_EQ(badType ? static_cast<int>(unknown.OrderType) : static_cast<int>(unknown.Side), 1);
  }
}

TEST_F(SettingsDialogs, EditorSideChangeReselectsThePage) {
  TkyrTradeBarOrder order;
  order.OrderType = tbotStop;
  TFRMTradeBarOrder editor;
  editor.SetOrder(&order);
  editor.pageOrderType->setCurrentWidget(editor.tabOrderLimit);  // out of step on purpose
  // A combo box reports a change only when its index really changes, so this must pick a side
  // other than the one loaded.
  editor.cboOrderSide->setCurrentIndex(1);
  EXPECT_EQ(editor.pageOrderType->currentWidget(), editor.tabOrderStop);
}

TEST_F(SettingsDialogs, EditorRefusesMarginsThatAreNoNumberNegativeOrFinerThanTheTick) {
  struct TCase {
    const char* Text;
    const char* Message;
  };
  const TCase cases[] = {
      {"1,5", "'1,5' is not a valid floating point value"},
      {"-50", "A margin is never negative"},
      {"0.001", "At most 2 decimals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TkyrTradeBarOrder order;
    order.OrderType = tbotLimit;
    order.LimitPrice = tbopLast;
    TFRMTradeBarOrder editor;
    editor.SetMarginDecimals(2);
    editor.SetOrder(&order);
    editor.txtDescription->setText("Buy dip");
    // QLineEdit::setText does not ask the validator, so the bad text gets in and the check made by
    // OK itself is what is tested.
    editor.txtLimitMarginValue->setText(c.Text);
    editor.show();
    editor.btnOk->click();
    EXPECT_TRUE(editor.isVisible());
    EXPECT_TRUE(editor.txtLimitMarginValue->property("invalid").toBool());
    EXPECT_TRUE(editor.lblError->text().startsWith(c.Message)) << editor.lblError->text().toStdString();
    // The description was valid and changed, yet it must not reach the order: OK checks the fields
    // before it writes the first one.
    EXPECT_EQ(order.Description, "") << "nothing is half saved";

    editor.txtLimitMarginValue->setText("1.5");
    // Qt sends textEdited for typing but not for setText, so the test sends it by hand. It is the
    // signal that clears the mark and the message.
    emit editor.txtLimitMarginValue->textEdited("1.5");
    EXPECT_FALSE(editor.txtLimitMarginValue->property("invalid").toBool());
    EXPECT_TRUE(editor.lblError->isHidden());
    editor.btnOk->click();
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(order.LimitPriceMargin, 1.5L);
    EXPECT_EQ(order.Description, "Buy dip");
  }
  // What the field takes as it is typed: no sign, no more decimals than the tick's.
  TFRMTradeBarOrder editor;
  editor.SetMarginDecimals(2);
  int position = 0;
  for (const char* typed : {"-", "1.005", "1e5"}) {
    // The validator takes its text by non-const reference, so it needs a variable of its own.
    QString text = typed;
    EXPECT_NE(editor.txtLimitMarginValue->validator()->validate(text, position), QValidator::Acceptable)
        << typed;
  }
}

TEST_F(SettingsDialogs, EditorReduceOnlyAfterAFuturesLoginWithTheProtectiveDefault) {
  TkyrTradeBarOrder order;
  order.OrderType = tbotMarket;
  TFRMTradeBarOrder spot;
  spot.SetOrder(&order);
  spot.show();
  EXPECT_FALSE(spot.chkReduceOnly->isVisible());

  TFRMTradeBarOrder editor;
  // Set before SetOrder and show, as a login would have settled the market before an order is
  // edited. The first editor leaves it unset, and the box stays hidden.
  editor.SetFutures(true);
  editor.SetOrder(&order);
  editor.show();
  EXPECT_TRUE(editor.chkReduceOnly->isVisible());
  EXPECT_FALSE(editor.chkReduceOnly->isChecked());
  // Choosing a stop turns the protection on; the trader may still turn it off.
  editor.cboOrderType->setCurrentIndex(tbotStop);
  // Qt sends activated for a choice made by the user, not for setCurrentIndex, so the test adds
  // it. The protective default hangs on that choice.
  emit editor.cboOrderType->activated(tbotStop);
  EXPECT_TRUE(editor.chkReduceOnly->isChecked());
  // A stop needs a price kind before OK accepts it.
  editor.cboStopPrice->setCurrentIndex(tbopLast);
  editor.btnOk->click();
  EXPECT_TRUE(order.ReduceOnly);
  EXPECT_EQ(order.OrderType, tbotStop);
}

// The shortcut field: the bar's rules (Cancel Orders' shortcut among the others), and the Hotkey key
// written only when OK changed the shortcut.
TEST_F(SettingsDialogs, EditorHotkeyIsSavedOnlyWhenChanged) {
  const std::vector<TkyrButtonHotkey> others{{"Buy", "Ctrl+1"}, {"Cancel Orders", "Ctrl+Shift+X"}};
  const auto open = [&](TkyrTradeBarOrder& aOrder, TFRMTradeBarOrder& aEditor, const std::string& aHotkey) {
    aEditor.SetOrder(&aOrder);
    aEditor.SetHotkey(aHotkey);
    // The check keeps a reference to others, so that list must outlive the editors; it is declared
    // at the top of the test for this.
    aEditor.HotkeyCheck = [&](const std::string& aText) { return CheckHotkey(aText, others); };
    aEditor.show();
  };
  TkyrTradeBarOrder order;
  order.ID = "Order2";
  order.Description = "Sell";
  order.OrderType = tbotMarket;
  order.Side = tbosSell;
  {
    TFRMTradeBarOrder editor;
    open(order, editor, "");
    EXPECT_TRUE(editor.edtHotkey->isClearButtonEnabled());
    editor.btnOk->click();
    ASSERT_FALSE(editor.isVisible());
    EXPECT_FALSE(editor.HotkeyChanged());
    // Saved although the shortcut is unchanged: the file must then have no Hotkey line at all,
    // which differs from an empty one.
    editor.SaveSettings();
  }
  const std::string untouched =
      "[Order2]\nDescription=Sell\nOrderType=1\nSide=1\nConfirmation=1\nReduceOnly=0\n";
  EXPECT_EQ(ReadFileText(FPath), untouched);
  {
    // As the user presses it: the field records the combination.
    TFRMTradeBarOrder editor;
    open(order, editor, "");
    editor.edtHotkey->setFocus();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_2, Qt::ControlModifier);
    QCoreApplication::sendEvent(editor.edtHotkey, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_2, Qt::ControlModifier);
    QCoreApplication::sendEvent(editor.edtHotkey, &release);
    // Qt's field goes on waiting a moment after the release for further keys. Hotkey() and OK must
    // already give the combination, and the test does not wait.
    EXPECT_EQ(editor.Hotkey(), "Ctrl+2");
    editor.btnOk->click();
    ASSERT_FALSE(editor.isVisible());
    EXPECT_TRUE(editor.HotkeyChanged());
    editor.SaveSettings();
  }
  EXPECT_EQ(ReadFileText(FPath), untouched + "Hotkey=Ctrl+2\n");
  {
    // A hand-edited spelling of the same shortcut is no change.
    TFRMTradeBarOrder editor;
    // The field shows "Ctrl+2" for this text, so comparing the spellings would report a change the
    // user never made.
    open(order, editor, "ctrl+2");
    editor.btnOk->click();
    EXPECT_FALSE(editor.HotkeyChanged());
  }
  {
    // Cleared: the key stays, empty, so the next start has no shortcut for the button.
    TFRMTradeBarOrder editor;
    open(order, editor, "Ctrl+2");
    EXPECT_EQ(editor.edtHotkey->keySequence(), QKeySequence("Ctrl+2"));
    editor.edtHotkey->clear();
    editor.btnOk->click();
    ASSERT_FALSE(editor.isVisible());
    editor.SaveSettings();
  }
  // "Hotkey=" with nothing after it records that the shortcut was removed; the first save above
  // wrote no such line.
  EXPECT_EQ(ReadFileText(FPath), untouched + "Hotkey=\n");
}

TEST_F(SettingsDialogs, EditorRefusesAHotkeyTheBarWouldRefuseAndSavesNothing) {
  struct TCase {
    const char* Pressed;
    const char* Reason;
  };
  // The last row is pressed as Shift+Ctrl+X but reported as "Ctrl+Shift+X": Qt writes the
  // modifiers in a fixed order, whatever order they were given in.
  const TCase cases[] = {
      {"B", "\"B\" needs Ctrl, Alt or Meta"},
      {"Shift+F5", "\"Shift+F5\" needs Ctrl, Alt or Meta"},
      {"Ctrl+1", "\"Ctrl+1\" is already the shortcut of \"Buy\""},
      {"Shift+Ctrl+X", "\"Ctrl+Shift+X\" is already the shortcut of \"Cancel Orders\""},
  };
  const std::vector<TkyrButtonHotkey> others{{"Buy", "Ctrl+1"}, {"Cancel Orders", "Ctrl+Shift+X"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pressed);
    TkyrTradeBarOrder order;
    order.ID = "Order4";
    order.OrderType = tbotMarket;
    TFRMTradeBarOrder editor;
    editor.SetOrder(&order);
    editor.SetHotkey("Alt+4");
    editor.HotkeyCheck = [&](const std::string& aText) { return CheckHotkey(aText, others); };
    editor.txtDescription->setText("Buy more");
    editor.edtHotkey->setKeySequence(QKeySequence(c.Pressed));
    editor.show();
    editor.btnOk->click();
    EXPECT_TRUE(editor.isVisible());
    EXPECT_TRUE(editor.edtHotkey->property("invalid").toBool());
    EXPECT_TRUE(editor.lblError->text().startsWith(c.Reason)) << editor.lblError->text().toStdString();
    EXPECT_EQ(order.Description, "") << "nothing is half saved";
    // The field differs from "Alt+4" by now, but a refused OK does not count as a change;
    // HotkeyChanged() turns true only with the accepted one below.
    EXPECT_FALSE(editor.HotkeyChanged());

    editor.edtHotkey->setKeySequence(QKeySequence("Ctrl+Alt+4"));
    // Setting the sequence makes the field report a change by itself, so the error goes away with
    // no signal sent by hand, unlike the margin field.
    EXPECT_TRUE(editor.lblError->isHidden());
    editor.btnOk->click();
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(order.Description, "Buy more");
    EXPECT_TRUE(editor.HotkeyChanged());
    EXPECT_EQ(editor.Hotkey(), "Ctrl+Alt+4");
  }
  // Even the accepted OK leaves the file alone, because SaveSettings() is not called in this test.
  EXPECT_FALSE(std::filesystem::exists(FPath));
}

}  // namespace
}  // namespace tradebar

#include "test_settings_dialogs.moc"
