#include "binance/kyrBinance_Signer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "base/kyrBase_Exception.h"
#include "base/kyrBase_Helpers.h"
#include "base/kyrBase_SecureMemory.h"

namespace kyr {

namespace {

constexpr std::string_view kEncryptedHeader = "-----BEGIN ENCRYPTED PRIVATE KEY-----";

class THMACSigner final : public TkyrBinanceSigner {
 public:
  explicit THMACSigner(std::string_view aSecret) : FSecret(aSecret) {}
  TkyrBinanceKeyKind Kind() const override { return bkkHMAC; }
  std::string Sign(std::string_view aPayload) const override {
    return GetHMACSHA256(aPayload, FSecret.View());
  }
  void AppendQuerySignature(std::string& aTarget, std::string_view aPayload) const override {
    AppendHMACSHA256(aTarget, aPayload, FSecret.View());
  }

 private:
  TkyrSecureString FSecret;
};

struct TPKeyFree {
  void operator()(EVP_PKEY* aKey) const noexcept { EVP_PKEY_free(aKey); }
};
struct TBIOFree {
  void operator()(BIO* aBIO) const noexcept { BIO_free(aBIO); }
};
struct TMDContextFree {
  void operator()(EVP_MD_CTX* aContext) const noexcept { EVP_MD_CTX_free(aContext); }
};
using TPKey = std::unique_ptr<EVP_PKEY, TPKeyFree>;

// The pass phrase for OpenSSL's PEM reader; a null user pointer means none was given.
int PassphraseCallback(char* aBuffer, int aSize, int /*aWriting*/, void* aUser) {
  if (aUser == nullptr) return -1;
  const auto& passphrase = *static_cast<const TkyrSecureString*>(aUser);
  if (passphrase.size() > static_cast<std::size_t>(aSize)) return -1;
  std::memcpy(aBuffer, passphrase.c_str(), passphrase.size());
  return static_cast<int>(passphrase.size());
}

// The PEM laid out again with its line breaks: a key pasted into a one-line field (or typed) comes with
// blanks or nothing where its lines ended. The text stays in secure memory throughout.
TkyrSecureString NormalisedPEM(std::string_view aText) {
  const std::size_t begin = aText.find("-----BEGIN ");
  const std::size_t labelEnd = begin == std::string_view::npos ? begin : aText.find("-----", begin + 11);
  const std::size_t end =
      labelEnd == std::string_view::npos ? labelEnd : aText.find("-----END ", labelEnd + 5);
  const std::size_t endLabelEnd = end == std::string_view::npos ? end : aText.find("-----", end + 9);
  const std::string_view body =
      end == std::string_view::npos ? std::string_view{} : aText.substr(labelEnd + 5, end - labelEnd - 5);
  // Traditional encrypted PEM has header lines of its own ("Proc-Type: …"): left as given.
  if (endLabelEnd == std::string_view::npos || body.find(':') != std::string_view::npos)
    return TkyrSecureString(aText);
  TkyrSecureString::TText text;
  text.reserve(aText.size() + aText.size() / 64 + 8);
  text.append(aText.substr(begin, labelEnd + 5 - begin)).append("\n");
  std::size_t column = 0;
  for (const char c : body) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    text.push_back(c);
    if (++column == 64) {
      text.push_back('\n');
      column = 0;
    }
  }
  if (column != 0) text.push_back('\n');
  text.append(aText.substr(end, endLabelEnd + 5 - end)).append("\n");
  TkyrSecureString result(std::string_view(text.data(), text.size()));
  return result;
}

class TKeyPairSigner final : public TkyrBinanceSigner {
 public:
  TKeyPairSigner(TPKey aKey, TkyrBinanceKeyKind aKind) : FKey(std::move(aKey)), FKind(aKind) {
    // One signature now: a key OpenSSL cannot sign with fails here rather than on the first order, and
    // the key's provider side is set up before other threads share it.
    (void)Sign("check");
  }
  TkyrBinanceKeyKind Kind() const override { return FKind; }

  std::string Sign(std::string_view aPayload) const override {
    const std::unique_ptr<EVP_MD_CTX, TMDContextFree> context(EVP_MD_CTX_new());
    // Ed25519 hashes inside the scheme and takes no digest; RSA is PKCS#1 v1.5 over SHA-256.
    const EVP_MD* digest = FKind == bkkRSA ? EVP_sha256() : nullptr;
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(aPayload.data());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, FKey.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, data, aPayload.size()) != 1) {
      ERR_clear_error();
      throw Exception("The private key cannot sign");
    }
    std::vector<unsigned char> signature(size);
    if (EVP_DigestSign(context.get(), signature.data(), &size, data, aPayload.size()) != 1) {
      ERR_clear_error();
      throw Exception("The private key cannot sign");
    }
    return EncodeBase64Bytes(signature.data(), size);
  }

 private:
  TPKey FKey;
  TkyrBinanceKeyKind FKind;
};

// OpenSSL keeps the private parts of the keys it reads in its secure heap once there is one: pages
// locked out of swap and left out of core dumps. Made once, before the first key is read; without it
// (a lock limit too small) OpenSSL uses its ordinary heap and the process's own protection remains.
void StartSecureHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr std::size_t kHeapSize = 256 * 1024;  // a few RSA keys of 4096 bits with room to spare
    constexpr int kMinBlock = 32;
    if (CRYPTO_secure_malloc_initialized() == 0) (void)CRYPTO_secure_malloc_init(kHeapSize, kMinBlock);
  });
}

}  // namespace

std::string_view BinanceKeyKindName(TkyrBinanceKeyKind aKind) {
  switch (aKind) {
    case bkkHMAC:
      return "HMAC";
    case bkkEd25519:
      return "Ed25519";
    case bkkRSA:
      return "RSA";
  }
  return "HMAC";
}

void TkyrBinanceSigner::AppendQuerySignature(std::string& aTarget, std::string_view aPayload) const {
  const std::string signature = Sign(aPayload);
  AppendPercentEncoded(aTarget, signature);
}

std::shared_ptr<const TkyrBinanceSigner> TkyrBinanceSigner::FromSecret(std::string_view aSecret) {
  return std::make_shared<THMACSigner>(aSecret);
}

bool TkyrBinanceSigner::IsEncryptedPEM(std::string_view aPEM) {
  return aPEM.find(kEncryptedHeader) != std::string_view::npos;
}

bool TkyrBinanceSigner::IsPrivateKeyPEM(std::string_view aText) {
  const std::size_t begin = aText.find("-----BEGIN ");
  return begin != std::string_view::npos && aText.find("PRIVATE KEY-----", begin) != std::string_view::npos;
}

std::shared_ptr<const TkyrBinanceSigner> TkyrBinanceSigner::FromPrivateKeyPEM(std::string_view aPEM,
                                                                              std::string_view aPassphrase) {
  if (!IsPrivateKeyPEM(aPEM)) throw Exception("The text holds no PEM private key");
  const bool encrypted = IsEncryptedPEM(aPEM);
  if (encrypted && aPassphrase.empty())
    throw Exception("The private key is encrypted: a pass phrase is needed");
  StartSecureHeap();
  // OpenSSL reads from a copy in secure memory, wiped when this returns.
  const TkyrSecureString text = NormalisedPEM(aPEM);
  TkyrSecureString passphrase(aPassphrase);
  const std::unique_ptr<BIO, TBIOFree> input(BIO_new_mem_buf(text.c_str(), static_cast<int>(text.size())));
  if (!input) throw std::bad_alloc();
  TPKey key(PEM_read_bio_PrivateKey(input.get(), nullptr, PassphraseCallback, &passphrase));
  ERR_clear_error();
  if (!key) {
    throw Exception(encrypted ? "The pass phrase does not open the private key"
                              : "The private key cannot be read (not a PKCS#8 PEM key)");
  }
  if (EVP_PKEY_is_a(key.get(), "ED25519") == 1)
    return std::make_shared<TKeyPairSigner>(std::move(key), bkkEd25519);
  if (EVP_PKEY_is_a(key.get(), "RSA") == 1) return std::make_shared<TKeyPairSigner>(std::move(key), bkkRSA);
  throw Exception("The private key is neither Ed25519 nor RSA, the kinds the exchange takes");
}

}  // namespace kyr
