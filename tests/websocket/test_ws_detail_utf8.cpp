// The UTF-8 checker against a plain reference decoder, with the fast ASCII path crossed at every offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "websocket/detail/Utf8Checker.h"

using kyr::detail::IsValidUTF8;

namespace {

// Decodes code point by code point and refuses overlong forms, surrogates and values above U+10FFFF.
bool Reference(const std::vector<std::uint8_t>& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      // ASCII bytes stand alone, so they skip the length and range checks below.
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The subtraction cannot wrap because i < s.size() holds here, and the check keeps the loop
    // below from reading past the end.
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Indexed by sequence length, so entries 0 and 1 are only padding. C0 80 decodes to 0, below
    // the two-byte minimum 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800 and is
    // refused as a surrogate.
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

TEST(WSDetailUtf8, EveryShortSequence) {
  // All one- and two-byte inputs, and all three-byte inputs that start with a lead byte.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::vector<std::uint8_t> s = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
      ASSERT_EQ(IsValidUTF8(s.data(), 1), Reference({s[0]})) << a;
      ASSERT_EQ(IsValidUTF8(s.data(), 2), Reference(s)) << a << " " << b;
      if (a < 0xE0) continue;
      // The third byte runs from 0x70 to 0xC7, which covers the continuation range 0x80 to 0xBF
      // and some values on either side without paying for all 256.
      for (int c = 0x70; c < 0xC8; ++c) {
        const std::vector<std::uint8_t> t = {s[0], s[1], static_cast<std::uint8_t>(c)};
        ASSERT_EQ(IsValidUTF8(t.data(), 3), Reference(t)) << a << " " << b << " " << c;
      }
    }
  }
}

TEST(WSDetailUtf8, SequencesAtEveryOffsetOfAnAsciiText) {
  const std::vector<std::vector<std::uint8_t>> inserts = {
      {0xE2, 0x82, 0xAC}, {0xF0, 0x9F, 0x98, 0x80}, {0xC3, 0x28}, {0xED, 0xA0, 0x80}, {0xFF}, {0xE2, 0x82}};
  for (const auto& insert : inserts) {
    // At 0 the insert leads the text and at 80 it ends it. In between it follows ASCII runs of
    // each length, so a checker that skips blocks of ASCII meets the sequence at every position
    // within a block.
    for (std::size_t at = 0; at <= 80; ++at) {
      std::vector<std::uint8_t> s(80, 'a');
      s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
      ASSERT_EQ(IsValidUTF8(s.data(), s.size()), Reference(s)) << at;
      // Cut just after the insert: a truncated sequence at the very end.
      ASSERT_EQ(IsValidUTF8(s.data(), at + insert.size() - 1),
                Reference({s.begin(), s.begin() + static_cast<std::ptrdiff_t>(at + insert.size() - 1)}))
          << at;
    }
  }
}

TEST(WSDetailUtf8, RandomTexts) {
  std::mt19937 rng(11);
  const std::vector<std::uint8_t> pieces[] = {
      {'x'}, {0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {0xF4, 0x8F, 0xBF, 0xBF}};
  int invalid = 0;
  for (int n = 0; n < 3000; ++n) {
    std::vector<std::uint8_t> s;
    const std::size_t len = rng() % 200;
    while (s.size() < len) {
      // Three picks in four are a plain 'x', which gives ASCII runs broken by longer sequences.
      // Whole pieces are added, so the text is valid at this point and may exceed len by up to
      // three bytes.
      const auto& p = pieces[rng() % 4 == 0 ? 1 + rng() % 3 : 0];
      s.insert(s.end(), p.begin(), p.end());
    }
    // Odd rounds overwrite one byte. The text can still be valid afterwards, for example when one
    // ASCII byte replaces another, so the expectation comes from Reference and not from the round
    // number. The empty check avoids a modulo by zero.
    if (n % 2 == 1 && !s.empty()) s[rng() % s.size()] = static_cast<std::uint8_t>(rng());
    const bool expected = Reference(s);
    invalid += expected ? 0 : 1;
    ASSERT_EQ(IsValidUTF8(s.data(), s.size()), expected) << n;
  }
  // Makes sure that the damaged rounds, 1500 at most, really produced enough invalid texts for the
  // comparison to mean something.
  EXPECT_GT(invalid, 300);
}

}  // namespace
