#include "platform/net/kyrNet_TLSContext.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "platform/net/detail/kyrNet_OpenSSLLibrary.h"
#include "platform/net/kyrNet_Exceptions.h"

namespace kyr::platform {

namespace {

const detail::TOpenSSL& Ssl() {
  return detail::OpenSSL();
}

std::string NameText(const X509_NAME* aName) {
  if (aName == nullptr) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(Ssl().BIO_new(Ssl().BIO_s_mem()), Ssl().BIO_free);
  Ssl().X509_NAME_print_ex(bio.get(), aName, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = Ssl().BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The trust stores loaded so far, one per source, shared by every context of the process: the system's
// roots alone (no file), or with a root file as it stood when it was read, so that a file rewritten or
// replaced is read again. Reading the system's roots costs a few milliseconds and most of a TLS
// connection's memory, the same for every connection; a store is not changed once loaded, and OpenSSL
// guards its own look-ups, so contexts on any thread share one.
class TTrustStores {
 public:
  // Gives aContext the store of aRootCertFile's source, loading it on first use. A file that cannot be
  // read raises as it always has, and is tried again next time.
  void Share(SSL_CTX* aContext, const std::string& aRootCertFile) {
    TSource source{aRootCertFile, {}, nullptr};
    if (!aRootCertFile.empty() && stat(aRootCertFile.c_str(), &source.Status) != 0) source.Status = {};
    std::lock_guard guard(FLock);
    auto known = std::find_if(FStores.begin(), FStores.end(), [&](const TSource& aKnown) {
      return aKnown.File == source.File && SameFile(aKnown.Status, source.Status);
    });
    if (known == FStores.end()) {
      source.Store = Load(aRootCertFile);
      if (FStores.size() == cKept) {
        // Contexts that use the oldest store keep their own reference to it.
        Ssl().X509_STORE_free(FStores.front().Store);
        FStores.erase(FStores.begin());
      }
      known = FStores.insert(FStores.end(), std::move(source));
    }
    Ssl().SSL_CTX_set1_cert_store(aContext, known->Store);
  }

 private:
  struct TSource {
    std::string File;
    struct stat Status;
    X509_STORE* Store;
  };

  // A process rarely trusts more than a file or two; one that keeps changing files reads them again.
  static constexpr std::size_t cKept = 8;

  static bool SameFile(const struct stat& aLeft, const struct stat& aRight) {
    return aLeft.st_dev == aRight.st_dev && aLeft.st_ino == aRight.st_ino &&
           aLeft.st_size == aRight.st_size && aLeft.st_mtim.tv_sec == aRight.st_mtim.tv_sec &&
           aLeft.st_mtim.tv_nsec == aRight.st_mtim.tv_nsec;
  }

  static X509_STORE* Load(const std::string& aRootCertFile) {
    X509_STORE* store = Ssl().X509_STORE_new();
    if (store == nullptr) throw ETLSError("Could not create the trust store: " + OpenSSLErrorText());
    // A system without a root store still trusts the root file.
    if (Ssl().X509_STORE_set_default_paths(store) != 1) Ssl().ERR_clear_error();
    if (!aRootCertFile.empty() &&
        Ssl().X509_STORE_load_locations(store, aRootCertFile.c_str(), nullptr) != 1) {
      Ssl().X509_STORE_free(store);
      throw ETLSError("Could not load the root certificate file \"" + aRootCertFile +
                      "\": " + OpenSSLErrorText());
    }
    return store;
  }

  std::mutex FLock;  // guards FStores; held while a store loads, so that each source is read once
  std::vector<TSource> FStores;
};

// Never destroyed: a static destructor could run after OpenSSL's own clean-up at exit.
TTrustStores& TrustStores() {
  static auto* stores = new TTrustStores();  // NOLINT(cppcoreguidelines-owning-memory)
  return *stores;
}

}  // namespace

std::string OpenSSLErrorText() {
  std::string text;
  // Before the first TLS session nothing can have queued an error, and asking must not load OpenSSL.
  if (!detail::OpenSSLLoaded()) return "unknown error";
  while (const unsigned long code = Ssl().ERR_get_error()) {
    std::array<char, 256> line{};
    Ssl().ERR_error_string_n(code, line.data(), line.size());
    if (!text.empty()) text += "; ";
    text += line.data();
  }
  return text.empty() ? "unknown error" : text;
}

std::string TX509Certificate::Subject() const {
  return NameText(Ssl().X509_get_subject_name(FHandle));
}

std::string TX509Certificate::Issuer() const {
  return NameText(Ssl().X509_get_issuer_name(FHandle));
}

std::string TX509Certificate::FingerprintSHA256() const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (Ssl().X509_digest(FHandle, Ssl().EVP_sha256(), digest.data(), &size) != 1) return {};
  return BytesToHex(digest.data(), size);
}

TTLSContext::TTLSContext(const TkyrSocketTLS_Options_Base& aOptions) : FPassword(aOptions.Password) {
  FContext = Ssl().SSL_CTX_new(Ssl().TLS_client_method());
  if (FContext == nullptr) throw ETLSError("Could not create the TLS context: " + OpenSSLErrorText());
  try {
    // A peer that drops the connection without close_notify ends the session like an orderly close.
    Ssl().SSL_CTX_set_options(FContext, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SetVersion(aOptions.Version);
    LoadTrust(aOptions.RootCertFile);
    LoadClientCertificate(aOptions.CertFile, aOptions.KeyFile);
    SetALPN(aOptions.ALPNProtocols);
  } catch (...) {
    Ssl().SSL_CTX_free(FContext);
    throw;
  }
}

TTLSContext::~TTLSContext() {
  Ssl().SSL_CTX_free(FContext);
}

void TTLSContext::SetVersion(TwsTLSVersions aVersion) {
  int version = 0;
  switch (aVersion) {
    case tlsUndefined:
      return;
    case tls1_0:
      version = TLS1_VERSION;
      break;
    case tls1_1:
      version = TLS1_1_VERSION;
      break;
    case tls1_2:
      version = TLS1_2_VERSION;
      break;
    case tls1_3:
      version = TLS1_3_VERSION;
      break;
  }
  if (Ssl().SSL_CTX_ctrl(FContext, SSL_CTRL_SET_MIN_PROTO_VERSION, version, nullptr) != 1 ||
      Ssl().SSL_CTX_ctrl(FContext, SSL_CTRL_SET_MAX_PROTO_VERSION, version, nullptr) != 1) {
    throw ETLSError("Could not pin the TLS protocol version: " + OpenSSLErrorText());
  }
}

X509_STORE* TTLSContext::TrustStore() const {
  return Ssl().SSL_CTX_get_cert_store(FContext);
}

void TTLSContext::LoadTrust(const std::string& aRootCertFile) {
  TrustStores().Share(FContext, aRootCertFile);
}

int TTLSContext::PasswordCallback(char* aBuffer, int aSize, int /*aRWFlag*/, void* aUserData) {
  const auto* password = static_cast<const std::string*>(aUserData);
  // OpenSSL takes the returned count as the length, so no closing zero is written; a longer pass
  // phrase is cut to aSize.
  const int count =
      static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(aSize)));
  std::memcpy(aBuffer, password->data(), static_cast<std::size_t>(count));
  return count;
}

void TTLSContext::LoadClientCertificate(const std::string& aCertFile, const std::string& aKeyFile) {
  if (aCertFile.empty() && aKeyFile.empty()) return;
  Ssl().SSL_CTX_set_default_passwd_cb(FContext, &TTLSContext::PasswordCallback);
  Ssl().SSL_CTX_set_default_passwd_cb_userdata(FContext, &FPassword);
  if (!aCertFile.empty() && Ssl().SSL_CTX_use_certificate_chain_file(FContext, aCertFile.c_str()) != 1) {
    throw ETLSError("Could not load the certificate file \"" + aCertFile + "\": " + OpenSSLErrorText());
  }
  // Without a key file the key is looked for in the certificate file.
  const std::string& keyFile = aKeyFile.empty() ? aCertFile : aKeyFile;
  if (Ssl().SSL_CTX_use_PrivateKey_file(FContext, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw ETLSError("Could not load the private key file \"" + keyFile +
                    "\" (wrong pass phrase?): " + OpenSSLErrorText());
  }
  if (!aCertFile.empty() && Ssl().SSL_CTX_check_private_key(FContext) != 1) {
    throw ETLSError("The private key \"" + keyFile + "\" does not match the certificate \"" + aCertFile +
                    "\": " + OpenSSLErrorText());
  }
}

void TTLSContext::SetALPN(const std::vector<std::string>& aProtocols) {
  if (aProtocols.empty()) return;
  std::vector<unsigned char> wire;
  for (const std::string& protocol : aProtocols) {
    if (protocol.empty() || protocol.size() > 255) {
      throw ETLSError("ALPN protocol names must have 1 to 255 bytes: \"" + protocol + "\".");
    }
    wire.push_back(static_cast<unsigned char>(protocol.size()));
    wire.insert(wire.end(), protocol.begin(), protocol.end());
  }
  // Unlike most OpenSSL calls, this one answers 0 on success.
  if (Ssl().SSL_CTX_set_alpn_protos(FContext, wire.data(), static_cast<unsigned int>(wire.size())) != 0) {
    throw ETLSError("Could not set the ALPN protocols: " + OpenSSLErrorText());
  }
}

}  // namespace kyr::platform
