// Boost.Beast over a socket read through a 64 KiB buffered reader: one read of the socket fills the
// buffer, and Beast's frame reads are served from it. Shared by the receive benchmark and the
// memory programs; no TLS here, so a plain program stays free of OpenSSL.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace boost::beast {

// Boost 1.74 knows no teardown for a buffered reader; closing it closes the socket beneath.
template <class TStream, class TBuffer>
void teardown(role_type aRole, buffered_read_stream<TStream, TBuffer>& aStream, error_code& aError) {
  using boost::beast::websocket::teardown;
  teardown(aRole, aStream.next_layer(), aError);
}

template <class TStream, class TBuffer, class THandler>
void async_teardown(role_type aRole, buffered_read_stream<TStream, TBuffer>& aStream, THandler&& aHandler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(aRole, aStream.next_layer(), std::forward<THandler>(aHandler));
}

}  // namespace boost::beast

namespace kyrbench {

using BufferedSocket =
    boost::beast::buffered_read_stream<boost::asio::ip::tcp::socket, boost::beast::flat_buffer>;
using BufferedWs = boost::beast::websocket::stream<BufferedSocket>;

constexpr std::size_t kBufferedReadSize = 64 * 1024;

template <class TEndpoints>
void ConnectBuffered(BufferedWs& aWs, const TEndpoints& aEndpoints, const std::string& aTarget) {
  // Both: the capacity caps a read, and a flat_buffer reads no more than it has room for (512 bytes
  // when it starts empty).
  aWs.next_layer().capacity(kBufferedReadSize);
  aWs.next_layer().buffer().reserve(kBufferedReadSize);
  boost::asio::connect(aWs.next_layer().next_layer(), aEndpoints);
  aWs.handshake("127.0.0.1", aTarget);
}

}  // namespace kyrbench
