#pragma once
// Peers that the integration tests start on loopback and end when the test is over.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kyrtest {

// A child process whose standard output the test reads line by line.
class TPeerProcess {
 public:
  explicit TPeerProcess(const std::vector<std::string>& aArgs) {
    int lPipe[2];
    if (::pipe(lPipe) != 0) return;
    posix_spawn_file_actions_t lActions;
    posix_spawn_file_actions_init(&lActions);
    posix_spawn_file_actions_adddup2(&lActions, lPipe[1], 1);
    posix_spawn_file_actions_addclose(&lActions, lPipe[0]);
    std::vector<char*> lArgv;
    lArgv.reserve(aArgs.size() + 1);
    for (const auto& a : aArgs) lArgv.push_back(const_cast<char*>(a.c_str()));
    lArgv.push_back(nullptr);
    if (posix_spawn(&FPid, lArgv[0], &lActions, nullptr, lArgv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&lActions);
    ::close(lPipe[1]);
    FOut = ::fdopen(lPipe[0], "r");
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
    std::string lLine;
    if (FOut == nullptr) return lLine;
    int c = 0;
    while ((c = std::fgetc(FOut)) != EOF && c != '\n') lLine.push_back(static_cast<char>(c));
    return lLine;
  }

 private:
  pid_t FPid = -1;
  FILE* FOut = nullptr;
};

}  // namespace kyrtest
