/*
 * Keeps credentials in the desktop's Secret Service through libsecret and falls back to a map in
 * memory. Lookup and Store try the service first; the first error sets FUnavailable, and from then
 * on both use only the map. One mutex is held for the whole of each call, the blocking service
 * request included, so callers on several threads take turns.
 */
#include "platform/store/kyrStore_Credentials.h"

#include <libsecret/secret.h>

#include <memory>

namespace kyr::platform {

namespace {

// Static, so the returned pointer stays valid for the life of the process. The entry with the null
// name ends the attribute list, and the names must match those passed in the lookup, store and
// clear calls.
const SecretSchema* CredentialSchema() {
  // Attributes are what the entry is found by; the label is only what a keyring manager shows.
  static const SecretSchema schema = {"org.kyr.tradebar.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"exchange", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"network", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"field", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct ErrorDeleter {
  void operator()(GError* aError) const { g_error_free(aError); }
};
using TErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

}  // namespace

TkyrCredentialStore::TkyrCredentialStore(std::string aApplication) : FApplication(std::move(aApplication)) {}

std::string TkyrCredentialStore::EntryName(std::string_view aExchange, std::string_view aNetwork,
                                           std::string_view aField) const {
  // The line feeds keep the parts apart, so "ab" with "c" and "a" with "bc" give different keys.
  return std::string(aExchange) + '\n' + std::string(aNetwork) + '\n' + std::string(aField);
}

// The caller must already hold FLock; locking it again here would deadlock, as the mutex is not
// recursive. Nothing resets the flag.
void TkyrCredentialStore::MarkUnavailable() {
  FUnavailable = true;
}

bool TkyrCredentialStore::Available() const {
  const std::lock_guard lock(FLock);
  return !FUnavailable;
}

bool TkyrCredentialStore::TakeUnavailableNotice() {
  const std::lock_guard lock(FLock);
  if (!FUnavailable || FNoticeTaken) {
    return false;
  }
  FNoticeTaken = true;
  return true;
}

std::optional<std::string> TkyrCredentialStore::Lookup(std::string_view aExchange, std::string_view aNetwork,
                                                       std::string_view aField) {
  const std::lock_guard lock(FLock);
  const std::string entry = EntryName(aExchange, aNetwork, aField);
  if (!FUnavailable) {
    // The views need not end in a zero, which the C calls require, hence the copies.
    const std::string exchange(aExchange);
    const std::string network(aNetwork);
    const std::string field(aField);
    GError* rawError = nullptr;
    gchar* value = secret_password_lookup_sync(CredentialSchema(), nullptr, &rawError, "application",
                                               FApplication.c_str(), "exchange", exchange.c_str(), "network",
                                               network.c_str(), "field", field.c_str(), nullptr);
    const TErrorPtr error(rawError);
    // No error and a null value means that the service answered but has no such entry, so the map
    // is not consulted.
    if (!error) {
      if (value == nullptr) {
        return std::nullopt;
      }
      std::string result(value);
      // The string belongs to libsecret's allocator and must be released with its own function,
      // after the copy is made.
      secret_password_free(value);
      return result;
    }
    MarkUnavailable();
  }
  // Reached in the very call that failed as well as in later ones. The map holds only what was
  // stored since the failure, so an entry saved in the service earlier is not found.
  const auto found = FRunOnly.find(entry);
  if (found == FRunOnly.end()) {
    return std::nullopt;
  }
  return found->second;
}

TkyrCredentialStore::TStoreResult TkyrCredentialStore::Store(std::string_view aExchange,
                                                             std::string_view aNetwork,
                                                             std::string_view aField,
                                                             std::string_view aValue) {
  const std::lock_guard lock(FLock);
  const std::string entry = EntryName(aExchange, aNetwork, aField);
  if (!FUnavailable) {
    const std::string exchange(aExchange);
    const std::string network(aNetwork);
    const std::string field(aField);
    const std::string value(aValue);
    GError* rawError = nullptr;
    // The error, not the return value, decides the outcome: clearing an entry that does not exist
    // returns false without an error and still counts as srStored.
    if (value.empty()) {
      secret_password_clear_sync(CredentialSchema(), nullptr, &rawError, "application", FApplication.c_str(),
                                 "exchange", exchange.c_str(), "network", network.c_str(), "field",
                                 field.c_str(), nullptr);
    } else {
      const std::string label = FApplication + " " + exchange + " " + network + " " + field;
      secret_password_store_sync(CredentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                 nullptr, &rawError, "application", FApplication.c_str(), "exchange",
                                 exchange.c_str(), "network", network.c_str(), "field", field.c_str(),
                                 nullptr);
    }
    const TErrorPtr error(rawError);
    if (!error) {
      return srStored;
    }
    MarkUnavailable();
  }
  // The value whose store call just failed lands here too, so it is not lost. Removing an entry
  // also reports srKeptForThisRun, since the service was not changed.
  if (aValue.empty()) {
    FRunOnly.erase(entry);
  } else {
    FRunOnly[entry] = std::string(aValue);
  }
  return srKeptForThisRun;
}

TkyrCredentialStore& GetCredentialStore() {
  // Initialisation of a local static is thread-safe, so simultaneous first calls get the same
  // store.
  static TkyrCredentialStore store("tradebar");
  return store;
}

}  // namespace kyr::platform
