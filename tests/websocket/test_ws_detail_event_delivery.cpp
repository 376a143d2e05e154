// The event delivery unit alone: deferred events and their drains, held events, handler failures,
// stopping and destruction, against a host that records what the unit asks of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "test_ws_base_support.h"
#include "websocket/detail/EventDelivery.h"

namespace kyr::test {
namespace {

using detail::TEventKind;
using detail::THeldKind;
using detail::TkyrEventDelivery;

// The test's hand-turned loop, the main thread's dispatcher while it lives.
class TManualLoop : public TStepDispatcher {
 public:
  TManualLoop() { SetMainThreadDispatcher(this); }
  ~TManualLoop() override { SetMainThreadDispatcher(nullptr); }
  TManualLoop(const TManualLoop&) = delete;
  TManualLoop& operator=(const TManualLoop&) = delete;
};

const char* KindName(TEventKind aKind) {
  static const char* const names[] = {"connect", "disc", "msg", "bin", "frag", "error", "exception"};
  return names[static_cast<int>(aKind)];
}

// Records what the unit raises and reports; a kind listed in Throw raises from its handler.
class THost : public detail::TEventDeliveryHost {
 public:
  THost() = default;
  THost(const THost&) = delete;
  THost& operator=(const THost&) = delete;
  ~THost() = default;

  std::atomic<bool> Stopped{false};
  std::atomic<bool> Waits{false};
  std::atomic<int> Timeout{0};
  std::stop_source Shutdown;
  std::vector<TEventKind> Throw;  // set before events are delivered
  bool ThrowOther = false;        // raise something that is no std::exception
  std::function<void(const std::string&)> OnRaise;

  std::vector<std::string> Log() {
    std::lock_guard guard(FLock);
    return FLog;
  }

  bool DeliveryStopped() const override { return Stopped.load(); }
  bool DeliveryWaits() const override { return Waits.load(); }
  int DeliveryTimeout() const override { return Timeout.load(); }
  std::stop_token DeliveryShutdown() const override { return Shutdown.get_token(); }
  bool OwnsConnections() const override { return false; }

  void RaiseDeferred(TEventKind aKind, TkyrWSConnection* /*aConnection*/,
                     const TkyrWSNotifyObject& aObject) override {
    const std::string item = std::string(KindName(aKind)) + (aObject.Text.empty() ? "" : ":" + aObject.Text);
    Add(item);
    if (OnRaise) OnRaise(item);
    for (auto kind : Throw) {
      if (kind != aKind) continue;
      if (ThrowOther) throw 42;
      throw std::runtime_error(std::string("in ") + KindName(aKind));
    }
  }
  void RaiseHeld(THeldKind aKind, const TkyrWSNotifyObject& aObject) override {
    static const char* const names[] = {"text", "binary", "fragment"};
    const std::string item = std::string("held ") + names[static_cast<int>(aKind)] + ":" + aObject.Text +
                             (aObject.Connection != nullptr ? "" : " none");
    Add(item);
    if (OnRaise) OnRaise(item);
  }
  void ReleaseConnection(TkyrWSConnection* aConnection) override {
    Add(std::string("release") + (aConnection != nullptr ? "" : " none"));
  }
  void ReportError(TkyrWSConnection* aConnection, const std::string& aText) override {
    Add(std::string("report error") + (aConnection != nullptr ? "" : " none") + ":" + aText);
  }
  void ReportException(TkyrWSConnection* aConnection, const std::string& aText,
                       const std::exception* aE) override {
    Add(std::string("report exception") + (aConnection != nullptr ? "" : " none") + ":" + aText +
        (aE != nullptr ? "" : " without object"));
  }

 private:
  void Add(const std::string& aItem) {
    std::lock_guard guard(FLock);
    FLog.push_back(aItem);
  }
  std::mutex FLock;
  std::vector<std::string> FLog;
};

std::unique_ptr<TkyrWSNotifyObject> Item(TkyrWSConnection* aConnection, const std::string& aText = {}) {
  auto item = std::make_unique<TkyrWSNotifyObject>();
  item->Connection = aConnection;
  item->Text = aText;
  return item;
}

// Runs aProduce on a thread of its own, as a read thread would, and waits for it.
void OffMainThread(const std::function<void()>& aProduce) {
  std::thread producer(aProduce);
  producer.join();
}

using TLog = std::vector<std::string>;

TEST(EventDelivery, DeferredEventsWaitForTheMainThreadAndArriveOnceInOrder) {
  // Queued, and waited for in vain: a producer whose wait ends leaves its event to the main loop.
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "waits" : "queued");
    TManualLoop loop;
    THost host;
    host.Waits = waits;
    host.Timeout = 20;
    TkyrEventDelivery delivery(host);
    TTestConnection connection;
    OffMainThread([&] {
      delivery.Defer(TEventKind::Connect, Item(&connection));
      delivery.Defer(TEventKind::Message, Item(&connection, "a"));
      delivery.Defer(TEventKind::Message, Item(&connection, "b"));
      delivery.Defer(TEventKind::Disconnect, Item(&connection));
    });
    EXPECT_TRUE(host.Log().empty());
    loop.RunAll();
    EXPECT_EQ(host.Log(), (TLog{"connect", "msg:a", "msg:b", "disc", "release"}));
  }
}

TEST(EventDelivery, AWaitingProducerReturnsOnceItsHandlerHasRun) {
  TManualLoop loop;
  THost host;
  host.Waits = true;
  TkyrEventDelivery delivery(host);
  TTestConnection connection;
  std::atomic<bool> returned{false};
  std::atomic<bool> returnedBeforeHandler{false};
  host.OnRaise = [&](const std::string&) { returnedBeforeHandler = returned.load(); };
  std::thread producer([&] {
    delivery.Defer(TEventKind::Message, Item(&connection, "m"));
    returned = true;
  });
  while (!returned.load()) loop.RunOne();
  producer.join();
  EXPECT_FALSE(returnedBeforeHandler.load());
  EXPECT_EQ(host.Log(), (TLog{"msg:m"}));

  // A shutdown ends the wait at once, and the event is not delivered later in place of the component.
  host.Shutdown.request_stop();
  OffMainThread([&] { delivery.Defer(TEventKind::Message, Item(&connection, "late")); });
  host.Stopped = true;
  loop.RunAll();
  EXPECT_EQ(host.Log(), (TLog{"msg:m"}));
}

TEST(EventDelivery, AHandlerThatPumpsLeavesLaterEventsToTheRunningDrain) {
  TManualLoop loop;
  THost host;
  TkyrEventDelivery delivery(host);
  TTestConnection connection;
  int depth = 0;
  int maxDepth = 0;
  host.OnRaise = [&](const std::string& aItem) {
    maxDepth = std::max(maxDepth, ++depth);
    if (aItem == "msg:1") {
      // The drain posted for "2" runs inside this handler and must not raise "2" here.
      EXPECT_TRUE(loop.RunOne());
      EXPECT_EQ(host.Log().size(), 1U);
      // Nor may an event deferred on the main thread itself.
      delivery.Defer(TEventKind::Message, Item(&connection, "3"));
      EXPECT_EQ(host.Log().size(), 1U);
    }
    --depth;
  };
  OffMainThread([&] {
    delivery.Defer(TEventKind::Message, Item(&connection, "1"));
    delivery.Defer(TEventKind::Message, Item(&connection, "2"));
  });
  loop.RunAll();
  EXPECT_EQ(host.Log(), (TLog{"msg:1", "msg:2", "msg:3"}));
  EXPECT_EQ(maxDepth, 1);
}

TEST(EventDelivery, AFailingHandlerIsReportedByKindAndTheDrainGoesOn) {
  struct TCase {
    const char* Name;
    TEventKind Kind;
    bool Other;
    TLog Expected;  // after the failing event, the next message still arrives
  };
  const TCase cases[] = {
      {"connect", TEventKind::Connect, false, {"connect", "report exception:in connect"}},
      {"message", TEventKind::Message, false, {"msg:x", "report error:in msg"}},
      {"no std::exception",
       TEventKind::Binary,
       true,
       {"bin", "report error:Unknown exception in an event handler."}},
      {"disconnect: freed first, reported without it",
       TEventKind::Disconnect,
       false,
       {"disc", "release", "report error none:in disc"}},
      {"error: not reported again", TEventKind::Error, false, {"error:x"}},
      {"exception: not reported again", TEventKind::Exception, false, {"exception:x"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    TManualLoop loop;
    THost host;
    host.Throw = {test.Kind};
    host.ThrowOther = test.Other;
    TkyrEventDelivery delivery(host);
    TTestConnection connection;
    OffMainThread([&] {
      delivery.Defer(test.Kind,
                     Item(&connection, test.Kind == TEventKind::Connect || test.Kind == TEventKind::Binary ||
                                               test.Kind == TEventKind::Disconnect
                                           ? ""
                                           : "x"));
      delivery.Defer(test.Kind, Item(&connection, "next"));
    });
    loop.RunAll();
    TLog expected = test.Expected;
    // The second event of the kind fails as well; only its first line is checked here.
    const TLog log = host.Log();
    ASSERT_GE(log.size(), expected.size() + 1);
    EXPECT_EQ(TLog(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(log.at(expected.size()), std::string(KindName(test.Kind)) + ":next");
  }
}

TEST(EventDelivery, NothingIsRaisedOnceStoppedForgottenOrDestroyed) {
  TManualLoop loop;
  TTestConnection kept;
  TTestConnection forgotten;
  {
    THost host;
    TkyrEventDelivery delivery(host);
    OffMainThread([&] {
      delivery.Defer(TEventKind::Message, Item(&forgotten, "gone"));
      delivery.Defer(TEventKind::Message, Item(&kept, "kept"));
    });
    delivery.ForgetConnection(&forgotten);
    loop.RunAll();
    EXPECT_EQ(host.Log(), (TLog{"msg:kept"}));

    // A stopping component: the posted drain raises nothing.
    OffMainThread([&] { delivery.Defer(TEventKind::Message, Item(&kept, "stopped")); });
    host.Stopped = true;
    loop.RunAll();
    EXPECT_EQ(host.Log(), (TLog{"msg:kept"}));
    // Destroyed with a drain still posted.
    host.Stopped = false;
    OffMainThread([&] { delivery.Defer(TEventKind::Message, Item(&kept, "after")); });
  }
  loop.RunAll();  // the posted drain finds its unit gone
}

TEST(EventDelivery, AHandlerThatDestroysTheUnitEndsTheDrain) {
  TManualLoop loop;
  THost host;
  auto delivery = std::make_unique<TkyrEventDelivery>(host);
  TTestConnection connection;
  host.Throw = {TEventKind::Message};
  host.OnRaise = [&](const std::string&) { delivery.reset(); };
  OffMainThread([&] {
    delivery->Defer(TEventKind::Message, Item(&connection, "1"));
    delivery->Defer(TEventKind::Message, Item(&connection, "2"));
  });
  loop.RunAll();
  // Neither the rest of the list nor the failure report runs against the destroyed unit.
  EXPECT_EQ(host.Log(), (TLog{"msg:1"}));
}

TEST(EventDelivery, HeldEventsAreReleasedByKindAndAFailureKeepsTheRest) {
  THost host;
  TkyrEventDelivery delivery(host);
  TTestConnection connection;
  const auto hold = [&](THeldKind aKind, const std::string& aText) {
    return delivery.Hold(aKind, [&] { return Item(&connection, aText); });
  };

  bool made = false;
  EXPECT_FALSE(delivery.Hold(THeldKind::Text, [&] {
    made = true;
    return Item(&connection);
  }));
  EXPECT_FALSE(made);  // nothing is made while not holding

  EXPECT_FALSE(delivery.SetHolding(true));
  EXPECT_TRUE(delivery.Holding());
  EXPECT_TRUE(hold(THeldKind::Fragment, "f1"));
  EXPECT_TRUE(hold(THeldKind::Binary, "b1"));
  EXPECT_TRUE(hold(THeldKind::Text, "t1"));
  EXPECT_TRUE(hold(THeldKind::Text, "t2"));
  EXPECT_TRUE(hold(THeldKind::Binary, "b2"));

  host.OnRaise = [&](const std::string& aItem) {
    if (aItem == "held binary:b1") throw std::runtime_error("in binary");
    // While releasing, holding stays on: a new event waits behind the held ones, and a nested request
    // to release changes nothing.
    if (aItem == "held text:t1") {
      EXPECT_TRUE(hold(THeldKind::Text, "t3"));
      EXPECT_FALSE(delivery.SetHolding(false));
    }
  };
  ASSERT_TRUE(delivery.SetHolding(false));
  EXPECT_THROW(delivery.ReleaseHeld(), std::runtime_error);
  EXPECT_TRUE(delivery.Holding());
  EXPECT_EQ(host.Log(), (TLog{"held text:t1", "held text:t2", "held text:t3", "held binary:b1"}));

  host.OnRaise = nullptr;
  ASSERT_TRUE(delivery.SetHolding(false));
  delivery.ReleaseHeld();
  EXPECT_FALSE(delivery.Holding());
  EXPECT_EQ(host.Log().size(), 6U);
  EXPECT_EQ(host.Log().back(), "held fragment:f1");

  // Cleared events are never released; a forgotten one comes without its freed connection.
  delivery.SetHolding(true);
  TTestConnection other;
  hold(THeldKind::Text, "cleared");
  delivery.ClearHeld();
  delivery.Hold(THeldKind::Text, [&] { return Item(&other, "forgotten"); });
  delivery.ForgetConnection(&other);
  ASSERT_TRUE(delivery.SetHolding(false));
  delivery.ReleaseHeld();
  EXPECT_EQ(host.Log().size(), 7U);
  EXPECT_EQ(host.Log().back(), "held text:forgotten none");
}

}  // namespace
}  // namespace kyr::test
