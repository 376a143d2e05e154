/*
 * Collects connection figures under a lock and turns them into a traffic-light level, a short
 * reason and a full report. The recording methods each update part of one shared set of figures,
 * and Figures hands out a copy. The level and text functions work on such a copy alone, so they
 * need no lock and agree with each other when given the same one. Figures not yet measured are
 * kept apart from real zeros and do not raise the level.
 */
#include "app/uTradeBarHealth.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tradebar {

namespace {

bool Down(const TkyrHealthLinkStatus& aLink) {
  // A link not in use is never down, whatever its state says; states other than these two do not
  // count as down either.
  return aLink.Used && (aLink.State == csStale || aLink.State == csReconnecting);
}

bool WeightHigh(const TkyrHealthFigures& aFigures) {
  // Multiplying both sides avoids the fraction an integer division would drop. Exactly at the
  // percentage is not yet high, and without a known limit nothing is.
  return aFigures.WeightLimit > 0 && aFigures.UsedWeight * 100 > aFigures.WeightLimit * HealthWeightPercent;
}

bool DelayHigh(const TkyrHealthFigures& aFigures) {
  return aFigures.StreamDelayMs && *aFigures.StreamDelayMs > HealthDelayLimitMs;
}

// Indexed by link number, so the order has to match that of Links.
constexpr std::array<const char*, HealthLinkCount> kLinkNames{"Market data", "User data", "Order session"};

std::string LocalClockText(std::int64_t aMs) {
  const auto seconds = static_cast<std::time_t>(aMs / 1000);
  std::tm local{};
  // The reentrant form fills a local struct, so threads share no buffer.
  localtime_r(&seconds, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string Ms(std::int64_t aValue) {
  return std::to_string(aValue) + " ms";
}

}  // namespace

std::string GetHealthLevelText(TkyrHealthLevel aLevel) {
  switch (aLevel) {
    case hlGreen:
      return "green";
    case hlAmber:
      return "amber";
    case hlRed:
      return "red";
  }
  return {};
}

TkyrHealthLevel GetHealthLevel(const TkyrHealthFigures& aFigures) {
  // Links are judged first: one that is down makes the level red however good the other figures
  // are.
  for (const TkyrHealthLinkStatus& link : aFigures.Links) {
    if (Down(link)) return hlRed;
  }
  return DelayHigh(aFigures) || WeightHigh(aFigures) ? hlAmber : hlGreen;
}

std::string GetHealthReason(const TkyrHealthFigures& aFigures) {
  std::string reason;
  // Puts "; " between parts but not before the first.
  const auto add = [&reason](const std::string& aPart) { reason += (reason.empty() ? "" : "; ") + aPart; };
  for (int i = 0; i < HealthLinkCount; ++i) {
    const TkyrHealthLinkStatus& link = aFigures.Links.at(i);
    if (Down(link)) add(std::string(kLinkNames.at(i)) + " " + GetConnectionStateText(link.State));
  }
  // An outage hides the lesser causes, so the reason matches the red level. For green the result
  // is empty.
  if (!reason.empty()) return reason;
  // The second is written out here, so this text has to follow any change to HealthDelayLimitMs.
  if (DelayHigh(aFigures)) add("stream delay over 1 s");
  if (WeightHigh(aFigures)) add("REST weight over " + std::to_string(HealthWeightPercent) + "% of the limit");
  return reason;
}

std::string GetHealthText(const TkyrHealthFigures& aFigures,
                          const std::function<std::string(std::int64_t)>& aClockText) {
  // An empty function selects the local clock; a caller can pass its own for a fixed or different
  // format.
  const auto clock = aClockText ? aClockText : std::function<std::string(std::int64_t)>(LocalClockText);
  const TkyrHealthLevel level = GetHealthLevel(aFigures);
  std::string text = "Health: " + GetHealthLevelText(level);
  if (level != hlGreen) text += " (" + GetHealthReason(aFigures) + ")";
  text += "\nStream delay: " + (aFigures.StreamDelayMs ? Ms(*aFigures.StreamDelayMs) : "no price yet");
  text += "\nLast order round trip: " +
          (aFigures.OrderRoundTripMs ? Ms(*aFigures.OrderRoundTripMs) : "no order yet");
  text += "\nREST weight: ";
  // A negative weight stands for no answer, as 0 is a possible reading.
  if (aFigures.UsedWeight < 0) {
    text += "no answer yet";
  } else if (aFigures.WeightLimit <= 0) {
    text += std::to_string(aFigures.UsedWeight) + " used a minute";
  } else {
    // The percentage is cut, not rounded: 1234 of 6000 shows as 20%.
    text += std::to_string(aFigures.UsedWeight) + " of " + std::to_string(aFigures.WeightLimit) +
            " a minute (" + std::to_string(aFigures.UsedWeight * 100 / aFigures.WeightLimit) + "%)";
  }
  text += "\nClock offset: ";
  if (aFigures.ClockOffsetMs) {
    const std::int64_t offset = *aFigures.ClockOffsetMs;
    // Negative numbers bring their own sign and zero has none, so only a plus is added.
    text += (offset > 0 ? "+" : "") + Ms(offset) + " (the exchange's clock minus ours)";
  } else {
    text += "not measured (no signed request yet)";
  }
  for (int i = 0; i < HealthLinkCount; ++i) {
    const TkyrHealthLinkStatus& link = aFigures.Links.at(i);
    text += "\n" + std::string(kLinkNames.at(i));
    if (i == hkOrderSession) text += " (" + aFigures.OrderSessionKind + ")";
    text += ": ";
    // For orders an unused link is a normal way of working, so it gets its own wording rather than
    // "not used".
    if (i == hkOrderSession && !link.Used) {
      text += "a request per order, no connection to keep";
    } else if (!link.Used) {
      text += "not used";
    } else {
      text += GetConnectionStateText(link.State) + " since " + clock(link.SinceMs);
    }
  }
  return text;
}

std::int64_t HealthNowMs() {
  // Wall-clock time rather than a steady clock, as it is compared with the exchange's event times.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TkyrTradeBarHealth::Ticker(std::int64_t aEventMs, std::int64_t aLocalMs) {
  std::lock_guard<std::mutex> guard(FLock);
  // Clocks a few milliseconds apart make a small negative delay, which is no delay at all.
  const std::int64_t delay = aLocalMs + FFigures.ClockOffsetMs.value_or(0) - aEventMs;
  FFigures.StreamDelayMs = delay > 0 ? delay : 0;
}

void TkyrTradeBarHealth::ClockOffset(std::int64_t aOffsetMs) {
  std::lock_guard<std::mutex> guard(FLock);
  // Takes effect from the next ticker; the delay already stored is not recalculated.
  FFigures.ClockOffsetMs = aOffsetMs;
}

void TkyrTradeBarHealth::Weight(std::int64_t aUsed, std::int64_t aLimit) {
  std::lock_guard<std::mutex> guard(FLock);
  // Each value is taken only when valid, so an answer carrying just one of them keeps the other's
  // last reading.
  if (aUsed >= 0) FFigures.UsedWeight = aUsed;
  if (aLimit > 0) FFigures.WeightLimit = aLimit;
}

void TkyrTradeBarHealth::OrderRoundTrip(std::int64_t aMilliseconds) {
  std::lock_guard<std::mutex> guard(FLock);
  FFigures.OrderRoundTripMs = aMilliseconds;
}

void TkyrTradeBarHealth::LinkState(TkyrHealthLink aLink, TkyrConnectionState aState, std::int64_t aNowMs) {
  std::lock_guard<std::mutex> guard(FLock);
  TkyrHealthLinkStatus& link = FFigures.Links.at(aLink);
  // Compared before the new state is stored. Repeated reports of one state keep the original time,
  // so "since" tells when it began; a link coming into use starts afresh.
  if (!link.Used || link.State != aState) link.SinceMs = aNowMs;
  link.Used = true;
  link.State = aState;
}

void TkyrTradeBarHealth::LinkUnused(TkyrHealthLink aLink) {
  std::lock_guard<std::mutex> guard(FLock);
  // Clears state and time as well, so the next LinkState counts as a first use.
  FFigures.Links.at(aLink) = {};
}

void TkyrTradeBarHealth::SetOrderSessionKind(const std::string& aKind) {
  std::lock_guard<std::mutex> guard(FLock);
  FFigures.OrderSessionKind = aKind;
}

void TkyrTradeBarHealth::Reset() {
  std::lock_guard<std::mutex> guard(FLock);
  // The kind describes how orders are sent and is not a measurement, so it outlives the reset.
  const std::string kind = FFigures.OrderSessionKind;
  FFigures = {};
  FFigures.OrderSessionKind = kind;
}

TkyrHealthFigures TkyrTradeBarHealth::Figures() const {
  std::lock_guard<std::mutex> guard(FLock);
  // The copy is made while the lock is held, so a reader never sees a half-finished update.
  return FFigures;
}

}  // namespace tradebar
