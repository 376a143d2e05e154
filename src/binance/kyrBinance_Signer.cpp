#include "binance/kyrBinance_Signer.h"

#include "base/kyrBase_Helpers.h"
#include "base/kyrBase_SecureMemory.h"

namespace kyr {

namespace {

class THMACSigner final : public TkyrBinanceSigner {
 public:
  explicit THMACSigner(std::string_view aSecret) : FSecret(aSecret) {}
  TkyrBinanceKeyKind Kind() const override { return bkkHMAC; }
  std::string Sign(std::string_view aPayload) const override {
    return GetHMACSHA256(aPayload, FSecret.View());
  }

 private:
  TkyrSecureString FSecret;
};

}  // namespace

std::shared_ptr<const TkyrBinanceSigner> TkyrBinanceSigner::FromSecret(std::string_view aSecret) {
  return std::make_shared<THMACSigner>(aSecret);
}

}  // namespace kyr
