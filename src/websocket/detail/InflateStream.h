#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "websocket/detail/ZLibError.h"

namespace kyr::detail {

// A kept raw-deflate decompressor of one direction, the counterpart of TDeflateStream.
class TInflateStream {
 public:
  TInflateStream();
  ~TInflateStream();
  TInflateStream(const TInflateStream&) = delete;
  TInflateStream& operator=(const TInflateStream&) = delete;

  // Replaces aData (one whole compressed payload, without the sync-flush tail) by the plain data.
  // With aMaxOutput > 0, stops as soon as the output passes aMaxOutput bytes and returns false (aData is
  // then undefined and the stream must be cleared). Throws TkyrZLibException for data zlib refuses.
  bool Decompress(std::vector<std::uint8_t>& aData, int aWindowBits, bool aNoContextTakeOver,
                  std::size_t aMaxOutput);
  // Forgets the stream and its history.
  void Clear();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kyr::detail
