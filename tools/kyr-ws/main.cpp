// kyr-ws: a command-line WebSocket client on the published component, for people and for conformance runs.

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kyrBase_SecureMemory.h"
#include "base/kyrBase_Version.h"
#include "websocket/kyrWebSocket.h"

namespace {

// Connects one WebSocket client to a URL and either echoes what arrives or joins standard input
// and output to the connection. The command line is parsed into TSettings, Configure copies that
// onto the client, and main installs the handlers before connecting, so that no event comes
// without one. From then on main only polls the shared flag ended, which the disconnect handler
// sets, or in cat mode the thread reading standard input. The handlers that print share one lock.
// The exit status comes from abnormal, which is written at each disconnect.
const char* const cUsage =
    "Usage:\n"
    "  kyr-ws echo [--deflate] [--validate-utf8] [--clean-disconnect] URL\n"
    "      Sends every received message back (text as text, binary as binary) until the connection ends.\n"
    "  kyr-ws cat URL [options]\n"
    "      Prints received text messages one per line; sends each line of standard input as a text message.\n"
    "\n"
    "Options (before or after the URL):\n"
    "  --deflate                 offer permessage-deflate\n"
    "  --validate-utf8           fail text messages that are not valid UTF-8\n"
    "  --clean-disconnect        answer the server's close and let the server end the connection\n"
    "  --proxy URL               http://, socks4://, socks4a:// or socks5:// proxy, optional user:password@\n"
    "  --header 'Name: value'    an extra handshake header line (repeatable)\n"
    "  --ca-file FILE            trust the certificates in FILE as well\n"
    "  --cert FILE --key FILE    client certificate and its key\n"
    "  --tls-version V           1.0, 1.1, 1.2 or 1.3\n"
    "  --heartbeat S             send a ping every S seconds\n"
    "  --heartbeat-timeout S     drop the connection when pings stay unanswered for S seconds\n"
    "  --watchdog S              reconnect after a loss: at once, then backing off to S seconds\n"
    "  --connect-timeout MS      give up connecting after MS milliseconds (default 10000)\n"
    "  --log FILE                append the traffic to FILE (secrets masked, frames decoded)\n"
    "  --help                    this text\n"
    "  --version                 the program's version\n"
    "\n"
    "Exit status: 0 after a clean close; 1 when the connection or its handshake failed or the connection\n"
    "ended abnormally (a protocol failure, whose reason and close code are printed and logged, or the\n"
    "connection lost without a close frame); 2 for a wrong command line.\n";

// The command line in plain values. An empty string or a zero means the option was not given;
// Configure then mostly leaves the matching feature switched off. ConnectTimeout is the exception,
// with a default of its own.
struct TSettings {
  std::string Mode;
  std::string URL;
  bool Deflate = false;
  bool ValidateUTF8 = false;
  bool CleanDisconnect = false;
  std::string Proxy;
  std::vector<std::string> Headers;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string TLSVersion;
  std::string LogFile;
  int HeartBeat = 0;
  int HeartBeatTimeout = 0;
  int WatchDog = 0;
  int ConnectTimeout = 10000;
};

// Returns the status for a wrong command line, so that main can write return Fail(error) and have
// the complaint, the usage text and the exit code in one step.
int Fail(const std::string& aText) {
  std::cerr << "kyr-ws: " << aText << "\n" << cUsage;
  return 2;
}

// Takes whole, non-negative decimal numbers. "30" uses both characters and passes, while "30s"
// stops after two of three and is refused. Empty text and values beyond int make stoi throw, which
// ends in false as well. aValue may already be overwritten when the result is false, so callers
// must stop on false.
bool ParseNumber(const std::string& aText, int& aValue) {
  try {
    std::size_t used = 0;
    aValue = std::stoi(aText, &used);
    return used == aText.size() && aValue >= 0;
  } catch (...) {
    return false;
  }
}

// Empty on success, else the complaint.
std::string ParseArguments(int aArgc, char** aArgv, TSettings& aSettings) {
  // main passes argc and argv unchanged, and the program's own name at index 0 is skipped here.
  std::vector<std::string> args(aArgv + 1, aArgv + aArgc);
  if (args.empty()) return "a mode is needed";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the option's value and moves i onto it, so the loop does not read
    // it again as an option. The value is taken whatever it looks like, even with leading dashes.
    // arg was bound before the move and still names the option.
    const auto value = [&](std::string& aOut) {
      if (i + 1 >= args.size()) return false;
      aOut = args[++i];
      return true;
    };
    const auto number = [&](int& aOut) {
      std::string text;
      return value(text) && ParseNumber(text, aOut);
    };
    std::string text;
    if (arg == "--deflate") {
      aSettings.Deflate = true;
    } else if (arg == "--validate-utf8") {
      aSettings.ValidateUTF8 = true;
    } else if (arg == "--clean-disconnect") {
      aSettings.CleanDisconnect = true;
    } else if (arg == "--proxy") {
      if (!value(aSettings.Proxy)) return "--proxy needs a URL";
    } else if (arg == "--header") {
      if (!value(text) || text.find(':') == std::string::npos) return "--header needs 'Name: value'";
      // The text becomes a line of the handshake, where a line break inside it would start another
      // header line.
      if (text.find_first_of("\r\n") != std::string::npos) return "--header must be one line";
      aSettings.Headers.push_back(text);
    } else if (arg == "--ca-file") {
      if (!value(aSettings.CAFile)) return "--ca-file needs a file";
    } else if (arg == "--cert") {
      if (!value(aSettings.CertFile)) return "--cert needs a file";
    } else if (arg == "--key") {
      if (!value(aSettings.KeyFile)) return "--key needs a file";
    } else if (arg == "--tls-version") {
      if (!value(aSettings.TLSVersion)) return "--tls-version needs a version";
    } else if (arg == "--log") {
      if (!value(aSettings.LogFile)) return "--log needs a file";
    } else if (arg == "--heartbeat") {
      if (!number(aSettings.HeartBeat)) return "--heartbeat needs seconds";
    } else if (arg == "--heartbeat-timeout") {
      if (!number(aSettings.HeartBeatTimeout)) return "--heartbeat-timeout needs seconds";
    } else if (arg == "--watchdog") {
      if (!number(aSettings.WatchDog)) return "--watchdog needs seconds";
    } else if (arg == "--connect-timeout") {
      if (!number(aSettings.ConnectTimeout)) return "--connect-timeout needs milliseconds";
    } else if (arg.rfind("--", 0) == 0) {
      return "unknown option " + arg;
    } else if (aSettings.Mode.empty()) {
      aSettings.Mode = arg;
    } else if (aSettings.URL.empty()) {
      aSettings.URL = arg;
    } else {
      return "unexpected argument " + arg;
    }
  }
  // The loop accepts any word as the mode, so a misspelt one such as "ecko" is refused only here,
  // once all arguments have been read.
  if (aSettings.Mode != "echo" && aSettings.Mode != "cat") return "the mode is echo or cat";
  if (aSettings.URL.empty()) return "a URL is needed";
  return {};
}

// Empty on success, else the complaint.
std::string Configure(const TSettings& aSettings, kyr::TkyrWebSocketClient& aClient) {
  // An unusable URL is reported by an exception, whose text becomes the complaint, so that main
  // handles it like any other wrong command line.
  try {
    aClient.SetURL(aSettings.URL);
  } catch (const std::exception& e) {
    return e.what();
  }
  aClient.SetNotifyEvents(kyr::neNoSync);
  aClient.ConnectTimeout = aSettings.ConnectTimeout;
  aClient.Extensions.PerMessage_Deflate().Enabled = aSettings.Deflate;
  aClient.Options.ValidateUTF8 = aSettings.ValidateUTF8;
  aClient.Options.CleanDisconnect = aSettings.CleanDisconnect;
  // A peer ending the connection is how an echo run ends, not an error to report.
  aClient.Options.RaiseDisconnectExceptions = false;
  if (!aSettings.LogFile.empty()) {
    aClient.LogFile.Enabled = true;
    aClient.LogFile.FileName = aSettings.LogFile;
  }
  aClient.TLSOptions.RootCertFile = aSettings.CAFile;
  aClient.TLSOptions.CertFile = aSettings.CertFile;
  aClient.TLSOptions.KeyFile = aSettings.KeyFile;
  // Without the option the component's own TLS version setting stays untouched.
  if (!aSettings.TLSVersion.empty()) {
    if (aSettings.TLSVersion == "1.0") {
      aClient.TLSOptions.Version = kyr::tls1_0;
    } else if (aSettings.TLSVersion == "1.1") {
      aClient.TLSOptions.Version = kyr::tls1_1;
    } else if (aSettings.TLSVersion == "1.2") {
      aClient.TLSOptions.Version = kyr::tls1_2;
    } else if (aSettings.TLSVersion == "1.3") {
      aClient.TLSOptions.Version = kyr::tls1_3;
    } else {
      return "--tls-version is 1.0, 1.1, 1.2 or 1.3";
    }
  }
  if (!aSettings.Proxy.empty()) {
    std::string scheme, host, port, path, params, user, password;
    if (!kyr::ParseURL(aSettings.Proxy, scheme, host, port, path, params, user, password))
      return "--proxy: not a URL";
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http") {
      aClient.Proxy.ProxyType = kyr::pxyHTTP;
    } else if (scheme == "socks4") {
      aClient.Proxy.ProxyType = kyr::pxySocks4;
    } else if (scheme == "socks4a") {
      aClient.Proxy.ProxyType = kyr::pxySocks4A;
    } else if (scheme == "socks5") {
      aClient.Proxy.ProxyType = kyr::pxySocks5;
    } else {
      return "--proxy: the scheme is http, socks4, socks4a or socks5";
    }
    aClient.Proxy.Enabled = true;
    aClient.Proxy.Host = host;
    aClient.Proxy.Port = port.empty() ? (scheme == "http" ? 8080 : 1080) : std::stoi(port);
    aClient.Proxy.Username = user;
    aClient.Proxy.Password = password;
  }
  // The timeout is handed over only together with an interval, since it measures unanswered pings
  // and there are none without one.
  if (aSettings.HeartBeat > 0) {
    aClient.HeartBeat.Enabled = true;
    aClient.HeartBeat.Interval = aSettings.HeartBeat;
    aClient.HeartBeat.Timeout = aSettings.HeartBeatTimeout;
  }
  if (aSettings.WatchDog > 0) {
    aClient.WatchDog.Enabled = true;
    aClient.WatchDog.Interval = aSettings.WatchDog;
  }
  if (!aSettings.Headers.empty()) {
    // The extra lines go behind those already in aLines. The handler holds its own copy of the
    // headers, so it does not depend on how long aSettings lives.
    aClient.OnHandshake = [extra = aSettings.Headers](kyr::TkyrWSConnection*,
                                                      std::vector<std::string>& aLines) {
      aLines.insert(aLines.end(), extra.begin(), extra.end());
    };
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Credentials and keys live in this process: no core file may carry them to disk.
  kyr::ExcludeFromCoreDumps();
  // Looked for before the real parse, so that help and version work even when the rest of the
  // command line is incomplete or wrong.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << cUsage;
      return 0;
    }
    if (std::string(argv[i]) == "--version") {
      std::cout << "kyr-ws " << KYR_VERSION << "\n";
      return 0;
    }
  }
  TSettings settings;
  if (const std::string error = ParseArguments(argc, argv, settings); !error.empty()) return Fail(error);

  kyr::TkyrWebSocketClient client;
  if (const std::string error = Configure(settings, client); !error.empty()) return Fail(error);

  // Keeps messages whole: the handlers below print to the two output streams and may run while
  // another one is printing.
  std::mutex outLock;
  // Set by the disconnect handler or at the end of standard input, and polled by main. It is never
  // reset.
  std::atomic<bool> ended{false};
  client.OnException = [&](kyr::TkyrWSConnection*, const std::exception& E) {
    std::lock_guard guard(outLock);
    std::cerr << "kyr-ws: " << E.what() << "\n";
  };
  client.OnError = [&](kyr::TkyrWSConnection*, const std::string& aText) {
    std::lock_guard guard(outLock);
    std::cerr << "kyr-ws: " << aText << "\n";
  };
  // Set before the program's own disconnect: the end that follows is no failure.
  std::atomic<bool> closing{false};
  // The last connection ended abnormally: a protocol failure, or TCP gone without a close frame (1006).
  std::atomic<bool> abnormal{false};
  // A recorded failure is reported first. Otherwise the end is abnormal only when the connection
  // was enabled, the peer sent no close and the program was not closing by itself. In the
  // remaining cases why stays empty and the end counts as normal.
  client.OnDisconnect = [&](kyr::TkyrWSConnection* aConnection, int) {
    const auto* connection = dynamic_cast<const kyr::TkyrWSConnectionClient*>(aConnection);
    std::string why;
    if (connection != nullptr && !connection->GetFailure().empty()) {
      why = connection->DescribeFailure();
    } else if (connection != nullptr && connection->GetEnabled() && !connection->GetPeerClosed() &&
               !closing.load()) {
      why = "Connection lost without a close frame (close code 1006).";
    }
    // Stored at each disconnect, so a later clean end clears an earlier abnormal one. It comes
    // before ended, which lets main go on to the exit status.
    abnormal.store(!why.empty());
    if (!why.empty()) {
      std::lock_guard guard(outLock);
      std::cerr << "kyr-ws: " << why << "\n";
    }
    // With the watchdog on, a loss must not end the program, since the component is to reconnect;
    // main then keeps waiting.
    if (settings.WatchDog <= 0) ended.store(true);
  };
  if (settings.Mode == "echo") {
    client.OnMessage = [&](kyr::TkyrWSConnection* aConnection, const std::string& aText) {
      aConnection->WriteData(aText);
    };
    client.OnBinary = [&](kyr::TkyrWSConnection* aConnection, const kyr::TBytes& aData) {
      aConnection->WriteData(aData);
    };
  } else {
    // No handler for binary messages is set in this mode, so only text is printed. endl flushes
    // each line, so a program reading through a pipe sees it at once.
    client.OnMessage = [&](kyr::TkyrWSConnection*, const std::string& aText) {
      std::lock_guard guard(outLock);
      std::cout << aText << std::endl;
    };
  }

  if (!client.Connect(settings.ConnectTimeout)) {
    client.Disconnect(1000);
    return 1;
  }
  if (settings.Mode == "cat") {
    // Standard input is read on its own thread, so that an ended connection ends the program at once.
    std::thread reader([&] {
      std::string line;
      while (!ended.load() && std::getline(std::cin, line)) client.WriteData(line);
      // Reached at the end of input too, so "cat" fed from a file closes the connection after the
      // last line has been handed to the client.
      ended.store(true);
    });
    // A thread object still joinable when destroyed would terminate the program, and joining could
    // block on standard input for good.
    reader.detach();
  }
  while (!ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  closing.store(true);
  client.Disconnect(1000);
  // The stdin reader may still be blocked in getline: leave without waiting for it.
  std::cout.flush();
  std::cerr.flush();
  // Leaves without running destructors, because the detached reader may still use main's locals
  // through its references. It does not flush the C++ streams either, hence the explicit flushes
  // before it.
  std::_Exit(abnormal.load() ? 1 : 0);
}
