// What every memory program shares: its command line (ws base, port, CA file or "", message count)
// and the count of messages it has taken.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace kyrbench
