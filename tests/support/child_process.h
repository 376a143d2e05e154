/*
 * Starts a program, collects its standard output and error as strings until both streams end or
 * the time is up, and reports how it ended. EnvironmentWithout prepares an environment for
 * RunChild, which hands it over whole: the child gets no other variables. Both pipes are read in
 * one poll loop, so a child that fills one of them is not stuck while the parent waits on the
 * other.
 */
#pragma once
// Test fixture: a program run as a child process with its standard output and error collected.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kyrtest {

struct TChildRun {
  int Status = -1;  // the exit code, -1 when it was killed or died of a signal
  std::string Out, Err;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// This process's environment without the variables named in aNames.
inline std::vector<std::string> EnvironmentWithout(std::initializer_list<std::string_view> aNames) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool dropped = false;
    for (const std::string_view name : aNames) {
      // The '=' check keeps longer names: for "HOME", "HOME=/root" is dropped but "HOMEPAGE=x"
      // stays, because text[4] is 'P'.
      dropped = dropped || (text.size() > name.size() && text.substr(0, name.size()) == name &&
                            text[name.size()] == '=');
    }
    if (!dropped) env.emplace_back(text);
  }
  return env;
}

// Runs aArgs[0] with the arguments aArgs and exactly the environment aEnv; killed after aTimeout.
inline TChildRun RunChild(std::vector<std::string> aArgs, std::vector<std::string> aEnv,
                          std::chrono::seconds aTimeout) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  // Both pointer arrays are built before the fork and point into the by-value parameters, so the
  // child has nothing left to allocate.
  std::vector<char*> argv;
  argv.reserve(aArgs.size() + 1);
  for (auto& a : aArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(aEnv.size() + 1);
  for (auto& e : aEnv) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed; _exit skips the exit handlers and unflushed output that
    // fork copied from the parent.
    _exit(127);
  }
  // The parent must give up its write ends, or read would never report the end of the streams.
  close(out[1]);
  close(err[1]);
  TChildRun run;
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream can keep its slot without waking
        // the loop.
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? run.Out : run.Err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (open > 0) kill(pid, SIGKILL);
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace kyrtest
