#pragma once

#include <cstdint>
#include <string>

#include "base/kyrBase_Exception.h"

namespace kyr {

// Where a component or timer raises its events: on the producing thread, queued to the main thread
// without waiting, or on the main thread with the producer waiting.
enum TwsNotifyEvent : std::uint8_t { neNoSync = 0, neAsynchronous = 1, neSynchronous = 2 };

enum TOpcode : std::uint8_t { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };
enum TPayload : std::uint8_t { pa7bits, pa16bits, pa64bits };
enum TwsFragmentedMessages : std::uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum TwsStreaming : std::uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

enum TwsTLSVersions : std::uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler : std::uint8_t { iohOpenSSL, iohSChannel };
enum TwsOpenSSLAPI : std::uint8_t { oslAPI_1_0, oslAPI_1_1 };
enum TwsOpenSSLLibPath : std::uint8_t { oslpNone, oslpDefaultFolder };
enum TkyrSChannelCertStorePath : std::uint8_t { scspStoreCurrentUser, scspStoreLocalMachine };
enum TkyrSChannelCertStoreName : std::uint8_t { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TwsProxy : std::uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

enum TwsQueueMsgLevels : std::uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };
// The client only ever speaks RFC 6455 framing.
enum TwsSpecification : std::uint8_t { spRFC6455 };
enum TwsTransport : std::uint8_t { trpUndefined, trpRFC6455, trpRFC8441, trpTCP };
enum TwsIPVersion : std::uint8_t { ipV4, ipV6 };
enum TwsApplicationMode : std::uint8_t { appNone, appServer, appClient };
enum TtcpEOFScanBuffer : std::uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

// Exception of the WebSocket layer (protocol errors, write and compression failures).
class TkyrWSException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace kyr
