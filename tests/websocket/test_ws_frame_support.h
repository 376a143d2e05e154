#pragma once

// Helpers shared by the frame tests: building frames as a server sends them, and parsing what a client wrote.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/kyrBase_Helpers.h"

namespace kyrtest {

using kyr::TBytes;

// "81 02 'Hi'" -> 81 02 48 69: hex byte pairs, and literal text between single quotes (no blanks inside).
inline TBytes Bytes(std::string_view aSpec) {
  TBytes result;
  std::size_t i = 0;
  while (i < aSpec.size()) {
    const char c = aSpec[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      const std::size_t end = aSpec.find('\'', i + 1);
      for (std::size_t k = i + 1; k < end; ++k) result.push_back(static_cast<std::uint8_t>(aSpec[k]));
      i = end + 1;
    } else {
      result.push_back(static_cast<std::uint8_t>(std::stoi(std::string(aSpec.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return result;
}

// One frame as a server sends it (unmasked unless a key is given).
inline TBytes Frame(std::uint8_t aFirstByte, const TBytes& aPayload, const std::uint8_t* aKey = nullptr) {
  TBytes frame{aFirstByte};
  const std::uint8_t maskBit = aKey != nullptr ? 0x80 : 0x00;
  const std::uint64_t n = aPayload.size();
  if (n <= 125) {
    frame.push_back(static_cast<std::uint8_t>(maskBit | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(maskBit | 126);
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.push_back(static_cast<std::uint8_t>(n));
  } else {
    frame.push_back(maskBit | 127);
    for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<std::uint8_t>(n >> s));
  }
  if (aKey != nullptr) frame.insert(frame.end(), aKey, aKey + 4);
  for (std::size_t i = 0; i < aPayload.size(); ++i) {
    frame.push_back(aKey != nullptr ? static_cast<std::uint8_t>(aPayload[i] ^ aKey[i % 4]) : aPayload[i]);
  }
  return frame;
}

inline TBytes Text(std::string_view aText) {
  return {aText.begin(), aText.end()};
}

// Printable ASCII as it is, anything else as "#" and hex.
inline std::string Show(const std::uint8_t* aData, std::size_t aSize) {
  bool printable = true;
  for (std::size_t i = 0; i < aSize; ++i) printable = printable && std::isprint(aData[i]) != 0;
  if (printable) return {reinterpret_cast<const char*>(aData), aSize};
  std::string hex = "#";
  char buf[3];
  for (std::size_t i = 0; i < aSize; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", aData[i]);
    hex += buf;
  }
  return hex;
}
inline std::string Show(const TBytes& aData) {
  return Show(aData.data(), aData.size());
}

// One frame as written on the wire, unmasked for inspection.
struct TSentFrame {
  bool Fin = false;
  std::uint8_t RSV = 0;
  std::uint8_t OpCode = 0;
  bool Masked = false;
  std::uint8_t Key[4] = {0, 0, 0, 0};
  std::size_t HeaderSize = 0;
  TBytes Payload;  // unmasked
};

// Parses a whole byte stream of frames; Complete is false when the stream ends inside a frame.
struct TFrameParse {
  std::vector<TSentFrame> Frames;
  bool Complete = true;
};

inline TFrameParse ParseFrames(const TBytes& aStream) {
  TFrameParse result;
  std::size_t p = 0;
  while (p < aStream.size()) {
    TSentFrame f;
    const std::size_t start = p;
    if (aStream.size() - p < 2) {
      result.Complete = false;
      break;
    }
    f.Fin = (aStream[p] & 0x80) != 0;
    f.RSV = aStream[p] & 0x70;
    f.OpCode = aStream[p] & 0x0F;
    f.Masked = (aStream[p + 1] & 0x80) != 0;
    std::uint64_t n = aStream[p + 1] & 0x7F;
    p += 2;
    const std::size_t ext = n == 126 ? 2 : (n == 127 ? 8 : 0);
    if (aStream.size() - p < ext + (f.Masked ? 4 : 0)) {
      result.Complete = false;
      break;
    }
    if (ext > 0) {
      n = 0;
      for (std::size_t k = 0; k < ext; ++k) n = (n << 8) | aStream[p + k];
      p += ext;
    }
    if (f.Masked) {
      for (int k = 0; k < 4; ++k) f.Key[k] = aStream[p + static_cast<std::size_t>(k)];
      p += 4;
    }
    f.HeaderSize = p - start;
    if (aStream.size() - p < n) {
      result.Complete = false;
      break;
    }
    f.Payload.assign(aStream.begin() + static_cast<std::ptrdiff_t>(p),
                     aStream.begin() + static_cast<std::ptrdiff_t>(p + n));
    if (f.Masked) {
      for (std::size_t k = 0; k < f.Payload.size(); ++k) f.Payload[k] ^= f.Key[k % 4];
    }
    p += n;
    result.Frames.push_back(std::move(f));
  }
  return result;
}

}  // namespace kyrtest
