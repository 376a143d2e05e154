#include "platform/store/kyrStore_Credentials.h"

#include <libsecret/secret.h>

#include <memory>

namespace kyr::platform {

namespace {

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

TkyrCredentialStore::TkyrCredentialStore(std::string aApplication)
    : FApplication(std::move(aApplication)), FCancellable(g_cancellable_new()) {}

TkyrCredentialStore::~TkyrCredentialStore() {
  g_object_unref(static_cast<GCancellable*>(FCancellable));
}

void TkyrCredentialStore::CancelPending() {
  // Not under the lock: the call waiting on a prompt holds it.
  g_cancellable_cancel(static_cast<GCancellable*>(FCancellable));
}

std::string TkyrCredentialStore::UnavailableReason() const {
  const std::lock_guard lock(FLock);
  return FReason;
}

bool TkyrCredentialStore::StoreThroughPrompt(const std::string& aExchange, const std::string& aNetwork,
                                             const std::string& aField, const std::string& aValue,
                                             std::string& aReason) {
  auto* cancellable = static_cast<GCancellable*>(FCancellable);
  GError* rawError = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &rawError);
  TErrorPtr error(rawError);
  if (service == nullptr) return false;  // no service at all
  // Created if there is none (the alias names the existing one otherwise), unlocked if it is locked: both
  // through the service's own prompt, which the user may refuse.
  rawError = nullptr;
  SecretCollection* collection = secret_collection_create_sync(
      service, "Login", SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_CREATE_NONE, cancellable, &rawError);
  error.reset(rawError);
  bool stored = false;
  if (collection != nullptr) {
    if (secret_collection_get_locked(collection) != FALSE) {
      GList* objects = g_list_append(nullptr, collection);
      rawError = nullptr;
      secret_service_unlock_sync(service, objects, cancellable, nullptr, &rawError);
      error.reset(rawError);
      g_list_free(objects);
    }
    if (!error && secret_collection_get_locked(collection) == FALSE) {
      const std::string label = FApplication + " " + aExchange + " " + aNetwork + " " + aField;
      rawError = nullptr;
      stored = secret_password_store_sync(CredentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          aValue.c_str(), cancellable, &rawError, "application",
                                          FApplication.c_str(), "exchange", aExchange.c_str(), "network",
                                          aNetwork.c_str(), "field", aField.c_str(), nullptr) != FALSE;
      error.reset(rawError);
    } else if (!error) {
      aReason = "the keyring stayed locked";
    }
    g_object_unref(collection);
  }
  if (!stored && aReason.empty()) {
    aReason = error ? std::string(error->message) : std::string("its prompt was dismissed");
    if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
      aReason = "the keyring's prompt was dismissed";
  }
  g_object_unref(service);
  return stored;
}

std::string TkyrCredentialStore::EntryName(std::string_view aExchange, std::string_view aNetwork,
                                           std::string_view aField) const {
  return std::string(aExchange) + '\n' + std::string(aNetwork) + '\n' + std::string(aField);
}

void TkyrCredentialStore::MarkUnavailable(std::string aReason) {
  FUnavailable = true;
  FReason = std::move(aReason);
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
      std::string result(value);
      secret_password_free(value);
      return result;
    }
    MarkUnavailable();
  }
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
    const TErrorPtr error(rawError);
    if (!error) {
      return srStored;
    }
    // A running service without a usable default collection is no missing service: ask it for one.
    std::string reason;
    if (!value.empty() && StoreThroughPrompt(exchange, network, field, value, reason)) {
      return srStored;
    }
    MarkUnavailable(reason);
  }
  if (aValue.empty()) {
    FRunOnly.erase(entry);
  } else {
    FRunOnly[entry] = std::string(aValue);
  }
  return srKeptForThisRun;
}

TkyrCredentialStore& GetCredentialStore() {
  static TkyrCredentialStore store("tradebar");
  return store;
}

}  // namespace kyr::platform
