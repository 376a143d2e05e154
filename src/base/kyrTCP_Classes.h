#pragma once

#include "base/kyrSocket_Classes.h"

namespace kyr {

// TCP-level option records; they add nothing to the socket level.
struct TkyrTCPTLS_Options : TkyrSocketTLS_Options {};
struct TkyrTCPProxy_Options : TkyrSocketProxy_Options {};
struct TkyrTCPLogFile : TkyrSocketLogFile {};
struct TkyrTCPThrottle : TkyrSocketThrottle {};
struct TkyrTCPKeepAlive : TkyrSocketKeepAlive {};

}  // namespace kyr
