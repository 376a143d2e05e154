#pragma once

#include <string>

#include "base/kyrBase_Exception.h"

namespace kyr::platform {

// Root of the network layer's failures.
class ENetError : public Exception {
 public:
  using Exception::Exception;
};

// A system call on a socket failed; ErrorCode is the errno value (0 when there is none).
class ESocketError : public ENetError {
 public:
  ESocketError(const std::string& aMessage, int aErrorCode) : ENetError(aMessage), ErrorCode(aErrorCode) {}
  int ErrorCode;
};

// A host name could not be resolved.
class EResolveError : public ENetError {
 public:
  using ENetError::ENetError;
};

// Connecting (TCP, proxy negotiation or TLS handshake) did not finish within the connect time-out.
class EConnectTimeout : public ENetError {
 public:
  using ENetError::ENetError;
};

// A blocking read did not get its bytes within the read time-out.
class EReadTimeout : public ENetError {
 public:
  using ENetError::ENetError;
};

// Orderly endings that callers usually do not report.
class ESilentException : public ENetError {
 public:
  using ENetError::ENetError;
};

// The peer closed the connection in order (TCP FIN or TLS close_notify) and every received byte was read.
class EConnClosedGracefully : public ESilentException {
 public:
  EConnClosedGracefully() : ESilentException("Connection Closed Gracefully.") {}
};

// The local side closed the connection (Disconnect); nothing can be read or written any more.
class EClosedSocket : public ESilentException {
 public:
  EClosedSocket() : ESilentException("Disconnected.") {}
};

// The proxy refused the tunnel or answered something that is not its protocol.
class EProxyError : public ENetError {
 public:
  using ENetError::ENetError;
};

// TLS set-up or session failure; the message carries OpenSSL's reason.
class ETLSError : public ENetError {
 public:
  using ENetError::ENetError;
};

}  // namespace kyr::platform
