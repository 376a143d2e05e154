/*
 * These tests pin down the hashing, encoding and random helpers of kyr. HMAC-SHA256 runs through
 * an OpenSSL path, a fallback path and the public functions: published vectors fix the right
 * answers first, then random input and a multi-threaded run check that the paths still agree.
 * Base64 is checked from text and from hex digits, and the HMAC output test ties both together by
 * encoding a hex digest. The random helpers have no expected values, so only their shape and
 * distinctness are tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/kyrBase_Exception.h"
#include "base/kyrBase_Helpers.h"
#include "base/kyrBase_SHA256.h"

namespace {

std::string Repeat(char aChar, std::size_t aCount) {
  return std::string(aCount, aChar);
}

// Key and Data are std::string because they hold raw bytes and carry their own length. Name points
// at a string literal, so it stays valid when the vector is copied.
struct THMACVector {
  const char* Name;
  std::string Key;
  std::string Data;
  std::string Hex;  // a prefix when the vector is truncated
};

// Builds the table on each call. key4 is the 25 bytes 0x01 to 0x19, which a loop states more
// clearly than a literal.
std::vector<THMACVector> RFC4231() {
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  return {
      {"case1", Repeat('\x0b', 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case3", Repeat('\xaa', 20), Repeat('\xdd', 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case4", key4, Repeat('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case5", Repeat('\x0c', 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {"case6", Repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case7", Repeat('\xaa', 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

// RFC 4231 keys are binary (0xaa, 0x0b...), i.e. not ASCII; cases 6 and 7 exceed the block size.
TEST(HMACSHA256, RFC4231VectorsOnBothPaths) {
  for (const THMACVector& v : RFC4231()) {
    SCOPED_TRACE(v.Name);
    const std::string openssl = kyr::detail::GetHMACSHA256OpenSSL(v.Data, v.Key);
    const std::string fallback = kyr::detail::GetHMACSHA256Fallback(v.Data, v.Key);
    const std::string public_ = kyr::GetHMACSHA256(v.Data, v.Key);
    const kyr::TBytes keyBytes(v.Key.begin(), v.Key.end());
    // Cutting to the length of Hex lets one check serve full and truncated vectors: case5 compares
    // 32 digits, the others all 64.
    EXPECT_EQ(openssl.substr(0, v.Hex.size()), v.Hex);
    EXPECT_EQ(fallback.substr(0, v.Hex.size()), v.Hex);
    EXPECT_EQ(public_, openssl);
    EXPECT_EQ(kyr::GetHMACSHA256(v.Data, keyBytes), openssl);
  }
}

// Every length around the SHA-256 padding boundaries, random binary and UTF-8 keys: all paths agree.
TEST(HMACSHA256, FallbackMatchesOpenSSLForAnyKeyAndText) {
  // The fixed seed repeats the same sequence on each run, so a reported length can be reproduced.
  std::mt19937 random(4231);
  std::uniform_int_distribution<int> byte(0, 255);
  auto randomBytes = [&](std::size_t aSize) {
    std::string s(aSize, '\0');
    for (char& c : s) c = static_cast<char>(byte(random));
    return s;
  };
  // 64 and 65 bytes sit on either side of the SHA-256 block size, where HMAC switches from padding
  // the key to hashing it first.
  const std::vector<std::string> fixedKeys = {
      "", "ключ-секрет", "\xff\xfe\x80", randomBytes(64), randomBytes(65), randomBytes(200)};
  // The range crosses the places where padding needs another block, such as 55 to 56 and 119 to
  // 120 bytes.
  for (std::size_t length = 0; length <= 200; ++length) {
    const std::string text = randomBytes(length);
    // Lengths 0 to 5 take the fixed keys. After that the key length follows the text length modulo
    // 97, so text of 96 bytes gets a 96-byte key and text of 97 an empty one.
    const std::string key = length < fixedKeys.size() ? fixedKeys[length] : randomBytes(length % 97);
    const std::string openssl = kyr::detail::GetHMACSHA256OpenSSL(text, key);
    ASSERT_EQ(kyr::detail::GetHMACSHA256Fallback(text, key), openssl)
        << "text length " << length << ", key length " << key.size();
  }
}

TEST(HMACSHA256, OutputForms) {
  const std::string hex = kyr::GetHMACSHA256("symbol=BTCUSDT&timestamp=1", "secret");
  ASSERT_EQ(hex.size(), 64U);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string b64 = kyr::GetHMACSHA256("symbol=BTCUSDT&timestamp=1", "secret", true);
  // 32 digest bytes make ten groups of three plus two left over, hence 44 characters ending in a
  // single '='.
  ASSERT_EQ(b64.size(), 44U);
  EXPECT_EQ(b64.back(), '=');
  EXPECT_EQ(b64, kyr::EncodeBase64Hex(hex));
  EXPECT_EQ(kyr::detail::GetHMACSHA256Fallback("symbol=BTCUSDT&timestamp=1", "secret", true), b64);
  // Appended in place, also when the signed text is the target itself (it may grow while signing).
  std::string query = "symbol=BTCUSDT&timestamp=1";
  kyr::AppendHMACSHA256(query, query, "secret");
  // The suffix must equal the digest of the text as it was before anything was appended.
  EXPECT_EQ(query, "symbol=BTCUSDT&timestamp=1" + hex);
}

// The keyed-context cache must never hand one key's context to another: more keys than it holds,
// revisited in changing order, keys that share prefixes or differ only in length, several threads.
TEST(HMACSHA256, KeyCacheKeepsKeysApart) {
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back("key" + std::to_string(i));
  keys.emplace_back("key1");  // same as an earlier one
  // The explicit length keeps the trailing NUL, making this a five-byte key.
  keys.emplace_back("key1\0", 5);
  keys.emplace_back("");
  auto check = [&keys] {
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // With 23 keys and a step of 7, which share no factor, a round visits each key once: round
        // 0 starts 0, 7, 14, 21, 5, and the next round shifts that by one.
        const std::size_t k = (i * 7 + static_cast<std::size_t>(round)) % keys.size();
        const std::string text = "message " + std::to_string(i);
        if (kyr::GetHMACSHA256(text, keys[k]) != kyr::detail::GetHMACSHA256Fallback(text, keys[k]))
          return false;
      }
    }
    return true;
  };
  // Each thread writes its own flag, and ok2 is read only after join(), so the results need no
  // lock. The keys are complete before the thread starts and are only read from then on.
  bool ok1 = false;
  bool ok2 = false;
  std::thread other([&] { ok2 = check(); });
  ok1 = check();
  other.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(Base64, RFC4648Vectors) {
  // The lengths cover all three remainders modulo 3, so none, one and two '=' all occur. The last
  // input needs its explicit length because it begins with a NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"},
                                                                  {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(kyr::EncodeBase64(text), expected) << text;
}

TEST(Base64, EightBitCodePageIsLatin1) {
  EXPECT_EQ(kyr::EncodeBase64("\xc3\xa9", true), "w6k=");   // "é" as UTF-8 bytes
  EXPECT_EQ(kyr::EncodeBase64("\xc3\xa9", false), "6Q==");  // "é" as the Latin-1 byte E9
  // The three UTF-8 bytes of the sign become a single '?', not one per byte.
  EXPECT_EQ(kyr::EncodeBase64("a\xe2\x82\xac", false), kyr::EncodeBase64("a?"));  // "€" has no Latin-1 byte
  EXPECT_EQ(kyr::EncodeBase64("user:pass", false), kyr::EncodeBase64("user:pass"));
}

TEST(Base64, FromHexDigits) {
  // A SHA-1 digest (40 digits) and a 16-byte key (32 digits), as the opening handshake uses them.
  const std::string sha1 = kyr::EncodeBase64Hex("da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1, "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  EXPECT_EQ(sha1.size(), 28U);
  const std::string nonce = kyr::EncodeBase64Hex("7468652073616d706c65206e6f6e6365");  // "the sample nonce"
  EXPECT_EQ(nonce, "dGhlIHNhbXBsZSBub25jZQ==");
  // The upper-case digits here must also decode to the same bytes as the lower-case ones.
  EXPECT_EQ(kyr::EncodeBase64Hex("7468652073616D706C65206E6F6E6365f"), nonce);  // odd last digit ignored
  EXPECT_EQ(kyr::EncodeBase64Hex("666f6f6"), "Zm9v");
  EXPECT_EQ(kyr::EncodeBase64Hex(""), "");
  EXPECT_THROW(kyr::EncodeBase64Hex("0g"), kyr::Exception);
}

TEST(Random, GuidsAreVersion4UpperHexAndDistinct) {
  const std::string a = kyr::NewGuid();
  const std::string b = kyr::NewGuid();
  ASSERT_EQ(a.size(), 32U);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Without dashes, digit 12 holds the version and digit 16 the variant, whose top bits 10 allow
  // only 8, 9, A or B.
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(std::string("89AB").find(a[16]), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Random, BytesFillLargeBuffersAndDiffer) {
  // 1 MiB plus 3 bytes leaves an uneven tail, and the zero fill makes unwritten bytes show up.
  std::vector<std::uint8_t> large((1U << 20U) + 3, 0);
  kyr::GetRandomBytes(large.data(), large.size());
  // 64 random bytes are all zero with a chance of 2^-512, so a count of 64 means the tail was left
  // untouched.
  EXPECT_NE(std::count(large.end() - 64, large.end(), std::uint8_t{0}), 64);  // the tail was written too
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  kyr::GetRandomBytes(first.data(), first.size());
  kyr::GetRandomBytes(second.data(), second.size());
  EXPECT_NE(first, second);
}

}  // namespace
