// The simulator's stream side, driven by a Boost.Beast client and bare sockets.

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "sim_streams.h"
#include "test_sim_net_util.h"

namespace {

using namespace simtest;

// The object check comes first because value() throws on JSON that is not an object. An array or
// null therefore counts as "not a ticker" instead of ending the test with an exception.
bool IsTicker(const Json& m) {
  return m.is_object() && m.value("e", "") == "24hrTicker";
}

// Each row feeds one path and query to ParseStreamRoute and compares the parsed route. The same
// path appears with legacy off and on where that flag changes the kinds: "/fstream/ws" yields only
// the public kind without it and every kind with it.
TEST(SimStreamRoute, PathScheme) {
  struct Case {
    std::string path;
    std::string query;
    bool legacy;
    bool valid;
    exsim::Venue venue;
    unsigned kinds;
    bool combined;
    std::vector<std::string> names;
  };
  using exsim::Venue;
  const unsigned all = exsim::kStreamAll;
  // For the rows with valid = false the fields after it are fillers that nothing compares. The
  // "%40" row shows that the query is percent-decoded, and the listenKey rows show that the key
  // itself becomes the route's single name.
  const std::vector<Case> cases = {
      {"/ws", "", false, true, Venue::Spot, all, false, {}},
      {"/ws/btcusdt@ticker", "", false, true, Venue::Spot, all, false, {"btcusdt@ticker"}},
      {"/stream",
       "streams=btcusdt@ticker/!miniTicker@arr",
       false,
       true,
       Venue::Spot,
       all,
       true,
       {"btcusdt@ticker", "!miniTicker@arr"}},
      {"/stream", "streams=btcusdt%40depth5", false, true, Venue::Spot, all, true, {"btcusdt@depth5"}},
      {"/fstream/ws", "", false, true, Venue::UsdM, exsim::kStreamPublic, false, {}},
      {"/fstream/ws", "", true, true, Venue::UsdM, all, false, {}},
      {"/fstream/market/ws/btcusdt@markPrice",
       "",
       false,
       true,
       Venue::UsdM,
       exsim::kStreamMarket,
       false,
       {"btcusdt@markPrice"}},
      {"/fstream/public/stream",
       "streams=btcusdt@bookTicker",
       false,
       true,
       Venue::UsdM,
       exsim::kStreamPublic,
       true,
       {"btcusdt@bookTicker"}},
      {"/fstream/private/ws",
       "listenKey=abc&events=ORDER_TRADE_UPDATE/ACCOUNT_UPDATE",
       false,
       true,
       Venue::UsdM,
       exsim::kStreamUser,
       false,
       {"abc"}},
      {"/fstream/private/stream",
       "listenKey=abc",
       false,
       true,
       Venue::UsdM,
       exsim::kStreamUser,
       true,
       {"abc"}},
      {"/dstream/ws/btcusd_perp@ticker", "", false, true, Venue::CoinM, 0, false, {"btcusd_perp@ticker"}},
      {"/dstream/ws/btcusd_perp@ticker", "", true, true, Venue::CoinM, all, false, {"btcusd_perp@ticker"}},
      {"/api/v3/ping", "", false, false, Venue::Spot, 0, false, {}},
      {"/wsx", "", false, false, Venue::Spot, 0, false, {}},
      {"/fstream/other/ws", "", false, false, Venue::Spot, 0, false, {}},
  };
  for (const auto& c : cases) {
    auto route = exsim::ParseStreamRoute(c.path, c.query, c.legacy);
    // A disagreement about validity ends the test here, so the skip below is reached only when
    // parser and table both say the path is no stream path.
    ASSERT_EQ(route.has_value(), c.valid) << c.path;
    if (!route) continue;
    EXPECT_EQ(route->venue, c.venue) << c.path;
    EXPECT_EQ(route->kinds, c.kinds) << c.path;
    EXPECT_EQ(route->combined, c.combined) << c.path;
    EXPECT_EQ(route->names, c.names) << c.path;
  }
  // The table has no column for the events filter, so it is checked on its own here.
  auto events =
      exsim::ParseStreamRoute("/fstream/private/ws", "listenKey=k&events=ORDER_TRADE_UPDATE", false);
  EXPECT_EQ(events->events, std::vector<std::string>{"ORDER_TRADE_UPDATE"});
  // The kind follows from the stream's name alone: depth, even with level and speed suffixes, and
  // the all-symbols book ticker are public, while klines are market data.
  EXPECT_EQ(exsim::MarketStreamKind("btcusdt@depth20@100ms"), exsim::kStreamPublic);
  EXPECT_EQ(exsim::MarketStreamKind("!bookTicker"), exsim::kStreamPublic);
  EXPECT_EQ(exsim::MarketStreamKind("btcusdt@kline_1m"), exsim::kStreamMarket);
}

// Fill() returns ready WebSocket frames laid end to end. The test decodes them by hand, because
// stepping through the block by FrameSize() only works if every frame has exactly the same length.
TEST(SimBlastFrames, EqualFramesWithAFreshTimeField) {
  const std::string payload = R"({"e":"24hrTicker","s":"BTCUSDT","c":"1.5"})";
  // With an empty stream name the payload is sent bare. With a name it is wrapped as
  // {"stream":...,"data":...}, and the event has to be looked up under "data".
  for (const std::string stream : {"", "btcusdt@ticker"}) {
    exsim::BlastFrames frames(payload, stream, 4096);
    ASSERT_GT(frames.FramesPerBlock(), 1U);
    std::string_view block = frames.Fill(2);
    ASSERT_EQ(block.size(), 2 * frames.FrameSize());
    for (int i = 0; i < 2; ++i) {
      std::string_view frame = block.substr(i * frames.FrameSize(), frames.FrameSize());
      // 0x81 is a final fragment with the text opcode. Frames from a server are not masked, so the
      // payload starts right after the length field.
      EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
      std::size_t length = static_cast<unsigned char>(frame[1]);
      std::size_t headerSize = 2;
      // A length byte of 126 means that the real length follows in two bytes, high byte first:
      // 0x01 0x2c would be 1 * 256 + 44 = 300. The 127 form is not decoded, and a frame using it
      // would fail the size check below.
      if (length == 126) {
        length = (static_cast<unsigned char>(frame[2]) << 8U) | static_cast<unsigned char>(frame[3]);
        headerSize = 4;
      }
      // Header and announced length must fill the frame exactly; a spare or missing byte would
      // shift the start of every later frame in the block.
      ASSERT_EQ(headerSize + length, frame.size());
      Json message = Json::parse(frame.substr(headerSize));
      const Json& event = stream.empty() ? message : message["data"];
      if (!stream.empty()) {
        EXPECT_EQ(message["stream"], stream);
      }
      EXPECT_EQ(event["c"], "1.5");
      // Checked with ASSERT because get<std::uint64_t>() below would throw if the stamp were a
      // string.
      ASSERT_TRUE(event["T0"].is_number_unsigned()) << message.dump();
      auto sentNs = event["T0"].get<std::uint64_t>();
      auto nowNs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
      EXPECT_LE(sentNs, nowNs);
      // The stamp is wall-clock nanoseconds and may be at most 60 s old. Adding to sentNs rather
      // than subtracting from nowNs keeps the unsigned arithmetic from wrapping below zero.
      EXPECT_GT(sentNs + 60'000'000'000ULL, nowNs);
    }
  }
}

// Fixture for the tests that need a running server. Nothing is started in advance, so a test calls
// Start() before it uses Port() or base_. Clients are locals of the test body and are therefore
// gone before the fixture destroys the server.
class SimStreamTest : public ::testing::Test {
 protected:
  // A test may call this again with other options. The new server is built before the assignment
  // destroys the old one, so such a test resets server_ first to keep the two from existing at
  // once. base_ is read again each time, as it belongs to the server just started.
  void Start(exsim::Options options = TestOptions()) {
    server_ = std::make_unique<exsim::Server>(std::move(options));
    server_->Start();
    base_ = server_->HttpBase();
  }
  unsigned short Port() const { return server_->Port(); }
  std::unique_ptr<exsim::Server> server_;
  std::string base_;
  Http http_;
};

// One connection goes through the whole request protocol, so the steps depend on each other: the
// counts and lists expected later follow from the subscriptions made and dropped earlier.
TEST_F(SimStreamTest, SubscribeProtocolAnswers) {
  Start();
  WsClient client(Port(), "/ws", false);
  // The exchange allows five messages a second: requests are spaced out.
  auto call = [&client](const std::string& request) {
    // A pause of 250 ms gives at most four requests a second, one below the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    client.Send(request);
    // Stream events may arrive between request and answer. Only answers carry "id" or "code", so
    // everything else is skipped. If no answer comes the result is a null Json, which equals none
    // of the expected answers.
    auto answer = client.ReadUntil([](const Json& m) { return m.contains("id") || m.contains("code"); });
    return answer ? *answer : Json();
  };
  EXPECT_EQ(call(R"({"method":"SUBSCRIBE","params":["btcusdt@ticker","ethusdt@trade"],"id":1})"),
            Json::parse(R"({"result":null,"id":1})"));
  // Counted per venue, so that a client's re-subscription can be seen from outside.
  const auto subscriptions = [this](const std::string& query) {
    // The default of -1 keeps an answer without "count" from passing as a count of zero.
    return Json::parse(http_.Fetch(base_ + "/sim/subscriptions?" + query).body).value("count", -1);
  };
  EXPECT_EQ(subscriptions("stream=btcusdt@ticker"), 1);
  EXPECT_EQ(subscriptions("stream=btcusdt@ticker&venue=usdm"), 0);
  EXPECT_EQ(http_.Fetch(base_ + "/sim/subscriptions").status, 400);
  // The id comes back with the type it was sent with: a string here, a number elsewhere, and null
  // further down.
  EXPECT_EQ(call(R"({"method":"LIST_SUBSCRIPTIONS","id":"list-1"})"),
            Json::parse(R"({"result":["btcusdt@ticker","ethusdt@trade"],"id":"list-1"})"));
  EXPECT_EQ(call(R"({"method":"UNSUBSCRIBE","params":["btcusdt@ticker"],"id":312})"),
            Json::parse(R"({"result":null,"id":312})"));
  EXPECT_EQ(call(R"({"method":"LIST_SUBSCRIPTIONS","id":3})"),
            Json::parse(R"({"result":["ethusdt@trade"],"id":3})"));
  EXPECT_EQ(call(R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"],"id":4})"),
            Json::parse(R"({"result":null,"id":4})"));
  // The count is of subscriptions made, not of those in force: the stream was subscribed, dropped
  // and subscribed again, which gives 2 although it is held only once.
  EXPECT_EQ(subscriptions("stream=btcusdt@ticker"), 2);
  EXPECT_EQ(call(R"({"method":"UNSUBSCRIBE","params":["btcusdt@ticker"],"id":5})"),
            Json::parse(R"({"result":null,"id":5})"));
  // With this the last subscription is gone, so no stream events mix with the answers to the
  // faulty requests below.
  EXPECT_EQ(call(R"({"method":"UNSUBSCRIBE","params":["ethusdt@trade"],"id":null})"),
            Json::parse(R"({"result":null,"id":null})"));

  // Errors, each answered while the connection stays usable.
  struct Case {
    std::string request;
    int code;
    std::string msgStart;
  };
  // The codes separate the stages of refusal: 3 for text that is not JSON (the first request lacks
  // its closing brace), 2 for a malformed request, 1 for a value of the wrong type and 0 for an
  // unknown property.
  const std::vector<Case> cases = {
      {R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"],"id":1)", 3, "Invalid JSON"},
      {R"({"params":[],"id":1})", 2, "Invalid request: missing field `method`"},
      {R"({"method":"SUBSCRIB","params":[],"id":1})", 2, "Invalid request: unknown variant `SUBSCRIB`"},
      {R"({"method":"SUBSCRIBE","params":["no such stream"],"id":1})", 2, "Invalid request"},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"],"id":[1]})", 2, "Invalid request: request ID"},
      {R"({"method":"SET_PROPERTY","params":["fancy",true],"id":5})", 0, "Unknown property"},
      {R"({"method":"SET_PROPERTY","params":["combined","yes"],"id":5})", 1,
       "Invalid value type: expected Boolean"},
      {R"({"method":"SET_PROPERTY","params":["combined",true,1],"id":5})", 2,
       "Invalid request: too many parameters"},
      {R"({"method":"GET_PROPERTY","params":[7],"id":5})", 2,
       "Invalid request: property name must be a string"},
  };
  for (const auto& c : cases) {
    Json answer = call(c.request);
    // The default -99 is none of the expected codes, so an answer without a code fails. A default
    // of 0 would hide that in the "Unknown property" row.
    EXPECT_EQ(answer.value("code", -99), c.code) << c.request << " -> " << answer.dump();
    // rfind with position 0 looks only at the start of the text, which makes it a prefix test; the
    // rest of the message is left open.
    EXPECT_EQ(answer.value("msg", "").rfind(c.msgStart, 0), 0U) << c.request << " -> " << answer.dump();
  }
  // Still false: neither the request with "yes" nor the one with a surplus parameter has changed
  // the property, though the latter also contained true.
  EXPECT_EQ(call(R"({"method":"GET_PROPERTY","params":["combined"],"id":2})"),
            Json::parse(R"({"result":false,"id":2})"));

  // Past five messages in a second the exchange closes the connection.
  for (int i = 0; i < 8; ++i) client.Send(R"({"method":"LIST_SUBSCRIPTIONS","id":7})");
  beast::error_code ec;
  // Answers to the first requests may still be queued. Reading on until it fails leaves the reason
  // for the end in ec.
  while (client.Read(&ec)) {
  }
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(client.Stream().reason().code, websocket::close_code::policy_error);
}

TEST_F(SimStreamTest, RawAndCombinedDelivery) {
  Start();
  WsClient raw(Port(), "/ws/btcusdt@ticker", false);
  // Streams named in the path need no SUBSCRIBE, so the very first message is already an event and
  // no answer precedes it.
  auto ticker = raw.ReadJson();
  EXPECT_TRUE(IsTicker(ticker)) << ticker.dump();
  EXPECT_EQ(ticker.value("s", ""), "BTCUSDT");

  WsClient combined(Port(), "/stream?streams=btcusdt@ticker", false);
  auto wrapped = combined.ReadJson();
  EXPECT_EQ(wrapped.value("stream", ""), "btcusdt@ticker") << wrapped.dump();
  EXPECT_TRUE(IsTicker(wrapped["data"])) << wrapped.dump();

  // A raw connection switched to combined wraps from then on.
  raw.Send(R"({"method":"SET_PROPERTY","params":["combined",true],"id":9})");
  // Events without an id yield 0 and are skipped. The message right after the answer must already
  // be wrapped, so no bare event may still follow the switch.
  ASSERT_TRUE(raw.ReadUntil([](const Json& m) { return m.value("id", 0) == 9; }));
  auto switched = raw.ReadJson();
  EXPECT_TRUE(IsTicker(switched["data"])) << switched.dump();

  // A name that is no stream is refused at the handshake.
  EXPECT_THROW(WsClient(Port(), "/ws/not-a-stream", false), beast::system_error);
}

TEST_F(SimStreamTest, UsdmPathsCarryTheirKindOnly) {
  Start();
  // Un-routed: depth and book ticker only; the ticker is accepted and listed but never arrives.
  WsClient unrouted(Port(), "/fstream/ws", false);
  unrouted.Send(R"({"method":"SUBSCRIBE","params":["btcusdt@ticker","btcusdt@bookTicker"],"id":1})");
  int tickers = 0;
  int books = 0;
  // Three book events show that the connection delivers and give a wrongly routed ticker time to
  // appear. The bound of 200 messages ends the loop if books never come.
  for (int i = 0; i < 200 && books < 3; ++i) {
    auto message = unrouted.ReadJson();
    if (IsTicker(message)) ++tickers;
    if (message.contains("u") && message.contains("s")) ++books;
  }
  EXPECT_GE(books, 3);
  EXPECT_EQ(tickers, 0);

  // The same ticker does arrive on the market path, so its absence above is due to the path and
  // not to a missing event source.
  WsClient market(Port(), "/fstream/market/ws/btcusdt@ticker", false);
  EXPECT_TRUE(market.ReadUntil(IsTicker));

  // The legacy exchange serves every stream on the un-routed path.
  server_.reset();
  auto options = TestOptions();
  options.exchange.legacyApi = true;
  Start(options);
  WsClient legacy(Port(), "/fstream/ws/btcusdt@ticker", false);
  EXPECT_TRUE(legacy.ReadUntil(IsTicker));
}

// Runs once for each text form of the expiry event, with a fresh server each time. The key is
// created over HTTP, used as a stream name, expired through the control path, and then the same
// connection is checked for what it still delivers.
TEST_F(SimStreamTest, ListenKeyExpiryLeavesTheConnectionOpenAndTheKeySilent) {
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "live spacing");
    auto options = TestOptions();
    options.exchange.compactExpiry = compact;
    // The un-routed path that carries a key's events beside market data is the older exchange's.
    options.exchange.legacyApi = true;
    Start(options);
    const std::string key = server_->GetExchange().Config().apiKey;
    auto created = http_.Fetch(base_ + "/dapi/v1/listenKey", "POST", {}, {"X-MBX-APIKEY: " + key});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string listenKey = Json::parse(created.body)["listenKey"];

    WsClient user(Port(), "/dstream/ws/" + listenKey, false);
    EXPECT_EQ(http_.Fetch(base_ + "/sim/expire-listen-keys").status, 200);
    std::optional<std::string> text;
    // The raw text is kept because the spacing is under test, and parsing would lose it. The loop
    // also ends when Read() returns nothing, which the assertion after it reports.
    while ((text = user.Read()) && text->find("listenKeyExpired") == std::string::npos) {
    }
    ASSERT_TRUE(text);
    const Json event = Json::parse(*text);
    if (compact) {
      ASSERT_TRUE(event["E"].is_number()) << *text;
      // The event time differs from run to run, so it is taken from the parsed event and put back
      // into the expected text. Every other byte is fixed.
      EXPECT_EQ(*text, R"({"e":"listenKeyExpired","E":)" + std::to_string(event["E"].get<std::int64_t>()) +
                           R"(,"listenKey":")" + listenKey + "\"}");
    } else {
      // Byte for byte the live form: a blank after each colon, none after the commas, "E" a string.
      ASSERT_TRUE(event["E"].is_string()) << *text;
      EXPECT_EQ(*text, R"({"e": "listenKeyExpired","E": ")" + event["E"].get<std::string>() +
                           R"(","listenKey": ")" + listenKey + "\"}");
    }

    // Still open: market streams go on, the key's account events no longer arrive.
    EXPECT_EQ(http_.Fetch(base_ + "/sim/transfer?asset=BTC&amount=1&venue=coinm").status, 200);
    // Subscribing after the transfer gives a stray account event the chance to show up on the way
    // to the first ticker.
    user.Send(R"({"method":"SUBSCRIBE","params":["btcusd_perp@ticker"],"id":1})");
    bool accountUpdate = false;
    // The predicate sees each message that ReadUntil skips, so it can also note an account event
    // that passes by while the ticker is awaited.
    auto ticker = user.ReadUntil([&accountUpdate](const Json& m) {
      accountUpdate = accountUpdate || m.value("e", "") == "ACCOUNT_UPDATE";
      return IsTicker(m);
    });
    EXPECT_TRUE(ticker);
    EXPECT_FALSE(accountUpdate);
    server_.reset();
  }
}

TEST_F(SimStreamTest, FuturesConnectionsTakeUpTo1024Streams) {
  Start();
  WsClient client(Port(), "/fstream/market/ws", false);
  Json params = Json::array();
  // The names run from s0usdt@ticker to s1023usdt@ticker. They are all different, so they fill the
  // limit exactly, and btcusdt@ticker below is stream number 1025.
  for (int i = 0; i < 1024; ++i) params.push_back("s" + std::to_string(i) + "usdt@ticker");
  EXPECT_EQ(client.Call(Json{{"method", "SUBSCRIBE"}, {"params", params}, {"id", 1}}.dump()),
            Json::parse(R"({"result":null,"id":1})"));
  // Keeps the two requests apart, so that the close can only come from the stream limit and not
  // from the message rate.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  client.Send(R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"],"id":2})");
  beast::error_code ec;
  while (client.Read(&ec)) {
  }
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(client.Stream().reason().reason, "Too many streams");
}

// Each block has its own client, which is gone before the next block begins, so one fault cannot
// disturb the check of another.
TEST_F(SimStreamTest, StreamFaults) {
  Start();
  {
    WsClient a(Port(), "/ws/btcusdt@ticker", false);
    // Waiting for a first message makes sure the connection is established and streaming before
    // the fault is triggered.
    ASSERT_TRUE(a.Read());
    auto drop = http_.Fetch(base_ + "/sim/fault/drop-streams", "POST");
    EXPECT_EQ(Json::parse(drop.body)["connections"], 1);
    beast::error_code ec;
    while (a.Read(&ec)) {
    }
    // A time-out would mean that the connection was still open and merely quiet. Any other error
    // means that the server ended it.
    EXPECT_NE(ec, asio::error::timed_out);
  }
  {
    WsClient b(Port(), "/ws/btcusdt@ticker", false);
    ASSERT_TRUE(b.Read());
    http_.Fetch(base_ + "/sim/fault/malformed-frame");
    beast::error_code ec;
    while (b.Read(&ec)) {
    }
    // Beast itself rejects the frame, so the error arises on the client's side while it parses the
    // header, not from a close sent by the server.
    EXPECT_EQ(ec, websocket::error::bad_opcode) << ec.message();
  }
  {
    const std::string key = server_->GetExchange().Config().apiKey;
    auto created = http_.Fetch(base_ + "/fapi/v1/listenKey", "POST", {}, {"X-MBX-APIKEY: " + key});
    std::string listenKey = Json::parse(created.body)["listenKey"];
    WsClient user(Port(), "/fstream/private/ws?listenKey=" + listenKey, false);
    EXPECT_EQ(http_.Fetch(base_ + "/sim/expire-listen-keys").status, 200);
    EXPECT_TRUE(user.ReadUntil([](const Json& m) { return m.value("e", "") == "listenKeyExpired"; }));
  }
  {
    WsClient c(Port(), "/ws/btcusdt@ticker", false);
    // A price can be set for a known symbol, an unknown one is answered with 400, and the stream
    // goes on delivering after both.
    EXPECT_EQ(http_.Fetch(base_ + "/sim/price?symbol=BTCUSDT&price=12345.67").status, 200);
    EXPECT_EQ(http_.Fetch(base_ + "/sim/price?symbol=NOPE&price=1").status, 400);
    EXPECT_TRUE(c.Read());
  }
}

// Two rounds, a stall of two seconds and one that lasts until the faults are reset. Bare sockets
// are used because the test must see every byte, pings and pongs included, that a client library
// would handle silently.
TEST_F(SimStreamTest, StalledConnectionsStaySilentAndOpenUntilTheStallEnds) {
  auto options = TestOptions();
  options.pingIntervalMs = 100;  // a stalled connection must not ping either
  // The raw client never answers pings, so a long deadline is needed; otherwise the server could
  // close the connection for that and not because the stall ended.
  options.pongTimeoutMs = 60'000;
  Start(options);
  // A masked client ping ("hi"): a live server answers it with a pong.
  const std::string ping("\x89\x82\x01\x02\x03\x04\x69\x6b", 8);
  for (const bool untilReset : {false, true}) {
    SCOPED_TRACE(untilReset ? "until reset" : "for 2 s");
    RawConn conn(Port());
    conn.Send(UpgradeRequestText("/ws/btcusdt@ticker"));
    ASSERT_NE(conn.ReceiveUntil("24hrTicker").find("24hrTicker"), std::string::npos);
    auto stall = http_.Fetch(base_ + (untilReset ? "/sim/fault/stall" : "/sim/fault/stall?seconds=2"));
    ASSERT_EQ(Json::parse(stall.body)["connections"], 1) << stall.body;
    auto begin = std::chrono::steady_clock::now();
    // The drain ends at the first 300 ms without data. With pings due every 100 ms, such a gap
    // appears only once the stall has taken hold.
    while (!conn.Receive(std::chrono::milliseconds(300)).empty()) {  // what was on its way already
    }
    conn.Send(ping);
    EXPECT_EQ(conn.Receive(std::chrono::milliseconds(700)), "");
    // An empty result could also come from a closed socket, so silence and openness are checked
    // separately.
    EXPECT_FALSE(conn.closed());
    // The server itself goes on: a new connection is served.
    EXPECT_TRUE(WaitFor([&] {
      return http_.Fetch(base_ + "/sim/streams").body.find("btcusdt@ticker") == std::string::npos;
    }));
    WsClient fresh(Port(), "/ws/btcusdt@ticker", false);
    EXPECT_TRUE(fresh.ReadUntil(IsTicker));
    if (untilReset) {
      // Together with the 300 ms and 700 ms above this makes at least 2.5 s of silence, longer
      // than the timed stall, so a stall that ended by itself would be noticed.
      EXPECT_EQ(conn.Receive(std::chrono::milliseconds(1500)), "");
      EXPECT_FALSE(conn.closed());
      http_.Fetch(base_ + "/sim/reset-faults");
    }
    // The word "never" is not expected in the data, so this reads until the server closes or ten
    // seconds have passed. Ending a stall closes the connection; it does not resume it.
    conn.ReceiveUntil("never", std::chrono::seconds(10));
    EXPECT_TRUE(conn.closed());
    if (!untilReset) {
      // The clock was started after the stall request had returned, so the measured time may fall
      // slightly short of the full 2 s.
      EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1900));
    }
  }
}

TEST_F(SimStreamTest, CutMidFrameSendsPartOfAFrameThenCloses) {
  Start();
  RawConn conn(Port());
  conn.Send(UpgradeRequestText("/ws/btcusdt@ticker"));
  ASSERT_NE(conn.ReceiveUntil("24hrTicker").find("24hrTicker"), std::string::npos);
  ASSERT_EQ(Json::parse(http_.Fetch(base_ + "/sim/fault/cut-frame").body)["connections"], 1);
  std::string rest = conn.ReceiveUntil("never", std::chrono::seconds(10));
  EXPECT_TRUE(conn.closed());
  // The last bytes are a text frame header announcing 200 bytes and 40 of them.
  const std::string header("\x81\x7e\x00\xc8", 4);
  // Whole frames may come before the cut one, so the search runs from the end.
  auto at = rest.rfind(header);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(rest.size() - at, header.size() + 40);
  // The six characters after the header are the opening of an event, so the cut frame begins like
  // a real message.
  EXPECT_EQ(rest.substr(at + 4, 6), R"({"e":")");
}

TEST_F(SimStreamTest, StreamsListsConnectionsAndSubscriptions) {
  Start();
  EXPECT_EQ(Json::parse(http_.Fetch(base_ + "/sim/streams").body)["connections"], Json::array());
  WsClient a(Port(), "/stream?streams=btcusdt@ticker/ethusdt@trade", false);
  WsClient b(Port(), "/dstream/market/ws/btcusd_perp@ticker", false);
  Json list = Json::parse(http_.Fetch(base_ + "/sim/streams").body)["connections"];
  ASSERT_EQ(list.size(), 2U);
  // Venue and stream are joined into one string and collected in a set, so the order in which the
  // server lists its connections does not matter.
  std::set<std::string> seen;
  for (const auto& conn : list) {
    for (const auto& stream : conn["streams"])
      seen.insert(conn["venue"].get<std::string>() + " " + stream.get<std::string>());
  }
  EXPECT_EQ(seen,
            (std::set<std::string>{"spot btcusdt@ticker", "spot ethusdt@trade", "coinm btcusd_perp@ticker"}));
}

TEST_F(SimStreamTest, ServerShutdownNoticeAndTheConnectionCap) {
  auto options = TestOptions();
  options.connectLimit = 3;
  Start(options);
  auto isShutdown = [](const Json& m) { return m.value("e", "") == "serverShutdown"; };
  WsClient raw(Port(), "/ws/btcusdt@ticker", false);
  WsClient combined(Port(), "/stream?streams=btcusdt@ticker", false);
  WsClient futures(Port(), "/fstream/market/ws/btcusdt@ticker", false);

  auto notice = http_.Fetch(base_ + "/sim/server-shutdown", "POST");
  ASSERT_EQ(notice.status, 200) << notice.body;
  // Without a venue the notice goes to the two spot connections only; the futures client gets its
  // own through venue=usdm below.
  EXPECT_EQ(Json::parse(notice.body)["connections"], 2);
  auto bare = raw.ReadUntil(isShutdown);
  ASSERT_TRUE(bare);
  EXPECT_TRUE((*bare)["E"].is_number());
  // On a combined stream the notice comes wrapped like a stream's event.
  auto wrapped = combined.ReadUntil([](const Json& m) { return m.value("stream", "") == "!serverShutdown"; });
  ASSERT_TRUE(wrapped);
  EXPECT_EQ((*wrapped)["data"]["e"], "serverShutdown");
  EXPECT_EQ(Json::parse(http_.Fetch(base_ + "/sim/server-shutdown?venue=usdm").body)["connections"], 1);
  EXPECT_TRUE(futures.ReadUntil(isShutdown));
  EXPECT_EQ(http_.Fetch(base_ + "/sim/server-shutdown?venue=mars").status, 400);
  EXPECT_TRUE(raw.ReadUntil(IsTicker));  // the notice closes nothing

  // The third spot connection is the last one the window admits; futures paths are not capped.
  WsClient third(Port(), "/ws/btcusdt@ticker", false);
  RawConn fourth(Port());
  fourth.Send(UpgradeRequestText("/ws/btcusdt@ticker"));
  std::string answer = fourth.ReceiveUntil("}");
  EXPECT_EQ(answer.rfind("HTTP/1.1 429", 0), 0U) << answer;
  auto retry = answer.find("Retry-After: ");
  ASSERT_NE(retry, std::string::npos) << answer;
  // "Retry-After: " has 13 characters, and stoi stops at the line end after the digits. The wait
  // must lie between 1 and 300 seconds.
  int seconds = std::stoi(answer.substr(retry + 13));
  EXPECT_GE(seconds, 1);
  EXPECT_LE(seconds, 300);
  // The headers hold no brace, so the first one starts the JSON body.
  EXPECT_EQ(Json::parse(answer.substr(answer.find('{')))["code"], -1003);
  WsClient moreFutures(Port(), "/fstream/market/ws/btcusdt@ticker", false);
  EXPECT_TRUE(moreFutures.ReadUntil(IsTicker));
}

TEST_F(SimStreamTest, TransfersReachTheUserStream) {
  Start();
  const std::string key = server_->GetExchange().Config().apiKey;
  auto created = http_.Fetch(base_ + "/fapi/v1/listenKey", "POST", {}, {"X-MBX-APIKEY: " + key});
  std::string listenKey = Json::parse(created.body)["listenKey"];
  // The user stream is opened before the deposit is made, so that the account event has a
  // connection to arrive on.
  WsClient user(Port(), "/fstream/private/ws?listenKey=" + listenKey, false);
  auto deposit = http_.Fetch(base_ + "/sim/transfer?asset=USDT&amount=12.5&venue=usdm", "POST");
  ASSERT_EQ(deposit.status, 200) << deposit.body;
  auto update = user.ReadUntil([](const Json& m) { return m.value("e", "") == "ACCOUNT_UPDATE"; });
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["a"]["m"], "DEPOSIT");
  // The amount 12.5 comes back as text with eight decimals.
  EXPECT_EQ((*update)["a"]["B"][0]["bc"], "12.50000000");
  EXPECT_EQ(http_.Fetch(base_ + "/sim/transfer?asset=USDT&amount=-99999999&venue=usdm").status, 400);
  EXPECT_EQ(http_.Fetch(base_ + "/sim/transfer?asset=USDT&venue=usdm").status, 400);
}

// The last constructor argument decides whether the client offers compression. The server may name
// the extension in its response only if it was offered, and the ticker read below shows that the
// compressed messages can be decoded.
TEST_F(SimStreamTest, PermessageDeflateWhenOffered) {
  Start();
  WsClient offered(Port(), "/ws/btcusdt@ticker", true);
  EXPECT_NE(std::string(offered.HandshakeResponse()[beast::http::field::sec_websocket_extensions])
                .find("permessage-deflate"),
            std::string::npos);
  EXPECT_TRUE(IsTicker(offered.ReadJson()));

  WsClient plain(Port(), "/ws/btcusdt@ticker", false);
  EXPECT_EQ(plain.HandshakeResponse().count(beast::http::field::sec_websocket_extensions), 0U);
}

TEST_F(SimStreamTest, PingsAndTheirDeadline) {
  auto options = TestOptions();
  options.pingIntervalMs = 100;
  options.pongTimeoutMs = 400;
  Start(options);

  // A client that never answers: it sees pings, then the connection goes.
  RawConn silent(Port());
  silent.Send(UpgradeRequestText("/ws"));
  // The handshake response is plain ASCII and "/ws" carries no streams, so the first 0x89 byte can
  // only be the start of a ping frame.
  std::string seen = silent.ReceiveUntil("\x89");
  ASSERT_NE(seen.find("101"), std::string::npos);
  ASSERT_NE(seen.find('\x89'), std::string::npos) << "no ping frame";
  auto begin = std::chrono::steady_clock::now();
  silent.ReceiveUntil("never", std::chrono::seconds(10));
  EXPECT_TRUE(silent.closed());
  // The deadline is 400 ms; the generous bound of 5 s allows for a slow machine and still tells a
  // close from the ten-second limit of the read.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));

  // Beast answers pings by itself: that connection outlives several deadlines.
  WsClient polite(Port(), "/ws/btcusdt@ticker", false);
  // 1500 ms is more than three deadlines of 400 ms. The loop has to keep reading, because Beast
  // handles pings only while a read is in progress.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(polite.Read());
}

TEST_F(SimStreamTest, BlastSendsTheCountThenServesNormally) {
  auto options = TestOptions();
  options.blastCount = 20000;
  Start(options);
  WsClient client(Port(), "/ws/btcusdt@ticker", false);
  std::uint64_t lastStamp = 0;
  // Each of the first 20000 messages must carry a stamp, so an ordinary ticker mixed into the
  // blast would fail the test.
  for (int i = 0; i < 20000; ++i) {
    auto text = client.Read();
    ASSERT_TRUE(text) << i;
    auto at = text->find("\"T0\":");
    ASSERT_NE(at, std::string::npos) << *text;
    // The search text is 5 characters long, so the digits start at at + 5, and stoull stops at the
    // first character that is no digit.
    std::uint64_t stamp = std::stoull(text->substr(at + 5));
    // Equal stamps are allowed, but a later message may not carry an earlier time.
    ASSERT_GE(stamp, lastStamp);
    lastStamp = stamp;
  }
  // Then the connection reads requests and carries the ordinary ticker.
  client.Send(R"({"method":"LIST_SUBSCRIPTIONS","id":1})");
  auto list = client.ReadUntil([](const Json& m) { return m.contains("id"); });
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["result"], Json::array({"btcusdt@ticker"}));
  auto ticker = client.ReadUntil(IsTicker);
  ASSERT_TRUE(ticker);
  EXPECT_FALSE(ticker->contains("T0"));
}

}  // namespace
