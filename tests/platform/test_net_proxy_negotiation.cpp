// The proxy handshakes as byte exchanges, without sockets.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/net/detail/kyrNet_HTTPConnect.h"
#include "platform/net/detail/kyrNet_Socks4.h"
#include "platform/net/detail/kyrNet_Socks5.h"
#include "platform/net/kyrNet_Exceptions.h"

using kyr::TBytes;
using kyr::platform::EProxyError;
using kyr::platform::detail::THTTPConnectNegotiation;
using kyr::platform::detail::TProxyNegotiation;
using kyr::platform::detail::TSocks4Negotiation;
using kyr::platform::detail::TSocks5Negotiation;
using TStatus = TProxyNegotiation::TStatus;

namespace {

const std::array<std::uint8_t, 4> Loopback{127, 0, 0, 1};

std::string Text(const TBytes& aBytes) {
  return {aBytes.begin(), aBytes.end()};
}

TBytes Bytes(std::initializer_list<int> aValues) {
  TBytes bytes;
  for (const int value : aValues) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Feeds aAnswer in pieces of aPiece bytes; returns the status of the last feed and the bytes consumed in all.
TStatus FeedInPieces(TProxyNegotiation& aNegotiation, const std::string& aAnswer, std::size_t aPiece,
                     std::size_t& aConsumed) {
  aConsumed = 0;
  TStatus status = TStatus::NeedMore;
  for (std::size_t at = 0; at < aAnswer.size() && status == TStatus::NeedMore; at += aPiece) {
    const std::size_t size = std::min(aPiece, aAnswer.size() - at);
    std::size_t consumed = 0;
    TBytes send;
    status =
        aNegotiation.Feed(reinterpret_cast<const std::uint8_t*>(aAnswer.data()) + at, size, consumed, send);
    aConsumed += consumed;
    if (status == TStatus::NeedMore) {
      EXPECT_EQ(consumed, size);
    }
  }
  return status;
}

TEST(ProxyHTTPConnect, RequestCarriesTargetAndBasicCredentialsOnlyWhenAUserIsGiven) {
  THTTPConnectNegotiation plain("example.test", 9443, "", "");
  EXPECT_EQ(Text(plain.Start()), "CONNECT example.test:9443 HTTP/1.1\r\nHost: example.test:9443\r\n\r\n");
  THTTPConnectNegotiation credentials("::1", 443, "alice", "wonder land");
  EXPECT_EQ(Text(credentials.Start()),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
            "Proxy-Authorization: Basic YWxpY2U6d29uZGVyIGxhbmQ=\r\n\r\n");
  THTTPConnectNegotiation injected("host\r\nX-Evil: 1", 80, "", "");
  EXPECT_THROW(injected.Start(), EProxyError);
}

TEST(ProxyHTTPConnect, AnswerEndsAtItsBlankLineWhateverThePieces) {
  const std::string tunnel = "\x16\x03\x01 server bytes";
  for (const std::string answer :
       {"HTTP/1.1 200 Connection established\r\n\r\n", "HTTP/1.0 200 OK\r\nProxy-Agent: test\r\n\r\n",
        "HTTP/1.1 204 No Content\n\n"}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      THTTPConnectNegotiation negotiation("h", 1, "", "");
      std::size_t consumed = 0;
      EXPECT_EQ(FeedInPieces(negotiation, answer + tunnel, piece, consumed), TStatus::Done) << answer;
      EXPECT_EQ(consumed, answer.size()) << "the tunnel's first bytes stay in the socket";
    }
  }
}

TEST(ProxyHTTPConnect, RefusalsAndNonsenseRaiseWithTheProxysStatusLine) {
  struct TCase {
    std::string User;
    std::string Answer;
    std::string Message;
  };
  const TCase cases[] = {
      {"", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "407 Proxy Authentication Required (the proxy needs a user name and password)"},
      {"bob", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "did not accept the user name and password"},
      {"", "HTTP/1.1 403 Forbidden\r\n\r\n", "refused the tunnel to h:1: HTTP/1.1 403 Forbidden"},
      {"", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "not HTTP"},
      {"", "HTTP/1.1 2x0 OK\r\n\r\n", "not HTTP"},
  };
  for (const TCase& test : cases) {
    THTTPConnectNegotiation negotiation("h", 1, test.User, "pw");
    std::size_t consumed = 0;
    try {
      FeedInPieces(negotiation, test.Answer, 5, consumed);
      ADD_FAILURE() << "accepted: " << test.Answer;
    } catch (const EProxyError& error) {
      EXPECT_NE(std::string(error.what()).find(test.Message), std::string::npos) << error.what();
    }
  }
  THTTPConnectNegotiation endless("h", 1, "", "");
  std::size_t consumed = 0;
  EXPECT_THROW(FeedInPieces(endless, "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), 512, consumed),
               EProxyError);
}

TEST(ProxySocks4, RequestsNameAnAddressOrLetTheProxyResolve) {
  TSocks4Negotiation socks4(Loopback, 0x1F90, "kyr");
  EXPECT_EQ(socks4.Start(), Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1, 'k', 'y', 'r', 0}));
  TSocks4Negotiation socks4a("localhost", 80, "");
  EXPECT_EQ(socks4a.Start(),
            Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0}));
  TSocks4Negotiation literal("10.1.2.3", 80, "u");
  EXPECT_EQ(literal.Start(), Bytes({4, 1, 0, 80, 10, 1, 2, 3, 'u', 0}));
  TSocks4Negotiation zero(std::string("a\0b", 3), 80, "");
  EXPECT_THROW(zero.Start(), EProxyError);
}

TEST(ProxySocks4, OnlyCode90OpensTheTunnel) {
  const std::string granted("\x00\x5A\x00\x50\x7F\x00\x00\x01", 8);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    TSocks4Negotiation negotiation(Loopback, 80, "");
    std::size_t consumed = 0;
    EXPECT_EQ(FeedInPieces(negotiation, granted + "tunnel", piece, consumed), TStatus::Done);
    EXPECT_EQ(consumed, 8U);
  }
  for (const int code : {91, 92, 93, 0}) {
    TSocks4Negotiation negotiation(Loopback, 80, "");
    std::size_t consumed = 0;
    std::string answer("\x00\x00\x00\x00\x00\x00\x00\x00", 8);
    answer[1] = static_cast<char>(code);
    EXPECT_THROW(FeedInPieces(negotiation, answer, 8, consumed), EProxyError) << code;
  }
  TSocks4Negotiation notSocks(Loopback, 80, "");
  std::size_t consumed = 0;
  EXPECT_THROW(FeedInPieces(notSocks, "HTTP/1.1", 8, consumed), EProxyError);
}

TEST(ProxySocks5, NoAuthenticationConnectsByName) {
  TSocks5Negotiation negotiation("localhost", 443, "", "");
  EXPECT_EQ(negotiation.Start(), Bytes({5, 1, 0}));
  std::size_t consumed = 0;
  TBytes send;
  const TBytes method = Bytes({5, 0});
  EXPECT_EQ(negotiation.Feed(method.data(), method.size(), consumed, send), TStatus::NeedMore);
  EXPECT_EQ(send, Bytes({5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 1, 0xBB}));
  // A reply with a bound name, followed by tunnel bytes.
  send.clear();
  const TBytes reply = Bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80, 'X', 'Y'});
  EXPECT_EQ(negotiation.Feed(reply.data(), reply.size(), consumed, send), TStatus::Done);
  EXPECT_EQ(consumed, 10U);
  EXPECT_TRUE(send.empty());
}

TEST(ProxySocks5, UserAndPasswordAreSentAfterTheProxyChoosesThem) {
  TSocks5Negotiation negotiation("::1", 8080, "bob", "pw");
  EXPECT_EQ(negotiation.Start(), Bytes({5, 1, 2}));
  std::size_t consumed = 0;
  TBytes send;
  const TBytes method = Bytes({5, 2});
  negotiation.Feed(method.data(), method.size(), consumed, send);
  EXPECT_EQ(send, Bytes({1, 3, 'b', 'o', 'b', 2, 'p', 'w'}));
  send.clear();
  const TBytes accepted = Bytes({1, 0});
  negotiation.Feed(accepted.data(), accepted.size(), consumed, send);
  TBytes expected = Bytes({5, 1, 0, 4});
  expected.insert(expected.end(), 15, 0);
  expected.push_back(1);
  expected.insert(expected.end(), {0x1F, 0x90});
  EXPECT_EQ(send, expected);
  // An IPv6 bound address, fed one byte at a time.
  TBytes reply = Bytes({5, 0, 0, 4});
  reply.insert(reply.end(), 18, 0);
  for (std::size_t i = 0; i < reply.size(); ++i) {
    send.clear();
    const auto status = negotiation.Feed(&reply[i], 1, consumed, send);
    EXPECT_EQ(status, i + 1 == reply.size() ? TStatus::Done : TStatus::NeedMore) << i;
  }
}

TEST(ProxySocks5, AnswersThatArriveTogetherWaitForTheRequestBetweenThem) {
  TSocks5Negotiation negotiation("h", 1, "bob", "pw");
  negotiation.Start();
  const TBytes both = Bytes({5, 2, 1, 0});
  std::size_t consumed = 0;
  TBytes send;
  EXPECT_EQ(negotiation.Feed(both.data(), both.size(), consumed, send), TStatus::NeedMore);
  EXPECT_EQ(consumed, 2U) << "the login's answer is read after the login went out";
  EXPECT_EQ(send, Bytes({1, 3, 'b', 'o', 'b', 2, 'p', 'w'}));
  send.clear();
  EXPECT_EQ(negotiation.Feed(both.data() + 2, 2, consumed, send), TStatus::NeedMore);
  EXPECT_EQ(consumed, 2U);
  EXPECT_EQ(send, Bytes({5, 1, 0, 3, 1, 'h', 0, 1}));
}

TEST(ProxySocks5, RefusalsRaiseClearErrors) {
  struct TCase {
    std::string User;
    TBytes Answer;  // after the greeting (and the login when a user is given)
    std::string Message;
  };
  const TCase cases[] = {
      {"", Bytes({5, 0xFF}), "needs a user name and password"},
      {"bob", Bytes({5, 0xFF}), "does not take user name and password"},
      {"bob", Bytes({5, 2, 1, 1}), "did not accept the user name and password"},
      {"", Bytes({5, 2}), "not offered"},
      {"", Bytes({4, 0}), "not SOCKS 5"},
      {"", Bytes({5, 0, 5, 5, 0, 1}), "could not connect to h:1: connection refused"},
      {"", Bytes({5, 0, 5, 0, 0, 9, 0, 0}), "unknown address type"},
  };
  for (const TCase& test : cases) {
    TSocks5Negotiation negotiation("h", 1, test.User, "pw");
    negotiation.Start();
    try {
      for (const std::uint8_t byte : test.Answer) {
        std::size_t consumed = 0;
        TBytes send;
        negotiation.Feed(&byte, 1, consumed, send);
      }
      ADD_FAILURE() << "accepted: " << test.Message;
    } catch (const EProxyError& error) {
      EXPECT_NE(std::string(error.what()).find(test.Message), std::string::npos) << error.what();
    }
  }
  TSocks5Negotiation longUser("h", 1, std::string(256, 'u'), "");
  EXPECT_THROW(longUser.Start(), EProxyError);
}

}  // namespace
