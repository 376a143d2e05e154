// A client destroyed at any moment of its life, against the exchange simulator, plain and TLS: while
// messages flow and its handlers run on the read thread, while its heartbeat and watchdog timers tick and
// their handlers run, while a reconnection is under way and while an activation runs on a thread of its
// own. Several clients come and go at once. Under the sanitizers this shows that destroying a client ends
// every thread of it before anything they reach goes; here it shows that no handler runs once the
// destructor has returned.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"
#include "test_ws_client_support.h"
#include "websocket/kyrWebSocket.h"

using namespace kyr;
using namespace kyrtest;
using namespace std::chrono_literals;

namespace {

// What the handlers of every client saw.
struct TSeen {
  std::atomic<int> Messages{0};
  std::atomic<int> Beats{0};
  std::atomic<int> WatchDogTicks{0};
  std::atomic<int> Connects{0};
  std::atomic<int> AfterDestruction{0};  // a handler that ran once its client was destroyed
};

// One client's life; its handlers hold it, so that a late one would be counted, not crash the test.
struct TLife {
  std::atomic<bool> Destroyed{false};
};

// How long a client lives after its activation: at once, while the handshake may be under way, while
// messages flow, and past its first heartbeat (one second).
constexpr int kLifetimesMs[] = {0, 3, 40, 350, 1300};

void Churn(const SimProcess& aSim, bool aTLS, int aRounds, unsigned aSeed, TSeen& aSeen) {
  std::minstd_rand random(aSeed);
  for (int round = 0; round < aRounds; ++round) {
    auto life = std::make_shared<TLife>();
    const auto note = [life, &aSeen] {
      if (life->Destroyed.load()) ++aSeen.AfterDestruction;
    };
    auto client = std::make_unique<TkyrWebSocketClient>();
    client->SetURL(aSim.WsBase + "/ws/btcusdt@ticker");
    if (aTLS) client->TLSOptions.RootCertFile = aSim.CaFile;
    client->SetNotifyEvents(neNoSync);
    client->Options.RaiseDisconnectExceptions = false;
    client->HeartBeat.Enabled = true;
    client->HeartBeat.Interval = 1;
    client->HeartBeat.Timeout = 1;
    client->WatchDog.Enabled = true;
    client->WatchDog.Interval = 1;
    // Some handlers take a while, so that destruction often finds one running.
    const bool slow = random() % 2 == 0;
    client->OnMessage = [note, slow, &aSeen](TkyrWSConnection*, const std::string&) {
      note();
      if (++aSeen.Messages % 64 == 0 && slow) std::this_thread::sleep_for(1ms);
    };
    client->OnConnect = [note, &aSeen](TkyrWSConnection*) {
      note();
      ++aSeen.Connects;
    };
    client->OnDisconnect = [note](TkyrWSConnection*, int) { note(); };
    client->OnError = [note](TkyrWSConnection*, const std::string&) { note(); };
    client->OnException = [note](TkyrWSConnection*, const std::exception&) { note(); };
    client->OnBeforeHeartBeat = [note, &aSeen](TkyrWSConnection*, bool&) {
      note();
      ++aSeen.Beats;
      std::this_thread::sleep_for(2ms);
    };
    client->OnBeforeWatchDog = [note, &aSeen](bool&) {
      note();
      ++aSeen.WatchDogTicks;
    };
    // Activated here or on the client's own start thread.
    if (round % 3 == 2) {
      client->Start();
    } else {
      client->Connect(5000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLifetimesMs[random() % std::size(kLifetimesMs)]));
    if (round % 4 == 3) {
      // Every stream connection dropped: this client and the others reconnect through their watchdogs.
      aSim.Control("/sim/fault/drop-streams", "POST");
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
    }
    client.reset();
    life->Destroyed.store(true);
  }
}

void ChurnClients(bool aTLS) {
  SimProcess sim({"--blast", "100000000", "--blast-rate", "20000", "--connect-limit", "0"}, aTLS);
  TSeen seen;
  std::vector<std::thread> churners;
  for (unsigned i = 0; i < 3; ++i) churners.emplace_back([&, i] { Churn(sim, aTLS, 8, 17 + i, seen); });
  for (std::thread& churner : churners) churner.join();
  EXPECT_EQ(seen.AfterDestruction.load(), 0);
  // The moments the test is about did come.
  EXPECT_GT(seen.Connects.load(), 0);
  EXPECT_GT(seen.Messages.load(), 0);
  EXPECT_GT(seen.Beats.load(), 0);
  EXPECT_GT(seen.WatchDogTicks.load(), 0);
}

}  // namespace

#ifdef EXCHANGE_SIM_BINARY
TEST(WSClientTeardown, DestroyingAPlainClientAtAnyMomentEndsItsThreadsFirst) {
  ChurnClients(false);
}

TEST(WSClientTeardown, DestroyingATLSClientAtAnyMomentEndsItsThreadsFirst) {
  ChurnClients(true);
}
#endif
