/*
 * Turns the argument list into an Options value, or into a message when the arguments are wrong or
 * help was asked for. ParseOptions walks the arguments once, filling a local Options through small
 * lambdas that fetch and convert values, and the first error ends the walk. Rules that span
 * several options are checked after the walk, so the order of options on the command line does not
 * matter to them. The options are handed out only after these checks. Nothing here prints or
 * exits; that is left to the caller.
 */
#include "sim_options.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "sim_auth.h"
#include "sim_exchange.h"

namespace exsim {

namespace {

// Accepts text only if the whole of it is one number that fits T. A port of "70000" fails as out
// of range for unsigned short, and "-1" fails for unsigned types because from_chars takes a minus
// sign for signed types only. Leading blanks and "+" are refused too.
template <typename T>
bool ParseNumber(const std::string& text, T& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  // from_chars succeeds on "12x" and stops at the "x", so the end pointer must be compared as
  // well. In that case out has already been written; callers must not use it after a false return.
  return ec == std::errc() && ptr == last && !text.empty();
}

// Empty items are dropped: "A,,B," gives A and B, and "," gives an empty list, which the caller
// has to check for. Blanks and letter case are kept as typed.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// "API_KEY=PUBLIC_PEM": the key and the SPKI PEM file's text, checked to hold a key of the kind; "" on
// success, else the error.
std::string ReadPublicKey(const std::string& value, const std::string& kind, ExchangeConfig::PublicKey& out) {
  // The first "=" separates key and path, so the path may itself contain "=". Both sides must be
  // non-empty.
  const std::size_t eq = value.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) return "needs API_KEY=PUBLIC_PEM";
  out.apiKey = value.substr(0, eq);
  out.kind = kind;
  if (!ApiKeyWellFormed(out.apiKey)) return "needs an API key of 1 to 128 letters and digits";
  const std::string path = value.substr(eq + 1);
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
  // reported as unreadable too.
  if (!file || !(text << file.rdbuf())) return "cannot read " + path;
  out.pem = text.str();
  // The parsed key is dropped; the call matters only for the exception it throws on bad input,
  // whose text is joined to the path. Only the PEM text is kept in out.
  try {
    (void)SigningKey::FromPublicPem(out.pem, kind);
  } catch (const std::exception& error) {
    return path + ": " + error.what();
  }
  return {};
}

}  // namespace

// The defaults quoted in this text are written by hand, so a changed initializer in Options or
// ExchangeConfig needs the same change here.
std::string UsageText() {
  return "usage: exchange-sim [options]\n"
         "  --port N                  listen on 127.0.0.1:N (0 = a free port, the default)\n"
         "  --tls                     serve https/wss instead of http/ws\n"
         "  --cert FILE --key FILE    PEM certificate and key (default: generated for localhost)\n"
         "  --ca-out FILE             write the generated certificate here for clients to trust\n"
         "  --symbols A,B,C           symbols to list (default BTCUSDT,ETHUSDT,BNBBTC)\n"
         "  --seed N                  random walk seed\n"
         "  --tick-ms N               market step in milliseconds (default 1000)\n"
         "  --api-key K --api-secret S  the accepted key pair (default: the published demo pair)\n"
         "  --ed25519-key K=FILE      also accept API key K signing with Ed25519, FILE its public key\n"
         "                            (SPKI PEM); repeatable\n"
         "  --rsa-key K=FILE          the same for an RSA key (RSASSA-PKCS1-v1_5, SHA-256)\n"
         "  --legacy-api              the older exchange: spot listen keys, un-routed futures streams\n"
         "  --silent-dstream          accepted and ignored: un-routed COIN-M stream paths forward nothing\n"
         "                            unless --legacy-api is given\n"
         "  --listen-key-validity S   seconds a listen key lives without keep-alive (default 3600)\n"
         "  --compact-expiry          send listenKeyExpired compact with a numeric E (default: the spacing\n"
         "                            of live captures, {\"e\": \"listenKeyExpired\",\"E\": \"…\",…})\n"
         "  --record FILE             append every received request as a JSON line\n"
         "  --blast N                 send N ticker messages to every new stream client\n"
         "  --blast-rate R            ... at R messages per second (0 = as fast as possible)\n"
         "  --ping-interval MS        server ping cadence (default 20 s spot, 180 s futures)\n"
         "  --pong-timeout MS         close when a ping is not answered in time (60 s / 600 s)\n"
         "  --threads N               network threads (default 2)\n"
         "  --weight-limit N          REST request weight per minute (default 6000, 0 = no limit)\n"
         "  --connect-limit N         spot stream connections admitted per 5 minutes (default 300, 0 = no "
         "cap)\n"
         "  --help, --version         this text, the program's version\n";
}

// Expects the arguments without the program name, since an element that matches no option is an
// error. On success options is set and message is empty; on help or an error it is the other way
// round. A repeated single-value option keeps its last value, while the public key options add up.
ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  Options opt;
  // Returns a copy of result whose options are still empty, so values parsed before the error
  // never reach the caller.
  auto fail = [&result](const std::string& message) {
    result.message = message + "\n" + UsageText();
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Splits "--name=value" at the first "=", so "--rsa-key=K=FILE" leaves "K=FILE" as the value.
    // Arguments without the leading "--" are not split.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // Fetches the value from after the "=" or from the next argument. The second case advances the
    // loop's own index, so call it at most once per option. The next argument is taken even if it
    // starts with "--".
    auto take = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    auto number = [&](auto& out) -> bool { return take() && ParseNumber(value, out); };

    // Help ends the walk at once, so later mistakes go unreported, but an error in an earlier
    // argument wins.
    if (name == "--help" || name == "-h") {
      result.help = true;
      result.message = UsageText();
      return result;
    }
    if (name == "--tls") {
      opt.tls = true;
    } else if (name == "--silent-dstream") {
      // The default since the un-routed COIN-M path went silent; kept so that older scripts still start.
    } else if (name == "--legacy-api") {
      opt.exchange.legacyApi = true;
    } else if (name == "--compact-expiry") {
      opt.exchange.compactExpiry = true;
    } else if (name == "--port") {
      if (!number(opt.port)) return fail("--port needs a port number");
    } else if (name == "--cert") {
      if (!take()) return fail("--cert needs a file");
      opt.certFile = value;
    } else if (name == "--key") {
      if (!take()) return fail("--key needs a file");
      opt.keyFile = value;
    } else if (name == "--ca-out") {
      if (!take()) return fail("--ca-out needs a file");
      opt.caOut = value;
    } else if (name == "--record") {
      if (!take()) return fail("--record needs a file");
      opt.recordFile = value;
    } else if (name == "--symbols") {
      if (!take()) return fail("--symbols needs a list");
      // Replaces the default symbols rather than adding to them.
      opt.exchange.symbols = SplitList(value);
      if (opt.exchange.symbols.empty()) return fail("--symbols needs at least one symbol");
    } else if (name == "--seed") {
      if (!number(opt.exchange.seed)) return fail("--seed needs a number");
    } else if (name == "--tick-ms") {
      if (!number(opt.exchange.tickMs) || opt.exchange.tickMs <= 0)
        return fail("--tick-ms needs a positive number");
    } else if (name == "--api-key") {
      if (!take()) return fail("--api-key needs a value");
      opt.exchange.apiKey = value;
    } else if (name == "--api-secret") {
      if (!take()) return fail("--api-secret needs a value");
      opt.exchange.apiSecret = value;
    } else if (name == "--ed25519-key" || name == "--rsa-key") {
      if (!take()) return fail(name + " needs API_KEY=PUBLIC_PEM");
      ExchangeConfig::PublicKey key;
      const std::string error = ReadPublicKey(value, name == "--rsa-key" ? "RSA" : "Ed25519", key);
      if (!error.empty()) return fail(name.append(" ").append(error));
      opt.exchange.publicKeys.push_back(std::move(key));
    } else if (name == "--listen-key-validity") {
      if (!number(opt.exchange.listenKeyValiditySeconds) || opt.exchange.listenKeyValiditySeconds <= 0)
        return fail("--listen-key-validity needs a positive number of seconds");
    } else if (name == "--blast") {
      if (!number(opt.blastCount)) return fail("--blast needs a message count");
    } else if (name == "--blast-rate") {
      if (!take()) return fail("--blast-rate needs a rate");
      std::istringstream in(value);
      // Extraction stops at the first character that is not part of the number, so eof tells "2.5"
      // from "2.5x".
      if (!(in >> opt.blastRate) || opt.blastRate < 0 || !in.eof())
        return fail("--blast-rate needs a rate >= 0");
    } else if (name == "--ping-interval") {
      // An explicit 0 is refused because 0 in the field stands for the venue's own cadence.
      if (!number(opt.pingIntervalMs) || opt.pingIntervalMs <= 0)
        return fail("--ping-interval needs milliseconds");
    } else if (name == "--pong-timeout") {
      if (!number(opt.pongTimeoutMs) || opt.pongTimeoutMs <= 0)
        return fail("--pong-timeout needs milliseconds");
    } else if (name == "--weight-limit") {
      if (!number(opt.exchange.requestWeightLimit) || opt.exchange.requestWeightLimit < 0)
        return fail("--weight-limit needs a number >= 0");
    } else if (name == "--connect-limit") {
      if (!number(opt.connectLimit) || opt.connectLimit < 0)
        return fail("--connect-limit needs a number >= 0");
    } else if (name == "--threads") {
      if (!number(opt.threads) || opt.threads < 1 || opt.threads > 64) return fail("--threads needs 1 to 64");
    } else {
      return fail("unknown option " + name);
    }
  }
  if (opt.certFile.empty() != opt.keyFile.empty()) return fail("--cert and --key go together");
  // The pair check above has passed, so testing certFile covers keyFile as well.
  if ((!opt.certFile.empty() || !opt.caOut.empty()) && !opt.tls)
    return fail("--cert, --key and --ca-out need --tls");
  if (opt.exchange.apiKey.empty() != opt.exchange.apiSecret.empty())
    return fail("--api-key and --api-secret go together");
  for (std::size_t i = 0; i < opt.exchange.publicKeys.size(); ++i) {
    const std::string& key = opt.exchange.publicKeys[i].apiKey;
    // Without --api-key the demo pair is the HMAC key: a key pair under its name would be shadowed.
    const std::string hmacKey = opt.exchange.apiKey.empty() ? std::string(kDemoApiKey) : opt.exchange.apiKey;
    // A name must be unique across all kinds: the same API key given once as Ed25519 and once as
    // RSA is refused. Comparing with earlier entries only is enough; for A, B, A the clash shows
    // at i = 2 with j = 0.
    bool taken = key == hmacKey;
    for (std::size_t j = 0; j < i; ++j) taken = taken || opt.exchange.publicKeys[j].apiKey == key;
    if (taken) return fail("API key " + key + " is given twice");
  }
  result.options = std::move(opt);
  return result;
}

}  // namespace exsim
