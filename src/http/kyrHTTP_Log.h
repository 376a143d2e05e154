// The HTTP client's log file intercept: the shared traffic log of the base.
#pragma once

#include <string>
#include <string_view>

#include "base/kyrBase_TrafficLog.h"

namespace kyr {

class TkyrIdLogFileClient : public TkyrTrafficLogFile {
 public:
  using TkyrTrafficLogFile::TkyrTrafficLogFile;
};

// Appends one "Stat" line to a file without keeping it open (for a connection that closes after
// the request that opened it has ended).
void AppendLogStat(const std::string& aFileName, std::string_view aText);

}  // namespace kyr
