#pragma once
// Command-line settings of the simulator process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_interface.h"

namespace exsim {

struct Options {
  unsigned short port = 0;  // 0 = a free port
  bool tls = false;
  std::string certFile;  // PEM; with keyFile, used instead of a generated certificate
  std::string keyFile;
  std::string caOut;  // where the generated certificate goes so clients can trust it
  std::string recordFile;
  std::uint64_t blastCount = 0;  // ticker messages per stream client; 0 = no blast
  double blastRate = 0;          // messages per second; 0 = as fast as the socket takes them
  int pingIntervalMs = 0;        // 0 = the exchange's cadence per venue
  int pongTimeoutMs = 0;         // 0 = the exchange's deadline per venue
  int threads = 2;
  int connectLimit = 300;  // spot stream connections admitted per 5 minutes; 0 = no cap
  ExchangeConfig exchange;
};

struct ParsedOptions {
  std::optional<Options> options;  // empty on error or --help
  std::string message;             // usage text or the error
  bool help = false;
};

ParsedOptions ParseOptions(const std::vector<std::string>& args);
std::string UsageText();

}  // namespace exsim
