/*
 * Resolves each half of a key pair on its own: the store is asked first, and the settings file is
 * read only when the store gives nothing. A value found in the file is then offered to the store
 * and deleted from the file once kept. StoreTradeBarCredentials writes under the same field names
 * the lookup uses.
 */
#include "app/uTradeBarCredentials.h"

#include <iostream>
#include <utility>

namespace tradebar {

namespace {
constexpr std::string_view kSettingsSection = "SETTINGS";
}  // namespace

TTradeBarCredentials LoadTradeBarCredentials(TTradeBarSecretStore* aStore, TkyrTradeBarINIFile& aFile,
                                             std::string_view aExchange, std::string_view aNetwork) {
  TTradeBarCredentials result;
  const std::pair<std::string_view, std::string_view> fields[] = {{kApiKeyField, "ApiKey"},
                                                                  {kApiSecretField, "ApiSecret"}};
  for (const auto& [field, key] : fields) {
    std::string& target = field == kApiKeyField ? result.ApiKey : result.ApiSecret;
    std::optional<std::string> value;
    if (aStore != nullptr) value = aStore->Lookup(aExchange, aNetwork, field);
    if (!value && aFile.ValueExists(kSettingsSection, key)) {
      value = aFile.ReadString(kSettingsSection, key, "");
      // Store has to succeed before DeleteKey runs, or the only copy would be lost.
      if (aStore != nullptr && !value->empty() && aStore->Store(aExchange, aNetwork, field, *value)) {
        // A failed delete is only logged, since the value is already in hand for this login.
        try {
          aFile.DeleteKey(kSettingsSection, key);
        } catch (const TkyrTradeBarINIFileException& error) {
          std::cerr << "tradebar: " << error.what() << '\n';
        }
      }
    }
    target = value.value_or("");
  }
  return result;
}

void StoreTradeBarCredentials(TTradeBarSecretStore& aStore, std::string_view aExchange,
                              std::string_view aNetwork, const TTradeBarCredentials& aCredentials) {
  aStore.Store(aExchange, aNetwork, kApiKeyField, aCredentials.ApiKey);
  aStore.Store(aExchange, aNetwork, kApiSecretField, aCredentials.ApiSecret);
}

}  // namespace tradebar
