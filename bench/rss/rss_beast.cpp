// Boost.Beast alone in a process, receiving a count of ticker messages, for its peak memory: plain
// through the 64 KiB buffered reader, or (built with KYR_RSS_TLS) plain Beast over TLS.
#include <cstdint>
#include <cstdio>
#include <exception>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#ifdef KYR_RSS_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#else
#include "beast_buffered.h"
#endif

#include "rss_common.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// main opens a TLS stream or a buffered plain one, chosen at build time, and Loop drains either
// kind until the count has arrived. The peak is reported only after a full run, so an exception
// ends in exit code 1 with no figure.
template <class TStream>
void Loop(beast::websocket::stream<TStream>& aWs, std::uint64_t aCount) {
  beast::flat_buffer buffer;
  for (std::uint64_t i = 0; i < aCount; ++i) {
    aWs.read(buffer);
    // read appends to the buffer, so without emptying it the messages would pile up and the peak
    // would grow with the count.
    buffer.consume(buffer.size());
  }
  kyrbench::DumpMappings();
  beast::error_code ignored;
  // Drops the TCP connection with no WebSocket closing handshake; an error here does not spoil a
  // finished run.
  beast::get_lowest_layer(aWs).close(ignored);
}

}  // namespace

int main(int argc, char** argv) {
  kyrbench::TRssArgs args;
  if (!kyrbench::ParseRssArgs(argc, argv, args)) return 2;
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve("127.0.0.1", args.Port);
#ifdef KYR_RSS_TLS
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(args.CaFile);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    asio::connect(beast::get_lowest_layer(ws), endpoints);
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1", kyrbench::kRssTarget);
#else
    kyrbench::BufferedWs ws(io);
    kyrbench::ConnectBuffered(ws, endpoints, kyrbench::kRssTarget);
#endif
    Loop(ws, args.Count);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // The stream is already destroyed here, but the kernel's mark keeps the highest value reached.
  kyrbench::ReportPeak();
  return 0;
}
