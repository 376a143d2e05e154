// The trade bar program: the Binance bar as the main window, the library's queued events on Qt's
// event loop, and every exception that reaches the loop handed to the bar's exception handler.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "app/FBinanceTradeBar.h"
#include "app/FTradeBarLogin.h"
#include "app/uTradeBarDemo.h"
#include "app/uTradeBarINIFiles.h"
#include "base/kyrBase_Helpers.h"
#include "base/kyrBase_SecureMemory.h"
#include "base/kyrBase_Version.h"
#include "platform/ui/kyrUI_Desktop.h"

namespace {

// Qt lets no exception cross its event loop: they end here and go to the application's hook.
class TTradeBarApplication final : public QApplication {
 public:
  using QApplication::QApplication;

  QPointer<QWidget> MainWindow;

  bool notify(QObject* aReceiver, QEvent* aEvent) override {
    try {
      const bool handled = QApplication::notify(aReceiver, aEvent);
      // Closing the bar ends the program.
      if (aEvent->type() == QEvent::Close && aReceiver == MainWindow && aEvent->isAccepted()) quit();
      return handled;
    } catch (...) {
      tradebar::TApplicationEvents::HandleException(aReceiver, std::current_exception());
      return false;
    }
  }
};

// Runs the library's queued and synchronised events on Qt's event loop.
class TQtMainThreadDispatcher final : public kyr::TkyrMainThreadDispatcher {
 public:
  explicit TQtMainThreadDispatcher(QApplication& aApplication) : FApplication(&aApplication) {}

  void Post(kyr::TkyrMethod aMethod) override {
    // Once the application object is gone the call is dropped; a waiting thread then stops waiting.
    QMetaObject::invokeMethod(
        FApplication,
        [method = std::move(aMethod)] {
          try {
            method();
          } catch (...) {
            tradebar::TApplicationEvents::HandleException(nullptr, std::current_exception());
          }
        },
        Qt::QueuedConnection);
  }

  bool IsMainThread() const override { return QThread::currentThread() == FApplication->thread(); }

 private:
  QApplication* FApplication;
};

// SIGTERM (a logout, a service manager) and SIGINT end the program as closing the bar does: the settings
// are written, the stream is closed and demo mode's simulator and files go. The handler only writes a
// byte; the event loop does the rest.
int gTerminatePipe[2] = {-1, -1};

void OnTerminateSignal(int /*aSignal*/) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(gTerminatePipe[1], &byte, 1);
}

void InstallTerminateHandler() {
  if (::pipe2(gTerminatePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnTerminateSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

const char* const kUsage =
    "usage: tradebar [--demo] [--config FILE] [Qt options]\n"
    "A one-row, always-on-top trading bar for the Binance exchange: the live price of one symbol, eight\n"
    "order buttons and \"Cancel Orders\". The login dialog asks for the symbol, the API key and secret and\n"
    "the market.\n"
    "\n"
    "  --demo           trade on a local exchange simulator (exchange-sim, started and ended with the bar),\n"
    "                   with a settings file and key entries of its own\n"
    "  --config FILE    the settings file (default: tradebar.ini beside the program when there is one,\n"
    "                   else $XDG_CONFIG_HOME/tradebar/tradebar.ini)\n"
    "  --help           this text\n"
    "  --version        the program's version\n"
    "\n"
    "Qt's own options (-platform NAME, -display DISPLAY, ...) are taken as well. The user guide is\n"
    "share/doc/tradebar/user-guide.html under the installation prefix.\n";

bool HasArgument(int argc, char** argv, std::string_view aName) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == aName ||
        (argument.starts_with(aName) && argument.size() > aName.size() && argument[aName.size()] == '=')) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Credentials and keys live in this process: no core file may carry them to disk.
  kyr::ExcludeFromCoreDumps();
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (argument == "--version") {
      std::cout << "tradebar " << KYR_VERSION << '\n';
      return 0;
    }
  }
  // --demo: the local exchange simulator, started here and ended with the bar, with a settings file and
  // credential entries of its own.
  std::unique_ptr<tradebar::TTradeBarDemoExchange> demoExchange;
  try {
    tradebar::InitTradeBarINIFile(argc, argv);
    if (HasArgument(argc, argv, "--demo")) {
      tradebar::SetTradeBarDemoMode(true);
      if (!HasArgument(argc, argv, "--config")) {
        tradebar::SetTradeBarINIFilePath(
            tradebar::DemoSettingsPath(tradebar::DefaultTradeBarINIFilePath().string()));
      }
      demoExchange = std::make_unique<tradebar::TTradeBarDemoExchange>(tradebar::FindDemoSimulator());
      tradebar::PrepareDemoSettings(tradebar::GetTradeBarINIFile(), *demoExchange);
    }
  } catch (const std::exception& e) {
    std::cerr << "tradebar: " << e.what() << '\n';
    return 2;
  }
  kyr::platform::SelectXcbPlatform(argc, argv);
  TTradeBarApplication application(argc, argv);
  // The installed desktop entry and icon (packaging/): the window manager and the tray show the icon.
  QGuiApplication::setDesktopFileName("org.kyr.tradebar");
  QApplication::setWindowIcon(QIcon::fromTheme("org.kyr.tradebar"));
  // Qt does not count the bar, a tool window, among the windows whose closing ends the program: the
  // first dialog to close would end it. The bar's own close does (notify above).
  QApplication::setQuitOnLastWindowClosed(false);
  TQtMainThreadDispatcher dispatcher(application);
  kyr::SetMainThreadDispatcher(&dispatcher);

  InstallTerminateHandler();
  QSocketNotifier terminateNotifier(gTerminatePipe[0], QSocketNotifier::Read);
  bool terminated = false;
  QObject::connect(&terminateNotifier, &QSocketNotifier::activated, [&application, &terminated] {
    terminated = true;
    char bytes[16];
    while (::read(gTerminatePipe[0], bytes, sizeof bytes) > 0) {
    }
    // Closing the bar writes what its close writes; exit then ends every event loop, the login dialog's
    // and a message box's included, which quit() would leave running while they are open.
    if (application.MainWindow != nullptr) application.MainWindow->close();
    QCoreApplication::exit(0);
  });

  int exitCode = 0;
  {
    tradebar::TFRMCoinbaseTradeBar bar;
    if (bar.LoggedIn()) {
      application.MainWindow = &bar;
      bar.show();
      exitCode = QApplication::exec();
    }
    // The stream ends before the window that shows it.
    bar.Shutdown();
  }
  // Keys typed at the login are written by now; a signal, before or while waiting, ends a keyring prompt
  // still waiting instead.
  tradebar::FinishCredentialWork(terminated, [] {
    pollfd signal{gTerminatePipe[0], POLLIN, 0};
    return gTerminatePipe[0] >= 0 && ::poll(&signal, 1, 0) > 0;
  });
  kyr::SetMainThreadDispatcher(nullptr);
  return exitCode;
}
