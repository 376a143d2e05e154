// Reading unmasked server frames from memory and writing masked client frames: our frame codec side by
// side with Boost.Beast's websocket stream over its in-memory test stream, and memcpy of the same bytes.
// Like for like: Beast always validates received text as UTF-8, so our text rows validate too; binary
// messages are validated by neither.

#include <benchmark/benchmark.h>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "websocket/detail/FrameHeader.h"
#include "websocket/testing/kyrWebSocket_Connection_Memory.h"

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using kyr::TBytes;

// A spot 24-hour ticker event with the exchange's 8-decimal number texts (about 450 bytes).
std::string TickerText() {
  // The pieces are split in mid-value and join without a gap: "16867.2" and "1483726" give
  // 16867.21483726.
  return R"({"e":"24hrTicker","E":1672515782136,"s":"BTCUSDT","p":"-123.45000000","P":"-0.728","w":"16867.2)"
         R"(1483726","x":"16952.12000000","c":"16828.67000000","Q":"0.00612000","b":"16828.66000000","B":"3)"
         R"(.51942000","a":"16828.67000000","A":"0.26310000","o":"16952.12000000","h":"16985.00000000","l":)"
         R"("16769.71000000","v":"192849.33510000","q":"3252867514.28640810","O":1672429382136,"C":16725157)"
         R"(82136,"F":2413907321,"L":2414894763,"n":987443})";
}

// The final false asks for a header without a masking key, as frames from a server are unmasked. A
// payload of 126 to 65535 bytes gets a 4-byte header, so 16384 bytes make a frame of 16388.
TBytes ServerFrame(std::uint8_t aFirstByte, const TBytes& aPayload) {
  std::uint8_t header[kyr::detail::cMaxFrameHeaderSize];
  const std::size_t size = kyr::detail::EncodeFrameHeader(header, aFirstByte, aPayload.size(), false);
  TBytes frame(header, header + size);
  frame.insert(frame.end(), aPayload.begin(), aPayload.end());
  return frame;
}

// Messages must equal the number of whole frames in Batch: the Beast reader loops by it, and the
// lost-message check relies on it.
struct TWorkload {
  TBytes Batch;
  int Messages = 0;
};

// kind 0: ticker texts; kind 1: 16 KiB binary messages. About 1 MiB per batch.
TWorkload MakeWorkload(int aKind) {
  TWorkload w;
  if (aKind == 0) {
    const std::string t = TickerText();
    // 0x81 is FIN with the text opcode: each message is a single frame.
    const TBytes frame = ServerFrame(0x81, TBytes(t.begin(), t.end()));
    // The member is the loop counter itself, so it ends up holding the number of frames added.
    for (w.Messages = 0; w.Messages < 2000; ++w.Messages)
      w.Batch.insert(w.Batch.end(), frame.begin(), frame.end());
  } else {
    TBytes payload(16384);
    // Keeps the low eight bits, so the bytes run through all 256 values: i = 9 gives 279 - 256 =
    // 23.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    const TBytes frame = ServerFrame(0x82, payload);
    for (w.Messages = 0; w.Messages < 64; ++w.Messages)
      w.Batch.insert(w.Batch.end(), frame.begin(), frame.end());
  }
  return w;
}

void Report(benchmark::State& aState, const TWorkload& w) {
  // One iteration handles a whole batch: 10 iterations of the binary workload count as 640
  // messages. The byte figure includes the frame headers.
  aState.SetItemsProcessed(aState.iterations() * w.Messages);
  aState.SetBytesProcessed(aState.iterations() * static_cast<std::int64_t>(w.Batch.size()));
}

void BM_Read_Kyr(benchmark::State& aState) {
  const TWorkload w = MakeWorkload(static_cast<int>(aState.range(0)));
  kyr::TkyrWSConnection_Memory c;
  c.ValidateUTF8 = true;
  std::int64_t got = 0;
  std::size_t bytes = 0;
  // Both handlers are set before the loop and count into the same totals, so one check serves
  // either workload.
  c.OnMessage = [&](kyr::TkyrWSConnection*, const std::string& aText) {
    ++got;
    bytes += aText.size();
  };
  c.OnBinary = [&](kyr::TkyrWSConnection*, const TBytes& aData) {
    ++got;
    bytes += aData.size();
  };
  for (auto _ : aState) {
    c.Feed(w.Batch);
    c.ReadAvailable();
  }
  // Guards against a fast figure from a reader that stopped early: 10 iterations of 2000 texts
  // must have delivered 20000.
  if (got != aState.iterations() * w.Messages) aState.SkipWithError("messages lost");
  benchmark::DoNotOptimize(bytes);
  Report(aState, w);
}

// The client end of a connected pair of test streams, after a real opening handshake.
struct TBeastClient {
  // The order of members matters: the test streams use Ioc, and the websocket streams only hold
  // references to the test streams, so each must be built before its users and destroyed after
  // them.
  boost::asio::io_context Ioc;
  beast::test::stream ClientSide{Ioc};
  beast::test::stream ServerSide{Ioc};
  websocket::stream<beast::test::stream&> Client{ClientSide};
  websocket::stream<beast::test::stream&> Server{ServerSide};

  TBeastClient() {
    ClientSide.connect(ServerSide);
    // Both ends share one thread, so a blocking handshake would wait for an answer nobody could
    // send. Both halves are started first, and run() then carries them through together.
    Server.async_accept([](beast::error_code) {});
    Client.async_handshake("localhost", "/", [](beast::error_code) {});
    Ioc.run();
    // run() leaves the context stopped once its work is done; restart() makes it usable again.
    Ioc.restart();
  }
};

void BM_Read_Beast(benchmark::State& aState) {
  const TWorkload w = MakeWorkload(static_cast<int>(aState.range(0)));
  TBeastClient b;
  // The handshake's handlers drop their error codes, so this is where a failure shows.
  if (!b.Client.is_open()) {
    aState.SkipWithError("handshake failed");
    return;
  }
  const beast::string_view batch(reinterpret_cast<const char*>(w.Batch.data()), w.Batch.size());
  beast::flat_buffer buffer;
  std::size_t bytes = 0;
  for (auto _ : aState) {
    // Puts the bytes straight into the client's receive buffer, as if the server had sent them;
    // the server's stream takes no part in the measurement.
    b.ClientSide.append(batch);
    // Reads exactly as many messages as were appended; one more read would wait for data that
    // never comes.
    for (int i = 0; i < w.Messages; ++i) {
      bytes += b.Client.read(buffer);
      // read() appends to the buffer, so without this the messages would pile up.
      buffer.consume(buffer.size());
    }
  }
  benchmark::DoNotOptimize(bytes);
  Report(aState, w);
}

void BM_Read_Memcpy(benchmark::State& aState) {
  const TWorkload w = MakeWorkload(static_cast<int>(aState.range(0)));
  TBytes dest(w.Batch.size());
  for (auto _ : aState) {
    // The lower bound for handling a batch: one copy, with no parsing. The two calls after it keep
    // the compiler from dropping the copy.
    std::memcpy(dest.data(), w.Batch.data(), w.Batch.size());
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  Report(aState, w);
}

// Arg: workload (0 ticker text, validated as UTF-8 by both; 1 binary 16 KiB).
BENCHMARK(BM_Read_Kyr)->Arg(0)->Arg(1);
BENCHMARK(BM_Read_Beast)->Arg(0)->Arg(1);
BENCHMARK(BM_Read_Memcpy)->Arg(0)->Arg(1);

// Written frames pile up in memory, so both write benchmarks empty their output after this many.
// The clearing is timed too, spread over 1000 messages.
constexpr int WriteBatch = 1000;

void BM_Write_Kyr(benchmark::State& aState) {
  const std::string t = TickerText();
  kyr::TkyrWSConnection_Memory c;
  int n = 0;
  for (auto _ : aState) {
    c.WriteData(t);
    if (++n == WriteBatch) {
      c.ClearOutput();
      n = 0;
    }
  }
  // One iteration is one message here, not a batch, and the byte figure covers the text without
  // its frame header, unlike in Report.
  aState.SetItemsProcessed(aState.iterations());
  aState.SetBytesProcessed(aState.iterations() * static_cast<std::int64_t>(t.size()));
}

void BM_Write_Beast(benchmark::State& aState) {
  const std::string t = TickerText();
  TBeastClient b;
  // Sends text messages, to match the text payload.
  b.Client.text(true);
  int n = 0;
  for (auto _ : aState) {
    b.Client.write(boost::asio::buffer(t));
    if (++n == WriteBatch) {
      // What the client writes lands in the connected server stream's buffer, and nothing reads it
      // there.
      b.ServerSide.clear();
      n = 0;
    }
  }
  aState.SetItemsProcessed(aState.iterations());
  aState.SetBytesProcessed(aState.iterations() * static_cast<std::int64_t>(t.size()));
}

BENCHMARK(BM_Write_Kyr);
BENCHMARK(BM_Write_Beast);

}  // namespace

// Expands to main(), so it stands outside the unnamed namespace and makes this file a program of
// its own.
BENCHMARK_MAIN();
