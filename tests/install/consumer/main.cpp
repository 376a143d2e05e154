// read-one-ticker URL: prints the first message of a ticker stream and ends (exit 0), or exit 1.
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "websocket/kyrWebSocket.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kyr::TkyrWebSocketClient client;
  client.SetURL(argv[1]);
  client.SetNotifyEvents(kyr::neNoSync);
  std::atomic<bool> received{false};
  client.OnMessage = [&received](kyr::TkyrWSConnection*, const std::string& aText) {
    if (!received.exchange(true)) std::cout << aText << std::endl;
  };
  if (!client.Connect(10000)) return 1;
  for (int i = 0; i < 300 && !received; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.Disconnect(1000);
  return received ? 0 : 1;
}
