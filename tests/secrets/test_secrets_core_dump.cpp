// Secrets and core dumps: the memory that holds secrets is left out of dumps, and a crash of ticker-tail
// with cores enabled leaves nothing on disk, however the system's core pattern is set.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../binance/key_vectors.h"
#include "base/kyrBase_SecureMemory.h"
#include "sim_process.h"

namespace {

namespace fs = std::filesystem;
using kyrtest::SimProcess;

// The VmFlags of the mapping of this process that holds aAddress, or "<unmapped>".
std::string FlagsAt(const void* aAddress) {
  const auto address = reinterpret_cast<std::uintptr_t>(aAddress);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      const std::uintptr_t from = std::stoull(line.substr(0, dash), nullptr, 16);
      const std::uintptr_t to = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      inside = address >= from && address < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "<unmapped>";
}

bool Excluded(const void* aAddress) {
  return FlagsAt(aAddress).find(" dd") != std::string::npos;
}

TEST(SecureMemory, SecretsStayInPagesLeftOutOfDumps) {
  const kyr::TkyrSecureString shortText{std::string_view("abc")};
  kyr::TkyrSecureString text{
      std::string_view("a secret of the kind an exchange hands out, 64 characters long")};
  // Also a short text: never in the object's own buffer, which lives wherever the object does.
  for (const kyr::TkyrSecureString* value : {&shortText, static_cast<const kyr::TkyrSecureString*>(&text)}) {
    EXPECT_TRUE(Excluded(value->c_str())) << FlagsAt(value->c_str());
    const auto* object = reinterpret_cast<const char*>(value);
    EXPECT_FALSE(value->c_str() >= object && value->c_str() < object + sizeof *value);
  }
  const kyr::TkyrSecureString copy(shortText);
  kyr::TkyrSecureString moved(std::move(text));
  text = std::string_view("xy");  // the moved-from object takes a short text into its pages again
  kyr::TkyrSecureString assigned;
  assigned = std::string(5000, 's');  // beyond one page
  for (const kyr::TkyrSecureString* value :
       std::vector<const kyr::TkyrSecureString*>{&copy, &moved, &assigned, &text}) {
    EXPECT_TRUE(Excluded(value->c_str())) << FlagsAt(value->c_str());
  }
  EXPECT_EQ(copy, "abc");
  EXPECT_EQ(moved.size(), 62U);
  EXPECT_TRUE(Excluded(assigned.c_str() + 4999));
  // A plain string is where the test can see the difference.
  const std::string plain(100, 'p');
  EXPECT_FALSE(Excluded(plain.c_str())) << FlagsAt(plain.c_str());

  // Given back: wiped, then unmapped.
  void* pages = kyr::AllocateSecure(100);
  std::fill_n(static_cast<char*>(pages), 100, 'k');
  kyr::FreeSecure(pages, 100);
  EXPECT_EQ(FlagsAt(pages), "<unmapped>");
  kyr::TkyrSecureString cleared{std::string_view("wipe me")};
  const char* where = cleared.c_str();
  cleared.clear();
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(std::string_view(where, 7), std::string(7, '\0'));
}

TEST(SecureMemory, TheProcessProtectionTakesEffect) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    bool ok = kyr::ExcludeFromCoreDumps();
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    ok = ok && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct TCrash {
  int Status = 0;  // waitpid's
  std::string Out;
};

// Runs aArgs in aFolder with cores enabled and its standard error in aErrors; once its standard output
// holds aReady, sends it aSignal.
TCrash CrashIn(const fs::path& aFolder, std::vector<std::string> aArgs, std::vector<std::string> aEnv,
               const std::string& aReady, int aSignal, const fs::path& aErrors) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (auto& a : aArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : aEnv) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const int errors = open(aErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errors >= 0) dup2(errors, STDERR_FILENO);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (chdir(aFolder.c_str()) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  TCrash crash;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (crash.Out.find(aReady) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    crash.Out.append(buffer, static_cast<std::size_t>(n));
  }
  kill(pid, aSignal);
  waitpid(pid, &crash.Status, 0);
  close(out[0]);
  return crash;
}

// Whether a crash in aFolder leaves a core file there: the control, a child of this test without the
// protection. False where the core pattern sends cores elsewhere (or nowhere).
bool CoresLandInTheFolder(const fs::path& aFolder) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (chdir(aFolder.c_str()) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0) _exit(126);
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    signal(SIGABRT, SIG_DFL);
    kill(getpid(), SIGABRT);
    _exit(125);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  bool found = false;
  for (const auto& entry : fs::directory_iterator(aFolder)) {
    found = found || entry.path().filename().string().rfind("core", 0) == 0;
  }
  fs::remove_all(aFolder);
  fs::create_directories(aFolder);
  return WIFSIGNALED(status) && WCOREDUMP(status) && found;
}

TEST(SecretsCoreDump, ACrashOfTickerTailLeavesNoSecretOnDisk) {
  // The key pair's files lie outside the folder that is searched.
  const std::string publicFile = kyrtest::TempPath("core-dump-public.pem");
  const std::string keyFile = kyrtest::TempPath("core-dump-key.pem");
  std::ofstream(publicFile) << key_vectors::kEd25519Public;
  std::ofstream(keyFile) << key_vectors::kEd25519PrivateEncrypted;
  fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
  SimProcess sim({"--weight-limit", "0", "--tick-ms", "200", "--ed25519-key", "edKey1=" + publicFile});
  const fs::path folder = kyrtest::TempPath("core-dump");
  fs::remove_all(folder);
  fs::create_directories(folder);
  const bool coresHere = CoresLandInTheFolder(folder);
  const fs::path errors = kyrtest::TempPath("core-dump.err");
  std::vector<std::string> common{"HOME=" + folder.string()};
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) common.push_back(std::string(name) + "=" + value);
  }
  // The private key once opened: its base64 text as PEM holds it (no file may carry it).
  const std::string_view plain = key_vectors::kEd25519Private;
  const std::string plainBody(plain.substr(plain.find('\n') + 1, 40));
  struct TCredentials {
    const char* Name;
    const char* Market;
    const char* Stream;
    std::vector<std::string> Env;
    std::vector<std::string> Secrets;
  };
  const TCredentials kinds[] = {
      {"HMAC",
       "spot",
       "",
       {"TRADEBAR_API_KEY=" + sim.ApiKey, "TRADEBAR_API_SECRET=" + sim.ApiSecret},
       {sim.ApiSecret}},
      {"Ed25519",
       "usdm",
       "/fstream",
       {"TRADEBAR_API_KEY=edKey1", "TRADEBAR_PRIVATE_KEY_FILE=" + keyFile,
        "TRADEBAR_PRIVATE_KEY_PASSPHRASE=" + std::string(key_vectors::kPassphrase)},
       {plainBody, std::string(key_vectors::kPassphrase)}},
  };
  for (const TCredentials& kind : kinds) {
    std::vector<std::string> env = common;
    env.insert(env.end(), kind.Env.begin(), kind.Env.end());
    for (const int signal : {SIGSEGV, SIGABRT}) {
      SCOPED_TRACE(std::string(kind.Name) + " " + strsignal(signal));
      // Crashed after a signed order, while it follows the ticker: the key is in use.
      const TCrash crash = CrashIn(
          folder,
          {TICKER_TAIL_BINARY, "--market", kind.Market, "--rest", sim.HttpBase, "--stream",
           sim.WsBase + kind.Stream, "--ca-file", sim.CaFile, "--order", "buy,limit,0.01,20000", "BTCUSDT"},
          env, "\"orderId\"", signal, errors);
      ASSERT_NE(crash.Out.find("\"orderId\""), std::string::npos)
          << crash.Out << kyrtest::ReadFile(errors.string());
      EXPECT_FALSE(WIFSIGNALED(crash.Status) && WCOREDUMP(crash.Status)) << "the kernel wrote a core";
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        ADD_FAILURE() << "left on disk: " << entry.path();
        const std::string text = kyrtest::ReadFile(entry.path().string());
        for (const std::string& secret : kind.Secrets)
          EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
        fs::remove(entry.path());
      }
    }
  }
  if (!coresHere) {
    std::cout << "note: this system writes no core into the working folder (core_pattern "
              << kyrtest::ReadFile("/proc/sys/kernel/core_pattern")
              << "); only the kernel's core flag was checked\n";
  }
}

}  // namespace
