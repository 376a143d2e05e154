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
  TBytes lResult;
  std::size_t i = 0;
  while (i < aSpec.size()) {
    const char c = aSpec[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      const std::size_t lEnd = aSpec.find('\'', i + 1);
      for (std::size_t k = i + 1; k < lEnd; ++k) lResult.push_back(static_cast<std::uint8_t>(aSpec[k]));
      i = lEnd + 1;
    } else {
      lResult.push_back(static_cast<std::uint8_t>(std::stoi(std::string(aSpec.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return lResult;
}

// One frame as a server sends it (unmasked unless a key is given).
inline TBytes Frame(std::uint8_t aFirstByte, const TBytes& aPayload, const std::uint8_t* aKey = nullptr) {
  TBytes lFrame{aFirstByte};
  const std::uint8_t lMaskBit = aKey != nullptr ? 0x80 : 0x00;
  const std::uint64_t n = aPayload.size();
  if (n <= 125) {
    lFrame.push_back(static_cast<std::uint8_t>(lMaskBit | n));
  } else if (n <= 0xFFFF) {
    lFrame.push_back(lMaskBit | 126);
    lFrame.push_back(static_cast<std::uint8_t>(n >> 8));
    lFrame.push_back(static_cast<std::uint8_t>(n));
  } else {
    lFrame.push_back(lMaskBit | 127);
    for (int s = 56; s >= 0; s -= 8) lFrame.push_back(static_cast<std::uint8_t>(n >> s));
  }
  if (aKey != nullptr) lFrame.insert(lFrame.end(), aKey, aKey + 4);
  for (std::size_t i = 0; i < aPayload.size(); ++i) {
    lFrame.push_back(aKey != nullptr ? static_cast<std::uint8_t>(aPayload[i] ^ aKey[i % 4]) : aPayload[i]);
  }
  return lFrame;
}

inline TBytes Text(std::string_view aText) {
  return {aText.begin(), aText.end()};
}

// Printable ASCII as it is, anything else as "#" and hex.
inline std::string Show(const std::uint8_t* aData, std::size_t aSize) {
  bool lPrintable = true;
  for (std::size_t i = 0; i < aSize; ++i) lPrintable = lPrintable && std::isprint(aData[i]) != 0;
  if (lPrintable) return {reinterpret_cast<const char*>(aData), aSize};
  std::string lHex = "#";
  char lBuf[3];
  for (std::size_t i = 0; i < aSize; ++i) {
    std::snprintf(lBuf, sizeof lBuf, "%02x", aData[i]);
    lHex += lBuf;
  }
  return lHex;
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
  TFrameParse lResult;
  std::size_t p = 0;
  while (p < aStream.size()) {
    TSentFrame f;
    const std::size_t lStart = p;
    if (aStream.size() - p < 2) {
      lResult.Complete = false;
      break;
    }
    f.Fin = (aStream[p] & 0x80) != 0;
    f.RSV = aStream[p] & 0x70;
    f.OpCode = aStream[p] & 0x0F;
    f.Masked = (aStream[p + 1] & 0x80) != 0;
    std::uint64_t n = aStream[p + 1] & 0x7F;
    p += 2;
    const std::size_t lExt = n == 126 ? 2 : (n == 127 ? 8 : 0);
    if (aStream.size() - p < lExt + (f.Masked ? 4 : 0)) {
      lResult.Complete = false;
      break;
    }
    if (lExt > 0) {
      n = 0;
      for (std::size_t k = 0; k < lExt; ++k) n = (n << 8) | aStream[p + k];
      p += lExt;
    }
    if (f.Masked) {
      for (int k = 0; k < 4; ++k) f.Key[k] = aStream[p + static_cast<std::size_t>(k)];
      p += 4;
    }
    f.HeaderSize = p - lStart;
    if (aStream.size() - p < n) {
      lResult.Complete = false;
      break;
    }
    f.Payload.assign(aStream.begin() + static_cast<std::ptrdiff_t>(p),
                     aStream.begin() + static_cast<std::ptrdiff_t>(p + n));
    if (f.Masked) {
      for (std::size_t k = 0; k < f.Payload.size(); ++k) f.Payload[k] ^= f.Key[k % 4];
    }
    p += n;
    lResult.Frames.push_back(std::move(f));
  }
  return lResult;
}

}  // namespace kyrtest
