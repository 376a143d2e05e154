#pragma once
// A real X desktop for the docking tests: Xvfb on a free display and an EWMH window manager (openbox
// unless told otherwise), started once per test program, and the helpers that look at it the way
// any other program does (xprop, xwininfo, xdotool).

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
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

extern char** environ;

namespace kyrtest::x11 {

inline std::string FindProgram(const std::string& aName) {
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
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    // A window manager may hang in its own shutdown once the display is going; it gets a few seconds.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(FPid, nullptr, WNOHANG) != 0) return;
      ::usleep(10000);
    }
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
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

inline std::string RunCommand(const std::string& aCommand) {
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
inline std::string WorkArea() {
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

inline bool WaitFor(const std::function<bool()>& aCondition, int aMilliseconds = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < aMilliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (aCondition()) return true;
    QThread::msleep(20);
  }
  return aCondition();
}

inline bool WaitForWorkArea(const std::string& aExpected) {
  return WaitFor([&] { return WorkArea() == aExpected; });
}

inline std::string Hex(WId aWindow) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(aWindow));
  return text;
}

// Screenshots for people, not for the test: written only where KYR_SCREENSHOT_DIR points.
inline void Screenshot(const char* aName) {
  const char* dir = std::getenv("KYR_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  QCoreApplication::processEvents();
  QThread::msleep(300);
  QCoreApplication::processEvents();
  RunCommand(std::string("import -window root '") + dir + "/" + aName + ".png'");
}

// The display and the window manager, shared by the tests of one program; the application connects
// to it. aWindowManager: the program and its arguments; aScreen: Xvfb's screen, e.g. "1280x800x24".
class TX11Desktop {
 public:
  static void Start(const std::vector<std::string>& aWindowManager, const std::string& aScreen) {
    const std::string xvfb = FindProgram("Xvfb");
    const std::string openbox = FindProgram(aWindowManager.front());
    if (xvfb.empty() || openbox.empty() || FindProgram("xprop").empty()) {
      FSkipReason = "Xvfb, " + aWindowManager.front() + " or xprop is not installed";
      return;
    }
    // Xvfb picks a free display number itself and writes it to the descriptor given.
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    FXvfb = std::make_unique<TChild>(std::vector<std::string>{xvfb, "-displayfd", std::to_string(fds[1]),
                                                              "-screen", "0", aScreen, "-nolisten", "tcp"},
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
    char log[] = "/tmp/kyr-x11-desktop-wm-XXXXXX";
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
      std::vector<std::string> command = aWindowManager;
      command.front() = openbox;
      FOpenbox = std::make_unique<TChild>(command, &wmActions);
      posix_spawn_file_actions_destroy(&wmActions);
      for (int i = 0; i < 1000 && FOpenbox->Running() && !FWindowManagerReady; ++i) {
        FWindowManagerReady = RunCommand("xprop -root _NET_WORKAREA").find("= ") != std::string::npos;
        if (!FWindowManagerReady) QThread::msleep(20);
      }
    }
    static int argc = 3;
    static char arg0[] = "kyr-x11-test";
    static char arg1[] = "-platform";
    static char arg2[] = "xcb";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    FApplication = std::make_unique<QApplication>(argc, argv);
  }

  static void Stop() {
    FApplication.reset();
    FOpenbox.reset();
    FXvfb.reset();
    if (!FOpenboxLog.empty()) ::unlink(FOpenboxLog.c_str());
  }

  // Fails the test (with the window manager's log) unless the desktop is up and its work area whole.
  static void Check(const std::string& aFullScreen) {
    if (!FApplication) GTEST_SKIP() << FSkipReason;
    ASSERT_TRUE(FWindowManagerReady) << "the window manager did not manage the display (Xvfb running: "
                                     << FXvfb->Running() << "): " << RunCommand("cat '" + FOpenboxLog + "'");
    ASSERT_TRUE(WaitForWorkArea(aFullScreen)) << WorkArea();
  }

  static inline std::unique_ptr<TChild> FXvfb;
  static inline std::unique_ptr<TChild> FOpenbox;
  static inline std::unique_ptr<QApplication> FApplication;
  static inline bool FWindowManagerReady = false;
  static inline std::string FOpenboxLog;
  static inline std::string FSkipReason = "the X server did not start";
};

}  // namespace kyrtest::x11
