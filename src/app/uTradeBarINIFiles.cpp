/*
 * Keeps the bar's settings in an INI file and gives typed access to single settings.
 * TkyrTradeBarINIFile holds no parsed copy: a read loads and parses the file, and a write loads
 * it, changes one value and replaces the file, all under the object's lock. One process-wide
 * object is made on demand at the chosen or default path. Choose the path before taking a
 * reference from GetTradeBarINIFile, because choosing again destroys the object. The free
 * functions at the end add defaults and tidy the values.
 */
#include "app/uTradeBarINIFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "app/detail/IniText.h"
#include "app/uTradeBarSymbolRules.h"

namespace tradebar {

namespace {

// Takes sign, base prefix and magnitude apart, and reads the magnitude into 64 bits so that the
// range can be checked before narrowing. Anything left over, as in "12a", gives no value.
std::optional<int> ParseInteger(std::string_view aText) {
  bool negative = false;
  if (!aText.empty() && (aText.front() == '-' || aText.front() == '+')) {
    negative = aText.front() == '-';
    aText.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short for this, stays decimal and fails at the x.
  if (aText.size() > 2 && aText[0] == '0' && (aText[1] == 'x' || aText[1] == 'X')) {
    base = 16;
    aText.remove_prefix(2);
  }
  // The sign has been taken already, so "--5" and "0x-1" are refused.
  if (aText.empty() || aText.front() == '-' || aText.front() == '+') {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), magnitude, base);
  if (error != std::errc() || end != aText.data() + aText.size()) {
    return std::nullopt;
  }
  if (base == 16) {
    // Hexadecimal spells the 32 bits of the value: 0xFFFFFFFF is -1.
    if (magnitude > 0xFFFFFFFFU) {
      return std::nullopt;
    }
    const auto bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
    return negative ? -bits : bits;
  }
  // 2147483648 must pass here because it is valid with a minus sign; the positive one is refused
  // below.
  if (magnitude > 0x80000000U) {
    return std::nullopt;
  }
  const std::int64_t value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

// WriteString calls this before it locks or loads, so a bad name throws with the file unchanged.
// WriteInteger and WriteBool go through WriteString and get the same check.
void CheckNames(std::string_view aSection, std::string_view aKey) {
  if (!detail::IniText::IsValidSectionName(aSection) || !detail::IniText::IsValidKeyName(aKey)) {
    throw TkyrTradeBarINIFileException("Invalid settings name [" + std::string(aSection) + "] " +
                                       std::string(aKey));
  }
}

// A single write may take only part of the data, so the loop drops what was taken and goes on.
// After EINTR nothing was written and the same bytes are tried again. On false, part of the data
// may be in the file; ReplaceFile then deletes it.
bool WriteAll(int aFD, std::string_view aData) {
  while (!aData.empty()) {
    const ssize_t written = ::write(aFD, aData.data(), aData.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    aData.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Owns one file descriptor, with -1 for none. Copying and moving are deleted so that two objects
// never close the same number.
struct FDCloser {
  int FD = -1;
  FDCloser() = default;
  explicit FDCloser(int aFD) : FD(aFD) {}
  FDCloser(const FDCloser&) = delete;
  FDCloser& operator=(const FDCloser&) = delete;
  FDCloser(FDCloser&&) = delete;
  FDCloser& operator=(FDCloser&&) = delete;
  ~FDCloser() {
    if (FD >= 0) {
      ::close(FD);
    }
  }
  // Closing can report a failed delayed write; a settings file must not be renamed into place then.
  bool Close() {
    // FD is cleared before closing, even if closing fails: the number may already belong to
    // another thread's file, and the destructor must not close it again.
    const int fd = FD;
    FD = -1;
    return ::close(fd) == 0;
  }
};

// Replaces aTarget with aData all at once: nothing but a complete old or new file is ever there.
bool ReplaceFile(const std::filesystem::path& aTarget, std::string_view aData) {
  std::error_code error;
  // A bare file name has no parent path; "." keeps the temporary path and the folder sync below
  // valid.
  const std::filesystem::path folder = aTarget.parent_path().empty() ? "." : aTarget.parent_path();
  std::filesystem::create_directories(folder, error);
  if (error) {
    return false;
  }
  // A new settings file is readable and writable by its owner alone; an existing one passes its
  // permission bits on to its replacement.
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat existing {};
  if (::stat(aTarget.c_str(), &existing) == 0) {
    // The system refuses writing to a read-only file even though its folder would allow a rename.
    if (::access(aTarget.c_str(), W_OK) != 0) {
      return false;
    }
    mode = existing.st_mode & 07777U;
  }

  // The temporary file sits in the target's own folder because a rename is atomic only within one
  // file system. mkstemp overwrites the six X in place, so it needs the string's own buffer.
  std::string temporary = (folder / ("." + aTarget.filename().string() + ".XXXXXX")).string();
  FDCloser file(::mkstemp(temporary.data()));
  if (file.FD < 0) {
    return false;
  }
  // The order matters: the data is synced and closed before the rename, so the target's name never
  // leads to content that is not yet on disk. The first failing step stops the chain, and the old
  // file stays as it was.
  const bool written = ::fchmod(file.FD, mode) == 0 && WriteAll(file.FD, aData) && ::fsync(file.FD) == 0 &&
                       file.Close() && ::rename(temporary.c_str(), aTarget.c_str()) == 0;
  if (!written) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself lives in the folder: sync it so the new name survives a crash.
  FDCloser directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here does not change the result, since the new file is already in place.
  if (directory.FD >= 0) {
    ::fsync(directory.FD);
  }
  return true;
}

// Unset and empty variables both come back as "", and the callers treat them alike.
std::string EnvironmentValue(const char* aName) {
  const char* value = std::getenv(aName);
  return value != nullptr ? std::string(value) : std::string();
}

// This lock guards both GlobalFile and GlobalPath; take it before touching either. As
// function-local statics they are built on first use, so even a call made while other statics are
// being initialised finds them ready.
std::mutex& GlobalLock() {
  static std::mutex lock;
  return lock;
}
std::unique_ptr<TkyrTradeBarINIFile>& GlobalFile() {
  static std::unique_ptr<TkyrTradeBarINIFile> file;
  return file;
}
std::optional<std::filesystem::path>& GlobalPath() {
  static std::optional<std::filesystem::path> path;
  return path;
}

}  // namespace

TkyrTradeBarINIFile::TkyrTradeBarINIFile(std::filesystem::path aFileName) : FFileName(std::move(aFileName)) {}

// The caller must hold FLock. A file that cannot be opened counts as empty, so reads give their
// defaults and the first write creates the file.
detail::IniText TkyrTradeBarINIFile::Load() const {
  std::ifstream stream(FFileName, std::ios::binary);
  if (!stream) {
    return {};
  }
  std::ostringstream text;
  text << stream.rdbuf();
  return detail::IniText(text.str());
}

void TkyrTradeBarINIFile::Save(const detail::IniText& aText) const {
  std::filesystem::path target = FFileName;
  std::error_code error;
  if (std::filesystem::symlink_status(target, error).type() == std::filesystem::file_type::symlink) {
    // Write through a link to the file it names instead of replacing the link.
    target = std::filesystem::weakly_canonical(target, error);
  } else {
    error.clear();  // no file yet
  }
  // Any error left at this point comes from resolving the link. The message names the path as
  // configured, not the link's target.
  if (error || !ReplaceFile(target, aText.Text())) {
    throw TkyrTradeBarINIFileException("Unable to write to " + FFileName.string());
  }
}

std::string TkyrTradeBarINIFile::ReadString(std::string_view aSection, std::string_view aKey,
                                            std::string_view aDefault) const {
  const std::lock_guard lock(FLock);
  // aDefault applies only when the lookup finds no value; an existing value is returned as it
  // stands.
  return Load().ReadValue(aSection, aKey).value_or(std::string(aDefault));
}

int TkyrTradeBarINIFile::ReadInteger(std::string_view aSection, std::string_view aKey, int aDefault) const {
  const std::lock_guard lock(FLock);
  const auto text = Load().ReadValue(aSection, aKey);
  if (!text) {
    return aDefault;
  }
  return ParseInteger(*text).value_or(aDefault);
}

bool TkyrTradeBarINIFile::ReadBool(std::string_view aSection, std::string_view aKey, bool aDefault) const {
  // No lock is taken here because ReadInteger takes FLock, and one thread must not lock a
  // std::mutex twice. "2" reads as true, "yes" as aDefault.
  return ReadInteger(aSection, aKey, aDefault ? 1 : 0) != 0;
}

bool TkyrTradeBarINIFile::ValueExists(std::string_view aSection, std::string_view aKey) const {
  const std::lock_guard lock(FLock);
  return Load().ReadValue(aSection, aKey).has_value();
}

void TkyrTradeBarINIFile::WriteString(std::string_view aSection, std::string_view aKey,
                                      std::string_view aValue) {
  CheckNames(aSection, aKey);
  const std::lock_guard lock(FLock);
  // Loading happens under the same lock as saving; otherwise two threads could start from the same
  // text and the later save would drop the earlier change.
  detail::IniText text = Load();
  text.WriteValue(aSection, aKey, aValue);
  Save(text);
}

void TkyrTradeBarINIFile::WriteInteger(std::string_view aSection, std::string_view aKey, int aValue) {
  WriteString(aSection, aKey, std::to_string(aValue));
}

void TkyrTradeBarINIFile::WriteBool(std::string_view aSection, std::string_view aKey, bool aValue) {
  WriteString(aSection, aKey, aValue ? "1" : "0");
}

void TkyrTradeBarINIFile::DeleteKey(std::string_view aSection, std::string_view aKey) {
  const std::lock_guard lock(FLock);
  detail::IniText text = Load();
  if (text.DeleteKey(aSection, aKey)) {
    Save(text);
  }
}

// The reference is good until the next SetTradeBarINIFilePath, so fetch it again after a path
// change.
TkyrTradeBarINIFile& GetTradeBarINIFile() {
  const std::lock_guard lock(GlobalLock());
  auto& file = GlobalFile();
  if (!file) {
    file = std::make_unique<TkyrTradeBarINIFile>(GlobalPath().value_or(DefaultTradeBarINIFilePath()));
  }
  return *file;
}

void SetTradeBarINIFilePath(const std::filesystem::path& aFileName) {
  const std::lock_guard lock(GlobalLock());
  GlobalPath() = aFileName;
  // Destroys the current object, so no other code may still be using a reference to it.
  GlobalFile().reset();
}

std::filesystem::path DefaultTradeBarINIFilePath() {
  std::error_code error;
  // The link gives the real path of the running executable, so a start through a symbolic link
  // still looks beside the program itself.
  std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    // An extension is replaced, not added to: "tradebar" and "tradebar.bin" both lead to
    // "tradebar.ini".
    beside.replace_extension(".ini");
    if (std::filesystem::is_regular_file(beside, error)) {
      return beside;
    }
  }
  std::filesystem::path config = EnvironmentValue("XDG_CONFIG_HOME");
  if (config.empty() || !config.is_absolute()) {
    std::filesystem::path home = EnvironmentValue("HOME");
    if (home.empty()) {
      // No HOME (a service, a bare environment): the account's home, not the working folder.
      const passwd* account = getpwuid(getuid());
      home = account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "/";
    }
    config = home / ".config";
  }
  return config / "tradebar" / "tradebar.ini";
}

// Other arguments are passed over, and the last --config wins. Nothing is set until all arguments
// are read, so a throw leaves the earlier path in force.
void InitTradeBarINIFile(int argc, const char* const* argv) {
  std::optional<std::filesystem::path> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--config") {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
        throw TkyrTradeBarINIFileException("--config needs the path of a settings file");
      }
      // Stepping over the path keeps it from being read as an option itself.
      chosen = argv[++i];
    } else if (argument.starts_with("--config=")) {
      // 9 is the length of "--config=".
      chosen = argument.substr(9);
      if (chosen->empty()) {
        throw TkyrTradeBarINIFileException("--config needs the path of a settings file");
      }
    }
  }
  SetTradeBarINIFilePath(chosen.value_or(DefaultTradeBarINIFilePath()));
}

TTradeBarEndpoints ReadTradeBarEndpoints(const TkyrTradeBarINIFile& aFile) {
  TTradeBarEndpoints endpoints;
  // aValue arrives holding the built-in host and is also passed as the default, so a missing key
  // leaves it unchanged.
  const auto read = [&aFile](std::string_view aKey, std::string& aValue) {
    // An emptied value would leave no host at all: it keeps the default.
    std::string value = aFile.ReadString(kEndpointsSection, aKey, aValue);
    if (!value.empty()) {
      aValue = std::move(value);
    }
  };
  read("SpotLive", endpoints.REST.SpotLive);
  read("SpotTestNet", endpoints.REST.SpotTestNet);
  read("USDTLive", endpoints.REST.USDTLive);
  read("COINLive", endpoints.REST.COINLive);
  read("FuturesTestNet", endpoints.REST.FuturesTestNet);
  read("SpotStreamLive", endpoints.SpotStreamLive);
  read("SpotStreamTestNet", endpoints.SpotStreamTestNet);
  read("USDTStreamLive", endpoints.USDTStreamLive);
  read("COINStreamLive", endpoints.COINStreamLive);
  read("USDTStreamTestNet", endpoints.USDTStreamTestNet);
  read("COINStreamTestNet", endpoints.COINStreamTestNet);
  return endpoints;
}

bool ReadTradeBarNotifications(const TkyrTradeBarINIFile& aFile) {
  return aFile.ReadBool("SETTINGS", "Notifications", true);
}

void WriteTradeBarNotifications(TkyrTradeBarINIFile& aFile, bool aOn) {
  aFile.WriteBool("SETTINGS", "Notifications", aOn);
}

namespace {

std::string_view TrimBlanks(std::string_view aText) {
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
  return aText;
}

}  // namespace

std::vector<std::string> ParseRecentSymbols(std::string_view aText) {
  std::vector<std::string> symbols;
  // The cap counts accepted symbols, so skipped entries and repeats do not use up places.
  // "BTCUSDT, ETHUSDT,BTCUSDT" gives BTCUSDT and ETHUSDT.
  while (!aText.empty() && symbols.size() < kRecentSymbolsCap) {
    const std::size_t comma = aText.find(',');
    // Without a comma, substr takes all that is left, and the next line empties aText to end the
    // loop.
    const std::string_view entry = TrimBlanks(aText.substr(0, comma));
    aText = comma == std::string_view::npos ? std::string_view() : aText.substr(comma + 1);
    // A hand-edited entry no exchange could list would only fail its check when chosen.
    if (!IsSymbolText(entry)) continue;
    std::string symbol = AsciiUpperCase(std::string(entry));
    if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
      symbols.push_back(std::move(symbol));
  }
  return symbols;
}

std::vector<std::string> AddRecentSymbol(const std::vector<std::string>& aRecent, std::string_view aSymbol) {
  std::vector<std::string> symbols;
  // Going in first moves a known symbol to the front, because its older entry is then skipped as a
  // repeat: C added to A, B, C gives C, A, B. When a new symbol meets a full list, the last one
  // falls off.
  if (IsSymbolText(aSymbol)) symbols.push_back(AsciiUpperCase(std::string(aSymbol)));
  for (const std::string& symbol : aRecent) {
    if (symbols.size() >= kRecentSymbolsCap) break;
    if (!IsSymbolText(symbol)) continue;
    // Comparing in upper case makes spellings that differ only in case one symbol.
    std::string upper = AsciiUpperCase(symbol);
    if (std::find(symbols.begin(), symbols.end(), upper) == symbols.end())
      symbols.push_back(std::move(upper));
  }
  return symbols;
}

std::vector<std::string> ReadTradeBarRecentSymbols(const TkyrTradeBarINIFile& aFile) {
  return ParseRecentSymbols(aFile.ReadString("SETTINGS", "RecentSymbols", ""));
}

void WriteTradeBarRecentSymbols(TkyrTradeBarINIFile& aFile, const std::vector<std::string>& aSymbols) {
  std::string text;
  // With no new symbol to add, AddRecentSymbol serves as a filter: the list is checked,
  // upper-cased, freed of repeats and capped before it is written.
  for (const std::string& symbol : AddRecentSymbol(aSymbols, {})) {
    if (!text.empty()) text += ',';
    text += symbol;
  }
  aFile.WriteString("SETTINGS", "RecentSymbols", text);
}

TTradeBarOrderRoute ReadTradeBarOrderRoute(const TkyrTradeBarINIFile& aFile) {
  TTradeBarOrderRoute route;
  // A value this version does not know keeps the route every version has.
  route.WebSocketAPI = aFile.ReadInteger("SETTINGS", "OrderRoute", 0) == 1;
  // Only an exact 1 turns this on, unlike ReadBool, where 2 would count as true as well.
  route.Fallback = aFile.ReadInteger("SETTINGS", "OrderRouteFallback", 0) == 1;
  return route;
}

// The caller names the section, so each window section has a switch of its own.
bool ReadTradeBarGlobalHotkeys(const TkyrTradeBarINIFile& aFile, std::string_view aWindowSection) {
  return aFile.ReadBool(aWindowSection, "GlobalHotkeys", false);
}

void WriteTradeBarGlobalHotkeys(TkyrTradeBarINIFile& aFile, std::string_view aWindowSection, bool aOn) {
  aFile.WriteBool(aWindowSection, "GlobalHotkeys", aOn);
}

}  // namespace tradebar
