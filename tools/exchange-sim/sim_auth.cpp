/*
 * Turns the query and form body of an HTTP request into named parameters and decides whether a
 * signed request is accepted. Params::FromRequest fills one map from both sources, and the typed
 * getters report bad input by throwing RestError with the exchange's codes. The signature is
 * checked against the raw query and body text, not the decoded map, because the client signed the
 * bytes it sent. A SigningKey holds either an HMAC secret or a public key, and the signed-request
 * checks run the same steps for both: presence, receive window, signature, then time.
 */
#include "sim_auth.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <vector>

namespace exsim {

namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A name without "=" is stored with an empty value. With overwrite set, the last duplicate wins;
// without it, a name already in the map keeps its value.
void ParseInto(std::string_view text, std::map<std::string, std::string>& out, bool overwrite) {
  std::size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    const std::size_t amp = text.find('&', pos);
    const std::string_view pair =
        text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      const auto name = FormDecode(pair.substr(0, eq));
      const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      auto value = FormDecode(raw);
      // A signature that is not even percent-encoded properly is a wrong signature: kept as sent, it
      // fails the check with the exchange's answer to a bad signature.
      if (name && !value && *name == "signature") value = std::string(raw);
      if (!name || !value) throw RestError(400, -1100, "Illegal characters found in a parameter.");
      if (overwrite || out.find(*name) == out.end()) out[*name] = *value;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
}

// The text as sent without its signature pairs, every other pair (empty ones included) where it was.
std::string WithoutSignature(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (!text.empty()) {
    const std::size_t amp = text.find('&', pos);
    const std::string_view pair =
        text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const std::string_view name = pair.substr(0, pair.find('='));
    if (name != "signature") {
      // The flag, rather than a test for empty output, keeps a leading empty pair: "&a=1" stays
      // "&a=1", while "a=1&signature=x&b=2" becomes "a=1&b=2".
      if (!first) out += '&';
      out += pair;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Standard base64 and nothing else: OpenSSL's block decoder also skips blanks at either end and
// reads "=" anywhere as zero bits, so a signature with such additions would still verify.
bool IsStrictBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  // At most two "=" count as padding, so a third one falls into the range checked below and is
  // refused.
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// A missing Content-Type counts as a form. Searching for the type inside the lowercased header
// lets suffixes such as "; charset=UTF-8" pass.
bool BodyIsForm(const HttpRequest& request) {
  const auto it = request.headers.find("Content-Type");
  if (it == request.headers.end()) return true;
  std::string lower;
  for (const char c : it->second) lower += LowerAscii(c);
  return lower.find("application/x-www-form-urlencoded") != std::string::npos;
}

}  // namespace

void ThrowMandatory(const std::string& name) {
  throw RestError(400, -1102,
                  "Mandatory parameter '" + name + "' was not sent, was empty/null, or malformed.");
}

void ThrowNotRequired(const std::string& name) {
  throw RestError(400, -1106, "Parameter '" + name + "' sent when not required.");
}

Params Params::FromRequest(const HttpRequest& request) {
  Params p;
  // The query goes in first and the body may not overwrite it, so a name sent in both places takes
  // its value from the query.
  ParseInto(request.query, p.values_, true);
  if (!request.body.empty() && BodyIsForm(request)) ParseInto(request.body, p.values_, false);
  return p;
}

// True for a name sent with an empty value too, unlike HasValue and Get. CheckSigned needs the
// difference to answer -1102 for an absent parameter and -1105 for an empty one.
bool Params::Has(const std::string& name) const {
  return values_.find(name) != values_.end();
}

bool Params::HasValue(const std::string& name) const {
  const auto it = values_.find(name);
  return it != values_.end() && !it->second.empty();
}

std::optional<std::string> Params::Get(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string Params::Require(const std::string& name) const {
  auto v = Get(name);
  // ThrowMandatory does not return, so the dereference below always has a value.
  if (!v) ThrowMandatory(name);
  return *v;
}

std::optional<std::int64_t> Params::GetInt(const std::string& name) const {
  const auto v = Get(name);
  if (!v) return std::nullopt;
  std::int64_t out = 0;
  const char* end = v->data() + v->size();
  const auto r = std::from_chars(v->data(), end, out);
  // The whole value must be consumed: "12x" stops early and a number beyond 64 bits sets an error,
  // and both are refused. A leading minus parses, so callers check the range themselves.
  if (r.ec != std::errc{} || r.ptr != end) {
    throw RestError(400, -1100,
                    "Illegal characters found in parameter '" + name + "'; legal range is '^[0-9]{1,20}$'.");
  }
  return out;
}

// The default applies only when no limit was sent. With a max of 1000, a limit of 0 gives 1 and
// 5000 gives 1000; max must be at least 1 for the clamp to be defined.
std::size_t Params::ClampedLimit(std::int64_t def, std::int64_t max) const {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(GetInt("limit").value_or(def), 1, max));
}

std::int64_t Params::RequireInt(const std::string& name) const {
  if (!HasValue(name)) ThrowMandatory(name);
  return *GetInt(name);
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(len) * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xAF becomes "af" and the 32-byte digest gives 64 characters.
    out += kHex[mac[i] >> 4U];
    out += kHex[mac[i] & 0x0FU];
  }
  return out;
}

// Query and body are joined with no separator: "a=1" and "b=2" give "a=1b=2".
std::string SignedPayload(std::string_view query, std::string_view body) {
  return WithoutSignature(query) + WithoutSignature(body);
}

// Hex digits match in either case. The lengths must agree first, because the constant-time
// comparison reads the same number of bytes from both strings.
bool SignatureMatches(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  std::string a(expected);
  std::string b(given);
  for (auto& c : a) c = LowerAscii(c);
  for (auto& c : b) c = LowerAscii(c);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ApiKeyWellFormed(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Leaves kind_ at its default, which has to be Hmac for HmacHex and Verifies to use the secret.
SigningKey SigningKey::Hmac(std::string secret) {
  SigningKey key;
  key.secret_ = std::move(secret);
  return key;
}

SigningKey SigningKey::FromPublicPem(const std::string& pem, const std::string& kind) {
  SigningKey key;
  if (kind == "Ed25519") {
    key.kind_ = Kind::Ed25519;
  } else if (kind == "RSA") {
    key.kind_ = Kind::Rsa;
  } else {
    throw std::runtime_error("unknown key kind " + kind);
  }
  BIO* input = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (input == nullptr) throw std::bad_alloc();
  auto* parsed = PEM_read_bio_PUBKEY(input, nullptr, nullptr, nullptr);
  BIO_free(input);
  ERR_clear_error();
  if (parsed == nullptr) throw std::runtime_error("no SPKI PEM public key");
  // Ownership passes to the shared pointer before the type check, so the throw below still frees
  // the key. Copies of a SigningKey share one parsed key.
  key.publicKey_ = std::shared_ptr<void>(parsed, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  // Any public key type parses from PEM, so the declared kind is compared with what the text
  // really held.
  if (EVP_PKEY_is_a(parsed, key.kind_ == Kind::Rsa ? "RSA" : "ED25519") != 1)
    throw std::runtime_error("the public key is not an " + kind + " key");
  return key;
}

std::string SigningKey::HmacHex(std::string_view payload) const {
  return kind_ == Kind::Hmac ? HmacSha256Hex(secret_, payload) : std::string();
}

bool SigningKey::Verifies(std::string_view payload, std::string_view signature) const {
  if (kind_ == Kind::Hmac) return SignatureMatches(HmacSha256Hex(secret_, payload), signature);
  // Strict standard base64: the exchange refuses anything else.
  if (!IsStrictBase64(signature)) return false;
  std::vector<unsigned char> raw(signature.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(signature.data()),
                                      static_cast<int>(signature.size()));
  if (decoded < 0) return false;
  auto size = static_cast<std::size_t>(decoded);
  // The decoder counts padding as zero bytes. A 64-byte Ed25519 signature is 88 characters ending
  // in "==", decodes to 66 bytes and is cut back to 64 here.
  for (std::size_t i = signature.size(); i > 0 && signature[i - 1] == '=' && size > 0; --i) --size;
  auto* pkey = static_cast<EVP_PKEY*>(publicKey_.get());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return false;
  // Ed25519 hashes internally and must be given no digest, and it works only through the one-shot
  // verify call; RSA uses SHA-256.
  const bool ok =
      EVP_DigestVerifyInit(context, nullptr, kind_ == Kind::Rsa ? EVP_sha256() : nullptr, nullptr, pkey) ==
          1 &&
      EVP_DigestVerify(context, raw.data(), size, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size()) == 1;
  EVP_MD_CTX_free(context);
  // A refused signature leaves errors behind that the thread's next TLS call would read as its own.
  if (!ok) ERR_clear_error();
  return ok;
}

namespace {

// The checks of a signed request in the exchange's order; a null key skips the signature alone, which
// the caller has verified already.
void CheckSigned(const HttpRequest& request, const Params& params, const SigningKey* key,
                 std::int64_t serverTimeMs) {
  for (const char* name : {"timestamp", "signature"}) {
    if (key == nullptr && std::string_view(name) == "signature") continue;
    if (!params.Has(name)) ThrowMandatory(name);
    if (!params.HasValue(name))
      throw RestError(400, -1105, std::string("Parameter '") + name + "' was empty.");
  }
  std::int64_t recvWindow = 5000;
  if (params.HasValue("recvWindow")) {
    recvWindow = *params.GetInt("recvWindow");
    if (recvWindow > 60000) {
      throw RestError(400, -1102, "'recvWindow' contains unexpected value. Cannot be greater than 60000.");
    }
    if (recvWindow <= 0) ThrowMandatory("recvWindow");
  }
  // For example, 1700000000000000 is above the limit and becomes 1700000000000 milliseconds.
  std::int64_t timestamp = *params.GetInt("timestamp");
  // Microsecond timestamps are accepted as well.
  if (timestamp > 100000000000000LL) timestamp /= 1000;
  // Runs before the time checks, so a request that is both wrongly signed and stale is answered
  // with -1022. The signature is known to be present from the loop above.
  if (key != nullptr &&
      !key->Verifies(SignedPayload(request.query, request.body), *params.Get("signature"))) {
    throw RestError(400, -1022, "Signature for this request is not valid.");
  }
  // Refusing zero and negative values first also keeps the subtraction below from overflowing.
  if (timestamp <= 0) throw RestError(400, -1021, "Timestamp for this request is outside of the recvWindow.");
  if (timestamp >= serverTimeMs + 1000) {
    throw RestError(400, -1021, "Timestamp for this request was 1000ms ahead of the server's time.");
  }
  // With server time 10000000 and a window of 5000, timestamps from 9995000 to 10000999 are
  // accepted.
  if (serverTimeMs - timestamp > recvWindow) {
    throw RestError(400, -1021, "Timestamp for this request is outside of the recvWindow.");
  }
}

}  // namespace

void CheckSignedRequest(const HttpRequest& request, const Params& params, const std::string& secret,
                        std::int64_t serverTimeMs) {
  const SigningKey key = SigningKey::Hmac(secret);
  CheckSigned(request, params, &key, serverTimeMs);
}

void CheckSignedRequest(const HttpRequest& request, const Params& params, const SigningKey& key,
                        std::int64_t serverTimeMs) {
  CheckSigned(request, params, &key, serverTimeMs);
}

// For callers that verified the signature themselves: the null key drops both its presence check
// and its verification, while timestamp and recvWindow are still enforced.
void CheckRequestTime(const HttpRequest& request, const Params& params, std::int64_t serverTimeMs) {
  CheckSigned(request, params, nullptr, serverTimeMs);
}

}  // namespace exsim
