// Component base: delivery by notify mode, drains, held events, dispatch to attached parts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "test_ws_base_support.h"
#include "websocket/kyrWebSocket_API_Base.h"
#include "websocket/kyrWebSocket_Component.h"
#include "websocket/kyrWebSocket_Protocol_Base.h"

namespace kyr::test {
namespace {

// The thread that runs the test body acts as the main thread. TearDown runs what is still queued,
// so that no call left over from one test is run during the next.
class WSNotify : public ::testing::Test {
 protected:
  void SetUp() override { SetMainThread(); }
  void TearDown() override { CheckSynchronize(); }

  // Runs queued main-thread work until aDone or a generous deadline.
  static bool PumpUntil(const std::function<bool()>& aDone) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!aDone()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      CheckSynchronize(10);
    }
    return true;
  }

  // Records events as "<who>:<what>" in arrival order.
  struct TLog {
    std::mutex Lock;
    std::vector<std::string> Items;
    void Add(const std::string& aItem) {
      std::lock_guard guard(Lock);
      Items.push_back(aItem);
    }
    std::string Text() {
      std::lock_guard guard(Lock);
      std::string result;
      // Every item is followed by a blank, so expected texts end with one too; an empty log gives
      // "".
      for (const auto& item : Items) result += item + " ";
      return result;
    }
    std::size_t Size() {
      std::lock_guard guard(Lock);
      return Items.size();
    }
  };

  // The handlers hold aLog by reference, so the log must outlive the component, while aWho is
  // copied. A final fragment 'f' with opcode 1 gives "C:frag:f1", and with aContinuation set
  // "C:frag:f1c". Tests that need more than logging replace single handlers afterwards.
  static void Listen(TkyrWSComponent_Base& aComponent, TLog& aLog, const std::string& aWho) {
    aComponent.OnConnect = [&aLog, aWho](TkyrWSConnection*) { aLog.Add(aWho + ":connect"); };
    aComponent.OnDisconnect = [&aLog, aWho](TkyrWSConnection*, int aCode) {
      aLog.Add(aWho + ":disc" + std::to_string(aCode));
    };
    aComponent.OnMessage = [&aLog, aWho](TkyrWSConnection*, const std::string& aText) {
      aLog.Add(aWho + ":msg:" + aText);
    };
    aComponent.OnBinary = [&aLog, aWho](TkyrWSConnection*, const TBytes& aData) {
      aLog.Add(aWho + ":bin:" + std::string(aData.begin(), aData.end()));
    };
    aComponent.OnFragmented = [&aLog, aWho](TkyrWSConnection*, const TBytes& aData, TOpcode aOpCode,
                                            bool aContinuation) {
      aLog.Add(aWho + ":frag:" + std::string(aData.begin(), aData.end()) + std::to_string(aOpCode) +
               (aContinuation ? "c" : ""));
    };
    aComponent.OnError = [&aLog, aWho](TkyrWSConnection*, const std::string& aError) {
      aLog.Add(aWho + ":error:" + aError);
    };
  }

  static void Message(TkyrWSComponent_Base& aComponent, TkyrWSConnection* aConnection,
                      const std::string& aText) {
    // Plays the part of the read thread: the text is first stored in the connection, then the
    // component is told to deliver it from there.
    aConnection->MsgReceived.Set(aText);
    aComponent.DoNotifyMessage(aConnection);
  }
  static void Binary(TkyrWSComponent_Base& aComponent, TkyrWSConnection* aConnection,
                     const std::string& aData) {
    // Same order as for texts: the bytes must be in the connection before the notification.
    aConnection->MsgBinaryReceived.assign(aData.begin(), aData.end());
    aComponent.DoNotifyBinary(aConnection);
  }
};

TEST_F(WSNotify, NoSyncRaisesOnTheProducingThreadInArrivalOrder) {
  TkyrWSComponent component;
  component.SetNotifyEvents(neNoSync);
  std::atomic<int> destroyed{0};
  auto* connection = new TTestConnection(&destroyed);  // the component frees it after its disconnect
  // Needs no lock: only the reader thread appends, and the test looks at it after the join.
  std::vector<std::thread::id> threads;
  TLog log;
  Listen(component, log, "C");
  component.OnMessage = [&](TkyrWSConnection*, const std::string& aText) {
    log.Add("C:msg:" + aText);
    threads.push_back(std::this_thread::get_id());
  };

  std::thread::id producer;
  std::thread reader([&] {
    producer = std::this_thread::get_id();
    Message(component, connection, "one");
    Message(component, connection, "two");
    // Must be set before the notification, which passes it to OnDisconnect and frees the
    // connection.
    connection->CloseCode = 1000;
    component.DoNotifyDisconnect(connection);
  });
  reader.join();

  // The main thread has not pumped at all, so all three events were raised inside the reader's own
  // calls.
  EXPECT_EQ(log.Text(), "C:msg:one C:msg:two C:disc1000 ");
  EXPECT_EQ(threads, (std::vector<std::thread::id>{producer, producer}));
  EXPECT_EQ(destroyed.load(), 1);
  // A false result shows that nothing was queued for the main thread on the side.
  EXPECT_FALSE(CheckSynchronize());
}

// A handler that causes another delivery on its own thread keeps its own text intact.
TEST_F(WSNotify, NoSyncNestedDeliveryLeavesTheOuterTextIntact) {
  TkyrWSComponent component;
  component.SetNotifyEvents(neNoSync);
  TTestConnection connection;
  TTestConnection other;
  std::vector<std::string> seen;
  component.OnMessage = [&](TkyrWSConnection*, const std::string& aText) {
    if (aText == "outer") {
      // aText is a reference. If deliveries shared one buffer, this nested call would overwrite
      // the outer text, and the greater length would probably make the string reallocate as well.
      Message(component, &other, "inner message, longer than the outer one");
      seen.push_back("after:" + aText);
    } else {
      seen.push_back(aText);
    }
  };
  Message(component, &connection, "outer");
  // A plain delivery after the nested one shows that the component has returned to its normal
  // state.
  Message(component, &connection, "again");
  // The inner text comes first because the nested handler runs to its end before the outer one
  // records its own.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"inner message, longer than the outer one", "after:outer", "again"}));
}

TEST_F(WSNotify, AsynchronousRunsLaterOnTheMainThreadWithItsOwnCopy) {
  TkyrWSComponent component;
  // The rest of the test depends on this being the mode of a new component, as it sets none
  // itself.
  ASSERT_EQ(component.GetNotifyEvents(), neAsynchronous);
  TTestConnection connection;
  TLog log;
  Listen(component, log, "C");
  std::atomic<int> offMain{0};
  component.OnMessage = [&](TkyrWSConnection*, const std::string& aText) {
    if (!IsMainThread()) ++offMain;
    log.Add("C:msg:" + aText);
  };

  std::thread reader([&] {
    Message(component, &connection, "first");
    Binary(component, &connection, "xy");
    Message(component, &connection, "second");
    // The reader reuses its buffers at once.
    connection.MsgReceived.Set("scratch");
    // Overwriting both buffers before any delivery proves that each event took its own copy: the
    // log must show "first", "second" and "xy", not "scratch" or "zzz".
    connection.MsgBinaryReceived.assign(3, 'z');
  });
  reader.join();
  // The reader has finished, yet nothing is raised until the main thread pumps.
  EXPECT_EQ(log.Size(), 0U);

  ASSERT_TRUE(PumpUntil([&] { return log.Size() == 3; }));
  // Each kind has its own drain: order holds within a kind.
  EXPECT_EQ(log.Text(), "C:msg:first C:msg:second C:bin:xy ");
  EXPECT_EQ(offMain.load(), 0);
}

TEST_F(WSNotify, AsynchronousDisconnectOnTheMainThreadIsDeliveredBeforeTheCallReturns) {
  std::atomic<int> destroyed{0};
  TLog log;
  {
    TkyrWSComponent component;
    Listen(component, log, "C");
    auto* local = new TTestConnection(&destroyed);
    local->CloseCode = 1001;
    // Called on the main thread, so the handler runs and the connection is freed inside this call;
    // local must not be used afterwards.
    component.DoNotifyDisconnect(local);
    EXPECT_EQ(log.Text(), "C:disc1001 ");
    EXPECT_EQ(destroyed.load(), 1);

    // From another thread it waits for the main thread, and the connection lives until then.
    auto* remote = new TTestConnection(&destroyed);
    remote->CloseCode = 1006;
    std::thread([&] { component.DoNotifyDisconnect(remote); }).join();
    // Still 1: the disconnect is only queued, and the connection has to stay alive for its
    // handler.
    EXPECT_EQ(destroyed.load(), 1);
    ASSERT_TRUE(PumpUntil([&] { return destroyed.load() == 2; }));
    EXPECT_EQ(log.Text(), "C:disc1001 C:disc1006 ");

    // A message still waiting when its connection has been freed on the main thread is dropped.
    auto* closing = new TTestConnection(&destroyed);
    std::thread([&] { Message(component, closing, "late"); }).join();
    // The main thread's disconnect overtakes the queued message, which leaves that message
    // pointing to a freed connection. CheckSynchronize then runs the waiting drain, and "late"
    // must not appear in the log.
    component.DoNotifyDisconnect(closing);
    EXPECT_EQ(destroyed.load(), 3);
    CheckSynchronize();

    // A disconnect still waiting when the component goes frees its connection with it.
    auto* pending = new TTestConnection(&destroyed);
    std::thread([&] { component.DoNotifyDisconnect(pending); }).join();
  }
  EXPECT_EQ(destroyed.load(), 4);
  CheckSynchronize();  // the queued drain of the destroyed component does nothing
  // The single "disc0" belongs to closing, whose CloseCode was never set. The pending connection
  // was freed without a call to its handler, or there would be a second one.
  EXPECT_EQ(log.Text(), "C:disc1001 C:disc1006 C:disc0 ");
}

TEST_F(WSNotify, SynchronousProducerWaitsForTheHandler) {
  TkyrWSComponent component;
  component.SetNotifyEvents(neSynchronous);
  TTestConnection connection;
  std::atomic<bool> handled{false};
  std::atomic<bool> onMain{false};
  std::atomic<bool> returned{false};
  // A plain bool is enough, as the reader writes it and the test reads it after the join.
  bool handledBeforeReturn = false;
  component.OnMessage = [&](TkyrWSConnection*, const std::string&) {
    onMain = IsMainThread();
    handled = true;
  };
  std::thread reader([&] {
    Message(component, &connection, "m");
    handledBeforeReturn = handled.load();
    returned = true;
  });
  // Pumping has to come before the join: the producer waits for the main thread, so joining first
  // would leave both waiting for each other.
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  reader.join();
  EXPECT_TRUE(handledBeforeReturn);
  EXPECT_TRUE(onMain.load());
}

TEST_F(WSNotify, HandshakeCallerAlwaysWaitsForTheHandler) {
  // The mode stays at its default, asynchronous, yet the handshake call must wait, because its
  // caller goes on with the headers the handler may have changed.
  TkyrWSComponent component;
  TTestConnection connection;
  connection.HeadersResponse().push_back("GET / HTTP/1.1");
  std::atomic<bool> onMain{false};
  component.OnHandshake = [&](TkyrWSConnection*, std::vector<std::string>& aHeaders) {
    onMain = IsMainThread();
    aHeaders.push_back("X-Added: 1");
  };
  std::atomic<bool> returned{false};
  std::size_t linesSeen = 0;
  std::thread connecting([&] {
    component.DoNotifyHandshake(&connection);
    linesSeen = connection.HeadersResponse().size();
    returned = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  connecting.join();
  EXPECT_TRUE(onMain.load());
  // One line was there before and the handler added one, and the caller sees both as soon as the
  // call returns.
  EXPECT_EQ(linesSeen, 2U);
}

TEST_F(WSNotify, AHandlerThatPumpsDoesNotReenterTheDrain) {
  TStepDispatcher dispatcher;
  SetMainThreadDispatcher(&dispatcher);
  // Declared after the dispatcher and before the component, so on leaving the test the component
  // goes first, then the dispatcher is uninstalled, and only then destroyed.
  struct TRestore {
    ~TRestore() { SetMainThreadDispatcher(nullptr); }
  } restore;

  TkyrWSComponent component;
  TTestConnection connection;
  std::vector<std::string> order;
  int depth = 0;
  int maxDepth = 0;
  component.OnMessage = [&](TkyrWSConnection* aConnection, const std::string& aText) {
    // Counts handlers that are active at the same time; a drain that was re-entered would raise
    // maxDepth to 2.
    maxDepth = std::max(maxDepth, ++depth);
    order.push_back(aText);
    if (aText == "1") {
      // The drain posted for "2" runs here and must leave "2" to the running drain.
      EXPECT_TRUE(dispatcher.RunOne());
      // So must an event raised on the main thread itself.
      Message(component, aConnection, "3");
      // Still only "1": the event "3" was queued behind "2", although it was raised on the main
      // thread, where a nested drain could have run it at once.
      EXPECT_EQ(order.size(), 1U);
    }
    --depth;
  };

  std::thread reader([&] {
    Message(component, &connection, "1");
    Message(component, &connection, "2");
  });
  reader.join();
  // The first step delivers "1" and, once that handler is back, goes on with "2" and "3". Any
  // calls still posted then find nothing to deliver.
  while (dispatcher.RunOne()) {
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(maxDepth, 1);
}

TEST_F(WSNotify, AHandlerThatWaitsForTheReadThreadFinishes) {
  TkyrWSComponent component;
  TTestConnection connection;
  std::atomic<bool> handlerRunning{false};
  std::atomic<bool> secondDelivered{false};
  bool sawSecond = false;
  // Touched only on the main thread, by the handler and by the pump condition below.
  std::vector<std::string> order;
  component.OnMessage = [&](TkyrWSConnection*, const std::string& aText) {
    order.push_back(aText);
    if (aText != "1") return;
    handlerRunning = true;
    // A modal dialog, or a wait for the next message: the read thread must go on meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!secondDelivered.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Tells whether the loop ended because of the flag or because the deadline passed.
    sawSecond = secondDelivered.load();
  };

  std::thread reader([&] {
    Message(component, &connection, "1");
    while (!handlerRunning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Message(component, &connection, "2");
    // Set when the second Message has returned, which here means queued, not yet handled. If a
    // lock were held while the handler runs, this line would not be reached until the handler gave
    // up.
    secondDelivered = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 2; }));
  reader.join();
  EXPECT_TRUE(sawSecond);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2"}));
}

// A main loop that holds posted calls until the test runs or drops them, and tells whether one threw.
class THoldingDispatcher : public TkyrMainThreadDispatcher {
 public:
  // Dropped calls are counted too, so a test can wait for the moment a producer has posted even
  // when the call will never run.
  void Post(TkyrMethod aMethod) override {
    std::lock_guard guard(FLock);
    ++FPosted;
    if (!FDrop) FItems.push_back(std::move(aMethod));
  }
  bool IsMainThread() const override { return std::this_thread::get_id() == FMain; }
  void SetDrop(bool aValue) {
    std::lock_guard guard(FLock);
    FDrop = aValue;
  }
  int Posted() {
    std::lock_guard guard(FLock);
    return FPosted;
  }
  // Runs what is waiting, as an event loop would; an exception leaving a posted call is counted.
  int RunAll() {
    // Each call is taken out under the lock but run without it, so it may post further calls or
    // even run this loop again. Calls posted meanwhile are run in the same pass, and the result is
    // the number run.
    int ran = 0;
    while (true) {
      TkyrMethod method;
      {
        std::lock_guard guard(FLock);
        if (FItems.empty()) return ran;
        method = std::move(FItems.front());
        FItems.pop_front();
      }
      try {
        method();
      } catch (...) {
        ++Escaped;
      }
      ++ran;
    }
  }
  std::atomic<int> Escaped{0};

 private:
  // The thread that creates the dispatcher counts as the main thread.
  std::thread::id FMain = std::this_thread::get_id();
  std::mutex FLock;
  std::deque<TkyrMethod> FItems;
  int FPosted = 0;
  bool FDrop = false;
};

// Declare it after the dispatcher and before the component: the component is then destroyed while
// the dispatcher is still installed, and the dispatcher is uninstalled before it goes.
struct TDispatcherScope {
  explicit TDispatcherScope(TkyrMainThreadDispatcher* aDispatcher) { SetMainThreadDispatcher(aDispatcher); }
  ~TDispatcherScope() { SetMainThreadDispatcher(nullptr); }
  TDispatcherScope(const TDispatcherScope&) = delete;
  TDispatcherScope& operator=(const TDispatcherScope&) = delete;
};

TEST_F(WSNotify, HandlerExceptionsOnTheMainThreadAreReportedAndNeverLeaveThePostedCall) {
  struct TCase {
    const char* Name;
    TwsNotifyEvent Mode;
    std::function<void(TkyrWSComponent&, TkyrWSConnection*)> Produce;
    const char* Expected;  // what OnError and OnException saw
    int Drops;             // -1: the case frees the connection itself
  };
  // Makes each of these handlers throw. OnBinary throws an int, which has no what(), so the report
  // has to fall back on a fixed text.
  const auto failing = [](TkyrWSComponent& aComponent) {
    aComponent.OnConnect = [](TkyrWSConnection*) { throw std::runtime_error("in connect"); };
    aComponent.OnMessage = [](TkyrWSConnection*, const std::string&) {
      throw std::runtime_error("in message");
    };
    aComponent.OnBinary = [](TkyrWSConnection*, const TBytes&) { throw 42; };
    aComponent.OnDisconnect = [](TkyrWSConnection*, int) { throw std::runtime_error("in disconnect"); };
  };
  // A failing OnConnect is reported through OnException, while failures in message, binary and
  // disconnect handlers go to OnError. After a disconnect the connection no longer exists, so that
  // report carries none.
  const TCase cases[] = {
      {"connect", neAsynchronous, [](auto& aC, auto* aConn) { aC.DoNotifyConnect(aConn); },
       "exception:conn:in connect ", 1},
      {"message", neAsynchronous, [](auto& aC, auto* aConn) { Message(aC, aConn, "m"); },
       "error:conn:in message ", 1},
      {"message, synchronous", neSynchronous, [](auto& aC, auto* aConn) { Message(aC, aConn, "m"); },
       "error:conn:in message ", 1},
      {"not a std::exception", neAsynchronous, [](auto& aC, auto* aConn) { Binary(aC, aConn, "b"); },
       "error:conn:Unknown exception in an event handler. ", 1},
      {"disconnect, its connection is gone", neAsynchronous,
       [](auto& aC, auto* aConn) { aC.DoNotifyDisconnect(aConn); }, "error:none:in disconnect ", -1},
      {"failing OnError is not reported again", neAsynchronous,
       [](auto& aC, auto* aConn) { aC.NotifyError(aConn, "e"); }, "error:conn:e ", 1},
      {"failing OnException without connection", neAsynchronous,
       [](auto& aC, auto*) { aC.NotifyException(nullptr, "x", nullptr); }, "exception:none:x ", 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    THoldingDispatcher dispatcher;
    const TDispatcherScope scope(&dispatcher);
    TkyrWSComponent component;
    component.SetNotifyEvents(test.Mode);
    failing(component);
    TLog log;
    // Both reporting handlers log first and then throw. A report about the failing report would
    // therefore show up as an extra item in the log.
    component.OnError = [&log](TkyrWSConnection* aConnection, const std::string& aError) {
      log.Add(std::string("error:") + (aConnection != nullptr ? "conn:" : "none:") + aError);
      throw std::runtime_error("in OnError");
    };
    component.OnException = [&log](TkyrWSConnection* aConnection, const std::exception& aE) {
      log.Add(std::string("exception:") + (aConnection != nullptr ? "conn:" : "none:") + aE.what());
      throw std::runtime_error("in OnException");
    };
    auto* connection = new TTestConnection;
    std::atomic<bool> produced{false};
    // Events come from a second thread while this one runs the posted calls; in the synchronous
    // case the producer could not finish otherwise.
    std::thread reader([&] {
      test.Produce(component, connection);
      produced = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!produced.load() && std::chrono::steady_clock::now() < deadline) dispatcher.RunAll();
    reader.join();
    // Delivers what was posted after the last pass of the loop above, until a pass finds nothing.
    while (dispatcher.RunAll() > 0) {
    }
    EXPECT_EQ(dispatcher.Escaped.load(), 0);
    EXPECT_EQ(log.Text(), test.Expected);
    // With -1 the connection has been freed already, so its counter must not be read and it must
    // not be disconnected again.
    if (test.Drops >= 0) {
      EXPECT_EQ(connection->Drops.load(), test.Drops);
      // Cleared so that the clean-up below does not throw and report once more.
      component.OnDisconnect = nullptr;
      component.DoNotifyDisconnect(connection);  // frees it, on the main thread at once
    }
  }
}

TEST_F(WSNotify, ASynchronousProducerStopsWaitingForADispatcherThatDropsTheCall) {
  THoldingDispatcher dispatcher;
  const TDispatcherScope scope(&dispatcher);
  TkyrWSComponent component;
  component.SetNotifyEvents(neSynchronous);
  // A short limit, because the dropped call can never be answered.
  component.SetSynchronizeTimeout(100);
  TTestConnection connection;
  std::vector<std::string> order;
  component.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { order.push_back(aText); };

  dispatcher.SetDrop(true);
  // The main thread sits in join and runs nothing, so this line is passed only if the producer
  // gives up by itself.
  std::thread([&] { Message(component, &connection, "dropped"); }).join();
  EXPECT_TRUE(order.empty());
  // The event stayed in its list: the next drain that runs delivers it first.
  dispatcher.SetDrop(false);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    Message(component, &connection, "next");
    returned = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned.load() && std::chrono::steady_clock::now() < deadline) dispatcher.RunAll();
  reader.join();
  // Giving up ends the wait but does not withdraw the event: the drain posted for "next" finds
  // "dropped" still ahead of it.
  EXPECT_EQ(order, (std::vector<std::string>{"dropped", "next"}));
}

TEST_F(WSNotify, ASynchronousProducerWithoutTimeOutStopsWaitingWhenTheComponentGoes) {
  THoldingDispatcher dispatcher;
  const TDispatcherScope scope(&dispatcher);
  dispatcher.SetDrop(true);
  // The connection and the thread live outside the block, since the reader may still be using the
  // connection while the component is being destroyed.
  TTestConnection connection;
  std::thread reader;
  {
    TkyrWSComponent component;
    component.SetNotifyEvents(neSynchronous);
    // With 0 there is no time limit, so only the end of the component can release the waiting
    // producer.
    component.SetSynchronizeTimeout(0);
    // The posted call was dropped and the component goes before another one comes, so the handler
    // must not run.
    component.OnMessage = [](TkyrWSConnection*, const std::string&) { ADD_FAILURE() << "raised"; };
    reader = std::thread([&] { Message(component, &connection, "m"); });
    // Waiting once its call has been posted (and dropped).
    while (dispatcher.Posted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Returns only if destroying the component released the wait; otherwise the test would hang
  // here.
  reader.join();
}

TEST_F(WSNotify, AHandshakeTheMainThreadDoesNotTakeInTimeFailsAndNeverRunsLater) {
  THoldingDispatcher dispatcher;
  const TDispatcherScope scope(&dispatcher);
  TkyrWSComponent component;
  component.SetSynchronizeTimeout(50);
  TTestConnection connection;
  std::atomic<int> raised{0};
  component.OnHandshake = [&](TkyrWSConnection*, std::vector<std::string>&) { ++raised; };
  // The main thread is blocked in join and cannot take the call, so the limit of 50 runs out and
  // the caller gets an exception.
  std::thread([&] { EXPECT_THROW(component.DoNotifyHandshake(&connection), Exception); }).join();
  // The main loop comes back too late: the given-up call does nothing.
  EXPECT_EQ(dispatcher.RunAll(), 1);
  EXPECT_EQ(raised.load(), 0);
}

TEST_F(WSNotify, AHandshakeHandlerThatWaitsForAnotherHandshakeFinishes) {
  THoldingDispatcher dispatcher;
  const TDispatcherScope scope(&dispatcher);
  TkyrWSComponent component;
  TTestConnection first;
  TTestConnection second;
  std::thread secondThread;
  std::atomic<int> returned{0};
  std::vector<TkyrWSConnection*> order;
  bool secondPosted = false;
  component.OnHandshake = [&](TkyrWSConnection* aConnection, std::vector<std::string>& aHeaders) {
    order.push_back(aConnection);
    aHeaders.emplace_back("X-Seen: 1");
    // Only the first handshake starts another one; the second just records itself and returns.
    if (aConnection != &first) return;
    // Another connection's handshake arrives while this handler runs: it must get as far as its post.
    secondThread = std::thread([&] {
      component.DoNotifyHandshake(&second);
      ++returned;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The first handshake made one post, so a count of 2 means the second has got as far as its
    // own. Its handler cannot run yet, because the main thread is still inside this one.
    while (dispatcher.Posted() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    secondPosted = dispatcher.Posted() == 2;
  };
  std::thread firstThread([&] {
    component.DoNotifyHandshake(&first);
    ++returned;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (returned.load() < 2 && std::chrono::steady_clock::now() < deadline) dispatcher.RunAll();
  firstThread.join();
  // The second thread exists only if the first handler ran, and joining a thread that was never
  // started would throw.
  if (secondThread.joinable()) secondThread.join();
  EXPECT_TRUE(secondPosted);
  // The second handler ran after the first had returned, as the post made meanwhile waited its
  // turn.
  EXPECT_EQ(order, (std::vector<TkyrWSConnection*>{&first, &second}));
  // The header lists start empty here, so one line each means that each handler changed its own
  // connection's list exactly once.
  EXPECT_EQ(first.HeadersResponse().size(), 1U);
  EXPECT_EQ(second.HeadersResponse().size(), 1U);
}

TEST_F(WSNotify, HeldEventsAreReleasedTextsFirst) {
  TkyrWSComponent component;
  component.SetNotifyEvents(neNoSync);
  TTestConnection connection;
  TLog log;
  Listen(component, log, "C");

  component.SetQueueMessages(true);
  std::thread reader([&] {
    Binary(component, &connection, "X");
    Message(component, &connection, "a");
    component.DoNotifyFragmented(&connection, TBytes{'f'}, opText, true);
    Binary(component, &connection, "Y");
    Message(component, &connection, "b");
  });
  reader.join();
  // Even in neNoSync, which would raise at once, events are held while queueing is on.
  EXPECT_EQ(log.Size(), 0U);

  // Switching the queue off delivers the held events inside this call, by kind: texts, then
  // binaries, then fragments. Within a kind the arrival order stays, so X, a, f, Y, b comes out as
  // a, b, X, Y, f.
  component.SetQueueMessages(false);
  EXPECT_EQ(log.Text(), "C:msg:a C:msg:b C:bin:X C:bin:Y C:frag:f1c ");

  // A held event outlives its connection: it is released without one.
  std::vector<bool> withConnection;
  component.OnMessage = [&](TkyrWSConnection* aConnection, const std::string& aText) {
    withConnection.push_back(aConnection != nullptr);
    log.Add("C:msg:" + aText);
  };
  component.SetQueueMessages(true);
  auto* gone = new TTestConnection;
  Message(component, gone, "orphan");
  // Disconnects are not held: the handler runs and the connection is freed here, while "orphan" is
  // still waiting. That is why "C:disc0" stands before "C:msg:orphan" in the final log.
  component.DoNotifyDisconnect(gone);
  component.SetQueueMessages(false);
  EXPECT_EQ(withConnection, std::vector<bool>{false});

  component.SetQueueMessages(true);
  Message(component, &connection, "dropped");
  // Throws away what is held, so switching the queue off afterwards has nothing to deliver and
  // "dropped" does not show up in the log.
  component.QueueClear();
  component.SetQueueMessages(false);
  Message(component, &connection, "live");
  EXPECT_EQ(log.Text(), "C:msg:a C:msg:b C:bin:X C:bin:Y C:frag:f1c C:disc0 C:msg:orphan C:msg:live ");
}

// Keeps the texts that reach the API by the raw route, apart from those that go to its OnMessage
// handler.
class TTestAPI : public TkyrWSAPI_client {
 public:
  std::vector<std::string> Raw;
  void DoNotifyRawMessage(TkyrWSConnection* /*aConnection*/, const std::string& aText) override {
    Raw.push_back(aText);
  }
};

TEST_F(WSNotify, AttachedAPITakesEverythingUnlessRawMessages) {
  struct TCase {
    bool RawMessages;
    const char* Expected;
    std::vector<std::string> Raw;
  };
  // Without RawMessages the attached API receives every event and the client's own handlers stay
  // silent. With it, connect and disconnect reach both, the text goes to the API's raw method as
  // well as to the client, and binary data and errors go to the client alone.
  const TCase cases[] = {
      {false, "A:connect A:msg:x A:bin:b A:error:e A:disc1000 ", {}},
      {true, "A:connect C:connect C:msg:x C:bin:b C:error:e A:disc1000 C:disc1000 ", {"x"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.RawMessages);
    std::atomic<int> destroyed{0};
    TLog log;
    // Declared outside the block, so the API and the log are still there when the client is
    // destroyed.
    TTestAPI api;
    {
      TkyrWSComponent_Client client;
      client.SetNotifyEvents(neNoSync);
      Listen(client, log, "C");
      Listen(api, log, "A");
      api.RawMessages = test.RawMessages;
      client.RegisterAPI(&api);
      // Registering passes the client's notify mode on to the API and makes the client known to
      // it, so the mode is set before.
      EXPECT_EQ(api.GetNotifyEvents(), neNoSync);
      EXPECT_EQ(api.GetClient(), &client);

      auto* connection = new TTestConnection(&destroyed);
      connection->SetOwner(&client);
      connection->CloseCode = 1000;
      client.DoNotifyConnect(connection);
      Message(client, connection, "x");
      Binary(client, connection, "b");
      client.NotifyError(connection, "e");
      client.DoNotifyDisconnect(connection);
      EXPECT_EQ(log.Text(), test.Expected);
      EXPECT_EQ(api.Raw, test.Raw);
      // The one drop comes from NotifyError. The connection can still be read after its disconnect
      // because the client keeps it for a while.
      EXPECT_EQ(connection->Drops.load(), 1);
    }
    // Freed once, by the client (one disconnect later in neNoSync, or when the client goes).
    EXPECT_EQ(destroyed.load(), 1);
  }
}

TEST_F(WSNotify, NegotiatedSubprotocolGoesToMatchingComponentsOnly) {
  std::atomic<int> destroyed{0};
  TLog log;
  TkyrWSComponent component;
  component.SetNotifyEvents(neNoSync);
  Listen(component, log, "C");
  TkyrWSProtocol chat("chat");
  chat.Guid.Set("G1");
  Listen(chat, log, "P");
  component.RegisterProtocol(&chat);
  // As with an API, registration passes on the component's notify mode.
  EXPECT_EQ(chat.GetNotifyEvents(), neNoSync);

  // Negotiated, but no registered component has that name: no message at all, but a disconnect.
  auto* unmatched = new TTestConnection(&destroyed);
  unmatched->Protocol.Set("other");
  component.DoNotifyConnect(unmatched);
  Message(component, unmatched, "m");
  component.DoNotifyDisconnect(unmatched);
  // Neither connect nor message is raised, not even on the component itself, but the disconnect
  // still arrives and frees the connection.
  EXPECT_EQ(log.Text(), "C:disc0 ");
  EXPECT_EQ(destroyed.load(), 1);

  auto* matched = new TTestConnection(&destroyed);
  // Matches the component with Guid "G1" and name "chat": the two are joined by a dot and compared
  // without regard to case.
  matched->Protocol.Set("g1.CHAT");
  component.DoNotifyConnect(matched);
  Message(component, matched, "m");
  component.DoNotifyDisconnect(matched);
  // For a matched connection all three events go to the protocol component and none to the
  // component's own handlers.
  EXPECT_EQ(log.Text(), "C:disc0 P:connect P:msg:m P:disc0 ");
  EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(WSNotify, ProtocolListAndRegistrationByName) {
  TkyrWSComponent component;
  TLog log;
  Listen(component, log, "C");
  TkyrWSProtocol chat("chat");
  chat.Guid.Set("G1");
  component.RegisterProtocol(&chat);
  component.RegisterProtocol(&chat);
  component.RegisterProtocol("json, xml");
  // Registering the same component twice leaves one entry, and the text "json, xml" is split at
  // the comma, with its blank removed, into two entries.
  EXPECT_EQ(component.GetProtocol(), "G1.chat,json,xml");

  // The component made by name carries the component's handlers.
  component.SetNotifyEvents(neNoSync);
  TTestConnection connection;
  // Matches the entry made from "xml", again without regard to case.
  connection.Protocol.Set("XML");
  Message(component, &connection, "hi");
  EXPECT_EQ(log.Text(), "C:msg:hi ");

  // The same list text removes both components it created; the one registered by pointer has to be
  // removed by pointer.
  component.UnRegisterProtocol("json, xml");
  component.UnRegisterProtocol(&chat);
  EXPECT_EQ(component.GetProtocol(), "");
}

TEST_F(WSNotify, ReportingNeverRaisesAndAlwaysDrops) {
  TkyrWSComponent component;
  component.SetNotifyEvents(neNoSync);
  TTestConnection connection;

  // Without a handler only the connection is dropped.
  component.NotifyError(&connection, "e1");
  EXPECT_EQ(connection.Drops.load(), 1);

  component.OnError = [](TkyrWSConnection*, const std::string&) { throw std::runtime_error("handler"); };
  // The exception stays inside the report, and the connection is dropped although the handler
  // failed.
  EXPECT_NO_THROW(component.NotifyError(&connection, "e2"));
  EXPECT_EQ(connection.Drops.load(), 2);
  // The error text remains readable in the connection after the report.
  EXPECT_EQ(connection.MsgError.Get(), "e2");

  component.OnException = [](TkyrWSConnection*, const std::exception&) {
    throw std::runtime_error("handler");
  };
  const Exception failure("boom");
  EXPECT_NO_THROW(component.NotifyException(&connection, "boom", &failure));
  EXPECT_EQ(connection.Drops.load(), 3);
  // Must be reset once the report is over: failure belongs to the caller, and a pointer kept in
  // the connection would dangle after its scope.
  EXPECT_EQ(connection.RawException.Get(), nullptr);
}

TEST_F(WSNotify, DeferredExceptionEventOwnsItsException) {
  TkyrWSComponent component;
  TTestConnection connection;
  TLog log;
  component.OnException = [&](TkyrWSConnection* aConnection, const std::exception& aE) {
    log.Add(std::string(aConnection != nullptr ? "conn:" : "none:") + aE.what());
  };

  std::thread reader([&] {
    {
      // Gone at the end of this block, long before the main thread pumps, so the queued event
      // needs an exception of its own.
      const Exception failure("read failed");
      component.NotifyException(&connection, "context", &failure);
    }
    // Without an exception object, the text itself becomes the message the handler sees. When
    // there is one, as above, its own "read failed" is shown and not "context".
    component.NotifyException(&connection, "text only", nullptr);
    component.NotifyException(nullptr, "no connection", nullptr);
  });
  reader.join();
  // Checked before any pumping: dropping happens at once on the reporting thread and only the
  // handler waits. The third report had no connection, so the count is 2, not 3.
  EXPECT_EQ(connection.Drops.load(), 2);
  ASSERT_TRUE(PumpUntil([&] { return log.Size() == 3; }));
  EXPECT_EQ(log.Text(), "conn:read failed conn:text only none:no connection ");
}

TEST_F(WSNotify, ClientFreesEachConnectionOneDisconnectLaterInNoSync) {
  std::atomic<int> destroyed{0};
  {
    TkyrWSComponent_Client client;
    EXPECT_FALSE(client.GetFreeConnectionOnDestroy());
    client.SetNotifyEvents(neNoSync);
    // The flag follows the notify mode: neNoSync turns it on, and going back to neAsynchronous
    // below turns it off again.
    EXPECT_TRUE(client.GetFreeConnectionOnDestroy());

    auto* first = new TTestConnection(&destroyed);
    auto* second = new TTestConnection(&destroyed);
    first->SetOwner(&client);
    second->SetOwner(&client);
    client.DoNotifyDisconnect(first);
    // The first connection survives its own disconnect, because the call may come from code that
    // still uses it.
    EXPECT_EQ(destroyed.load(), 0);
    client.DoNotifyDisconnect(second);
    // The second disconnect frees the first connection and then keeps the second in its place.
    EXPECT_EQ(destroyed.load(), 1);

    client.SetNotifyEvents(neAsynchronous);
    EXPECT_FALSE(client.GetFreeConnectionOnDestroy());
  }
  // The connection still kept is freed with the client, even though the flag was off again by
  // then.
  EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(WSNotify, ClientAcceptsOnlyClientAPIs) {
  TkyrWSComponent_Client client;
  {
    TTestAPI gone;
    client.RegisterAPI(&gone);
    // When the API goes out of scope it removes itself from the client, so no dangling pointer is
    // left for the check after this block.
    EXPECT_EQ(client.GetAPI(), &gone);
  }
  EXPECT_EQ(client.GetAPI(), nullptr);

  TkyrWSAPI server;
  try {
    client.RegisterAPI(&server);
    // FAIL only records the failure and returns, so the handler below is entered by a real
    // exception alone.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error API: TkyrWSAPI not supported.");
  }
  // A refused API leaves the client's slot empty.
  EXPECT_EQ(client.GetAPI(), nullptr);
}

}  // namespace
}  // namespace kyr::test
