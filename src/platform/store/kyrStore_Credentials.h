#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kyr::platform {

// Secrets of one application in the desktop's Secret Service, one entry per exchange, network and
// field ("api-key", "api-secret"). With no Secret Service reachable a value is kept in memory for
// this run only: it is never written anywhere in the clear.
class TkyrCredentialStore {
 public:
  enum TStoreResult : std::uint8_t { srStored, srKeptForThisRun };

  explicit TkyrCredentialStore(std::string aApplication);
  ~TkyrCredentialStore();
  TkyrCredentialStore(const TkyrCredentialStore&) = delete;
  TkyrCredentialStore& operator=(const TkyrCredentialStore&) = delete;
  TkyrCredentialStore(TkyrCredentialStore&&) = delete;
  TkyrCredentialStore& operator=(TkyrCredentialStore&&) = delete;

  // The stored value, or nothing when the store holds none.
  std::optional<std::string> Lookup(std::string_view aExchange, std::string_view aNetwork,
                                    std::string_view aField);
  // An empty value removes the entry.
  TStoreResult Store(std::string_view aExchange, std::string_view aNetwork, std::string_view aField,
                     std::string_view aValue);
  // False once a call found no Secret Service, or one that would not keep the values (no default
  // collection it would create, a locked one it would not unlock: its prompt was refused); the store then
  // keeps values for this run only.
  bool Available() const;
  // True exactly once after the store was found unusable, so the user is told once.
  bool TakeUnavailableNotice();
  // Why: empty when no Secret Service is running, else what the running one answered.
  std::string UnavailableReason() const;
  // Ends a keyring prompt that is waiting (the program is ending); later calls keep values for this run.
  void CancelPending();

  const std::string& Application() const { return FApplication; }

 private:
  std::string FApplication;
  mutable std::mutex FLock;   // guards everything below
  bool FUnavailable = false;  // once unreachable, no more waiting on the bus
  bool FNoticeTaken = false;
  std::string FReason;                          // what a running service answered
  void* FCancellable = nullptr;                 // GCancellable of every call; cancelled at the end
  std::map<std::string, std::string> FRunOnly;  // values kept for this run, by entry

  void MarkUnavailable(std::string aReason = {});
  std::string EntryName(std::string_view aExchange, std::string_view aNetwork, std::string_view aField) const;
};

// The trade bar's store ("tradebar"), created on first use.
TkyrCredentialStore& GetCredentialStore();

}  // namespace kyr::platform
