/*
 * Reads and writes secrets through libsecret's blocking calls and falls back to an in-memory map
 * when one fails. The first failed lookup or store sets a flag that nothing here clears, so from
 * then on both skip the service and use the map alone. The map is therefore empty until that
 * moment, and values stored in the keyring before it are no longer found in this run. One mutex
 * covers the flag, its reason and the map and is held during the service calls, while cancelling
 * goes round it through a shared GCancellable.
 */
#include "platform/store/kyrStore_Credentials.h"

#include <libsecret/secret.h>

#include <memory>

namespace kyr::platform {

namespace {

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so changing it or an attribute
// name would leave entries stored earlier unfound.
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

// Lets a GError be freed on every return path; unique_ptr does not call it for null, which is how
// a call without an error ends.
struct ErrorDeleter {
  void operator()(GError* aError) const { g_error_free(aError); }
};
using TErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

}  // namespace

TkyrCredentialStore::TkyrCredentialStore(std::string aApplication)
    : FApplication(std::move(aApplication)), FCancellable(g_cancellable_new()) {}

TkyrCredentialStore::~TkyrCredentialStore() {
  g_object_unref(static_cast<GCancellable*>(FCancellable));
}

// The pointer is set only in the constructor and g_cancellable_cancel may be called from any
// thread, so no lock is needed. The object is not reset, so it stays cancelled for later calls
// too.
void TkyrCredentialStore::CancelPending() {
  // Not under the lock: the call waiting on a prompt holds it.
  g_cancellable_cancel(static_cast<GCancellable*>(FCancellable));
}

std::string TkyrCredentialStore::UnavailableReason() const {
  const std::lock_guard lock(FLock);
  return FReason;
}

namespace {

// After a failed store: empty when no service answers, else what the running one did.
std::string RunningServiceReason(GCancellable* aCancellable, const GError* aError) {
  // Storing into the default collection already creates it, or unlocks it, through the service's prompt;
  // what is left to tell is whether a service answered at all.
  GError* rawError = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, aCancellable, &rawError);
  const TErrorPtr error(rawError);
  // An empty reason is how callers tell a missing service from one that refused.
  if (service == nullptr) return {};
  g_object_unref(service);
  // Tested before the message is looked at, so that a cancelled call gets this wording and not
  // GLib's own text.
  if (aError->domain == G_IO_ERROR && aError->code == G_IO_ERROR_CANCELLED) return "its prompt was dismissed";
  // The prompt to create the default collection was refused, so the collection to store into is missing.
  const std::string_view message = aError->message != nullptr ? aError->message : "";
  if ((aError->domain == SECRET_ERROR && aError->code == SECRET_ERROR_NO_SUCH_OBJECT) ||
      message.find("does not exist") != std::string_view::npos)
    return "the keyring has no default collection: its prompt to create one was dismissed";
  return aError->message != nullptr && *aError->message != 0 ? aError->message : "the keyring refused";
}

}  // namespace

// The key into FRunOnly. The line breaks keep the parts apart: "ab" with "c" and "a" with "bc"
// would otherwise both start with "abc".
std::string TkyrCredentialStore::EntryName(std::string_view aExchange, std::string_view aNetwork,
                                           std::string_view aField) const {
  return std::string(aExchange) + '\n' + std::string(aNetwork) + '\n' + std::string(aField);
}

// The caller holds FLock. It is reached only while FUnavailable is still false, so the first
// reason recorded stays.
void TkyrCredentialStore::MarkUnavailable(std::string aReason) {
  FUnavailable = true;
  FReason = std::move(aReason);
}

bool TkyrCredentialStore::Available() const {
  const std::lock_guard lock(FLock);
  return !FUnavailable;
}

// Test and set happen under one lock, so of several threads asking at once only one gets true.
bool TkyrCredentialStore::TakeUnavailableNotice() {
  const std::lock_guard lock(FLock);
  if (!FUnavailable || FNoticeTaken) {
    return false;
  }
  FNoticeTaken = true;
  return true;
}

// A missing entry and a failed call both give a null value; the error tells them apart. Only a
// failure switches to the map, a missing entry returns nothing and leaves the service in use.
std::optional<std::string> TkyrCredentialStore::Lookup(std::string_view aExchange, std::string_view aNetwork,
                                                       std::string_view aField) {
  const std::lock_guard lock(FLock);
  const std::string entry = EntryName(aExchange, aNetwork, aField);
  if (!FUnavailable) {
    // The views need not end in a null character, which the C calls below rely on, hence the
    // copies.
    const std::string exchange(aExchange);
    const std::string network(aNetwork);
    const std::string field(aField);
    GError* rawError = nullptr;
    gchar* value =
        secret_password_lookup_sync(CredentialSchema(), static_cast<GCancellable*>(FCancellable), &rawError,
                                    "application", FApplication.c_str(), "exchange", exchange.c_str(),
                                    "network", network.c_str(), "field", field.c_str(), nullptr);
    const TErrorPtr error(rawError);
    if (!error) {
      if (value == nullptr) {
        return std::nullopt;
      }
      // Copied first because libsecret owns the buffer's format: it must go back through
      // secret_password_free, which also wipes it.
      std::string result(value);
      secret_password_free(value);
      return result;
    }
    // No reason is passed, so after a failed lookup UnavailableReason is empty whatever the error
    // was.
    MarkUnavailable();
  }
  const auto found = FRunOnly.find(entry);
  if (found == FRunOnly.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Tries the keyring first and, when that fails, goes on to the map in the same call, so the value
// that met the failure is not lost.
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
    if (value.empty()) {
      secret_password_clear_sync(CredentialSchema(), static_cast<GCancellable*>(FCancellable), &rawError,
                                 "application", FApplication.c_str(), "exchange", exchange.c_str(), "network",
                                 network.c_str(), "field", field.c_str(), nullptr);
    } else {
      const std::string label = FApplication + " " + exchange + " " + network + " " + field;
      secret_password_store_sync(CredentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                 static_cast<GCancellable*>(FCancellable), &rawError, "application",
                                 FApplication.c_str(), "exchange", exchange.c_str(), "network",
                                 network.c_str(), "field", field.c_str(), nullptr);
    }
    // The error decides, not the call's return value: clearing an entry that does not exist sets
    // no error and so counts as stored.
    const TErrorPtr error(rawError);
    if (!error) {
      return srStored;
    }
    // A running service that would not keep the value (its prompt refused, no collection it could make)
    // is no missing service.
    MarkUnavailable(RunningServiceReason(static_cast<GCancellable*>(FCancellable), error.get()));
  }
  // Removal is mirrored in the map, so a later Lookup finds nothing rather than an empty string.
  if (aValue.empty()) {
    FRunOnly.erase(entry);
  } else {
    FRunOnly[entry] = std::string(aValue);
  }
  return srKeptForThisRun;
}

// Initialising a local static is thread-safe, so the first calls may come from several threads at
// once.
TkyrCredentialStore& GetCredentialStore() {
  static TkyrCredentialStore store("tradebar");
  return store;
}

}  // namespace kyr::platform
