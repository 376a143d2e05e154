#include "platform/net/detail/kyrNet_OpenSSLLibrary.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <atomic>
#include <string>

#include "platform/net/kyrNet_Exceptions.h"

namespace kyr::platform::detail {

namespace {

static_assert(OPENSSL_VERSION_MAJOR >= 3, "the libraries' names follow OpenSSL 3's sonames");

#define KYR_OPENSSL_TEXT(value) #value
#define KYR_OPENSSL_SONAME(library, major) "lib" library ".so." KYR_OPENSSL_TEXT(major)

// The sonames of the major version the headers declare, so that each entry point has the type it was
// compiled against: OpenSSL keeps its interface within a major version.
constexpr const char* kCryptoName = KYR_OPENSSL_SONAME("crypto", OPENSSL_VERSION_MAJOR);
constexpr const char* kSSLName = KYR_OPENSSL_SONAME("ssl", OPENSSL_VERSION_MAJOR);

std::atomic<bool> gLoaded{false};  // release after every entry point is set, acquired by OpenSSLLoaded

struct TLoad {
  TOpenSSL Entries;
  std::string Failure;  // empty when every entry point was found
};

std::string DlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

TLoad Load() {
  TLoad load;
  // Never closed: OpenSSL marks itself not to be unloaded, and sessions may outlive any owner here. A
  // library the program already links (through libcurl, say) is found as it is, not loaded twice.
  void* crypto = dlopen(kCryptoName, RTLD_NOW | RTLD_LOCAL);
  void* ssl = crypto != nullptr ? dlopen(kSSLName, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (ssl == nullptr) {
    load.Failure = "TLS is not available: " + DlError();
    return load;
  }
  // A handle's look-up covers the libraries it depends on, so libssl's handle finds libcrypto's names.
  auto find = [&](const char* aName) -> void* {
    void* entry = dlsym(ssl, aName);
    if (entry == nullptr && load.Failure.empty()) {
      load.Failure = std::string("TLS is not available: ") + kSSLName + " has no " + aName + ".";
    }
    return entry;
  };
#define KYR_OPENSSL_FIND(name) \
  load.Entries.name = reinterpret_cast<decltype(load.Entries.name)>(find(#name));  // NOLINT
  KYR_OPENSSL_ENTRY_POINTS(KYR_OPENSSL_FIND)
#undef KYR_OPENSSL_FIND
  if (load.Failure.empty()) gLoaded.store(true, std::memory_order_release);
  return load;
}

}  // namespace

const TOpenSSL& OpenSSL() {
  static const TLoad load = Load();
  if (!load.Failure.empty()) throw ETLSError(load.Failure);
  return load.Entries;
}

bool OpenSSLLoaded() noexcept {
  return gLoaded.load(std::memory_order_acquire);
}

}  // namespace kyr::platform::detail
