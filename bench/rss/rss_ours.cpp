// Our client alone in a process, receiving a count of ticker messages (neNoSync, UTF-8 checked), for
// its peak memory.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "rss_common.h"
#include "websocket/kyrWebSocket.h"

// Messages are counted in the client's callback while main sleeps on a condition variable until
// the last wanted message or an error wakes it. A failed connection or a reported error returns 1
// in place of a peak.
int main(int argc, char** argv) {
  kyrbench::TRssArgs args;
  if (!kyrbench::ParseRssArgs(argc, argv, args)) return 2;
  kyr::TkyrWebSocketClient client;
  client.SetURL(args.WsBase + kyrbench::kRssTarget);
  client.TLSOptions.RootCertFile = args.CaFile;
  client.SetNotifyEvents(kyr::neNoSync);
  client.Options.ValidateUTF8 = true;
  client.Options.RaiseDisconnectExceptions = false;
  std::mutex lock;
  std::condition_variable wake;
  bool done = false;
  bool failed = false;
  std::uint64_t count = 0;
  client.OnMessage = [&](kyr::TkyrWSConnection*, const std::string&) {
    // Equality signals just once: later messages still raise the count but return here without
    // taking the lock.
    if (++count != args.Count) return;
    const std::lock_guard guard(lock);
    done = true;
    wake.notify_all();
  };
  client.OnError = [&](kyr::TkyrWSConnection*, const std::string& aText) {
    std::fprintf(stderr, "%s\n", aText.c_str());
    const std::lock_guard guard(lock);
    failed = done = true;
    wake.notify_all();
  };
  if (!client.Connect(10000)) return 1;
  {
    std::unique_lock guard(lock);
    // The predicate also covers a count completed before main gets here, when the notification has
    // already gone by.
    wake.wait(guard, [&] { return done; });
  }
  kyrbench::DumpMappings();
  client.Disconnect(1000);
  if (failed) return 1;
  kyrbench::ReportPeak();
  return 0;
}
