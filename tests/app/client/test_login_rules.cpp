// The login's pure rules: what a stream base means, which addresses a login uses, the demo's symbol and
// the move of a plain key pair into the credential store.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "app/uTradeBarCredentials.h"
#include "app/uTradeBarDemo.h"
#include "app/uTradeBarEndpoints.h"
#include "binance/kyrWebSocket_API_Binance.h"
#include "settings_test_support.h"

namespace {

using tradebar::bmCOIN;
using tradebar::bmSpot;
using tradebar::bmUSDT;

TEST(StreamBase, TheClientAddsTheRouteOnlyWhereTheBaseNamesNone) {
  struct TCase {
    const char* Base;
    const char* Route;  // the endpoint's own
    // What StreamAddress must return, to the character, with "/ws" on the end exactly once.
    const char* Address;
  };
  const TCase cases[] = {
      {"wss://fstream.binance.com", "/market", "wss://fstream.binance.com/market/ws"},
      {"wss://127.0.0.1:9/fstream", "/market", "wss://127.0.0.1:9/fstream/market/ws"},
      {"wss://127.0.0.1:9/dstream", "/market", "wss://127.0.0.1:9/dstream/market/ws"},
      {"wss://stream.binance.com:9443", "", "wss://stream.binance.com:9443/ws"},
      // A base that ends in a route is the base plus that route, whatever the endpoint's own.
      {"wss://fstream.binance.com/market", "/market", "wss://fstream.binance.com/market/ws"},
      {"wss://fstream.binance.com/public", "/market", "wss://fstream.binance.com/public/ws"},
      {"wss://127.0.0.1:9/fstream/private", "/market", "wss://127.0.0.1:9/fstream/private/ws"},
      {"wss://fstream.binancefuture.com/market", "", "wss://fstream.binancefuture.com/market/ws"},
      // A full address or a trailing slash is not doubled.
      {"wss://fstream.binance.com/market/ws", "/market", "wss://fstream.binance.com/market/ws"},
      {"wss://stream.binance.com:9443/", "", "wss://stream.binance.com:9443/ws"},
      // A host that happens to end in a route's letters is no route.
      {"wss://market", "", "wss://market/ws"},
      {"wss://example.com/supermarket", "/market", "wss://example.com/supermarket/market/ws"},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace is what names the failing base.
    SCOPED_TRACE(c.Base);
    kyr::TkyrWSBinanceEndpoint endpoint;
    endpoint.StreamURL = c.Base;
    endpoint.StreamRoute = c.Route;
    EXPECT_EQ(kyr::StreamAddress(endpoint), c.Address);
  }
}

TEST(StreamBase, TheExchangeDefaultsAreBasesWithTheirRoutes) {
  const kyr::TkyrWSBinanceEndpoints defaults;
  // Spot has no route, so "/ws" follows the port directly; both futures streams go through
  // "/market".
  EXPECT_EQ(kyr::StreamAddress(defaults.SpotLive), "wss://stream.binance.com:9443/ws");
  EXPECT_EQ(kyr::StreamAddress(defaults.USDTLive), "wss://fstream.binance.com/market/ws");
  EXPECT_EQ(kyr::StreamAddress(defaults.COINLive), "wss://dstream.binance.com/market/ws");
  // The settings file's defaults are the same bases.
  const tradebar::TTradeBarEndpoints settings;
  // The settings and the client hold their defaults in separate structs. This ties them together:
  // changing an address in one but not the other fails here.
  EXPECT_EQ(settings.USDTStreamLive, defaults.USDTLive.StreamURL);
  EXPECT_EQ(settings.COINStreamLive, defaults.COINLive.StreamURL);
  EXPECT_EQ(settings.SpotStreamLive, defaults.SpotLive.StreamURL);
}

// An empty string from ResolveTradeBarEndpoints means "no override". The test edits one settings
// object in stages: untouched, the default spelled differently, a real change, then a distinct
// value for each key.
TEST(LoginEndpoints, OnlyChangedAddressesOverrideTheClientsOwn) {
  tradebar::TTradeBarEndpoints settings;
  // Unchanged: the client keeps its own addresses (and routes).
  for (const auto market : {bmSpot, bmUSDT, bmCOIN}) {
    for (const bool testNet : {false, true}) {
      const auto endpoints = tradebar::ResolveTradeBarEndpoints(settings, market, testNet, "");
      EXPECT_EQ(endpoints.RESTURL, "");
      EXPECT_EQ(endpoints.StreamURL, "");
    }
  }
  // The old way of writing the USDT-margined default, with its route, is still the default.
  settings.USDTStreamLive = "wss://fstream.binance.com/market";
  // The text has a route added, yet it leads to the same address as the default, so it must not
  // count as an override.
  EXPECT_EQ(tradebar::ResolveTradeBarEndpoints(settings, bmUSDT, false, "").StreamURL, "");
  // Another route is a change.
  settings.USDTStreamLive = "wss://fstream.binance.com/public";
  // The override is handed on as written, without "/ws"; that suffix is added later, when the
  // stream address is built.
  EXPECT_EQ(tradebar::ResolveTradeBarEndpoints(settings, bmUSDT, false, "").StreamURL,
            "wss://fstream.binance.com/public");

  // Each market and network reads its own keys.
  settings = {};
  // Each key gets a different value, so a market that reads another market's key shows up as a
  // wrong address in its row.
  settings.REST.SpotLive = "https://s";
  settings.REST.SpotTestNet = "https://st";
  settings.REST.USDTLive = "https://u";
  settings.REST.COINLive = "https://c";
  settings.REST.FuturesTestNet = "https://ft";
  settings.SpotStreamLive = "wss://s";
  settings.SpotStreamTestNet = "wss://st";
  settings.USDTStreamLive = "wss://h/fstream";
  settings.USDTStreamTestNet = "wss://ut";
  settings.COINStreamLive = "wss://h/dstream";
  settings.COINStreamTestNet = "wss://ct";
  const std::tuple<tradebar::TkyrBinanceMarket, bool, const char*, const char*, const char*> cases[] = {
      {bmSpot, false, "https://s", "wss://s", "wss://s/ws"},
      {bmSpot, true, "https://st", "wss://st", "wss://st/ws"},
      {bmUSDT, false, "https://u", "wss://h/fstream", "wss://h/fstream/market/ws"},
      {bmUSDT, true, "https://ft", "wss://ut", "wss://ut/ws"},
      {bmCOIN, false, "https://c", "wss://h/dstream", "wss://h/dstream/market/ws"},
      {bmCOIN, true, "https://ft", "wss://ct", "wss://ct/ws"},
  };
  for (const auto& [market, testNet, rest, stream, address] : cases) {
    // The stream value differs in every row, so it is enough to identify the failing one.
    SCOPED_TRACE(std::string(stream));
    const auto endpoints = tradebar::ResolveTradeBarEndpoints(settings, market, testNet, "/ca.pem");
    EXPECT_EQ(endpoints.RESTURL, rest);
    EXPECT_EQ(endpoints.StreamURL, stream);
    EXPECT_EQ(endpoints.RootCertFile, "/ca.pem");
    // Market and network are passed again because the route depends on them and is not part of the
    // StreamURL checked above.
    EXPECT_EQ(tradebar::TradeBarStreamAddress(endpoints, market, testNet), address);
    EXPECT_EQ(tradebar::TradeBarRESTAddress(endpoints, market, testNet), rest);
  }
  // Without futures the contract number is ignored: 1 still means spot here, but selects the
  // coin-margined market in the next line.
  EXPECT_EQ(tradebar::TradeBarMarketOf(false, 1), bmSpot);
  EXPECT_EQ(tradebar::TradeBarMarketOf(true, 1), bmCOIN);
  // Only 1 selects coin-margined contracts; other numbers, even a negative one, fall back to
  // USDT-margined.
  for (const int contracts : {0, 2, -1}) EXPECT_EQ(tradebar::TradeBarMarketOf(true, contracts), bmUSDT);
}

TEST(LoginFailure, SaysWhereWhatStatusAndTheExchangesText) {
  // Each pair is the client's raw message and the text for the user. A leading HTTP version is
  // dropped and the status kept. A JSON body is reduced to its msg and code, another body is
  // appended unchanged, and a message without a status line simply follows the address.
  const std::pair<const char*, const char*> cases[] = {
      {R"(HTTP/1.1 400 Bad Request. {"code":-1022,"msg":"Signature for this request is not valid."})",
       "https://h answered HTTP 400 Bad Request: Signature for this request is not valid. (code -1022)"},
      {"HTTP/1.1 503 Service Unavailable", "https://h answered HTTP 503 Service Unavailable"},
      {"HTTP/1.1 418 I'm a teapot. not json", "https://h answered HTTP 418 I'm a teapot: not json"},
      {"Couldn't connect to server", "https://h: Couldn't connect to server"},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(tradebar::DescribeTradeBarLoginFailure("https://h", message), expected);
  }
}

// Only the two default symbols are swapped when they belong to the other kind of market. "BTCUSDT"
// with futures and contracts 1 becomes "BTCUSD_PERP", but "ETHUSDT" stays although that market
// would not default to it.
TEST(DemoSymbol, AnEmptySymbolOrAnotherMarketsDefaultBecomesTheChosenMarketsDefault) {
  struct TCase {
    const char* Symbol;
    bool Futures;
    int Contracts;
    const char* Expected;
  };
  const TCase cases[] = {
      {"", false, 0, "BTCUSDT"},
      {"", true, 0, "BTCUSDT"},
      {"", true, 1, "BTCUSD_PERP"},
      {"BTCUSDT", true, 1, "BTCUSD_PERP"},
      {"BTCUSD_PERP", false, 0, "BTCUSDT"},
      {"BTCUSD_PERP", true, 0, "BTCUSDT"},
      {"BTCUSD_PERP", true, 1, "BTCUSD_PERP"},
      // The user's own choice stays, on any market.
      {"ETHUSDT", true, 1, "ETHUSDT"},
      {"ETHUSD_PERP", false, 0, "ETHUSD_PERP"},
  };
  for (const auto& c : cases) {
    // Several rows share a symbol, so the flags are added as digits: "BTCUSD_PERP 10" is futures
    // with contracts 0.
    SCOPED_TRACE(std::string(c.Symbol) + " " + std::to_string(c.Futures) + std::to_string(c.Contracts));
    EXPECT_EQ(tradebar::TradeBarDemoSymbol(c.Symbol, c.Futures, c.Contracts), c.Expected);
  }
}

// A store in memory that can refuse to keep values.
class TMemoryStore final : public tradebar::TTradeBarSecretStore {
 public:
  // When false, Store refuses new values, but Lookup still answers from what Values already holds.
  bool Keeps = true;
  // Counts lookups and stores alike, refused ones included, so that zero proves the store was left
  // alone.
  int Calls = 0;
  // Keyed by the joined name that Name builds; tests fill and read it directly, without raising
  // Calls.
  std::map<std::string, std::string> Values;

  std::optional<std::string> Lookup(std::string_view aExchange, std::string_view aNetwork,
                                    std::string_view aField) override {
    ++Calls;
    const auto found = Values.find(Name(aExchange, aNetwork, aField));
    // A missing entry is nullopt, which keeps it apart from a value stored as an empty string.
    if (found == Values.end()) return std::nullopt;
    return found->second;
  }
  bool Store(std::string_view aExchange, std::string_view aNetwork, std::string_view aField,
             std::string_view aValue) override {
    ++Calls;
    if (!Keeps) return false;
    Values[Name(aExchange, aNetwork, aField)] = std::string(aValue);
    return true;
  }

 private:
  // Gives keys such as "binance/live/api-key", the form the tests look up.
  static std::string Name(std::string_view aExchange, std::string_view aNetwork, std::string_view aField) {
    return std::string(aExchange) + "/" + std::string(aNetwork) + "/" + std::string(aField);
  }
};

class KeyMigration : public ::testing::Test {
 protected:
  tradebar::testing::TTempFolder Folder;
  // Declared after Folder because its path comes from Folder; swapping the two would use Folder
  // before it is constructed.
  tradebar::TkyrTradeBarINIFile File{Folder.Path() / "tradebar.ini"};
  TMemoryStore Store;

  // The Symbol line is there to show that a migration removes the two key lines and nothing else.
  void SetUp() override {
    tradebar::testing::WriteFileText(
        File.FileName(), "[SETTINGS]\nSymbol=BTCUSDT\nApiKey=plain-key\nApiSecret=plain-secret\n");
  }
};

TEST_F(KeyMigration, APlainPairMovesIntoTheStoreAndLeavesTheFile) {
  const auto credentials = tradebar::LoadTradeBarCredentials(&Store, File, "binance", "live");
  EXPECT_EQ(credentials.ApiKey, "plain-key");
  EXPECT_EQ(credentials.ApiSecret, "plain-secret");
  EXPECT_EQ(Store.Values.at("binance/live/api-key"), "plain-key");
  EXPECT_EQ(Store.Values.at("binance/live/api-secret"), "plain-secret");
  // Comparing the whole file catches leftovers of the pair as well as damage to the section or the
  // other setting.
  EXPECT_EQ(tradebar::testing::ReadFileText(File.FileName()), "[SETTINGS]\nSymbol=BTCUSDT\n");
  // The next start finds them in the store.
  EXPECT_EQ(tradebar::LoadTradeBarCredentials(&Store, File, "binance", "live").ApiSecret, "plain-secret");
}

TEST_F(KeyMigration, TheStoresValueWinsAndAStoreThatKeepsNothingLeavesTheFileAlone) {
  // Put straight into the map, since Store would refuse it once Keeps is false. The key now exists
  // in both places, the secret only in the file.
  Store.Values["binance/live/api-key"] = "stored-key";
  Store.Keeps = false;
  const auto credentials = tradebar::LoadTradeBarCredentials(&Store, File, "binance", "live");
  EXPECT_EQ(credentials.ApiKey, "stored-key");
  EXPECT_EQ(credentials.ApiSecret, "plain-secret");
  // The secret was not kept anywhere else: it stays in the file, as does the key the store never took.
  EXPECT_NE(tradebar::testing::ReadFileText(File.FileName()).find("ApiSecret=plain-secret"),
            std::string::npos);
  // The store holds "stored-key", a different value, so deleting this line would lose "plain-key"
  // for good.
  EXPECT_NE(tradebar::testing::ReadFileText(File.FileName()).find("ApiKey=plain-key"), std::string::npos);
}

TEST_F(KeyMigration, WithoutAStoreTheFileIsReadAndNothingMoves) {
  // Demo mode's published pair: the desktop's store is never asked.
  const auto credentials = tradebar::LoadTradeBarCredentials(nullptr, File, "binance", "live");
  // With a null store the file's pair is returned directly, and reading it must not remove it.
  EXPECT_EQ(credentials.ApiKey, "plain-key");
  EXPECT_EQ(credentials.ApiSecret, "plain-secret");
  EXPECT_EQ(Store.Calls, 0);
  EXPECT_NE(tradebar::testing::ReadFileText(File.FileName()).find("ApiKey=plain-key"), std::string::npos);
}

}  // namespace
