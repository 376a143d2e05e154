/*
 * Builds a working Secret Service in the constructor and takes it down in the destructor:
 * environment variables first, then the bus daemon, then the keyring daemon that registers on that
 * bus. Spawn starts each daemon and WaitFor polls until it answers, so no step relies on one that
 * is still starting. A step that fails leaves its reason in FMissing, which Available() and
 * Missing() report, so a caller can skip its tests.
 */
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "settings_test_support.h"

namespace tradebar::testing {

// A private D-Bus session with an unlocked gnome-keyring, in a fresh HOME, for this process and the
// programs it starts. Available() is false (with the reason) when the tools are not installed.
class TPrivateKeyring {
 public:
  TPrivateKeyring() {
    // Checked before the environment is touched, so a machine without the tools keeps its real
    // HOME and session bus.
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        FMissing = std::string(tool) + " is not installed (Debian: dbus, gnome-keyring, libsecret-tools)";
        return;
      }
    }
    const auto home = FFolder.Path() / "home";
    const auto runtime = FFolder.Path() / "run";
    std::filesystem::create_directories(home / ".local" / "share");
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // Child programs inherit these variables, so they must be set before the first Spawn and
    // before anything in this process opens the session bus.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string address = "unix:path=" + (runtime / "bus").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    FBus = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}, nullptr);
    if (!WaitFor([&] { return std::filesystem::exists(runtime / "bus"); })) {
      FMissing = "dbus-daemon did not start";
      return;
    }
    FKeyring =
        Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "test-password");
    // The process can be running before its service is, so the wait is for an owner of the
    // org.freedesktop.secrets name on the bus.
    const bool ready = WaitFor([] {
      return std::system(
                 "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                 "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1") == 0;
    });
    if (!ready) {
      FMissing = "gnome-keyring-daemon did not come up on the private bus";
    }
  }
  ~TPrivateKeyring() {
    // The keyring ends before the bus it is connected to. A pid of -1 must not reach kill, where
    // it would address every process the user may signal. Waiting lets each daemon finish before
    // FFolder deletes its files.
    for (const pid_t pid : {FKeyring, FBus}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  TPrivateKeyring(const TPrivateKeyring&) = delete;
  TPrivateKeyring& operator=(const TPrivateKeyring&) = delete;
  TPrivateKeyring(TPrivateKeyring&&) = delete;
  TPrivateKeyring& operator=(TPrivateKeyring&&) = delete;

  bool Available() const { return FMissing.empty(); }
  const std::string& Missing() const { return FMissing; }

  // What secret-tool finds for the attributes (empty when nothing), read outside our own code.
  static std::string Lookup(const std::string& aAttributes) {
    std::string output;
    // The shell splits the attributes into separate arguments, names and values by turns, as in
    // "network live field api-key".
    FILE* pipe = popen(("secret-tool lookup " + aAttributes + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
      return output;
    }
    char buffer[256];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
      output.append(buffer, count);
    }
    pclose(pipe);
    return output;
  }

 private:
  TTempFolder FFolder;
  pid_t FBus = -1;
  pid_t FKeyring = -1;
  std::string FMissing;

  // Returns the pid once the fork worked; a program that cannot be executed ends with 127 and
  // shows up only when the caller's WaitFor runs out. With aInput the child reads that text and
  // then end of file, with nullptr it keeps the parent's standard input.
  static pid_t Spawn(const std::vector<std::string>& aArguments, const char* aInput) {
    int input[2] = {-1, -1};
    if (aInput != nullptr && pipe(input) != 0) {
      return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      if (aInput != nullptr) {
        dup2(input[0], STDIN_FILENO);
        close(input[0]);
        // The child drops its copy of the write end too, or its own standard input would never
        // reach end of file.
        close(input[1]);
      }
      std::vector<char*> argv;
      for (const std::string& argument : aArguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (aInput != nullptr) {
      close(input[0]);
      const std::string text = aInput;
      (void)!write(input[1], text.data(), text.size());
      close(input[1]);
    }
    return pid;
  }

  template <typename TCondition>
  static bool WaitFor(TCondition aCondition) {
    // 100 tries, 50 ms apart, give about 5 seconds plus the time the condition itself takes.
    for (int i = 0; i < 100; ++i) {
      if (aCondition()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

}  // namespace tradebar::testing
