#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The bytes of a message being assembled: kept from message to message so that steady traffic allocates
// nothing, but not kept at the size of one rare large message.
namespace kyr::detail {

// A buffer larger than this is given back after its message instead of being kept for the next one.
constexpr std::size_t cKeptMessageCapacity = std::size_t{1} << 20;

// Empties aBuffer, giving its memory back when it holds more than cKeptMessageCapacity.
void ReleaseIfHuge(std::vector<std::uint8_t>& aBuffer);

class TMessageBuffer {
 public:
  std::vector<std::uint8_t>& Bytes() { return FBytes; }
  const std::vector<std::uint8_t>& Bytes() const { return FBytes; }
  std::size_t Size() const { return FBytes.size(); }
  bool Empty() const { return FBytes.empty(); }

  // Appends a frame's payload; the first one is taken over without a copy (aPayload then holds the old,
  // empty buffer for the next frame).
  void Append(std::vector<std::uint8_t>& aPayload) {
    if (FBytes.empty()) {
      FBytes.swap(aPayload);
    } else {
      FBytes.insert(FBytes.end(), aPayload.begin(), aPayload.end());
    }
    aPayload.clear();
  }
  // Empties it (see ReleaseIfHuge).
  void Clear() { ReleaseIfHuge(FBytes); }

 private:
  std::vector<std::uint8_t> FBytes;
};

}  // namespace kyr::detail
