// The docking bar on a real X server with a real EWMH window manager: Xvfb and openbox, started on a
// free display by the fixture. The strip is checked the way any other program sees it, through the
// root window's _NET_WORKAREA read by xprop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/uMagnetForm.h"

extern char** environ;

namespace {

using tradebar::TAppBar;
using tradebar::TAppBarEdge;

std::string FindProgram(const std::string& aName) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + aName;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// A child process, ended (SIGTERM, then waited for) with the object.
class TChild {
 public:
  TChild(const std::vector<std::string>& aArgs, const posix_spawn_file_actions_t* aActions = nullptr) {
    std::vector<char*> argv;
    argv.reserve(aArgs.size() + 1);
    for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, argv[0], aActions, nullptr, argv.data(), environ) != 0) FPid = -1;
  }
  ~TChild() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  bool Running() {
    // An ended child is reaped here, and its number is never signalled later.
    if (FPid > 0 && ::waitpid(FPid, nullptr, WNOHANG) != 0) FPid = -1;
    return FPid > 0;
  }

 private:
  pid_t FPid = -1;
};

std::string RunCommand(const std::string& aCommand) {
  std::string out;
  FILE* pipe = ::popen(aCommand.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The work area, one rectangle per virtual desktop: the first one when every desktop has the same (a
// docked bar is on all of them), else all of them.
std::string WorkArea() {
  std::string line = RunCommand("xprop -root _NET_WORKAREA");
  const size_t equals = line.find("= ");
  if (equals == std::string::npos) return line;
  line = line.substr(equals + 2);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  size_t end = 0;
  for (int comma = 0; comma < 4 && end != std::string::npos; ++comma) end = line.find(',', end + 1);
  if (end == std::string::npos) return line;
  const std::string first = line.substr(0, end);
  for (size_t at = end; at != std::string::npos;) {
    size_t next = at + 2;
    for (int comma = 0; comma < 4 && next != std::string::npos; ++comma) next = line.find(',', next + 1);
    if (line.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2) != first)
      return line;
    at = next;
  }
  return first;
}

bool WaitFor(const std::function<bool()>& aCondition, int aMilliseconds = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < aMilliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (aCondition()) return true;
    QThread::msleep(20);
  }
  return aCondition();
}

bool WaitForWorkArea(const std::string& aExpected) {
  return WaitFor([&] { return WorkArea() == aExpected; });
}

std::string Hex(WId aWindow) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(aWindow));
  return text;
}

// Screenshots for people, not for the test: written only where KYR_SCREENSHOT_DIR points.
void Screenshot(const char* aName) {
  const char* dir = std::getenv("KYR_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  QCoreApplication::processEvents();
  QThread::msleep(300);
  QCoreApplication::processEvents();
  RunCommand(std::string("import -window root '") + dir + "/" + aName + ".png'");
}

class AppBarX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string xvfb = FindProgram("Xvfb");
    const std::string openbox = FindProgram("openbox");
    if (xvfb.empty() || openbox.empty() || FindProgram("xprop").empty()) {
      FSkipReason = "Xvfb, openbox or xprop is not installed";
      return;
    }
    // Xvfb picks a free display number itself and writes it to the descriptor given.
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    FXvfb =
        std::make_unique<TChild>(std::vector<std::string>{xvfb, "-displayfd", std::to_string(fds[1]),
                                                          "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                 &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
      FSkipReason = "Xvfb did not start";
      return;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    // The server may announce its number a moment before it takes connections.
    for (int i = 0; i < 250 && std::system("xprop -root -len 0 _NET_WORKAREA >/dev/null 2>&1") != 0; ++i) {
      QThread::msleep(20);
    }
    char log[] = "/tmp/test_appbar_x11-openbox-XXXXXX";
    const int logFd = ::mkstemp(log);
    if (logFd >= 0) {
      FOpenboxLog = log;
      ::close(logFd);
    }
    // The window manager is ready once it announces itself and sets the work area.
    for (int attempt = 0; attempt < 3 && !FWindowManagerReady; ++attempt) {
      // Its messages go to a file that a failure shows.
      posix_spawn_file_actions_t wmActions;
      posix_spawn_file_actions_init(&wmActions);
      if (!FOpenboxLog.empty()) {
        posix_spawn_file_actions_addopen(&wmActions, 1, FOpenboxLog.c_str(), O_WRONLY | O_APPEND, 0);
        posix_spawn_file_actions_addopen(&wmActions, 2, FOpenboxLog.c_str(), O_WRONLY | O_APPEND, 0);
      }
      FOpenbox = std::make_unique<TChild>(std::vector<std::string>{openbox, "--sm-disable"}, &wmActions);
      posix_spawn_file_actions_destroy(&wmActions);
      for (int i = 0; i < 1000 && FOpenbox->Running() && !FWindowManagerReady; ++i) {
        FWindowManagerReady = RunCommand("xprop -root _NET_WORKAREA").find("= ") != std::string::npos;
        if (!FWindowManagerReady) QThread::msleep(20);
      }
    }
    static int argc = 3;
    static char arg0[] = "test_appbar_x11";
    static char arg1[] = "-platform";
    static char arg2[] = "xcb";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    FApplication = std::make_unique<QApplication>(argc, argv);
  }

  static void TearDownTestSuite() {
    FApplication.reset();
    FOpenbox.reset();
    FXvfb.reset();
    if (!FOpenboxLog.empty()) ::unlink(FOpenboxLog.c_str());
  }

  void SetUp() override {
    if (!FApplication) GTEST_SKIP() << FSkipReason;
    ASSERT_TRUE(FWindowManagerReady) << "openbox did not manage the display (Xvfb running: "
                                     << FXvfb->Running() << "): " << RunCommand("cat '" + FOpenboxLog + "'");
    ASSERT_TRUE(WaitForWorkArea(kFullScreen)) << WorkArea();
  }

  // A bar as the trade bar sets it up: 200 x 40 floating, docked strips of 140 and 70 pixels.
  static std::unique_ptr<TAppBar> MakeBar() {
    auto bar = std::make_unique<TAppBar>();
    bar->SetAppbarWidth(140);
    bar->SetAppbarHeight(70);
    bar->setStyleSheet("background: #2060a0;");
    bar->setGeometry(300, 300, 200, 40);
    bar->show();
    EXPECT_TRUE(WaitFor([&] { return bar->isVisible() && bar->windowHandle()->isExposed(); })) << RunCommand(
        "xwininfo -id " + Hex(bar->winId()) + " 2>&1; xprop -id " + Hex(bar->winId()) + " 2>&1");
    return bar;
  }

  static constexpr const char* kFullScreen = "0, 0, 1280, 800";
  static inline std::unique_ptr<TChild> FXvfb;
  static inline std::unique_ptr<TChild> FOpenbox;
  static inline std::unique_ptr<QApplication> FApplication;
  static inline bool FWindowManagerReady = false;
  static inline std::string FOpenboxLog;
  static inline std::string FSkipReason = "the X server did not start";
};

TEST_F(AppBarX11, DockingAtTopReservesTheStripAndUndockingGivesItBack) {
  auto bar = MakeBar();
  ASSERT_TRUE(bar->CanDock());
  EXPECT_TRUE(bar->DockingUnavailableReason().isEmpty());
  Screenshot("floating");

  bar->SetEdge(TAppBarEdge::abeTop);
  EXPECT_TRUE(WaitForWorkArea("0, 70, 1280, 730")) << WorkArea();
  EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, 1280, 70); })) << bar->geometry().y();
  EXPECT_NE(
      RunCommand("xprop -id " + Hex(bar->winId()) + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DOCK"),
      std::string::npos);

  // A maximised window keeps out of the strip, and the docked bar stays above it even when active.
  QWidget normal;
  normal.setWindowTitle("maximised");
  normal.setStyleSheet("background: #e0e0e0;");
  normal.showMaximized();
  ASSERT_TRUE(WaitFor([&] {
    return normal.windowHandle()->isExposed() && normal.frameGeometry().top() >= 70;
  })) << normal.frameGeometry().top();
  normal.activateWindow();
  normal.raise();
  const auto barAboveNormal = [&] {
    const std::string stacking = RunCommand("xprop -root _NET_CLIENT_LIST_STACKING");
    const size_t barAt = stacking.find(Hex(bar->winId()));
    const size_t normalAt = stacking.find(Hex(normal.winId()));
    return barAt != std::string::npos && normalAt != std::string::npos && barAt > normalAt;
  };
  EXPECT_TRUE(WaitFor(barAboveNormal)) << RunCommand("xprop -root _NET_CLIENT_LIST_STACKING");
  Screenshot("docked-top-maximised-below");

  bar->SetAutohide(true);
  EXPECT_TRUE(WaitForWorkArea("0, 2, 1280, 798")) << WorkArea();
  EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, 1280, 2); })) << bar->geometry().height();
  Screenshot("auto-hidden");
  // The mouse touching the hidden bar slides it out; the timer slides it back once the mouse left.
  if (!FindProgram("xdotool").empty()) {
    RunCommand("xdotool mousemove 640 0");
    EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, 1280, 70); }))
        << bar->geometry().height();
    EXPECT_EQ(WorkArea(), "0, 2, 1280, 798");  // shown over the windows, not pushing them
    RunCommand("xdotool mousemove 640 500");
    EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, 1280, 2); })) << bar->geometry().height();
  }
  bar->SetAutohide(false);
  EXPECT_TRUE(WaitForWorkArea("0, 70, 1280, 730")) << WorkArea();

  bar->SetEdge(TAppBarEdge::abeFloat);
  EXPECT_TRUE(WaitForWorkArea(kFullScreen)) << WorkArea();
  EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(300, 300, 200, 40); }))
      << bar->geometry().x() << "," << bar->geometry().y();
}

TEST_F(AppBarX11, ClosingADockedBarGivesTheStripBack) {
  auto bar = MakeBar();
  bar->SetEdge(TAppBarEdge::abeLeft);
  EXPECT_TRUE(WaitForWorkArea("140, 0, 1140, 800")) << WorkArea();
  bar.reset();
  EXPECT_TRUE(WaitForWorkArea(kFullScreen)) << WorkArea();
}

// A second bar on the same edge docks beside the first one's strip and takes its place when the
// first one leaves (the work area change reaches it like a shell notification).
TEST_F(AppBarX11, SecondBarOnTheSameEdgeDocksBelowTheFirstAndMovesUpWhenItLeaves) {
  auto first = MakeBar();
  auto second = MakeBar();
  first->SetEdge(TAppBarEdge::abeTop);
  ASSERT_TRUE(WaitForWorkArea("0, 70, 1280, 730")) << WorkArea();
  second->SetEdge(TAppBarEdge::abeTop);
  EXPECT_TRUE(WaitForWorkArea("0, 140, 1280, 660")) << WorkArea();
  EXPECT_TRUE(WaitFor([&] { return second->geometry() == QRect(0, 70, 1280, 70); }))
      << second->geometry().y();

  first->SetEdge(TAppBarEdge::abeFloat);
  EXPECT_TRUE(WaitFor([&] { return second->geometry() == QRect(0, 0, 1280, 70); })) << second->geometry().y();
  EXPECT_TRUE(WaitForWorkArea("0, 70, 1280, 730")) << WorkArea();
}

// The mouse of a real user: the magnet snaps the dragged bar to the top, the release docks it, and
// pulling it away hangs its floating size under the cursor.
TEST_F(AppBarX11, MagnetDragDocksAndPullingAwayFloatsAgain) {
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  auto bar = MakeBar();
  bar->SetMagnet(true);
  RunCommand(
      "xdotool mousemove 400 320 sleep 0.2 mousedown 1 sleep 0.1 mousemove 420 300 sleep 0.1 mousemove 500 "
      "200 "
      "sleep 0.1 mousemove 640 3 sleep 0.2 mouseup 1");
  EXPECT_TRUE(WaitForWorkArea("0, 70, 1280, 730")) << WorkArea();
  EXPECT_EQ(bar->GetEdge(), TAppBarEdge::abeTop);
  EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, 1280, 70); })) << bar->geometry().height();

  // The inner edge resizes the docked bar; the strip follows (and the height is not stored).
  RunCommand(
      "xdotool mousemove 640 67 sleep 0.2 mousedown 1 sleep 0.1 mousemove 640 90 sleep 0.1 mousemove 640 100 "
      "sleep 0.2 mouseup 1");
  EXPECT_TRUE(WaitForWorkArea("0, 103, 1280, 697")) << WorkArea();
  EXPECT_EQ(bar->GetAppbarHeight(), 103);
  EXPECT_EQ(bar->GetEdge(), TAppBarEdge::abeTop);

  RunCommand(
      "xdotool mousemove 640 35 sleep 0.2 mousedown 1 sleep 0.1 mousemove 640 300 sleep 0.1 mousemove 650 "
      "320 "
      "sleep 0.2 mouseup 1");
  EXPECT_TRUE(WaitForWorkArea(kFullScreen)) << WorkArea();
  EXPECT_EQ(bar->GetEdge(), TAppBarEdge::abeFloat);
  EXPECT_TRUE(WaitFor([&] { return bar->geometry().size() == QSize(200, 40); }))
      << bar->geometry().width() << "x" << bar->geometry().height();
  EXPECT_NEAR(bar->geometry().center().x(), 645, 10);
}

}  // namespace
