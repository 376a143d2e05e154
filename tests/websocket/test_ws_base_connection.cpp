// Connection base: send queues, pings, waiting for an answer, subscriptions, the locked list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "test_ws_base_support.h"
#include "websocket/kyrWebSocket_Classes_SyncObjs.h"
#include "websocket/kyrWebSocket_Component.h"

namespace kyr::test {
namespace {

// Writes the sends out in order as kind letter, text and a blank, so one string comparison checks
// kind, content and sequence: "hello", the bytes xy and a ping p become "Thello Bxy Pp ".
std::string Kinds(TTestConnection& aConnection) {
  std::string result;
  for (const auto& sent : aConnection.Sent()) result += std::string(1, sent.Kind) + sent.Text + " ";
  return result;
}

TEST(WSConnectionQueues, UnqueuedSendsRunOnTheCallersThread) {
  TTestConnection connection;
  std::thread::id writer;
  std::thread thread([&] {
    writer = std::this_thread::get_id();
    connection.WriteData("hello");
    connection.WriteData(TBytes{'x', 'y'});
    connection.Ping("p");
  });
  thread.join();
  ASSERT_EQ(Kinds(connection), "Thello Bxy Pp ");
  // The writer has already ended when this is compared, so its id was saved from inside the
  // thread.
  for (const auto& sent : connection.Sent()) EXPECT_EQ(sent.Thread, writer);
}

TEST(WSConnectionQueues, LevelsLeaveInLevelOrderFifoAndOnlyWhenEnabled) {
  TTestConnection connection;
  TkyrWSQueueOptions options;
  options.Text.Level = qmLevel1;
  options.Binary.Level = qmLevel2;
  options.Ping.Level = qmLevel0;
  connection.SetQueueOptions(options);

  // Written in a different order from the one expected below, so that a plain first-in first-out
  // queue would fail the test.
  connection.WriteData("t1");
  connection.WriteData(TBytes{'b'});
  connection.WriteData("t2");
  connection.Ping("p1");
  EXPECT_TRUE(connection.Sent().empty());

  // Nothing held leaves before the handshake has completed.
  connection.ProcessQueues();
  EXPECT_TRUE(connection.Sent().empty());

  connection.SetEnabled(true);
  connection.ProcessQueues();
  // Level 0 empties first, although its ping was written last; t1 and t2 share level 1 and keep
  // their order.
  EXPECT_EQ(Kinds(connection), "Pp1 Tt1 Tt2 Bb ");
  // A second pass must find the queues empty and send nothing twice.
  connection.ProcessQueues();
  EXPECT_EQ(connection.Sent().size(), 4U);
}

TEST(WSConnectionQueues, HeldBinaryIsACopy) {
  TTestConnection connection;
  connection.QueueOptions.Binary.Level = qmLevel0;
  TBytes data{'a', 'b'};
  connection.WriteData(data);
  // Changing the caller's buffer after the write must not reach the held message, which still
  // leaves as ab.
  data[0] = 'z';
  connection.SetEnabled(true);
  connection.ProcessQueues();
  EXPECT_EQ(Kinds(connection), "Bab ");
}

TEST(WSConnectionQueues, DisconnectedDropsHeldSends) {
  TTestConnection connection;
  connection.QueueOptions.Text.Level = qmLevel0;
  connection.SetEnabled(true);
  connection.WriteData("lost");
  connection.Close();
  EXPECT_TRUE(connection.GetDisconnected());
  // Once closed, a write is neither sent nor kept for the next pass.
  connection.WriteData("also lost");
  connection.ProcessQueues();
  EXPECT_TRUE(connection.Sent().empty());
}

TEST(WSConnectionQueues, FailedSendIsReportedToTheOwnerAndDropsTheConnection) {
  TkyrWSComponent component;
  component.SetNotifyEvents(neNoSync);
  std::string error;
  component.OnError = [&](TkyrWSConnection*, const std::string& aError) { error = aError; };
  auto owned = std::make_unique<TTestConnection>();
  auto* connection = owned.get();
  connection->SetOwner(&component);
  connection->QueueOptions.Text.Level = qmLevel0;
  connection->SetEnabled(true);
  connection->WriteData("a");
  connection->WriteData("b");
  // Set after both writes, so the failure happens while the queue is being sent and not in
  // WriteData.
  connection->FailWith = "Error writing message a.";
  EXPECT_NO_THROW(connection->ProcessQueues());
  EXPECT_EQ(error, "Error writing message a.");
  // ProcessQueues reports through OnError instead of throwing, and drops the connection once
  // although a second message was held.
  EXPECT_EQ(connection->Drops.load(), 1);
}

TEST(WSConnectionPing, TimeoutZeroSendsAndReturnsFalseAtOnce) {
  TTestConnection connection;
  // The empty time means that no ping is waiting for an answer.
  EXPECT_EQ(connection.FirstPing.load(), TkyrDateTime{});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection.Ping("x", 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(Kinds(connection), "Px ");
  const auto first = connection.FirstPing.load();
  EXPECT_NE(first, TkyrDateTime{});
  connection.Ping("y");
  // The first unanswered ping keeps its time; the last one moves on.
  EXPECT_EQ(connection.FirstPing.load(), first);
  EXPECT_GE(connection.LastPing.load(), first);
}

TEST(WSConnectionPing, WaitsForTheMatchingPong) {
  TTestConnection connection;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A pong with another text must not end the wait.
    connection.FPong.Set("other");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    connection.FPong.Set("abc");
  });
  // The limit is generous because the matching pong comes after some 40 ms; the waits meant to
  // fail use 30 ms to keep the test short.
  EXPECT_TRUE(connection.Ping("abc", 10000));
  peer.join();
  EXPECT_FALSE(connection.Ping("never", 30));
  // The pong of the earlier "abc" ping does not answer a new one with the same text.
  EXPECT_FALSE(connection.Ping("abc", 30));
}

TEST(WSConnectionPing, WriteAndWaitDataReturnsTheNextTextMessage) {
  TTestConnection connection;
  // A message that arrived before the question must not be taken for its answer.
  connection.MsgReceived.Set("stale");
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    while (connection.Sent().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sent = true;
    // Set only after the question is on record, so the answer cannot come before the wait has
    // something to answer.
    connection.MsgReceived.Set("answer");
  });
  EXPECT_EQ(connection.WriteAndWaitData("question", 10000), "answer");
  reader.join();
  EXPECT_TRUE(sent.load());
  // Running out of time gives an empty string, not an exception.
  EXPECT_EQ(connection.WriteAndWaitData("again", 20), "");
}

TEST(WSConnectionSubscriptions, AddRemoveAndQuery) {
  TTestConnection connection;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  connection.OnSubscription = [&](TkyrWSConnection*, const std::string& aName) { added.push_back(aName); };
  connection.OnUnSubscription = [&](TkyrWSConnection*, const std::string& aName) {
    removed.push_back(aName);
  };

  connection.DoSubscribe("a,b,a");
  // Already subscribed, so no second event, yet LastSubscription still moves to it.
  connection.DoSubscribe("b");
  EXPECT_EQ(added, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(connection.LastSubscription.Get(), "b");
  // One known name in the list is enough; x is not subscribed.
  EXPECT_TRUE(connection.Subscribed("x,b"));
  EXPECT_TRUE(connection.Subscribed(""));
  EXPECT_FALSE(connection.Subscribed("x"));

  connection.DoUnSubscribe("a,x");
  // x was never subscribed, so its removal raises no event.
  EXPECT_EQ(removed, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(connection.Subscribed("a"));
  EXPECT_EQ(connection.GetSubscriptions(), (std::vector<std::string>{"b"}));
}

TEST(WSConnectionSubscriptions, HandlersRunOutsideTheListLock) {
  TTestConnection connection;
  // A handler that waits for another thread reading the list (as a handler that waits for the read
  // thread would) finishes; the other thread sees the change already made.
  const auto readElsewhere = [&connection] {
    // The list is read on another thread: if the handler ran with the list locked, the reader
    // would be stuck and the wait would not end in ready.
    auto reader = std::async(std::launch::async, [&connection] { return connection.GetSubscriptions(); });
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return reader.get();
  };
  std::vector<std::vector<std::string>> seen;
  connection.OnSubscription = [&](TkyrWSConnection*, const std::string&) { seen.push_back(readElsewhere()); };
  connection.OnUnSubscription = [&](TkyrWSConnection*, const std::string&) {
    seen.push_back(readElsewhere());
  };
  connection.DoSubscribe("a,b");
  connection.DoUnSubscribe("a");
  // Both names are in the list before the first of the two events is raised, so each sees a and b;
  // the event for removing a sees it already gone.
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"a", "b"}, {"a", "b"}, {"b"}}));
}

TEST(WSConnectionBase, GuidIsMadeOnceOnFirstRead) {
  TTestConnection connection;
  const std::string guid = connection.GetGuid();
  // 32 hexadecimal digits in upper case, with no dashes or braces.
  EXPECT_EQ(guid.size(), 32U);
  EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(connection.GetGuid(), guid);
  TTestConnection other;
  EXPECT_NE(other.GetGuid(), guid);
}

TEST(ThreadList, DuplicatesByMode) {
  TkyrThreadList<int> list;
  list.Add(7);
  list.Add(7);
  // A fresh list drops a duplicate silently.
  EXPECT_EQ(list.Count(), 1U);

  // The mode applies to later adds and leaves the present entries as they are.
  list.Duplicates = dupAccept;
  list.Add(7);
  EXPECT_EQ(list.Count(), 2U);

  list.Duplicates = dupError;
  EXPECT_THROW(list.Add(7), std::runtime_error);
  // The refused add must leave the list as it was.
  EXPECT_EQ(list.Count(), 2U);
}

}  // namespace
}  // namespace kyr::test
