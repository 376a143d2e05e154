#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/kyrBase_Exception.h"
#include "binance/kyrHTTP_API_Binance.h"

namespace tradebar {

namespace detail {
class IniText;
}

// A settings write that the system refused ("Unable to write to <path>"), or a bad --config option.
class TkyrTradeBarINIFileException : public kyr::Exception {
 public:
  using kyr::Exception::Exception;
};

// The settings file with the semantics of a Windows profile: every read looks at the file as it is
// on disk and every write is on disk when it returns. A write replaces the whole file at once
// (a temporary file beside it, flushed and synced, renamed over it), so a reader, a crash or a full
// disk never meets half a file.
class TkyrTradeBarINIFile {
 public:
  explicit TkyrTradeBarINIFile(std::filesystem::path aFileName);

  const std::filesystem::path& FileName() const { return FFileName; }

  std::string ReadString(std::string_view aSection, std::string_view aKey, std::string_view aDefault) const;
  // Decimal, or hexadecimal after "0x"/"0X"; text that is no integer gives aDefault.
  int ReadInteger(std::string_view aSection, std::string_view aKey, int aDefault) const;
  // Any integer but 0 is true; text that is no integer gives aDefault.
  bool ReadBool(std::string_view aSection, std::string_view aKey, bool aDefault) const;
  bool ValueExists(std::string_view aSection, std::string_view aKey) const;

  void WriteString(std::string_view aSection, std::string_view aKey, std::string_view aValue);
  void WriteInteger(std::string_view aSection, std::string_view aKey, int aValue);
  void WriteBool(std::string_view aSection, std::string_view aKey, bool aValue);
  // Removes the key from the file (no write when it is not there).
  void DeleteKey(std::string_view aSection, std::string_view aKey);

 private:
  std::filesystem::path FFileName;
  mutable std::mutex FLock;  // one read-modify-write at a time within the process

  detail::IniText Load() const;
  void Save(const detail::IniText& aText) const;
};

// The process-wide settings file, created on first use at the path chosen below.
TkyrTradeBarINIFile& GetTradeBarINIFile();
// Chooses the file that GetTradeBarINIFile uses from then on (the next call opens it).
void SetTradeBarINIFilePath(const std::filesystem::path& aFileName);
// The executable's name with ".ini" beside it when such a file exists (portable use), else
// $XDG_CONFIG_HOME/tradebar/tradebar.ini ($HOME/.config when XDG_CONFIG_HOME is unset or relative).
std::filesystem::path DefaultTradeBarINIFilePath();
// Called by main: "--config PATH" (or "--config=PATH") overrides the default; the path is set for
// GetTradeBarINIFile. Throws TkyrTradeBarINIFileException when --config has no path.
void InitTradeBarINIFile(int argc, const char* const* argv);

// [SETTINGS] Notifications: a fill is shown on the desktop while the bar is out of sight (1, the default;
// 0 turns that off).
bool ReadTradeBarNotifications(const TkyrTradeBarINIFile& aFile);
void WriteTradeBarNotifications(TkyrTradeBarINIFile& aFile, bool aOn);

// [SETTINGS] RecentSymbols: the symbols the bar showed, most recent first, comma-separated, upper case
// (ASCII), at most kRecentSymbolsCap. Reading skips what no exchange could list and repeats; the login's
// [SETTINGS] Symbol keeps its meaning (the symbol the next start opens).
inline constexpr std::size_t kRecentSymbolsCap = 10;
std::vector<std::string> ParseRecentSymbols(std::string_view aText);
// aSymbol first, then aRecent without it, cut at the cap.
std::vector<std::string> AddRecentSymbol(const std::vector<std::string>& aRecent, std::string_view aSymbol);
std::vector<std::string> ReadTradeBarRecentSymbols(const TkyrTradeBarINIFile& aFile);
void WriteTradeBarRecentSymbols(TkyrTradeBarINIFile& aFile, const std::vector<std::string>& aSymbols);

// [SETTINGS] OrderRoute: orders go by REST (0, the default) or over a kept WebSocket API session (1);
// OrderRouteFallback: with the session down they go by REST (1) or are not sent (0, the default).
struct TTradeBarOrderRoute {
  bool WebSocketAPI = false;
  bool Fallback = false;
};
TTradeBarOrderRoute ReadTradeBarOrderRoute(const TkyrTradeBarINIFile& aFile);

// [<window section>] GlobalHotkeys: the buttons' shortcuts work whatever window has the focus (1), or
// only while the bar has it (0, the default). Kept with the window's other desktop keys (FormMagnet,
// FormAutohide), since it is a property of the bar on this desktop.
bool ReadTradeBarGlobalHotkeys(const TkyrTradeBarINIFile& aFile, std::string_view aWindowSection);
void WriteTradeBarGlobalHotkeys(TkyrTradeBarINIFile& aFile, std::string_view aWindowSection, bool aOn);

// Section ENDPOINTS: the exchange's REST and stream hosts; defaults are the exchange's public hosts.
struct TTradeBarEndpoints {
  kyr::TkyrHTTPBinanceEndpoints REST;
  std::string SpotStreamLive = "wss://stream.binance.com:9443";
  std::string SpotStreamTestNet = "wss://stream.testnet.binance.vision";
  std::string USDTStreamLive = "wss://fstream.binance.com";
  std::string COINStreamLive = "wss://dstream.binance.com";
  std::string USDTStreamTestNet = "wss://fstream.binancefuture.com";
  std::string COINStreamTestNet = "wss://dstream.binancefuture.com";
};
inline constexpr std::string_view kEndpointsSection = "ENDPOINTS";
TTradeBarEndpoints ReadTradeBarEndpoints(const TkyrTradeBarINIFile& aFile);

}  // namespace tradebar
