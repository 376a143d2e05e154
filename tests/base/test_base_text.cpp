#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/kyrBase_Classes.h"
#include "base/kyrBase_Helpers.h"

namespace {

TEST(MatchesMask, Table) {
  struct TCase {
    const char* Text;
    const char* Mask;
    bool Match;
  };
  const TCase cases[] = {
      {"HTTP/1.1 101 Switching Protocols", "HTTP/1.1 101*", true},
      {"http/1.1 101 switching protocols", "HTTP/1.1 101*", true},
      {"HTTP/1.1 200 OK", "HTTP/1.1 101*", false},
      {"Upgrade: websocket", "upgrade: *", true},
      {"Upgrade:websocket", "upgrade: *", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"ab", "ab?", false},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"", "?", false},
      {"abc", "a*b*c", true},
      {"abcbc", "a*bc", true},
      {"abcd", "a*c", false},
      {"abc", "***", true},
      {"a*c", "a*c", true},
      {"\xc3\x84x", "?X", true},  // a two-byte UTF-8 character is one "?"
      {"\xc3\x84x", "??X", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*a*a*c", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(kyr::MatchesMask(c.Text, c.Mask), c.Match) << c.Text << " ~ " << c.Mask;
}

// A hostile header line against a many-star mask must not take exponential time.
TEST(MatchesMask, ManyStarsOnLongTextFinish) {
  const std::string text(20000, 'a');
  std::string mask;
  for (int i = 0; i < 200; ++i) mask += "*a";
  EXPECT_FALSE(kyr::MatchesMask(text, mask + "*b"));
  EXPECT_TRUE(kyr::MatchesMask(text, mask + "*"));
}

TEST(TextHelpers, ReplaceContainsAppend) {
  EXPECT_EQ(kyr::StringReplaceAll("1,5,,2", ",", "."), "1.5..2");
  EXPECT_EQ(kyr::StringReplaceAll("aaa", "aa", "a"), "aa");
  EXPECT_EQ(kyr::StringReplaceAll("Abc", "a", "x"), "Abc");
  EXPECT_EQ(kyr::StringReplaceAll("abc", "", "x"), "abc");
  EXPECT_TRUE(kyr::ContainsText("Connection: Keep-Alive, UPGRADE", "upgrade"));
  EXPECT_FALSE(kyr::ContainsText("Connection: close", "upgrade"));
  EXPECT_TRUE(kyr::ContainsText("x", ""));
  kyr::TBytes dest{1, 2};
  kyr::AppendBytes({3, 4}, dest);
  kyr::AppendBytes(dest, dest);
  EXPECT_EQ(dest, (kyr::TBytes{1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(TextHelpers, PercentEncodingKeepsUnreservedAndTheGivenCharacters) {
  struct Case {
    std::string_view text;
    std::string_view keep;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"BTCUSDT-0.1_x~", "", "BTCUSDT-0.1_x~"},
      {"a b&c=d/e?f#%", "", "a%20b%26c%3Dd%2Fe%3Ff%23%25"},
      {"\xC3\xA9\x01\x7F", "", "%C3%A9%01%7F"},
      {"us:pa@ss/w?", "!$&'()*+,;=:@", "us:pa@ss%2Fw%3F"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string out = "q=";
    kyr::AppendPercentEncoded(out, c.text, c.keep);
    EXPECT_EQ(out, "q=" + std::string(c.encoded)) << c.text;
  }
}

TEST(KeepStreamTail, KeepsLastBytesAtTheStart) {
  kyr::TBytes stream{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  kyr::KeepStreamTail(stream, 3);
  EXPECT_EQ(stream, (kyr::TBytes{8, 9, 10}));
  kyr::KeepStreamTail(stream, 3);
  EXPECT_EQ(stream, (kyr::TBytes{8, 9, 10}));
  kyr::KeepStreamTail(stream, 5);  // shorter than the count: unchanged
  EXPECT_EQ(stream, (kyr::TBytes{8, 9, 10}));
  kyr::KeepStreamTail(stream, 0);
  EXPECT_TRUE(stream.empty());

  std::string big(40000, 'x');
  big.replace(big.size() - 32768, 1, "y");
  kyr::KeepStreamTail(big, 32768);
  EXPECT_EQ(big.size(), 32768U);
  EXPECT_EQ(big.front(), 'y');
}

TEST(DelimitedStringList, SplitsOnlyAtTheDelimiter) {
  kyr::TkyrDelimitedStringList list;
  list.SetDelimitedText("permessage-deflate; client_max_window_bits, x-webkit-deflate-frame");
  ASSERT_EQ(list.Count(), 2U);
  EXPECT_EQ(list[0], "permessage-deflate; client_max_window_bits");
  EXPECT_EQ(list[1], " x-webkit-deflate-frame");
  list.SetDelimitedText("\"a,b\" c");
  ASSERT_EQ(list.Count(), 2U);
  EXPECT_EQ(list[0], "\"a");
  EXPECT_EQ(list[1], "b\" c");
  list.SetDelimitedText("a,");
  EXPECT_EQ(list.Strings, (std::vector<std::string>{"a", ""}));
  list.SetDelimitedText("");
  EXPECT_EQ(list.Count(), 0U);
  list.Delimiter = ';';
  list.SetDelimitedText("x=1; y=2");
  EXPECT_EQ(list.Strings, (std::vector<std::string>{"x=1", " y=2"}));
  EXPECT_EQ(list.GetDelimitedText(), "x=1; y=2");
}

TEST(ParseURL, Table) {
  struct TCase {
    const char* URL;
    bool Ok;
    const char* Protocol = "";
    const char* Host = "";
    const char* Port = "";
    const char* Path = "";
    const char* Params = "";
    const char* User = "";
    const char* Password = "";
  };
  const TCase cases[] = {
      {"wss://stream.binance.com:9443/ws", true, "wss", "stream.binance.com", "9443", "/ws", "", "", ""},
      {"ws://localhost", true, "ws", "localhost", "", "/", "", "", ""},  // no path: "/"
      {"wss://example.com?x=1", true, "wss", "example.com", "", "/", "x=1", "", ""},
      {"WSS://Example.com/a/b/doc.html?x=1&y=2#frag", true, "WSS", "Example.com", "", "/a/b/doc.html",
       "x=1&y=2", "", ""},
      {"wss://h:9443/stream?streams=btcusdt@ticker/ethusdt@depth", true, "wss", "h", "9443", "/stream",
       "streams=btcusdt@ticker/ethusdt@depth", "", ""},
      {"ws://[::1]:8080/chat", true, "ws", "::1", "8080", "/chat", "", "", ""},
      {"wss://[2001:db8::7]/", true, "wss", "2001:db8::7", "", "/", "", "", ""},
      {"https://user:s%40cret@api.example.com:8443/v1?q=1", true, "https", "api.example.com", "8443", "/v1",
       "q=1", "user", "s%40cret"},
      {"ws://me@[::1]:1/", true, "ws", "::1", "1", "/", "", "me", ""},
      {"tcp://10.0.0.1:5000", true, "tcp", "10.0.0.1", "5000", "/", "", "", ""},
      {"ws://host:/x", true, "ws", "host", "", "/x", "", "", ""},
      {"ws://host:65535/", true, "ws", "host", "65535", "/", "", "", ""},
      {"ws://h/caf\xc3\xa9?q=\xc3\xa9", true, "ws", "h", "", "/caf\xc3\xa9", "q=\xc3\xa9", "", ""},
      {"", false},
      {"example.com/ws", false},
      {"ws:/host/", false},
      {"://host/", false},
      {"1ws://host/", false},
      {"ws://host:80a/", false},
      {"ws://host:65536/", false},
      {"ws://host:99999999999999999999/", false},
      {"ws://[::1/", false},
      {"ws://[zz::1]/", false},
      {"ws://[::1]x/", false},
      {"ws://ho st/", false},
      {"ws://h/pa th", false},
      {"ws://h/a?b c", false},
      {"ws://h/%zz", false},
      {"ws://h/%4", false},
      {"ws://evil.com@good.com@x/", false},  // two "@": no host may carry user-info
      {"ws://h/\x01", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.URL);
    std::string protocol, host, port, path, params, user, password;
    const bool ok = kyr::ParseURL(c.URL, protocol, host, port, path, params, user, password);
    ASSERT_EQ(ok, c.Ok);
    if (!ok) continue;
    EXPECT_EQ(protocol, c.Protocol);
    EXPECT_EQ(host, c.Host);
    EXPECT_EQ(port, c.Port);
    EXPECT_EQ(path, c.Path);
    EXPECT_EQ(params, c.Params);
    EXPECT_EQ(user, c.User);
    EXPECT_EQ(password, c.Password);
    std::string protocol5, host5, port5, path5, params5;
    EXPECT_TRUE(kyr::ParseURL(c.URL, protocol5, host5, port5, path5, params5));
    EXPECT_EQ(host5, host);
  }
}

TEST(TimeAndFiles, TicksPathsAndLibraryFolder) {
  EXPECT_EQ(kyr::GetTickDiff(100, 40), -60);
  EXPECT_EQ(kyr::GetTickDiff(UINT64_MAX, 1), 2);
  const std::uint64_t t0 = kyr::GetTicks();
  EXPECT_GE(kyr::GetTickDiff(t0, kyr::GetTicks()), 0);

  const std::string folder = kyr::GetApplicationPath();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_EQ(folder.back(), '/');
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  kyr::SetOpenSSLLibraryPath("/opt/ssl");
  EXPECT_EQ(kyr::GetOpenSSLLibraryPath(), "/opt/ssl/");
  kyr::SetOpenSSLLibraryPath("/opt/ssl/");
  EXPECT_EQ(kyr::GetOpenSSLLibraryPath(), "/opt/ssl/");
  kyr::SetOpenSSLLibraryPath("");
  EXPECT_EQ(kyr::GetOpenSSLLibraryPath(), "");
}

}  // namespace
