#pragma once

#include <cstddef>
#include <cstdint>

namespace kyr::platform {

// Sees the plain bytes of a connection (after TLS decryption, before TLS encryption) on their way in and out.
// Intercepts chain: each passes the bytes on to Next after its own work. The connection does not own them.
class TConnectionIntercept {
 public:
  TConnectionIntercept() = default;
  virtual ~TConnectionIntercept() = default;
  TConnectionIntercept(const TConnectionIntercept&) = delete;
  TConnectionIntercept& operator=(const TConnectionIntercept&) = delete;

  // The next intercept of the chain, or null. Set before connecting.
  TConnectionIntercept* Next = nullptr;

  // Called on the thread that connects, once the connection (TLS included) is up.
  virtual void Connect();
  // Called by the thread that closes the connection; wakes anything waiting inside the intercept.
  virtual void Disconnect();
  // Bytes that arrived, called on the reading thread.
  virtual void Receive(const std::uint8_t* aData, std::size_t aSize);
  // Bytes about to leave, called on the writing thread.
  virtual void Send(const std::uint8_t* aData, std::size_t aSize);
  // Largest piece a write should hand to Send at once (0: no limit); the smallest of the chain counts.
  virtual std::size_t SendChunkSize() const;
};

}  // namespace kyr::platform
