/*
 * Gives network tests real peers on the loopback address: servers inside the test process,
 * external programs run as children, and throwaway certificates. The in-process servers share the
 * listening, the threads and the shutdown in TLoopbackServer, and a derived Serve handles one
 * connection on its own thread. The external peers find their program, pick ports, start it
 * through TProcess and then poll the port until it accepts; a missing program or failed start does
 * not throw but shows in FStarted. Certificates and the echo server must exist before TNginx is
 * built, and the temporary folder must outlive the processes that use it.
 */
#include "net_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/net/kyrNet_IOHandler.h"

// Handed to posix_spawn so that a peer inherits the environment of the test process.
extern char** environ;

namespace kyr::test {

namespace {

// Numbers the squid instances of this process; atomic, so that instances built on different
// threads get different numbers.
std::atomic<int> GInstance{0};

// send may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns writing to a closed peer into a false result; without it SIGPIPE would end the test
// process.
bool SendAllBytes(int aHandle, const void* aData, std::size_t aSize) {
  const auto* data = static_cast<const char*>(aData);
  while (aSize > 0) {
    const ssize_t count = send(aHandle, data, aSize, MSG_NOSIGNAL);
    if (count <= 0) return false;
    data += count;
    aSize -= static_cast<std::size_t>(count);
  }
  return true;
}

// A stream has no message borders: an 8-byte header may arrive as 3 and 5 bytes, which takes two
// turns. False means that the stream ended or failed first, with the buffer perhaps partly filled.
bool ReceiveExact(int aHandle, void* aData, std::size_t aSize) {
  auto* data = static_cast<char*>(aData);
  while (aSize > 0) {
    const ssize_t count = recv(aHandle, data, aSize, 0);
    if (count <= 0) return false;
    data += count;
    aSize -= static_cast<std::size_t>(count);
  }
  return true;
}

// Reads one byte at a time so that nothing behind the zero is taken from the socket; the next
// field or the payload is still there for the next read. The zero is not stored. Text is appended
// to aText, and 1024 characters are accepted while one more fails.
bool ReceiveZeroTerminated(int aHandle, std::string& aText) {
  char c = 0;
  while (ReceiveExact(aHandle, &c, 1)) {
    if (c == 0) return true;
    aText.push_back(c);
    if (aText.size() > 1024) return false;
  }
  return false;
}

// Returns a listening handle on the loopback address, or -1. Port 0 lets the system choose a port,
// which LocalPort then reads back.
int ListenOn(bool aIPv6, std::uint16_t aPort) {
  const int handle = socket(aIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return -1;
  const int one = 1;
  setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int result = -1;
  if (aIPv6) {
    // Keeps this socket to IPv6, so that an IPv4 listener can hold the same port number, as Start
    // needs.
    setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(aPort);
    result = bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(aPort);
    result = bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  if (result != 0 || listen(handle, 64) != 0) {
    close(handle);
    return -1;
  }
  return handle;
}

// sockaddr_storage has room for either family, and the family that was filled in decides where the
// port is. It is stored in network byte order, hence ntohs.
std::uint16_t LocalPort(int aHandle) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  getsockname(aHandle, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

// mkdtemp replaces the six X in place, so it needs the writable buffer and the final path is read
// from the same string. It creates the folder for its owner only, which is why the mode is widened
// afterwards.
TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kyr-net-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
  // The peers may drop to an unprivileged user when started as root; they must still read their files.
  chmod(FPath.c_str(), 0755);
}

TTempDir::~TTempDir() {
  // The overload with an error code does not throw on a failed removal, which in a destructor
  // would end the process.
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

// The port is released again before the return, so the number is a proposal that the peer has to
// bind itself. The result is 0 when listening fails.
std::uint16_t FreePort(bool aIPv6) {
  const int handle = ListenOn(aIPv6, 0);
  if (handle < 0) return 0;
  const std::uint16_t port = LocalPort(handle);
  close(handle);
  return port;
}

// Binds for real instead of asking for the address family, because a system can know IPv6 and
// still have no ::1 address.
bool HasIPv6Loopback() {
  const int handle = ListenOn(true, 0);
  if (handle < 0) return false;
  close(handle);
  return true;
}

std::string FindProgram(const std::string& aName) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The sbin folders are often absent from the PATH of a normal user, but servers are installed
  // there. They come last, so the caller's PATH wins.
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin";
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + aName;
    // An empty PATH entry would turn into a candidate in the root folder, so it is skipped.
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The command goes through the shell, so quotes and redirections in it work; only exit status 0
// counts as success.
bool RunCommand(const std::string& aCommand) {
  return std::system(aCommand.c_str()) == 0;
}

// Polls by connecting until something accepts or the time is up. aHost must be a numeric address,
// since inet_pton does not resolve names, and a colon in it selects IPv6. The peer sees each
// successful probe as a connection that closes without data.
bool WaitForPort(const std::string& aHost, std::uint16_t aPort, int aTimeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  const bool ipv6 = aHost.find(':') != std::string::npos;
  while (std::chrono::steady_clock::now() < until) {
    // Each try needs a new socket, because the state of one whose connect failed is not specified.
    const int handle = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int result = -1;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      inet_pton(AF_INET6, aHost.c_str(), &address.sin6_addr);
      address.sin6_port = htons(aPort);
      result = connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      inet_pton(AF_INET, aHost.c_str(), &address.sin_addr);
      address.sin_port = htons(aPort);
      result = connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    close(handle);
    if (result == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void WriteTextFile(const std::string& aPath, const std::string& aText) {
  std::ofstream file(aPath, std::ios::binary | std::ios::trunc);
  file << aText;
}

// A file that cannot be opened gives an empty string, so an error text can include a log that the
// peer never created.
std::string ReadTextFile(const std::string& aPath) {
  std::ifstream file(aPath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TProcess::TProcess(const std::vector<std::string>& aArguments, const std::string& aLogFile) {
  // The peer runs under a small shell that ends it as soon as the pipe from this process closes, whether
  // Stop closes it or this process dies without cleaning up (a sanitizer abort, a crash).
  std::array<int, 2> lifeline{-1, -1};
  // O_CLOEXEC keeps the write end out of other children. A copy held by one of them would keep the
  // pipe open, and the peer would outlive Stop.
  if (pipe2(lifeline.data(), O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate at handle 0 loses the close-on-exec flag, so the read end reaches the shell as
  // its standard input.
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, aLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added: handle 1 must already be the log when it is
  // duplicated for the error output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The peer runs in the background with its own input, so it cannot eat from the pipe. cat blocks
  // until the write end closes; then the peer gets TERM and the shell waits for it. The last
  // string becomes $0, so "$@" is exactly aArguments, passed on without another round of quoting.
  std::vector<std::string> command{
      "/bin/sh", "-c", "\"$@\" </dev/null & pid=$!; cat >/dev/null; kill -TERM $pid 2>/dev/null; wait $pid",
      "kyr-test-peer"};
  command.insert(command.end(), aArguments.begin(), aArguments.end());
  // These pointers refer to the strings in command, which must not change from here until the
  // spawn.
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) FPid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(lifeline[0]);
  FLifeline = lifeline[1];
}

TProcess::~TProcess() {
  Stop();
}

// Closing the pipe is the stop signal, since it ends the cat in the shell. The shell then has ten
// seconds, checked every 20 ms, before SIGKILL. Both members are reset to -1, so a second call
// does nothing.
void TProcess::Stop() {
  if (FLifeline >= 0) close(FLifeline);
  FLifeline = -1;
  // Needed because -1 has a special meaning below: waitpid would wait for any child, and kill
  // would signal every process it may reach.
  if (FPid <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(FPid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(FPid, SIGKILL);
      waitpid(FPid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FPid = -1;
}

TLoopbackServer::TLoopbackServer() = default;

// The derived part is already destroyed when this runs, so a derived class whose Serve still uses
// its members has to call Stop in its own destructor.
TLoopbackServer::~TLoopbackServer() {
  Stop();
}

// The system picks the port for IPv4, and IPv6 then asks for the same number. If that fails the
// server goes on with IPv4 alone. FStopping is not reset, so a stopped server cannot be started
// again.
void TLoopbackServer::Start(bool aIPv6) {
  const int listener = ListenOn(false, 0);
  if (listener < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  FPort = LocalPort(listener);
  FListeners.push_back(listener);
  if (aIPv6) {
    const int listener6 = ListenOn(true, FPort);
    if (listener6 >= 0) FListeners.push_back(listener6);
  }
  // The threads start only after the list is complete, and each gets its handle by value.
  for (const int handle : FListeners) FAcceptors.emplace_back([this, handle] { AcceptLoop(handle); });
}

void TLoopbackServer::AcceptLoop(int aListener) {
  while (!FStopping.load()) {
    const int handle = accept4(aListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (handle < 0) {
      // Stop wakes accept4 by shutting the listener down, which arrives here as an error. Other
      // errors concern one connection attempt and are retried.
      if (FStopping.load()) return;
      continue;
    }
    FAccepted.fetch_add(1);
    std::lock_guard<std::mutex> lock(FLock);
    // Checked again under the lock, because Stop may have gone through FConnections since the
    // accept. A connection added after that would not be shut down, and its thread would not be
    // joined.
    if (FStopping.load()) {
      close(handle);
      return;
    }
    FConnections.push_back(handle);
    FServers.emplace_back([this, handle] {
      Serve(handle);
      // The handle leaves the list and is closed under one lock. Otherwise Stop could shut down a
      // number that the system has already given to another socket.
      std::lock_guard<std::mutex> inner(FLock);
      std::erase(FConnections, handle);
      close(handle);
    });
  }
}

// The order matters. The flag comes first, so that woken acceptors return instead of retrying. The
// listeners are closed only after the join, so that their numbers cannot be reused while a thread
// still accepts on them. With the acceptors gone, no new connection can appear when the rest is
// shut down.
void TLoopbackServer::Stop() {
  if (FStopping.exchange(true)) return;
  for (const int handle : FListeners) shutdown(handle, SHUT_RDWR);
  for (std::thread& thread : FAcceptors) thread.join();
  for (const int handle : FListeners) close(handle);
  // The threads are moved out and joined without the lock, because each takes FLock at its end;
  // joining while holding it would deadlock.
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (const int handle : FConnections) shutdown(handle, SHUT_RDWR);
    servers.swap(FServers);
  }
  for (std::thread& thread : servers) thread.join();
}

// Returns when the client ends or a send fails. The handle stays open, since the thread that
// called Serve closes it.
void TEchoServer::Serve(int aHandle) {
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = recv(aHandle, buffer.data(), buffer.size(), 0);
    if (count <= 0 || !SendAllBytes(aHandle, buffer.data(), static_cast<std::size_t>(count))) return;
  }
}

void TGreetAndCloseServer::Serve(int aHandle) {
  SendAllBytes(aHandle, FGreeting.data(), FGreeting.size());
  // Ends only the sending half, so the client reads the greeting and then the end of the stream
  // while it can still send.
  shutdown(aHandle, SHUT_WR);
  // Wait for the client's end so the close is orderly on both sides.
  std::array<char, 256> buffer{};
  while (recv(aHandle, buffer.data(), buffer.size(), 0) > 0) {
  }
}

// Reads and drops the input, so the client's writes go through while no answer comes. It returns
// when the client closes or Stop shuts the connection down.
void TSilentServer::Serve(int aHandle) {
  std::array<char, 256> buffer{};
  while (recv(aHandle, buffer.data(), buffer.size(), 0) > 0) {
  }
}

// Returns a copy made under the lock, because a connection thread may be storing a new value.
std::string TSocks4Server::LastUserID() {
  std::lock_guard<std::mutex> lock(FLock);
  return FLastUserID;
}

std::string TSocks4Server::LastHostName() {
  std::lock_guard<std::mutex> lock(FLock);
  return FLastHostName;
}

// Handles one SOCKS4 connect request: version 4, command 1, two bytes of port, four of address,
// then a user ID ending in zero. Other versions and commands end the connection without a reply.
void TSocks4Server::Serve(int aHandle) {
  std::array<std::uint8_t, 8> header{};
  std::string user;
  std::string name;
  if (!ReceiveExact(aHandle, header.data(), header.size()) || header[0] != 4 || header[1] != 1) return;
  if (!ReceiveZeroTerminated(aHandle, user)) return;
  const bool socks4a = header[4] == 0 && header[5] == 0 && header[6] == 0 && header[7] != 0;
  if (socks4a && !ReceiveZeroTerminated(aHandle, name)) return;
  {
    // Stored before the connection is tried, so a test can also check them after a refusal.
    std::lock_guard<std::mutex> lock(FLock);
    FLastUserID = user;
    FLastHostName = name;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // Port and address are in network byte order both in the request and in the socket address, so
  // the bytes are copied unchanged.
  std::memcpy(&target.sin_port, &header[2], 2);
  std::memcpy(&target.sin_addr, &header[4], 4);
  if (socks4a) {
    addrinfo hints{};
    // Only IPv4 results fit the target and the four address bytes of the reply.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) {
      const std::array<std::uint8_t, 8> refused{0, 91, 0, 0, 0, 0, 0, 0};
      SendAllBytes(aHandle, refused.data(), refused.size());
      return;
    }
    target.sin_addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
  }
  const int outbound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(outbound, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    close(outbound);
    const std::array<std::uint8_t, 8> refused{0, 91, 0, 0, 0, 0, 0, 0};
    SendAllBytes(aHandle, refused.data(), refused.size());
    return;
  }
  // Code 90 grants the request and 91, above, refuses it. The reply repeats the requested port and
  // carries the address used, which for a host name is the resolved one.
  std::array<std::uint8_t, 8> granted{0, 90, 0, 0, 0, 0, 0, 0};
  std::memcpy(&granted[2], &header[2], 2);
  std::memcpy(&granted[4], &target.sin_addr, 4);
  if (SendAllBytes(aHandle, granted.data(), granted.size())) Relay(aHandle, outbound);
  close(outbound);
}

// Copies bytes both ways on one thread until either side ends or fails, which stops both
// directions. There is no time limit, and the handles stay open for the caller to close.
void Relay(int aFirst, int aSecond) {
  std::array<pollfd, 2> entries{pollfd{aFirst, POLLIN, 0}, pollfd{aSecond, POLLIN, 0}};
  std::array<char, 65536> buffer{};
  for (;;) {
    if (poll(entries.data(), entries.size(), -1) <= 0) return;
    for (std::size_t i = 0; i < 2; ++i) {
      // Hang-up and error also lead to recv, which then reports the end. Skipping them would make
      // poll return at once, over and over.
      if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t count = recv(entries[i].fd, buffer.data(), buffer.size(), 0);
      // With two entries, 1 - i is the other side: data from 0 goes to 1 and data from 1 goes to
      // 0.
      if (count <= 0 || !SendAllBytes(entries[1 - i].fd, buffer.data(), static_cast<std::size_t>(count)))
        return;
    }
  }
}

// Without openssl the paths stay unset and Made is not set to true.
TTestCertificates::TTestCertificates(const TTempDir& aDir) {
  if (FindProgram("openssl").empty()) return;
  CAFile = aDir.File("ca.pem");
  ServerCertFile = aDir.File("server.pem");
  ServerKeyFile = aDir.File("server.key");
  ClientCertFile = aDir.File("client.pem");
  ClientKeyFile = aDir.File("client.key");
  OtherCAFile = aDir.File("other-ca.pem");
  // The extensions come from files because x509 -req does not by default take them over from the
  // request. IP:::1 is the prefix IP: followed by the address ::1.
  WriteTextFile(aDir.File("server.ext"),
                "subjectAltName=DNS:localhost,IP:::1\nextendedKeyUsage=serverAuth\n");
  WriteTextFile(aDir.File("client.ext"), "extendedKeyUsage=clientAuth\n");
  const std::string d = aDir.Path();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256";
  const std::string ca =
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  const std::string quiet = " >>" + d + "/openssl.log 2>&1";
  // The chain stops at the first failure, and its order counts: a CA must exist before it signs.
  // The other CA signs nothing here, so a client trusting only that one must reject the server.
  // The server key is unencrypted for nginx to load, while the client key has no -nodes and is
  // protected by ClientKeyPassword. The serial numbers 2 and 3 keep the two certificates of one CA
  // distinct.
  Made =
      RunCommand("openssl req -x509" + ec + " -nodes -days 2 -subj '/CN=kyr test CA'" + ca + " -keyout " + d +
                 "/ca.key -out " + CAFile + quiet) &&
      RunCommand("openssl req -x509" + ec + " -nodes -days 2 -subj '/CN=kyr other CA'" + ca + " -keyout " +
                 d + "/other-ca.key -out " + OtherCAFile + quiet) &&
      RunCommand("openssl req" + ec + " -nodes -subj /CN=localhost -keyout " + ServerKeyFile + " -out " + d +
                 "/server.csr" + quiet) &&
      RunCommand("openssl x509 -req -days 2 -set_serial 2 -in " + d + "/server.csr -CA " + CAFile +
                 " -CAkey " + d + "/ca.key -extfile " + d + "/server.ext -out " + ServerCertFile + quiet) &&
      RunCommand("openssl req" + ec + " -subj '/CN=kyr client' -passout 'pass:" + ClientKeyPassword +
                 "' -keyout " + ClientKeyFile + " -out " + d + "/client.csr" + quiet) &&
      RunCommand("openssl x509 -req -days 2 -set_serial 3 -in " + d + "/client.csr -CA " + CAFile +
                 " -CAkey " + d + "/ca.key -extfile " + d + "/client.ext -out " + ClientCertFile + quiet);
}

// Runs one nginx with three TLS servers that decrypt and pass the bytes on to the plain echo
// server at aEchoPort. That server has to be listening by the time a client connects.
TNginx::TNginx(const TTempDir& aDir, const TTestCertificates& aCertificates, std::uint16_t aEchoPort,
               bool aIPv6) {
  const std::string nginx = FindProgram("nginx");
  const std::string module = "/usr/lib/nginx/modules/ngx_stream_module.so";
  if (nginx.empty() || access(module.c_str(), R_OK) != 0) {
    FError = "nginx with its stream module (Debian nginx, libnginx-mod-stream) is not installed";
    return;
  }
  if (!aCertificates.Made) {
    FError = "the openssl command could not make the test certificates";
    return;
  }
  FPort = FreePort();
  FTls13Port = FreePort();
  FClientCertPort = FreePort();
  const std::string d = aDir.Path();
  const std::string cert = "    ssl_certificate " + aCertificates.ServerCertFile +
                           ";\n    ssl_certificate_key " + aCertificates.ServerKeyFile +
                           ";\n    proxy_pass 127.0.0.1:" + std::to_string(aEchoPort) + ";\n";
  // With daemon and master process off, nginx stays the one process the shell started, so the TERM
  // sent by TProcess reaches it.
  std::string config = "load_module " + module +
                       ";\ndaemon off;\nmaster_process off;\nworker_processes 1;\n" + "pid " + d +
                       "/nginx.pid;\nerror_log " + d + "/nginx-error.log warn;\n" +
                       "events { worker_connections 256; }\nstream {\n";
  config += "  server {\n    listen 127.0.0.1:" + std::to_string(FPort) + " ssl;\n";
  if (aIPv6) config += "    listen [::1]:" + std::to_string(FPort) + " ssl;\n";
  // The first server offers TLS 1.2 and 1.3 and the protocol name kyr-echo, so version and ALPN
  // negotiation can both be tested.
  config += "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_alpn kyr-echo;\n" + cert + "  }\n";
  config += "  server {\n    listen 127.0.0.1:" + std::to_string(FTls13Port) +
            " ssl;\n    ssl_protocols TLSv1.3;\n" + cert + "  }\n";
  // This server demands a client certificate signed by the test CA. The extra closing brace ends
  // the stream block.
  config += "  server {\n    listen 127.0.0.1:" + std::to_string(FClientCertPort) +
            " ssl;\n    ssl_protocols TLSv1.2;\n    ssl_verify_client on;\n    ssl_client_certificate " +
            aCertificates.CAFile + ";\n" + cert + "  }\n}\n";
  WriteTextFile(aDir.File("nginx.conf"), config);
  FProcess = std::make_unique<TProcess>(
      std::vector<std::string>{nginx, "-p", d, "-e", d + "/nginx-start.log", "-c", d + "/nginx.conf"},
      d + "/nginx-out.log");
  // The first wait covers the whole start. The other ports are opened by the same process, so two
  // seconds are enough for them.
  FStarted = WaitForPort("127.0.0.1", FPort, 10000) && WaitForPort("127.0.0.1", FTls13Port, 2000) &&
             WaitForPort("127.0.0.1", FClientCertPort, 2000);
  if (!FStarted) {
    FError =
        "nginx did not start: " + ReadTextFile(d + "/nginx-out.log") + ReadTextFile(d + "/nginx-error.log");
  }
}

// Sets up a proxy with two ports: one open to all and one that asks for Basic credentials. The
// password file must be written before squid starts, as its login helper reads it.
TSquid::TSquid(const TTempDir& aDir) {
  const std::string squid = FindProgram("squid");
  const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
  if (squid.empty() || access(helper.c_str(), X_OK) != 0) {
    FError = "squid (Debian squid) is not installed";
    return;
  }
  const std::string d = aDir.Path();
  const std::string hash = d + "/htpasswd.hash";
  if (!RunCommand("openssl passwd -apr1 '" + std::string(Password) + "' > " + hash)) {
    FError = "openssl passwd failed";
    return;
  }
  std::string line = ReadTextFile(hash);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  WriteTextFile(aDir.File("htpasswd"), std::string(User) + ":" + line + "\n");
  FOpenPort = FreePort();
  FAuthPort = FreePort();
  // The shared-memory names derive from the service name; each instance gets its own.
  FService = "kyrnet" + std::to_string(getpid()) + "x" + std::to_string(GInstance.fetch_add(1));
  std::string config;
  config += "http_port 127.0.0.1:" + std::to_string(FOpenPort) + " name=open\n";
  config += "http_port 127.0.0.1:" + std::to_string(FAuthPort) + " name=auth\n";
  config += "pid_filename " + d + "/squid.pid\ncache_log " + d + "/squid-cache.log\n";
  config += "access_log none\ncache_store_log none\ncache deny all\ncache_mem 8 MB\n";
  // A shutdown lifetime of zero lets squid end promptly on TERM, well inside the ten seconds that
  // Stop allows.
  config += "coredump_dir " + d + "\nnetdb_filename none\npinger_enable off\nshutdown_lifetime 0 seconds\n";
  if (geteuid() == 0) {
    // squid refuses to run as root; it drops to this user, who owns the folder.
    config += "cache_effective_user nobody\n";
    const passwd* nobody = getpwnam("nobody");
    if (nobody != nullptr) {
      for (const auto& entry : std::filesystem::directory_iterator(d)) {
        // A group of -1 leaves the group as it is; only the owner changes.
        chown(entry.path().c_str(), nobody->pw_uid, static_cast<gid_t>(-1));
      }
      chown(d.c_str(), nobody->pw_uid, static_cast<gid_t>(-1));
    }
  }
  config += "auth_param basic program " + helper + " " + d + "/htpasswd\n";
  config += "auth_param basic realm kyr-test\n";
  // myportname matches the name= given to each http_port. The first matching http_access line
  // decides, so the open port passes without a login, the other needs one, and the rest is denied.
  config += "acl openport myportname open\nacl authport myportname auth\n";
  config += "acl authenticated proxy_auth REQUIRED\n";
  config += "http_access allow openport\nhttp_access allow authport authenticated\nhttp_access deny all\n";
  WriteTextFile(aDir.File("squid.conf"), config);
  // -N keeps squid in the foreground, so the shell holds its process number, and -n sets the
  // service name that the destructor looks for.
  FProcess = std::make_unique<TProcess>(
      std::vector<std::string>{squid, "-N", "-n", FService, "-f", d + "/squid.conf"}, d + "/squid-out.log");
  FStarted = WaitForPort("127.0.0.1", FOpenPort, 15000) && WaitForPort("127.0.0.1", FAuthPort, 2000);
  if (!FStarted) {
    FError =
        "squid did not start: " + ReadTextFile(d + "/squid-out.log") + ReadTextFile(d + "/squid-cache.log");
  }
}

TSquid::~TSquid() {
  // squid must have ended before the sweep, or it could still be using the files.
  FProcess.reset();
  // squid removes its shared memory on an orderly exit; a killed one leaves it behind.
  if (FService.empty()) return;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
    // rfind from position 0 tests for a prefix. The dash keeps an instance ending in x1 from
    // removing the files of x10.
    if (entry.path().filename().string().rfind(FService + "-", 0) == 0)
      std::filesystem::remove(entry, ignored);
  }
}

TMicrosocks::TMicrosocks(const TTempDir& aDir, const std::string& aUser, const std::string& aPassword) {
  const std::string program = FindProgram("microsocks");
  if (program.empty()) return;
  FPort = FreePort();
  std::vector<std::string> arguments{program, "-i", "127.0.0.1", "-p", std::to_string(FPort)};
  // Without a user the proxy runs without a login; the password is ignored then.
  if (!aUser.empty()) arguments.insert(arguments.end(), {"-u", aUser, "-P", aPassword});
  FProcess = std::make_unique<TProcess>(arguments, aDir.File("microsocks-" + std::to_string(FPort) + ".log"));
  FStarted = WaitForPort("127.0.0.1", FPort, 5000);
}

// Writes and reads at the same time, because sending everything first could fill the buffers on
// the way and block both ends. The byte at position p is p % aModulus cut to 8 bits: with 251 the
// second block starts with 16384 % 251 = 69, so lost or swapped blocks show up. aModulus must not
// be zero, and aTotal should be a multiple of 16384, as whole blocks are sent.
void ExpectConcurrentEcho(kyr::platform::TIOHandler& aHandler, std::size_t aTotal, unsigned aModulus) {
  std::thread writer([&aHandler, aTotal, aModulus] {
    kyr::TBytes block(16384);
    for (std::size_t sent = 0; sent < aTotal; sent += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>((sent + i) % aModulus);
      aHandler.WriteBufferOpen();
      aHandler.Write(block);
      aHandler.WriteBufferClose();
    }
  });
  kyr::TBytes received;
  received.reserve(aTotal);
  while (received.size() < aTotal) {
    // Waits only when nothing is buffered. Five seconds without data end the loop, and the size
    // check below reports the shortfall.
    if (aHandler.InputBufferIsEmpty() && !aHandler.CheckForDataOnSource(5000)) break;
    aHandler.ReadBuffered(received, aTotal - received.size());
  }
  // Must come before the assertions: a failed ASSERT returns at once, and destroying a thread that
  // was not joined ends the process.
  writer.join();
  ASSERT_EQ(received.size(), aTotal);
  for (std::size_t i = 0; i < aTotal; ++i) {
    if (received[i] != static_cast<std::uint8_t>(i % aModulus)) FAIL() << "byte " << i << " differs";
  }
}

}  // namespace kyr::test
