#pragma once
// Request parameters and the checks of signed requests: API key header, the signature over the raw
// query string followed by the raw body (HMAC-SHA256 under the secret, or an Ed25519 or RSA signature
// checked against the key's registered public key), timestamp against the server clock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim_interface.h"
#include "sim_text.h"

namespace exsim {

// An answer of the exchange's error form {"code":…,"msg":…}, thrown by the request handlers.
class RestError : public std::runtime_error {
 public:
  RestError(int status, int code, const std::string& msg)
      : std::runtime_error(msg), status_(status), code_(code) {}
  int Status() const { return status_; }
  int Code() const { return code_; }

 private:
  int status_;
  int code_;
};

// An answer from in front of the exchange: an HTML page of its proxy instead of an exchange error.
class ProxyPage : public std::runtime_error {
 public:
  ProxyPage(int status, const std::string& html) : std::runtime_error(html), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

[[noreturn]] void ThrowMandatory(const std::string& name);
[[noreturn]] void ThrowNotRequired(const std::string& name);

// Decoded parameters of the query string and the form body; on a clash the query string wins.
class Params {
 public:
  // Throws RestError -1100 on broken percent-encoding.
  static Params FromRequest(const HttpRequest& request);
  bool Has(const std::string& name) const;
  // Present and not empty.
  bool HasValue(const std::string& name) const;
  std::optional<std::string> Get(const std::string& name) const;
  // The value, or RestError -1102 when absent or empty.
  std::string Require(const std::string& name) const;
  std::int64_t RequireInt(const std::string& name) const;
  std::optional<std::int64_t> GetInt(const std::string& name) const;
  // The "limit" of the account history lists: the default when absent, else held within 1 … max.
  std::size_t ClampedLimit(std::int64_t def, std::int64_t max) const;
  // Names seen, for -1106 checks.
  const std::map<std::string, std::string>& All() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// Lower-case hex HMAC-SHA256 of message with key.
std::string HmacSha256Hex(std::string_view key, std::string_view message);
// The text that is signed: the raw query without its signature pair, immediately followed by the raw
// body without its signature pair.
std::string SignedPayload(std::string_view query, std::string_view body);
// Case-insensitive comparison of hex digests in time independent of where they differ.
bool SignatureMatches(std::string_view expected, std::string_view given);
// API key header form: 1–128 characters of [A-Za-z0-9].
bool ApiKeyWellFormed(std::string_view key);

// What an API key signs with: its HMAC secret, or the public key it was registered with.
class SigningKey {
 public:
  enum class Kind { Hmac, Ed25519, Rsa };
  static SigningKey Hmac(std::string secret);
  // An SPKI PEM public key of the named kind ("Ed25519" or "RSA"); throws std::runtime_error when the
  // text holds no such key.
  static SigningKey FromPublicPem(const std::string& pem, const std::string& kind);
  Kind GetKind() const { return kind_; }
  // Whether signature (hex for HMAC, base64 for the key pairs) is this key's over payload.
  bool Verifies(std::string_view payload, std::string_view signature) const;
  // The exchange's own HMAC over payload; "" for a key pair, whose signature only its owner can make.
  std::string HmacHex(std::string_view payload) const;

 private:
  Kind kind_ = Kind::Hmac;
  std::string secret_;
  std::shared_ptr<void> publicKey_;  // EVP_PKEY, shared read-only between threads
};

// Checks timestamp, recvWindow and signature of a signed request (key already checked); throws RestError.
void CheckSignedRequest(const HttpRequest& request, const Params& params, const SigningKey& key,
                        std::int64_t serverTimeMs);
void CheckSignedRequest(const HttpRequest& request, const Params& params, const std::string& secret,
                        std::int64_t serverTimeMs);
// The same checks but the signature, for a request whose signature (or session) was verified in
// another form: the WebSocket API checks its own before it hands the order on.
void CheckRequestTime(const HttpRequest& request, const Params& params, std::int64_t serverTimeMs);

}  // namespace exsim
