// The health mark's rules without a display: the level of each set of figures and the tooltip's text,
// and the model the client's threads feed.
#include <gtest/gtest.h>

#include <string>

#include "app/uTradeBarHealth.h"

namespace tradebar {
namespace {

// Compares a set of figures with the level, reason and text made from it, then drives the model
// that builds such a set from reported events. The baseline here is green: 120 ms of delay and
// 1200 of 6000 weight (20%), with both data links in use and connected. The tests of level and
// text start from it and change a few fields. The model test is one sequence whose order matters,
// since its later expectations build on earlier calls.
TkyrHealthFigures Healthy() {
  TkyrHealthFigures figures;
  figures.StreamDelayMs = 120;
  figures.UsedWeight = 1200;
  figures.WeightLimit = 6000;
  figures.ClockOffsetMs = -35;
  figures.Links.at(hkMarketData) = {true, csConnected, 0};
  figures.Links.at(hkUserData) = {true, csConnected, 0};
  return figures;
}

// Each case gets a fresh baseline, so no change leaks into the next. The limits are exclusive:
// 4800 of 6000 is exactly 80% and stays green, while 4801 turns amber.
TEST(TradeBarHealth, Levels) {
  struct Case {
    const char* Name;
    void (*Change)(TkyrHealthFigures&);
    TkyrHealthLevel Level;
    const char* Reason;
  };
  const Case cases[] = {
      {"healthy", [](TkyrHealthFigures&) {}, hlGreen, ""},
      {"delay at 1 s", [](TkyrHealthFigures& f) { f.StreamDelayMs = 1000; }, hlGreen, ""},
      {"delay past 1 s", [](TkyrHealthFigures& f) { f.StreamDelayMs = 1001; }, hlAmber,
       "stream delay over 1 s"},
      {"weight at 80%", [](TkyrHealthFigures& f) { f.UsedWeight = 4800; }, hlGreen, ""},
      {"weight past 80%", [](TkyrHealthFigures& f) { f.UsedWeight = 4801; }, hlAmber, "REST weight over 80%"},
      {"weight, no limit known", [](TkyrHealthFigures& f) { f.WeightLimit = 0; }, hlGreen, ""},
      {"no price yet", [](TkyrHealthFigures& f) { f.StreamDelayMs.reset(); }, hlGreen, ""},
      {"market data stale", [](TkyrHealthFigures& f) { f.Links.at(hkMarketData).State = csStale; }, hlRed,
       "Market data stale"},
      {"user data reconnecting",
       [](TkyrHealthFigures& f) {
         f.Links.at(hkUserData).State = csReconnecting;
         // A delay of 5000 ms alone would be amber; the reconnecting link must outrank it and give
         // red.
         f.StreamDelayMs = 5000;
       },
       hlRed, "User data reconnecting"},
      {"user data unused",
       [](TkyrHealthFigures& f) {
         // A link marked as not used is ignored, so the reconnecting state that is red in the case
         // above leaves this one green.
         f.Links.at(hkUserData) = {false, csReconnecting, 0};
       },
       hlGreen, ""},
      {"order session reconnecting",
       [](TkyrHealthFigures& f) {
         f.Links.at(hkOrderSession) = {true, csReconnecting, 0};
       },
       hlRed, "Order session reconnecting"},
  };
  for (const Case& c : cases) {
    TkyrHealthFigures figures = Healthy();
    c.Change(figures);
    EXPECT_EQ(GetHealthLevel(figures), c.Level) << c.Name;
    const std::string reason = GetHealthReason(figures);
    // An empty expectation needs its own exact check, because searching for an empty string
    // succeeds in any reason.
    if (*c.Reason == '\0') {
      EXPECT_EQ(reason, "") << c.Name;
    } else {
      EXPECT_NE(reason.find(c.Reason), std::string::npos) << c.Name << ": " << reason;
    }
  }
}

TEST(TradeBarHealth, TheTextGivesEveryFigure) {
  TkyrHealthFigures figures = Healthy();
  // 5000 of 6000 is 83.3%, shown as 83%. That is past the amber limit, yet the headline names just
  // the red cause.
  figures.UsedWeight = 5000;
  figures.OrderRoundTripMs = 85;
  figures.Links.at(hkMarketData).SinceMs = 1000;
  figures.Links.at(hkUserData) = {true, csReconnecting, 2000};
  // The caller supplies the time format; this one turns 1000 into T1000, so the expected text
  // doesn't depend on a time zone.
  const auto clock = [](std::int64_t aMs) { return "T" + std::to_string(aMs); };
  EXPECT_EQ(GetHealthText(figures, clock),
            "Health: red (User data reconnecting)\n"
            "Stream delay: 120 ms\n"
            "Last order round trip: 85 ms\n"
            "REST weight: 5000 of 6000 a minute (83%)\n"
            "Clock offset: -35 ms (the exchange's clock minus ours)\n"
            "Market data: connected since T1000\n"
            "User data: reconnecting since T2000\n"
            "Order session (REST): a request per order, no connection to keep");
  // Before anything is measured: each figure says so rather than showing a zero.
  const std::string empty = GetHealthText(TkyrHealthFigures(), clock);
  for (const char* part : {"Health: green", "Stream delay: no price yet", "round trip: no order yet",
                           "REST weight: no answer yet", "Clock offset: not measured",
                           "Market data: not used", "User data: not used"}) {
    EXPECT_NE(empty.find(part), std::string::npos) << part << " in\n" << empty;
  }
}

TEST(TradeBarHealth, TheModelCorrectsTheDelayByTheOffsetAndKeepsSince) {
  TkyrTradeBarHealth health;
  // The exchange's time comes first, then our arrival time: 10400 - 10000 = 400, with no offset
  // known yet.
  health.Ticker(10'000, 10'400);
  EXPECT_EQ(health.Figures().StreamDelayMs, 400);
  // Our clock 300 ms behind the exchange's: the same arrival is 700 ms late.
  health.ClockOffset(300);
  health.Ticker(10'000, 10'400);
  EXPECT_EQ(health.Figures().StreamDelayMs, 700);
  // Our clock ahead of the offset's measure: never a negative delay.
  health.Ticker(11'000, 10'400);
  EXPECT_EQ(health.Figures().StreamDelayMs, 0);

  health.LinkState(hkMarketData, csConnected, 100);
  health.LinkState(hkMarketData, csConnected, 200);
  EXPECT_EQ(health.Figures().Links.at(hkMarketData).SinceMs, 100) << "the same state keeps its start";
  health.LinkState(hkMarketData, csReconnecting, 300);
  EXPECT_EQ(health.Figures().Links.at(hkMarketData).SinceMs, 300);
  health.Weight(-1, 0);  // an answer without the header keeps what was known
  health.Weight(10, 2400);
  health.Weight(-1, 0);
  EXPECT_EQ(health.Figures().UsedWeight, 10);
  EXPECT_EQ(health.Figures().WeightLimit, 2400);

  health.SetOrderSessionKind("WebSocket API");
  // Reset drops what was measured but keeps the session kind, which was set by the caller.
  health.Reset();
  const TkyrHealthFigures reset = health.Figures();
  // The optional figures are tested for presence, so a delay left at 0 would fail here too.
  EXPECT_FALSE(reset.StreamDelayMs || reset.ClockOffsetMs || reset.Links.at(hkMarketData).Used);
  EXPECT_EQ(reset.OrderSessionKind, "WebSocket API");
}

}  // namespace
}  // namespace tradebar
