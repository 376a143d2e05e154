/*
 * Writes a single line through a short-lived log object, if it activates.
 */
#include "http/kyrHTTP_Log.h"

namespace kyr {

void AppendLogStat(const std::string& aFileName, std::string_view aText) {
  TkyrIdLogFileClient file(aFileName);
  if (file.Activate()) file.LogStat(aText);
}

}  // namespace kyr
