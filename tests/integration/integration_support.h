#pragma once
// Peers that the integration tests start on loopback and end when the test is over.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kyrtest {

// A child process whose standard output the test reads line by line.
class TPeerProcess {
 public:
  explicit TPeerProcess(const std::vector<std::string>& aArgs) {
    int pipe[2];
    if (::pipe(pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    std::vector<char*> argv;
    argv.reserve(aArgs.size() + 1);
    for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    FOut = ::fdopen(pipe[0], "r");
  }
  ~TPeerProcess() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FOut != nullptr) ::fclose(FOut);
  }
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  // The next line of output without its line break; empty at the end.
  std::string ReadLine() {
    std::string line;
    if (FOut == nullptr) return line;
    int c = 0;
    while ((c = std::fgetc(FOut)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

 private:
  pid_t FPid = -1;
  FILE* FOut = nullptr;
};

// A Python websockets peer script of this folder, run with "--deflate" when asked.
inline std::vector<std::string> PythonPeerArgs(const std::string& aScript, bool aDeflate = false) {
  std::vector<std::string> args{"/usr/bin/python3", std::string(KYR_TEST_SOURCE_DIR) + "/" + aScript};
  if (aDeflate) args.emplace_back("--deflate");
  return args;
}

// A peer's first line, "listening PORT", split into its word and port.
struct TListening {
  std::string Word;
  int Port = 0;
};

inline TListening ReadListening(TPeerProcess& aPeer) {
  std::istringstream line(aPeer.ReadLine());
  TListening result;
  line >> result.Word >> result.Port;
  return result;
}

}  // namespace kyrtest
