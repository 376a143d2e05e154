// What every memory program shares: its command line (ws base, port, CA file or "", message count),
// and the report of its own peak on standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace kyrbench {

struct TRssArgs {
  std::string WsBase;
  std::string Port;
  std::string CaFile;
  std::uint64_t Count = 0;
};

inline bool ParseRssArgs(int aArgc, char** aArgv, TRssArgs& aArgs) {
  if (aArgc < 5) {
    std::fprintf(stderr, "usage: %s WS_BASE PORT CA_FILE|\"\" COUNT\n", aArgv[0]);
    return false;
  }
  aArgs.WsBase = aArgv[1];
  aArgs.Port = aArgv[2];
  aArgs.CaFile = aArgv[3];
  aArgs.Count = std::strtoull(aArgv[4], nullptr, 10);
  return aArgs.Count > 0;
}

constexpr const char* kRssTarget = "/ws/btcusdt@ticker";

// With KYR_RSS_SMAPS naming a file, the process's mappings as they stand once the count has arrived
// (every thread and buffer still alive) are copied there, to see where the peak lies.
inline void DumpMappings() {
  const char* path = std::getenv("KYR_RSS_SMAPS");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in("/proc/self/smaps");
  std::ofstream out(path);
  out << in.rdbuf();
}

// The peak resident set of this program's own image, read from the kernel's high-water mark (VmHWM).
// A parent's wait4() cannot give it: a child forked from a larger process and then exec'd inherits the
// parent's resident set in ru_maxrss, so the parent's size would stand in for a small program's peak.
// Bare system calls, so that reading the figure touches no stream code the program did not use.
inline void ReportPeak() {
  char text[4096];
  const int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  const ssize_t size = ::read(file, text, sizeof text - 1);
  ::close(file);
  if (size <= 0) return;
  text[size] = '\0';
  const char* at = std::strstr(text, "VmHWM:");
  if (at == nullptr) return;
  char line[64];
  const int length = std::snprintf(line, sizeof line, "peak_rss_kib %ld\n", std::strtol(at + 6, nullptr, 10));
  if (length > 0) (void)!::write(STDOUT_FILENO, line, static_cast<std::size_t>(length));
}

}  // namespace kyrbench
