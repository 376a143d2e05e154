/*
 * Computes SHA-256 and HMAC-SHA256, with OpenSSL as the first choice and a self-contained
 * implementation behind it. A public call goes to HMACSHA256Digest, which asks the OpenSSL route
 * for a digest and, when that throws Exception, recomputes it from the whole text with the
 * fallback; the 32 bytes are then written as hex or Base64. The OpenSSL route takes its keyed
 * context from a cache that each thread has for itself, so signing needs no lock. The fallback
 * feeds a hash object through Update and Final, and Final leaves that object ready for the next
 * message.
 */
#include "base/kyrBase_SHA256.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "base/kyrBase_Exception.h"
#include "base/kyrBase_Helpers.h"

namespace kyr::detail {

namespace {

// Entry i is added in round i of Transform, so the order matters as much as the values.
constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// aBits must lie between 1 and 31, because a shift by 0 on one side means a shift by 32 on the
// other, which is undefined for a 32-bit value. The calls here use 2 to 25.
constexpr std::uint32_t RotR(std::uint32_t aValue, int aBits) {
  return (aValue >> aBits) | (aValue << (32 - aBits));
}

constexpr std::size_t kBlockSize = 64;

}  // namespace

// FBuffer keeps its bytes; with FBuffered at 0 they are never read before being overwritten.
void TSHA256::Reset() {
  FState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  FBuffered = 0;
  FLength = 0;
}

// Mixes exactly 64 bytes into FState. aBlock may point into the caller's data or at FBuffer, and
// needs no alignment since it is read byte by byte.
void TSHA256::Transform(const std::uint8_t* aBlock) {
  std::array<std::uint32_t, 64> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Big-endian whatever the machine: the bytes 61 62 63 80 (hex) become 0x61626380.
    w[i] = (std::uint32_t{aBlock[4 * i]} << 24) | (std::uint32_t{aBlock[4 * i + 1]} << 16) |
           (std::uint32_t{aBlock[4 * i + 2]} << 8) | std::uint32_t{aBlock[4 * i + 3]};
  }
  // Stretches the 16 message words to 64. The unsigned sums wrap modulo 2^32, which the algorithm
  // requires.
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = RotR(w[i - 15], 7) ^ RotR(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = RotR(w[i - 2], 17) ^ RotR(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
  std::uint32_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = RotR(e, 6) ^ RotR(e, 11) ^ RotR(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
    const std::uint32_t s0 = RotR(a, 2) ^ RotR(a, 13) ^ RotR(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + maj;
    // Assigned from h upwards so that each variable takes its neighbour's old value; e needs d
    // before d is replaced, and a comes last because b takes the old a.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The block's result is added to the previous state, not stored over it, which chains the blocks
  // together.
  FState[0] += a;
  FState[1] += b;
  FState[2] += c;
  FState[3] += d;
  FState[4] += e;
  FState[5] += f;
  FState[6] += g;
  FState[7] += h;
}

// Accepts a message in pieces of any size. On return FBuffered is below 64, as full blocks are
// transformed at once. With 10 bytes buffered and 70 arriving, 54 complete the first block and the
// other 16 stay in FBuffer.
void TSHA256::Update(const void* aData, std::size_t aSize) {
  const auto* data = static_cast<const std::uint8_t*>(aData);
  FLength += aSize;
  if (FBuffered > 0) {
    const std::size_t take = std::min(aSize, kBlockSize - FBuffered);
    std::memcpy(FBuffer.data() + FBuffered, data, take);
    FBuffered += take;
    data += take;
    aSize -= take;
    if (FBuffered < kBlockSize) return;
    Transform(FBuffer.data());
    FBuffered = 0;
  }
  while (aSize >= kBlockSize) {
    Transform(data);
    data += kBlockSize;
    aSize -= kBlockSize;
  }
  // FBuffered is 0 here, so the rest goes to the start of FBuffer.
  if (aSize > 0) {
    std::memcpy(FBuffer.data(), data, aSize);
    FBuffered = aSize;
  }
}

TSHA256Digest TSHA256::Final() {
  // Taken before the padding, because the Update calls below also count their bytes in FLength.
  const std::uint64_t bitLength = FLength * 8;
  const std::uint8_t pad = 0x80;
  // Padding is 0x80, then zeros until 8 bytes of the block are free for the length. A 3-byte
  // message gets 52 zeros and fits one block; a 60-byte one has no room left for the length, so
  // the zeros run on through a second block.
  Update(&pad, 1);
  const std::uint8_t zero = 0;
  while (FBuffered != kBlockSize - 8) Update(&zero, 1);
  std::array<std::uint8_t, 8> length{};
  for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bitLength >> (56 - 8 * i));
  // These 8 bytes fill the block exactly, so this call runs the last Transform and FState is
  // complete afterwards.
  Update(length.data(), length.size());
  TSHA256Digest digest{};
  for (std::size_t i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(FState[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(FState[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(FState[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(FState[i]);
  }
  // The buffer can still hold message or key-derived bytes; OPENSSL_cleanse is not optimised away
  // as a plain memset might be.
  OPENSSL_cleanse(FBuffer.data(), FBuffer.size());
  Reset();
  return digest;
}

// Hashes the key block XOR 0x36 followed by the text, then the key block XOR 0x5c followed by that
// inner digest. A key of up to 64 bytes is padded with zeros, a longer one is replaced by its
// 32-byte digest. One hash object serves every pass, relying on the Reset in Final.
TSHA256Digest HMACSHA256Fallback(const void* aText, std::size_t aTextSize, const void* aKey,
                                 std::size_t aKeySize) {
  // The key is taken as raw bytes: a UTF-8 key and a binary key give OpenSSL's result alike.
  std::array<std::uint8_t, kBlockSize> key{};
  TSHA256 sha;
  if (aKeySize > kBlockSize) {
    sha.Update(aKey, aKeySize);
    const TSHA256Digest hashed = sha.Final();
    std::memcpy(key.data(), hashed.data(), hashed.size());
  } else if (aKeySize > 0) {
    std::memcpy(key.data(), aKey, aKeySize);
  }
  std::array<std::uint8_t, kBlockSize> pad{};
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = key[i] ^ 0x36;
  sha.Update(pad.data(), pad.size());
  sha.Update(aText, aTextSize);
  const TSHA256Digest inner = sha.Final();
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = key[i] ^ 0x5c;
  sha.Update(pad.data(), pad.size());
  sha.Update(inner.data(), inner.size());
  // Both can be wiped before the last Final, since Update has already absorbed the pad.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  return sha.Final();
}

namespace {

// Initialisation of the static is thread-safe. A failed fetch is remembered too: later calls get
// nullptr again without a retry.
EVP_MAC* HMACAlgorithm() {
  // Fetched once; lives as long as the process.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

// Keyed HMAC contexts of one thread, most recently used first. Keying costs about four times the
// digest of a short query, so a signer that reuses its secret pays it once.
class TKeyedContextCache {
 public:
  TKeyedContextCache() = default;
  // Entries own raw OpenSSL contexts, which a copied cache would free twice.
  TKeyedContextCache(const TKeyedContextCache&) = delete;
  TKeyedContextCache& operator=(const TKeyedContextCache&) = delete;
  ~TKeyedContextCache() {
    for (std::size_t i = 0; i < FCount; ++i) Drop(FEntries[i]);
  }

  // A context keyed with aKey, ready for a new message; nullptr when OpenSSL cannot make one.
  EVP_MAC_CTX* Get(const std::uint8_t* aKey, std::size_t aKeySize) {
    for (std::size_t i = 0; i < FCount; ++i) {
      if (FEntries[i].KeySize == aKeySize && SameKey(FEntries[i].Key.get(), aKey, aKeySize)) {
        // A null key keeps the stored key and restarts the context, dropping whatever an earlier
        // message left in it.
        if (EVP_MAC_init(FEntries[i].Ctx, nullptr, 0, nullptr) != 1) return nullptr;
        MoveToFront(i);
        // The move has changed the positions, so the entry found at i is now at 0.
        return FEntries[0].Ctx;
      }
    }
    EVP_MAC* mac = HMACAlgorithm();
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (ctx == nullptr) return nullptr;
    char digestName[] = "SHA256";
    // The length 0 lets OpenSSL measure the zero-terminated name itself.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                 OSSL_PARAM_construct_end()};
    // A null key would mean "keep the previous key"; an empty key needs a valid pointer.
    static const std::uint8_t kEmptyKey = 0;
    if (EVP_MAC_init(ctx, aKeySize > 0 ? aKey : &kEmptyKey, aKeySize, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    // Reached only after keying has succeeded, so a failure above costs no cached entry. When
    // full, the last slot is emptied and reused; otherwise the count grows first and FCount - 1 is
    // the new slot.
    if (FCount == FEntries.size()) {
      Drop(FEntries[FCount - 1]);  // the least recently used
    } else {
      ++FCount;
    }
    TEntry& entry = FEntries[FCount - 1];
    entry.Key = std::make_unique<std::uint8_t[]>(aKeySize + 1);
    if (aKeySize > 0) std::memcpy(entry.Key.get(), aKey, aKeySize);
    entry.KeySize = aKeySize;
    entry.Ctx = ctx;
    MoveToFront(FCount - 1);
    // The cache still owns the context: the caller must not free it, and may use it only until
    // later keys evict it or the thread ends.
    return ctx;
  }

 private:
  struct TEntry {
    std::unique_ptr<std::uint8_t[]> Key;  // moved by pointer, so no copy of the secret is left behind
    std::size_t KeySize = 0;
    EVP_MAC_CTX* Ctx = nullptr;
  };

  // Constant-time comparison (no early exit): the time taken must not tell how much of a secret
  // matched. Word-wise, as CRYPTO_memcmp's byte loop costs a third of a whole signature.
  static bool SameKey(const std::uint8_t* aLeft, const std::uint8_t* aRight, std::size_t aSize) {
    std::uint64_t difference = 0;
    std::size_t i = 0;
    for (; i + 8 <= aSize; i += 8) {
      std::uint64_t left = 0;
      std::uint64_t right = 0;
      // memcpy allows keys at any address, where a cast to a 64-bit pointer would need alignment.
      std::memcpy(&left, aLeft + i, 8);
      std::memcpy(&right, aRight + i, 8);
      difference |= left ^ right;
    }
    // The bytes after the last full word: a 20-byte key takes two words and 4 single bytes.
    for (; i < aSize; ++i) difference |= static_cast<std::uint64_t>(aLeft[i] ^ aRight[i]);
    return difference == 0;
  }

  // Swapping neighbours keeps the others in order of use: moving index 2 of A B C gives A C B,
  // then C A B.
  void MoveToFront(std::size_t aIndex) {
    for (std::size_t i = aIndex; i > 0; --i) std::swap(FEntries[i], FEntries[i - 1]);
  }

  // Wipes the key before its memory is released, and leaves the entry empty for reuse.
  static void Drop(TEntry& aEntry) {
    if (aEntry.KeySize > 0) OPENSSL_cleanse(aEntry.Key.get(), aEntry.KeySize);
    aEntry.Key.reset();
    aEntry.KeySize = 0;
    EVP_MAC_CTX_free(aEntry.Ctx);
    aEntry.Ctx = nullptr;
  }

  // Entries 0 to FCount - 1 are in use, each with its own key copy and context.
  std::array<TEntry, 8> FEntries;
  std::size_t FCount = 0;
};

thread_local TKeyedContextCache tlsContexts;

std::string Format(const TSHA256Digest& aDigest, bool aBase64) {
  return aBase64 ? EncodeBase64Bytes(aDigest.data(), aDigest.size())
                 : BytesToHex(aDigest.data(), aDigest.size());
}

}  // namespace

TSHA256Digest HMACSHA256OpenSSL(const void* aText, std::size_t aTextSize, const void* aKey,
                                std::size_t aKeySize) {
  EVP_MAC_CTX* ctx = tlsContexts.Get(static_cast<const std::uint8_t*>(aKey), aKeySize);
  TSHA256Digest digest{};
  std::size_t written = 0;
  // Any failing step, or a length other than 32 bytes, ends in the exception, so a partial digest
  // is never returned. The context needs no repair, as Get restarts it before its next use.
  if (ctx == nullptr || EVP_MAC_update(ctx, static_cast<const unsigned char*>(aText), aTextSize) != 1 ||
      EVP_MAC_final(ctx, digest.data(), &written, digest.size()) != 1 || written != digest.size()) {
    throw Exception("SHA256 hashing is not available!");
  }
  return digest;
}

std::string GetHMACSHA256Fallback(std::string_view aText, std::string_view aKey, bool aBase64) {
  return Format(HMACSHA256Fallback(aText.data(), aText.size(), aKey.data(), aKey.size()), aBase64);
}

std::string GetHMACSHA256OpenSSL(std::string_view aText, std::string_view aKey, bool aBase64) {
  return Format(HMACSHA256OpenSSL(aText.data(), aText.size(), aKey.data(), aKey.size()), aBase64);
}

}  // namespace kyr::detail

// The public HMAC functions live here, not beside the other helpers, so that a program that uses the
// helpers but signs nothing does not link (and map) libcrypto.
namespace kyr {

namespace {

// Other exceptions, such as std::bad_alloc while a key is being cached, pass through to the
// caller.
detail::TSHA256Digest HMACSHA256Digest(std::string_view aText, const void* aKey, std::size_t aKeySize) {
  try {
    return detail::HMACSHA256OpenSSL(aText.data(), aText.size(), aKey, aKeySize);
  } catch (const Exception&) {
    return detail::HMACSHA256Fallback(aText.data(), aText.size(), aKey, aKeySize);
  }
}

std::string HMACSHA256(std::string_view aText, const void* aKey, std::size_t aKeySize, bool aBase64) {
  const detail::TSHA256Digest digest = HMACSHA256Digest(aText, aKey, aKeySize);
  return aBase64 ? EncodeBase64Bytes(digest.data(), digest.size()) : BytesToHex(digest.data(), digest.size());
}

}  // namespace

std::string GetHMACSHA256(std::string_view aText, std::string_view aKey, bool aBase64) {
  return HMACSHA256(aText, aKey.data(), aKey.size(), aBase64);
}

// An empty vector may give a null pointer with size 0; both routes handle that as an empty key.
std::string GetHMACSHA256(std::string_view aText, const TBytes& aKey, bool aBase64) {
  return HMACSHA256(aText, aKey.data(), aKey.size(), aBase64);
}

void AppendHMACSHA256(std::string& aTarget, std::string_view aText, std::string_view aKey) {
  // The digest is taken before aTarget grows, so aText may lie inside it.
  const detail::TSHA256Digest digest = HMACSHA256Digest(aText, aKey.data(), aKey.size());
  AppendHex(aTarget, digest.data(), digest.size());
}

}  // namespace kyr
