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

  virtual TkyrBinanceKeyKind Kind() const = 0;
  // The signature of aPayload as the exchange reads it: 64 lower-case hex digits for HMAC, base64 for the
  // key pairs (not yet percent-encoded).
  virtual std::string Sign(std::string_view aPayload) const = 0;

 protected:
  TkyrBinanceSigner() = default;
};

}  // namespace kyr
