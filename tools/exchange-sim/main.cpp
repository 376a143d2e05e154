// exchange-sim: a local exchange that speaks the REST and stream interfaces on one loopback port.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <pthread.h>

#include "base/kyrBase_Version.h"
#include "sim_options.h"
#include "sim_server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") break;
    if (arg == "--version") {
      std::cout << "exchange-sim " << KYR_VERSION << "\n";
      return 0;
    }
  }
  exsim::ParsedOptions parsed = exsim::ParseOptions(args);
  if (!parsed.options) {
    (parsed.help ? std::cout : std::cerr) << parsed.message;
    return parsed.help ? 0 : 2;
  }

  // The signals are taken by sigwait below; every thread started after this inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const bool ownSecret = !parsed.options->exchange.apiSecret.empty();
  try {
    exsim::Server server(*parsed.options);
    server.Start();
    const auto& config = server.GetExchange().Config();
    std::cout << "exchange-sim api-key " << config.apiKey << "\n";
    // A secret given on the command line is the user's own: it is not echoed.
    std::cout << "exchange-sim api-secret " << (ownSecret ? std::string("(as given)") : config.apiSecret)
              << "\n";
    for (const auto& registered : config.publicKeys)
      std::cout << "exchange-sim " << (registered.kind == "RSA" ? "rsa" : "ed25519") << "-key "
                << registered.apiKey << "\n";
    if (parsed.options->tls && !parsed.options->caOut.empty() && parsed.options->certFile.empty())
      std::cout << "exchange-sim ca " << parsed.options->caOut << "\n";
    std::cout << "exchange-sim listening " << server.HttpBase() << " " << server.WsBase() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    server.Stop();
  } catch (const std::exception& error) {
    std::cerr << "exchange-sim: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
