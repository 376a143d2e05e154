// The signature of a signed request under the account's key: HMAC-SHA256 with the API secret, or a
// signature with the key pair's private key (Ed25519, RSA) that the exchange checks against the public
// key registered with the API key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kyr {

enum TkyrBinanceKeyKind : std::uint8_t { bkkHMAC, bkkEd25519, bkkRSA };

// "HMAC", "Ed25519", "RSA": for messages and settings, never with key material.
std::string_view BinanceKeyKindName(TkyrBinanceKeyKind aKind);

// Immutable once made and safe to share between threads: the key is parsed once and kept, out of core
// dumps and wiped when the last holder lets go.
class TkyrBinanceSigner {
 public:
  virtual ~TkyrBinanceSigner() = default;
  TkyrBinanceSigner(const TkyrBinanceSigner&) = delete;
  TkyrBinanceSigner& operator=(const TkyrBinanceSigner&) = delete;
  TkyrBinanceSigner(TkyrBinanceSigner&&) = delete;
  TkyrBinanceSigner& operator=(TkyrBinanceSigner&&) = delete;

  // An HMAC key (the API secret).
  static std::shared_ptr<const TkyrBinanceSigner> FromSecret(std::string_view aSecret);
  // A key pair's private key as PEM text: PKCS#8 ("PRIVATE KEY", or "ENCRYPTED PRIVATE KEY" opened with
  // aPassphrase), the kind read from the key. Throws kyr::Exception with a message that names the
  // problem (no key in the text, a pass phrase missing or wrong, a kind the exchange does not take)
  // and never quotes the text.
  static std::shared_ptr<const TkyrBinanceSigner> FromPrivateKeyPEM(std::string_view aPEM,
                                                                    std::string_view aPassphrase = {});
  // True when aPEM is an encrypted private key, which needs a pass phrase to be read.
  static bool IsEncryptedPEM(std::string_view aPEM);
  // True when aText looks like a PEM private key rather than an HMAC secret.
  static bool IsPrivateKeyPEM(std::string_view aText);

  virtual TkyrBinanceKeyKind Kind() const = 0;
  // The signature of aPayload as the exchange reads it: 64 lower-case hex digits for HMAC, base64 for the
  // key pairs (not yet percent-encoded).
  virtual std::string Sign(std::string_view aPayload) const = 0;
  // Appends Sign(aPayload) to aTarget as it travels in a query: percent-encoded for the key pairs
  // (base64's "+", "/" and "=" are not query-safe). aPayload may be part of aTarget.
  virtual void AppendQuerySignature(std::string& aTarget, std::string_view aPayload) const;

 protected:
  TkyrBinanceSigner() = default;
};

}  // namespace kyr
