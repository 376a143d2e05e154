// Traffic log lines, the masking of secrets in them and the log file, shared by the HTTP and WebSocket
// clients.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kyr {

// "Sent " / "Recv " + local date-time + ": " + the bytes unchanged + CR LF.
std::string FormatLogLine(std::string_view aKind, std::string_view aBytes,
                          std::chrono::system_clock::time_point aTime);
// "Stat " + aText + CR LF ("Connected.", "Disconnected.").
std::string FormatLogStat(std::string_view aText);

// The bytes with every secret replaced by asterisks of the same length:
// - the values of "X-MBX-APIKEY:", "Authorization:" and "Proxy-Authorization:" header lines (names in
//   any letter case);
// - the values of the parameters "signature" and "listenKey" in a query or a form body;
// - the value of a JSON member "listenKey";
// - in a request line "GET /kyr/auth/url/<user>/<password>", the user and the password;
// - in a request line, the path segments after "/ws/" (a user data stream's listen key).
std::string MaskSecrets(std::string_view aBytes);

// A log file opened for appending. Writers of the same file share one lock (whichever object
// writes), so lines of concurrent connections never interleave.
class TkyrTrafficLogFile {
 public:
  explicit TkyrTrafficLogFile(std::string aFileName);
  ~TkyrTrafficLogFile();
  TkyrTrafficLogFile(const TkyrTrafficLogFile&) = delete;
  TkyrTrafficLogFile& operator=(const TkyrTrafficLogFile&) = delete;

  const std::string& FileName() const { return FFileName; }
  // Opens the file for appending (creating it when missing); false when it cannot be opened.
  bool Activate();
  bool Active() const;

  // Secrets are masked before anything is written.
  void LogSent(std::string_view aBytes);
  void LogReceived(std::string_view aBytes);
  void LogStat(std::string_view aText);
  // Appends aLine as it stands.
  void WriteRaw(std::string_view aLine);

 private:
  std::string FFileName;
  std::shared_ptr<std::mutex> FLock;
  std::FILE* FFile = nullptr;  // under *FLock
};

}  // namespace kyr
