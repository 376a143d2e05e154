/*
 * Checks the texts that make up a signed request: percent-encoded values, one value replaced in a
 * finished query, the HMAC-SHA256 signature, and numbers with eight decimals. The string functions
 * are checked against fixed pairs of input and result. FormatNumber8 is checked against fixed
 * texts, first under a locale with a decimal comma, then against std::to_chars over 200000
 * generated doubles. UseCommaLocale changes state of the whole process, so the test that calls it
 * puts the classic locales back at its end.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <random>
#include <string>

#include "base/kyrBase_Helpers.h"
#include "binance/kyrBinance_Query.h"
#include "sim_process.h"

namespace {

TEST(BinanceQuery, EncodeQueryValue) {
  EXPECT_EQ(kyr::EncodeQueryValue("BTCUSDT"), "BTCUSDT");
  EXPECT_EQ(kyr::EncodeQueryValue("0.10000000"), "0.10000000");
  EXPECT_EQ(kyr::EncodeQueryValue("my-id_1.x~"), "my-id_1.x~");
  // A space becomes %20 and a literal + becomes %2B, because a reader that takes + for a space
  // would otherwise change the value.
  EXPECT_EQ(kyr::EncodeQueryValue("a&b=c d#e+f/%"), "a%26b%3Dc%20d%23e%2Bf%2F%25");
  // One character of three UTF-8 bytes gives three escapes: encoding goes byte by byte.
  EXPECT_EQ(kyr::EncodeQueryValue("\xef\xbc\x91"), "%EF%BC%91");
}

TEST(BinanceQuery, ReplaceQueryValue) {
  EXPECT_EQ(kyr::ReplaceQueryValue("symbol=A&timestamp=1000&x=2", "timestamp", "5000"),
            "symbol=A&timestamp=5000&x=2");
  EXPECT_EQ(kyr::ReplaceQueryValue("timestamp=1", "timestamp", "2"), "timestamp=2");
  // The name has to match a whole parameter name: mytimestamp ends in timestamp but keeps its 1.
  EXPECT_EQ(kyr::ReplaceQueryValue("mytimestamp=1&timestamp=3", "timestamp", "2"),
            "mytimestamp=1&timestamp=2");
  EXPECT_EQ(kyr::ReplaceQueryValue("a=1", "timestamp", "2"), "a=1");
}

// The exchange's documented signing example, byte for byte.
TEST(BinanceQuery, WorkedSignatureExample) {
  const std::string secret = "NhqMdurVZNhDcYAxH3XZu3Mcz5G0HFvS2l1XCnSvHtJF41MWplbaD0D1H7pFTf7v";
  EXPECT_EQ(kyr::GetHMACSHA256("symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&"
                               "recvWindow=5000&timestamp=1499827319559",
                               secret),
            "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
  // The signature is computed over the percent-encoded text, so encoding has to come before
  // signing.
  const std::string encoded = "symbol=" +
                              kyr::EncodeQueryValue(
                                  "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94"
                                  "\xef\xbc\x95\xef\xbc\x96") +
                              "&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&"
                              "timestamp=1499827319559";
  EXPECT_EQ(kyr::GetHMACSHA256(encoded, secret),
            "e1353ec6b14d888f1164ae9af8228a3dbd508bc82eb867db8ab6046442f33ef3");
}

// A locale whose decimal separator is a comma: the C library's, and the C++ global one.
bool UseCommaLocale() {
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    const std::string dir = kyrtest::TempPath("locales");
    const std::string command =
        "mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 2>/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    // glibc looks for compiled locales in LOCPATH, so it has to be set before the second
    // setlocale.
    setenv("LOCPATH", dir.c_str(), 1);
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) return false;
  }
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The locale owns the facet: its reference count starts at zero, so the last locale that holds
  // it deletes it.
  std::locale::global(std::locale(std::locale::classic(), new Comma));
  return true;
}

TEST(BinanceQuery, FormatNumberIgnoresTheLocale) {
  if (!UseCommaLocale()) GTEST_SKIP() << "no comma-decimal locale can be made here";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  // Proves that the comma is in force; without it the table could pass under an ordinary locale.
  ASSERT_STREQ(probe, "1,5");
  struct TCase {
    double Value;
    const char* Text;
  };
  const TCase cases[] = {{0.1, "0.10000000"},
                         {1234.5, "1234.50000000"},
                         {-2, "-2.00000000"},
                         {0, "0.00000000"},
                         {1234567.123456789, "1234567.12345679"},
                         {0.000000004, "0.00000000"},
                         {-0.000000004, "0.00000000"},
                         {20000, "20000.00000000"}};
  for (const TCase& c : cases) EXPECT_EQ(kyr::FormatNumber8(c.Value), c.Text) << c.Text;
  std::setlocale(LC_NUMERIC, "C");
  std::locale::global(std::locale::classic());
}

TEST(BinanceQuery, FormatNumberRoundsTheExactBinaryValue) {
  struct TCase {
    double Value;
    const char* Text;
  };
  // 0.001953125 is 2 to the power of -9 and held exactly, so its ninth decimal is a true tie:
  // 0.00195312|5 stays at the even 2, while 0.00585937|5 goes up from 7 to 8.
  const TCase cases[] = {{0.000000005, "0.00000001"},  // the double lies just above the half
                         {-0.000000005, "-0.00000001"},
                         {1e-9, "0.00000000"},
                         {0.001953125, "0.00195312"},  // an exact tie rounds to even
                         {0.005859375, "0.00585938"},
                         {123456789.123456789, "123456789.12345679"},
                         {-0.0, "0.00000000"},
                         {-1e-300, "0.00000000"},
                         {4.9e-324, "0.00000000"},
                         {184467440737.09551615, "184467440737.09552002"},  // past 2^64 hundred-millionths
                         {1e15, "1000000000000000.00000000"},
                         {-1e20, "-100000000000000000000.00000000"},
                         {std::numeric_limits<double>::infinity(), "inf"},
                         {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const TCase& c : cases) EXPECT_EQ(kyr::FormatNumber8(c.Value), c.Text) << c.Text;

  // Against the standard library's exact fixed formatting over a spread of magnitudes and bit patterns.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    // Even rounds turn 64 random bits into a double, infinities and NaN included; odd rounds scale
    // a 53-bit integer by a power of two from -1 to -89.
    const double value = i % 2 == 0 ? std::bit_cast<double>(random())
                                    : std::ldexp(static_cast<double>(random() >> 11), -(i % 90));
    // The longest finite value has 309 digits before the point; with sign, point and eight
    // decimals that makes 319 characters.
    char buffer[400];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 8);
    if (error != std::errc() || std::isnan(value)) continue;
    std::string expected(buffer, end);
    // to_chars keeps the sign of a value that rounds to zero, as in -0.00000000, while
    // FormatNumber8 drops it.
    if (expected.find_first_not_of("-0.") == std::string::npos) expected = "0.00000000";
    ASSERT_EQ(kyr::FormatNumber8(value), expected) << std::hexfloat << value;
  }
}

}  // namespace
