#pragma once

#include <string>
#include <vector>

#include "base/kyrSocket_Classes.h"

// OpenSSL's handle types, named as OpenSSL names them, so that users of this header do not include
// OpenSSL's headers (the sources that call OpenSSL do).
struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct x509_store_ctx_st;
struct x509_store_st;
using SSL = ssl_st;
using SSL_CTX = ssl_ctx_st;
using X509 = x509_st;
using X509_STORE_CTX = x509_store_ctx_st;
using X509_STORE = x509_store_st;

namespace kyr::platform {

// OpenSSL's queued error reasons as one line (the queue is emptied); "unknown error" when it is empty.
std::string OpenSSLErrorText();

// A certificate shown to the verification event; valid only during the call.
class TX509Certificate {
 public:
  explicit TX509Certificate(X509* aHandle) : FHandle(aHandle) {}
  std::string Subject() const;
  std::string Issuer() const;
  // SHA-256 of the DER form, as lower-case hex.
  std::string FingerprintSHA256() const;
  X509* Handle() const { return FHandle; }

 private:
  X509* FHandle;
};

// The client-side TLS settings of one connection attempt, built from a TLS option record: protocol version
// pinning, the system's trusted roots plus RootCertFile, the client certificate and its key (the pass
// phrase asked for through a callback that answers Password), and the ALPN offer. The cipher list is the
// library's default. Raises ETLSError naming the file or setting that failed.
//
// The trusted roots are read once per process for each source (the system's alone, or with one root
// file as it stands: a file that is rewritten is read again) and shared by every context of that source.
class TTLSContext {
 public:
  explicit TTLSContext(const TkyrSocketTLS_Options_Base& aOptions);
  ~TTLSContext();
  TTLSContext(const TTLSContext&) = delete;
  TTLSContext& operator=(const TTLSContext&) = delete;

  SSL_CTX* Handle() const { return FContext; }
  // The trusted roots, shared with every context of the same source.
  X509_STORE* TrustStore() const;

 private:
  static int PasswordCallback(char* aBuffer, int aSize, int aRWFlag, void* aUserData);
  void SetVersion(TwsTLSVersions aVersion);
  void LoadTrust(const std::string& aRootCertFile);
  void LoadClientCertificate(const std::string& aCertFile, const std::string& aKeyFile);
  void SetALPN(const std::vector<std::string>& aProtocols);

  SSL_CTX* FContext = nullptr;
  std::string FPassword;
};

}  // namespace kyr::platform
