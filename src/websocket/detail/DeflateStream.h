#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "websocket/detail/ZLibError.h"

namespace kyr::detail {

// A kept raw-deflate compressor of one direction. Its own window is the history that consecutive payloads
// share (context takeover); it is reset per payload when the history must not be used.
class TDeflateStream {
 public:
  TDeflateStream();
  ~TDeflateStream();
  TDeflateStream(const TDeflateStream&) = delete;
  TDeflateStream& operator=(const TDeflateStream&) = delete;

  // Replaces aData by its compressed form, ending on a byte boundary without the 00 00 FF FF of the sync
  // flush; an empty result becomes the single byte 00. Throws TkyrZLibException.
  void Compress(std::vector<std::uint8_t>& aData, int aLevel, int aWindowBits, int aMemLevel,
                bool aNoContextTakeOver);
  // Forgets the stream and its history.
  void Clear();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kyr::detail
