#pragma once

#include "base/kyrTCP_Classes.h"

namespace kyr {

// Option records published by the WebSocket client; shared with the HTTP layer.
struct TkyrWSTLS_Options : TkyrTCPTLS_Options {};
struct TkyrWSProxy_Options : TkyrTCPProxy_Options {};
struct TkyrWSThrottle : TkyrTCPThrottle {};

struct TkyrWSLogFile : TkyrTCPLogFile {
  // Frames are written to the log unmasked.
  bool UnMaskFrames = true;

  // Copies UnMaskFrames too when the source is a TkyrWSLogFile.
  void Assign(const TkyrSocketLogFile& aSource) override;
};

}  // namespace kyr
