// The simulator's market clock: a step that throws is logged and the next steps still run.

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_interface.h"
#include "sim_server.h"

namespace {

// Fails the first publication, as a sink that runs out of room would, then records.
class FailingOnceSink : public exsim::StreamSink {
 public:
  bool failed = false;
  std::vector<std::string> published;

  bool Wants(exsim::Venue venue, const std::string& name) override {
    return venue == exsim::Venue::Spot && name == "btcusdt@ticker";
  }
  void PublishMarket(exsim::Venue, const std::string& name, const std::string&) override {
    if (!failed) {
      failed = true;
      throw std::runtime_error("sink full");
    }
    published.push_back(name);
  }
  void PublishUser(const std::string&, const std::string&) override {}
  void ListenKeyExpired(const std::string&, const std::string&) override {}
};

TEST(SimMarketClock, AStepThatThrowsIsLoggedAndTheNextStepsRun) {
  FailingOnceSink sink;
  exsim::Exchange exchange(exsim::ExchangeConfig{}, &sink);
  std::ostringstream log;
  EXPECT_NO_THROW(exsim::RunMarketTick(exchange, log));
  EXPECT_EQ(log.str(), "exchange-sim: market tick failed: sink full\n");
  exsim::RunMarketTick(exchange, log);
  exsim::RunMarketTick(exchange, log);
  EXPECT_EQ(sink.published, (std::vector<std::string>{"btcusdt@ticker", "btcusdt@ticker"}));
}

}  // namespace
