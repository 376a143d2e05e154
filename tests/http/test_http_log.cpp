/*
 * Checks the building blocks of the traffic log without any network: the masking of secrets in a
 * text, the layout of an entry, and the writing of one file by several writers at once. The first
 * two are plain functions compared with fixed results, while the last uses real threads and a
 * temporary file that is read back once all of them have ended.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/kyrHTTP_Log.h"
#include "sim_process.h"

namespace {

TEST(HttpLog, MasksSecretsAndNothingElse) {
  struct TCase {
    const char* In;
    const char* Out;
  };
  // Each masked character becomes one star, so the length of the text stays the same: key42 turns
  // into five stars. For the authorization headers the scheme is masked as well, so "Bearer tok"
  // gives ten. Line breaks, names and other parameters have to come out unchanged, and so does
  // listenKeyExpired, which is a value and not the member's name.
  const TCase cases[] = {
      {"GET /api/v3/account?timestamp=1&signature=abc123 HTTP/1.1\r\nX-MBX-APIKEY: key42\r\n\r\n",
       "GET /api/v3/account?timestamp=1&signature=****** HTTP/1.1\r\nX-MBX-APIKEY: *****\r\n\r\n"},
      {"x-mbx-apikey: k\r\nauthorization: Bearer tok\r\nProxy-Authorization: Basic zz\r\nHost: a\r\n",
       "x-mbx-apikey: *\r\nauthorization: **********\r\nProxy-Authorization: ********\r\nHost: a\r\n"},
      // a form body, and a listen key as parameter and as JSON member with any spacing
      {"symbol=A&timestamp=2&signature=ff", "symbol=A&timestamp=2&signature=**"},
      {"listenKey=KEY&x=1", "listenKey=***&x=1"},
      {"{\"listenKey\": \"abc\"}", "{\"listenKey\": \"***\"}"},
      {"{\"e\":\"listenKeyExpired\",\"listenKey\":\"k1\"}",
       "{\"e\":\"listenKeyExpired\",\"listenKey\":\"**\"}"},
      // a parameter whose name only ends in "signature" is not a signature
      {"a=1&mysignature=2", "a=1&mysignature=2"},
      // WebSocket request lines
      {"GET /kyr/auth/url/bob/secret HTTP/1.1\r\n", "GET /kyr/auth/url/***/****** HTTP/1.1\r\n"},
      {"GET /ws/LISTENKEY HTTP/1.1\r\nHost: h\r\n", "GET /ws/********* HTTP/1.1\r\nHost: h\r\n"},
      {"GET /dstream/ws/K2?x=1 HTTP/1.1\r\n", "GET /dstream/ws/**?x=1 HTTP/1.1\r\n"},
      {"GET /fstream/private/ws?listenKey=K3&events=A HTTP/1.1\r\n",
       "GET /fstream/private/ws?listenKey=**&events=A HTTP/1.1\r\n"},
      {"GET /ws HTTP/1.1\r\n", "GET /ws HTTP/1.1\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(kyr::MaskSecrets(c.In), c.Out) << c.In;
  }
}

TEST(HttpLog, LineFormat) {
  const std::string line = kyr::FormatLogLine("Sent", "GET / HTTP/1.1\r\n", std::chrono::system_clock::now());
  EXPECT_EQ(line.rfind("Sent ", 0), 0U);
  // The text brings its own line break and the entry adds another, hence two in a row.
  EXPECT_NE(line.find(": GET / HTTP/1.1\r\n\r\n"), std::string::npos);
  EXPECT_EQ(kyr::FormatLogStat("Connected."), "Stat Connected.\r\n");
}

TEST(HttpLog, WritersOfOneFileNeverInterleave) {
  const std::string path = kyrtest::TempPath("interleave.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&path, t] {
      kyr::TkyrIdLogFileClient file(path);
      // Each thread opens the file through an object of its own, so the writers share nothing but
      // the path. A failed ASSERT leaves only this lambda, and the counts below then fall short.
      ASSERT_TRUE(file.Activate());
      for (int i = 0; i < 200; ++i) file.LogSent(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = kyrtest::ReadFile(path);
  // One line break per entry: 4 threads with 200 entries each make 800.
  EXPECT_EQ(kyrtest::CountOf(text, "\r\n"), 800U);
  // Each thread writes its own letter, a to d. A foreign byte inside an entry would break its run
  // of 100 equal letters, and the count would drop below 200.
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(kyrtest::CountOf(text, std::string(100, static_cast<char>('a' + t))), 200U);
}

}  // namespace
