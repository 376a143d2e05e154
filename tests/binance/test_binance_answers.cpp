// The answers of the exchange that the stream components read without a connection: the listen-key answer.
#include <gtest/gtest.h>

#include <string>

#include "base/kyrBase_Exception.h"
#include "binance/kyrWebSocket_API_Binance.h"

namespace {

TEST(ListenKeyAnswer, GivesTheKeyOfAnAnswerAndNothingElse) {
  struct TCase {
    const char* Answer;
    const char* Key;
  } const cases[] = {
      {R"({"listenKey":"pqia91ma19a5s61cv6a81va65sdf19v8a65a1a5s61cv6a81va65sdf19v8a65a1"})",
       "pqia91ma19a5s61cv6a81va65sdf19v8a65a1a5s61cv6a81va65sdf19v8a65a1"},
      {R"({ "listenKey" : "Ab-._~9" , "other":1 })", "Ab-._~9"},
      {R"({"code":-1125,"msg":"This listenKey does not exist."})", ""},
      {R"({})", ""},
      {"<html>502 Bad Gateway</html>", ""},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(kyr::ReadListenKey(c.Answer), c.Key) << c.Answer;
}

// The key is put into the stream's path and the keep-alive's query as it stands: one that would change
// either is refused.
TEST(ListenKeyAnswer, RefusesAKeyThatWouldChangeTheURL) {
  for (const char* answer :
       {R"({"listenKey":"../order?symbol=BTCUSDT"})", R"({"listenKey":"abc&timestamp=1"})",
        R"({"listenKey":"abc#x"})", R"({"listenKey":"abc def"})", R"({"listenKey":"abc\r\nHost: elsewhere"})",
        R"({"listenKey":"abc%2F"})"}) {
    EXPECT_THROW(kyr::ReadListenKey(answer), kyr::Exception) << answer;
  }
}

}  // namespace
