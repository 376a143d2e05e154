// The API key and secret of a login: kept in the desktop's credential store, never in the settings file;
// a pair an older version kept in the clear moves into the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/uTradeBarINIFiles.h"

namespace tradebar {

// What the trade bar needs of a credential store (the desktop's, or a test's).
class TTradeBarSecretStore {
 public:
  TTradeBarSecretStore() = default;
  virtual ~TTradeBarSecretStore() = default;
  TTradeBarSecretStore(const TTradeBarSecretStore&) = delete;
  TTradeBarSecretStore& operator=(const TTradeBarSecretStore&) = delete;
  TTradeBarSecretStore(TTradeBarSecretStore&&) = delete;
  TTradeBarSecretStore& operator=(TTradeBarSecretStore&&) = delete;

  virtual std::optional<std::string> Lookup(std::string_view aExchange, std::string_view aNetwork,
                                            std::string_view aField) = 0;
  // True when the value is kept beyond this run; an empty value removes the entry.
  virtual bool Store(std::string_view aExchange, std::string_view aNetwork, std::string_view aField,
                     std::string_view aValue) = 0;
};

struct TTradeBarCredentials {
  std::string ApiKey;
  std::string ApiSecret;
};

inline constexpr std::string_view kApiKeyField = "api-key";
inline constexpr std::string_view kApiSecretField = "api-secret";

// The pair the store holds for the exchange and network; where it holds none, a plain ApiKey or ApiSecret
// of [SETTINGS] is used and moved into the store: the file loses it only once the store kept it, and a
// refused settings write leaves it there (the next start moves it again). Without aUseStore (demo mode's
// published pair) only the file is read and nothing moves: the store is never asked.
TTradeBarCredentials LoadTradeBarCredentials(TTradeBarSecretStore* aStore, TkyrTradeBarINIFile& aFile,
                                             std::string_view aExchange, std::string_view aNetwork);
void StoreTradeBarCredentials(TTradeBarSecretStore& aStore, std::string_view aExchange,
                              std::string_view aNetwork, const TTradeBarCredentials& aCredentials);

}  // namespace tradebar
