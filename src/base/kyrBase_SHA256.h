#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kyr::detail {

using TSHA256Digest = std::array<std::uint8_t, 32>;

// Our own SHA-256 (FIPS 180-4), used when OpenSSL offers no HMAC-SHA256.
class TSHA256 {
 public:
  TSHA256() { Reset(); }
  void Reset();
  void Update(const void* aData, std::size_t aSize);
  TSHA256Digest Final();

 private:
  void Transform(const std::uint8_t* aBlock);

  std::array<std::uint32_t, 8> FState{};
  std::array<std::uint8_t, 64> FBuffer{};
  std::size_t FBuffered = 0;
  std::uint64_t FLength = 0;  // bytes hashed so far
};

// RFC 2104 HMAC with our SHA-256; keys of any bytes and any length.
TSHA256Digest HMACSHA256Fallback(const void* aText, std::size_t aTextSize, const void* aKey,
                                 std::size_t aKeySize);

// Digest through OpenSSL's EVP_MAC with a keyed context cached per thread and key.
// Throws kyr::Exception("SHA256 hashing is not available!") when OpenSSL cannot compute it.
TSHA256Digest HMACSHA256OpenSSL(const void* aText, std::size_t aTextSize, const void* aKey,
                                std::size_t aKeySize);

// GetHMACSHA256 forced onto one of the two paths, for tests.
std::string GetHMACSHA256Fallback(std::string_view aText, std::string_view aKey, bool aBase64 = false);
std::string GetHMACSHA256OpenSSL(std::string_view aText, std::string_view aKey, bool aBase64 = false);

}  // namespace kyr::detail
