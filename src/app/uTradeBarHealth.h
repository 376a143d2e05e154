// How healthy the bar's links to the exchange are, at a glance: the price stream's delay, the last
// order's round trip, the REST weight used of the limit, the clock offset and the state of each
// connection, with one level for the mark beside the price. Fed from the exchange client's threads,
// read by the window; no toolkit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/uTradeBarClient.h"

namespace tradebar {

enum TkyrHealthLevel : std::uint8_t { hlGreen, hlAmber, hlRed };

// "green", "amber", "red".
std::string GetHealthLevelText(TkyrHealthLevel aLevel);

// The connections the bar depends on. The order session is today's REST requests; a client that keeps
// an order session open (the WebSocket API) reports its state under it.
enum TkyrHealthLink : std::uint8_t { hkMarketData, hkUserData, hkOrderSession };
constexpr int HealthLinkCount = 3;

// A stream delay past this, or a weight past this share of the limit, is amber.
constexpr std::int64_t HealthDelayLimitMs = 1000;
constexpr std::int64_t HealthWeightPercent = 80;

struct TkyrHealthLinkStatus {
  bool Used = false;
  TkyrConnectionState State = csStopped;
  std::int64_t SinceMs = 0;  // local clock, ms since 1970
};

struct TkyrHealthFigures {
  // The exchange's event time of the last ticker against the local clock corrected by the offset.
  std::optional<std::int64_t> StreamDelayMs;
  std::optional<std::int64_t> OrderRoundTripMs;
  std::int64_t UsedWeight = -1;  // of the last REST answer; -1: none yet
  std::int64_t WeightLimit = 0;  // a minute; 0: unknown
  // The exchange's clock minus ours, once a signed request has measured it.
  std::optional<std::int64_t> ClockOffsetMs;
  std::array<TkyrHealthLinkStatus, HealthLinkCount> Links{};
  // How orders travel: "REST" (a request each) or the name of a kept session.
  std::string OrderSessionKind = "REST";
};

TkyrHealthLevel GetHealthLevel(const TkyrHealthFigures& aFigures);
// Why the level is not green ("" when it is).
std::string GetHealthReason(const TkyrHealthFigures& aFigures);
// Every figure, one a line, for the mark's tooltip. aClockText writes a time of the local clock; the
// default gives "HH:MM:SS" in the local time zone.
std::string GetHealthText(const TkyrHealthFigures& aFigures,
                          const std::function<std::string(std::int64_t)>& aClockText = {});

// The local clock in ms since 1970.
std::int64_t HealthNowMs();

// The figures as they come in, from any thread.
class TkyrTradeBarHealth {
 public:
  // A ticker with the exchange's event time aEventMs arrived at aLocalMs.
  void Ticker(std::int64_t aEventMs, std::int64_t aLocalMs);
  void ClockOffset(std::int64_t aOffsetMs);
  void Weight(std::int64_t aUsed, std::int64_t aLimit);
  void OrderRoundTrip(std::int64_t aMilliseconds);
  // A connection's state; "since" moves only when the state changes.
  void LinkState(TkyrHealthLink aLink, TkyrConnectionState aState, std::int64_t aNowMs);
  void LinkUnused(TkyrHealthLink aLink);
  void SetOrderSessionKind(const std::string& aKind);
  // A new login: nothing measured yet.
  void Reset();
  TkyrHealthFigures Figures() const;

 private:
  mutable std::mutex FLock;
  TkyrHealthFigures FFigures;  // under FLock
};

}  // namespace tradebar
