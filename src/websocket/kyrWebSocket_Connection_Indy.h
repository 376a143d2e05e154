#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/kyrBase_Helpers.h"
#include "websocket/kyrTCP_Client.h"
#include "websocket/kyrWebSocket_Classes_Indy.h"

namespace kyr {

// A WebSocket connection over a TCP client: the frame layer's transport primitives reach the client's I/O
// handler. The TCP client is not owned; it is attached once connected and detached when the connection
// ends, after which every primitive does nothing (or, for writes, refuses).
class TkyrWSConnection_Indy : public TkyrWSConnection_Base_Indy {
 public:
  TkyrWSConnection_Indy() = default;
  ~TkyrWSConnection_Indy() override;

  // How long ReadData waits for more bytes once the input buffer is empty, in ms.
  int ReadTimeOut = 10;

  // Attaches (or with null detaches) the transport; attaching reads the peer and local addresses once.
  void SetTCPConnection(TkyrIdTCPClient* aConnection);
  TkyrIdTCPClient* GetTCPConnection() const { return FTCPConnection.load(); }

  bool GetActive() const override;
  std::string GetIP() override;
  std::string GetLocalIP() override;
  int GetLocalPort() override;
  int GetPort() override;
  TwsIPVersion GetIPVersion() override;
  std::size_t GetInputBufferSize() const;

  void ReadData(bool aMustBeMasked) override;
  bool HasTCPConnection() override { return FTCPConnection.load() != nullptr; }
  void DisconnectPeer() override;
  void ClearInputBuffer() override;

 protected:
  std::size_t ReadBuffered(TBytes& aBuffer, std::size_t aCount) override;
  std::size_t PeekBuffered(const std::uint8_t*& aData) override;
  void SkipBuffered(std::size_t aCount) override;
  void WriteRaw(const TBytes& aBuffer) override;
  void WakeSender() override;
  void OpenWriteBuffer() override;
  void FlushWriteBuffer() override;
  void CloseWriteBuffer() override;
  // Writes text as it is (handshake lines), inside the caller's write buffer.
  void WriteText(const std::string& aText);

  // Frame-log hooks around a frame write; empty until a traffic log exists.
  virtual void DoLogWriteBegin() {}
  virtual void DoLogWriteEnd() {}

 private:
  platform::TIOHandler* Handler() const;

  std::atomic<TkyrIdTCPClient*> FTCPConnection{nullptr};
  mutable std::mutex FAddressLock;  // guards the cached addresses
  std::string FIP;
  std::string FLocalIP;
  int FPort = 0;
  int FLocalPort = 0;
};

}  // namespace kyr
