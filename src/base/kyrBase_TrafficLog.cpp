/*
 * Turns HTTP and WebSocket traffic into log lines with secrets starred out, and appends them to a
 * file. LogSent and LogReceived pass the bytes through MaskSecrets, then FormatLogLine, then
 * WriteRaw. Masking works in place and never changes the text's length, so positions found earlier
 * stay valid. Activate must have opened the file first; until then WriteRaw drops lines silently.
 * Objects with the same file name share one mutex, taken from a process-wide registry.
 */
#include "base/kyrBase_TrafficLog.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

namespace kyr {

namespace {

// Folds ASCII letters only, so matching does not depend on the locale.
char Lower(char aChar) {
  return (aChar >= 'A' && aChar <= 'Z') ? static_cast<char>(aChar - 'A' + 'a') : aChar;
}

bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix) {
  if (aText.size() < aPrefix.size()) return false;
  for (std::size_t i = 0; i < aPrefix.size(); ++i) {
    if (Lower(aText[i]) != Lower(aPrefix[i])) return false;
  }
  return true;
}

// Masks the half-open range from aFrom to aTo, clamped to the text's end; callers may pass an aTo
// beyond it.
void MaskRange(std::string& aText, std::size_t aFrom, std::size_t aTo) {
  for (std::size_t i = aFrom; i < aTo && i < aText.size(); ++i) aText[i] = '*';
}

bool EndsValue(char aChar) {
  return aChar == '&' || aChar == ' ' || aChar == '\r' || aChar == '\n' || aChar == '#' || aChar == '"' ||
         aChar == '\t';
}

// Header values and request-line secrets, one line at a time.
void MaskLine(std::string& aText, std::size_t aStart, std::size_t aEnd) {
  const std::string_view line(aText.data() + aStart, aEnd - aStart);
  for (std::string_view header : {std::string_view("X-MBX-APIKEY:"), std::string_view("Authorization:"),
                                  std::string_view("Proxy-Authorization:")}) {
    if (StartsWithNoCase(line, header)) {
      std::size_t from = aStart + header.size();
      while (from < aEnd && aText[from] == ' ') ++from;
      // The rest of the line is masked, inner spaces included: "Authorization: ab c" becomes
      // "Authorization: ****".
      MaskRange(aText, from, aEnd);
      return;
    }
  }
  // A request line: METHOD SP target SP HTTP/x.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || line.find(" HTTP/", space) == std::string_view::npos) {
    return;
  }
  // Requires an all-capitals method, so other text that happens to contain " HTTP/" is left alone.
  for (std::size_t i = 0; i < space; ++i) {
    if (line[i] < 'A' || line[i] > 'Z') return;
  }
  const std::size_t targetStart = aStart + space + 1;
  const std::size_t targetEnd = aStart + line.find(' ', space + 1);
  const std::string_view target(aText.data() + targetStart, targetEnd - targetStart);
  // Without a '?', find returns npos, and min then picks the target's full length. The query is
  // left to MaskParameter.
  const std::size_t pathEnd = targetStart + std::min(target.find('?'), target.size());
  constexpr std::string_view kAuthURL = "/kyr/auth/url/";
  if (StartsWithNoCase(target, kAuthURL)) {
    // user and password segments; a further path is masked too, it can only be the password's tail
    for (std::size_t i = targetStart + kAuthURL.size(); i < pathEnd; ++i) {
      if (aText[i] != '/') aText[i] = '*';
    }
    return;
  }
  const std::size_t ws = target.find("/ws/");
  // A "/ws/" inside the query does not count; only one in the path starts masking.
  if (ws != std::string_view::npos && targetStart + ws < pathEnd) {
    for (std::size_t i = targetStart + ws + 4; i < pathEnd; ++i) {
      if (aText[i] != '/') aText[i] = '*';
    }
  }
}

// aName includes its '='. Names match in any letter case, and every occurrence is handled:
// "a=1&signature=ab12&x=2" becomes "a=1&signature=****&x=2".
void MaskParameter(std::string& aText, std::string_view aName) {
  std::size_t pos = 0;
  while (pos < aText.size()) {
    std::size_t found = std::string::npos;
    for (std::size_t i = pos; i + aName.size() < aText.size() + 1; ++i) {
      if (StartsWithNoCase(std::string_view(aText).substr(i), aName)) {
        found = i;
        break;
      }
    }
    if (found == std::string::npos) return;
    // The name must start a parameter, so "mysignature=" is not taken for "signature=".
    const bool boundary = found == 0 || aText[found - 1] == '?' || aText[found - 1] == '&' ||
                          aText[found - 1] == '\n' || aText[found - 1] == ' ';
    std::size_t end = found + aName.size();
    if (boundary) {
      while (end < aText.size() && !EndsValue(aText[end])) ++end;
      MaskRange(aText, found + aName.size(), end);
    }
    pos = end;
  }
}

// aQuotedName carries its own quotes, so a longer member name does not match.
void MaskJSONMember(std::string& aText, std::string_view aQuotedName) {
  std::size_t pos = 0;
  while ((pos = aText.find(aQuotedName, pos)) != std::string::npos) {
    std::size_t i = pos + aQuotedName.size();
    pos = i;
    while (i < aText.size() && (aText[i] == ' ' || aText[i] == '\t' || aText[i] == '\r' || aText[i] == '\n'))
      ++i;
    // Without a colon the match is a string value rather than a member name; the search goes on
    // behind it.
    if (i >= aText.size() || aText[i] != ':') continue;
    ++i;
    while (i < aText.size() && (aText[i] == ' ' || aText[i] == '\t' || aText[i] == '\r' || aText[i] == '\n'))
      ++i;
    if (i >= aText.size() || aText[i] != '"') continue;
    ++i;
    std::size_t end = i;
    while (end < aText.size() && aText[end] != '"') {
      // An escaped character is skipped as a pair, so \" does not end the value. A trailing lone
      // backslash puts end one past the text; MaskRange clamps that and the next find returns
      // npos.
      end += (aText[end] == '\\') ? 2 : 1;
    }
    MaskRange(aText, i, end);
    pos = end;
  }
}

std::string LocalDateTime(std::chrono::system_clock::time_point aTime) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(aTime);
  // strftime has no milliseconds, so they are appended separately, zero-padded: 5 ms prints as
  // ".005".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  char result[80];
  std::snprintf(result, sizeof result, "%.*s.%03d", static_cast<int>(n), buffer, static_cast<int>(millis));
  return result;
}

// One lock per file name for every writer in the process.
std::shared_ptr<std::mutex> FileLock(const std::string& aFileName) {
  static std::mutex registryLock;
  // Weak pointers let a mutex go away with the last log object using it; the next FileLock call
  // for that name then creates a new one.
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> guard(registryLock);
  std::weak_ptr<std::mutex>& slot = registry[aFileName];
  std::shared_ptr<std::mutex> lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

}  // namespace

std::string FormatLogLine(std::string_view aKind, std::string_view aBytes,
                          std::chrono::system_clock::time_point aTime) {
  std::string line;
  // With a four-letter kind the fixed parts take 32 characters, so 40 avoids a reallocation.
  line.reserve(aBytes.size() + 40);
  line.append(aKind).append(" ").append(LocalDateTime(aTime)).append(": ").append(aBytes).append("\r\n");
  return line;
}

std::string FormatLogStat(std::string_view aText) {
  return "Stat " + std::string(aText) + "\r\n";
}

std::string MaskSecrets(std::string_view aBytes) {
  std::string text(aBytes);
  std::size_t start = 0;
  // The last line without '\n' sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() + 1 : end + 1;
    if (end == std::string::npos) end = text.size();
    // A '\r' before the '\n' stays outside the line, so masking a header keeps its line ending.
    const std::size_t contentEnd = (end > start && text[end - 1] == '\r') ? end - 1 : end;
    MaskLine(text, start, contentEnd);
    start = next;
  }
  // Parameters and JSON members are searched over the whole text, as they may also sit in a body.
  MaskParameter(text, "signature=");
  MaskParameter(text, "listenKey=");
  MaskJSONMember(text, "\"listenKey\"");
  return text;
}

// FFileName is declared before FLock, so it is already set when FileLock reads it.
TkyrTrafficLogFile::TkyrTrafficLogFile(std::string aFileName)
    : FFileName(std::move(aFileName)), FLock(FileLock(FFileName)) {}

TkyrTrafficLogFile::~TkyrTrafficLogFile() {
  std::lock_guard<std::mutex> guard(*FLock);
  if (FFile != nullptr) std::fclose(FFile);
}

bool TkyrTrafficLogFile::Activate() {
  std::lock_guard<std::mutex> guard(*FLock);
  // An already open file is kept, so repeated calls are harmless; an empty name never opens
  // anything.
  if (FFile == nullptr && !FFileName.empty()) FFile = std::fopen(FFileName.c_str(), "ab");
  return FFile != nullptr;
}

bool TkyrTrafficLogFile::Active() const {
  std::lock_guard<std::mutex> guard(*FLock);
  return FFile != nullptr;
}

void TkyrTrafficLogFile::WriteRaw(std::string_view aLine) {
  std::lock_guard<std::mutex> guard(*FLock);
  if (FFile == nullptr) return;
  std::fwrite(aLine.data(), 1, aLine.size(), FFile);
  // Each object has its own FILE buffer. Flushing under the lock gets the line out before another
  // writer's turn; otherwise it could surface later, in the middle of other output.
  std::fflush(FFile);
}

void TkyrTrafficLogFile::LogSent(std::string_view aBytes) {
  WriteRaw(FormatLogLine("Sent", MaskSecrets(aBytes), std::chrono::system_clock::now()));
}

void TkyrTrafficLogFile::LogReceived(std::string_view aBytes) {
  WriteRaw(FormatLogLine("Recv", MaskSecrets(aBytes), std::chrono::system_clock::now()));
}

// aText is written as given, without the masking that LogSent and LogReceived apply.
void TkyrTrafficLogFile::LogStat(std::string_view aText) {
  WriteRaw(FormatLogStat(aText));
}

}  // namespace kyr
