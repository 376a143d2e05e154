/*
 * Gives tests real peers on the loopback interface. SimProcess starts the simulator, blocks until
 * its listening line has arrived, and takes the addresses and keys from that output; after that,
 * Control and the calls built on it talk to it over HTTP. SilentServer and ClosedPort provide the
 * failing side: a peer that never answers or hangs up, and a port without a listener. The servers
 * clean up in their destructors, so their scope decides how long they live.
 */
#pragma once
// Test fixtures: the exchange simulator as a child process, and small servers for failure paths.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace kyrtest {

inline std::string TempPath(const std::string& aName) {
  // Made once per process, on the first call. mkdtemp replaces the X characters in place, which is
  // why it gets a writable string.
  static const std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "kyr-http-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
  }();
  return dir + "/" + aName;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// exchange-sim started with --port 0 (TLS by default); its "listening" line gives the bases.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> aArgs = {}, bool aTLS = true) {
    static std::atomic<int> counter{0};
    // The process id and the counter keep the certificate files of several simulators apart.
    CaFile = TempPath("sim-ca-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".pem");
    std::vector<std::string> args{EXCHANGE_SIM_BINARY, "--port", "0"};
    if (aTLS) {
      args.insert(args.end(), {"--tls", "--ca-out", CaFile});
    }
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    FPid = fork();
    if (FPid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    FOut = out[0];
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The newline test makes sure the listening line is complete before it is parsed, as one read
    // may end in the middle of it. While text is still empty the find fails first, so back() is
    // not called on an empty string.
    while (text.find("exchange-sim listening") == std::string::npos || text.back() != '\n') {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("simulator did not start");
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(FOut, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("simulator ended: " + text);
      text.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string tag, key, a, b;
      // Each line is read as "tag key a b"; words that are missing stay empty, and lines with
      // other keys are ignored.
      words >> tag >> key >> a >> b;
      if (key == "api-key") ApiKey = a;
      if (key == "api-secret") ApiSecret = a;
      if (key == "listening") {
        HttpBase = a;
        WsBase = b;
      }
    }
    Port = HttpBase.substr(HttpBase.rfind(':') + 1);
  }
  ~SimProcess() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      int status = 0;
      waitpid(FPid, &status, 0);
    }
    // The read end stays open for the simulator's whole life; closed earlier, a later write to its
    // output would raise SIGPIPE there.
    if (FOut >= 0) close(FOut);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // A control call through a bare libcurl handle.
  std::string Control(const std::string& aPathAndQuery, const std::string& aMethod = "GET",
                      const std::string& aBody = {}) const {
    CURL* curl = curl_easy_init();
    std::string body;
    const std::string url = HttpBase + aPathAndQuery;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, aMethod.c_str());
    // libcurl does not copy this body, so aBody has to live until the transfer is over. The custom
    // request above still decides the method.
    if (!aBody.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, aBody.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, CaFile.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning fewer than s * n bytes would abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* t) {
          static_cast<std::string*>(t)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return body;
  }

  // The requests the simulator recorded since the last call (which empties the record).
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> result;
    // One JSON object per line; a malformed line makes parse throw.
    std::istringstream lines(Control("/sim/requests?clear=1"));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty()) result.push_back(nlohmann::json::parse(line));
    }
    return result;
  }

  // Names are compared without regard to case and the first match wins. "<absent>" tells a missing
  // header from one with an empty value.
  static std::string Header(const nlohmann::json& aRequest, const std::string& aName) {
    for (const auto& pair : aRequest["headers"]) {
      const std::string name = pair[0];
      if (strcasecmp(name.c_str(), aName.c_str()) == 0) return pair[1];
    }
    return "<absent>";
  }

  std::string HttpBase, WsBase, ApiKey, ApiSecret, CaFile, Port;

 private:
  pid_t FPid = -1;
  int FOut = -1;
};

// A loopback listener that accepts and then stays silent (or closes at once).
class SilentServer {
 public:
  explicit SilentServer(bool aCloseAtOnce = false) : FCloseAtOnce(aCloseAtOnce) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(FListen, 8) != 0)
      throw std::runtime_error("listen failed");
    // The address was bound with port 0, so the system chose the port and it has to be read back.
    socklen_t length = sizeof address;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
    Port = ntohs(address.sin_port);
    // The 50 ms poll limit lets the thread notice FStop even when nobody connects; a blocking
    // accept would hold up the join.
    FThread = std::thread([this] {
      while (!FStop) {
        pollfd p{FListen, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(FListen, nullptr, nullptr);
        if (fd < 0) continue;
        if (FCloseAtOnce) {
          close(fd);
        } else {
          // Kept open on purpose: closing the descriptor would end the silence the client is meant
          // to see.
          FAccepted.push_back(fd);
        }
      }
    });
  }
  ~SilentServer() {
    // The thread has to be gone before its descriptors are closed and its list is read.
    FStop = true;
    FThread.join();
    for (int fd : FAccepted) close(fd);
    close(FListen);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int Port = 0;

 private:
  bool FCloseAtOnce;
  std::atomic<bool> FStop{false};
  int FListen = -1;
  std::vector<int> FAccepted;  // only the server thread touches it until the join
  std::thread FThread;
};

// A port on which nothing listens.
inline int ClosedPort() {
  // Binds to a port the system picks, notes its number and closes the socket without ever calling
  // listen.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Overlapping matches count, since the search moves on by one character: "aa" occurs twice in
// "aaa". An empty aPart matches at every position and at the end, so "ab" gives 3.
inline std::size_t CountOf(const std::string& aText, const std::string& aPart) {
  std::size_t count = 0;
  for (std::size_t pos = aText.find(aPart); pos != std::string::npos; pos = aText.find(aPart, pos + 1))
    ++count;
  return count;
}

}  // namespace kyrtest
