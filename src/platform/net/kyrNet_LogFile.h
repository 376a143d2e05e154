#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/kyrBase_TrafficLog.h"
#include "platform/net/kyrNet_Intercept.h"

namespace kyr::platform {

// Writes a connection's plain bytes to a traffic log file in the HTTP client's line format ("Stat",
// "Sent", "Recv"), secrets masked. The owner marks each write of its own (BeginWrite/EndWrite): the bytes
// of one write reach the log as one "Sent" line, so masking sees a header line whole even when a throttle
// cut the write into pieces. A write marked as a frame is left out when UnMaskFrames is set; the owner
// logs its payload decoded instead (LogSentDecoded). Received bytes are written as they arrive.
class TLogFileIntercept : public TConnectionIntercept {
 public:
  TLogFileIntercept() = default;
  ~TLogFileIntercept() override;

  // The file name takes effect at the next Activate; it is ignored while the log is active.
  void SetFileName(std::string aFileName);
  std::string FileName() const;
  // Opens the file for appending (creating it when missing); false when it cannot be opened.
  bool Activate();
  // Closes the file; nothing is logged until the next Activate.
  void Deactivate();
  bool Active() const;

  bool GetUnMaskFrames() const;
  void SetUnMaskFrames(bool aValue);

  // Around every write of the owner, on the writing thread (writes are serialised by the owner).
  void BeginWrite(bool aFrame);
  void EndWrite();
  // A "Sent" line of its own for a frame's payload, already in decoded form.
  void LogSentDecoded(std::string_view aText);
  // A "Stat" line of the owner's, such as the reason a connection failed.
  void LogStatus(std::string_view aText);

  void Connect() override;
  void Disconnect() override;
  void Receive(const std::uint8_t* aData, std::size_t aSize) override;
  void Send(const std::uint8_t* aData, std::size_t aSize) override;

 private:
  mutable std::mutex FLock;
  std::string FFileName;                      // under FLock
  std::unique_ptr<TkyrTrafficLogFile> FFile;  // under FLock; null while inactive
  bool FUnMaskFrames = true;                  // under FLock
  bool FWriting = false;                      // under FLock: inside BeginWrite/EndWrite
  bool FWritingFrame = false;                 // under FLock
  std::string FPending;                       // under FLock: bytes of the write under way
};

}  // namespace kyr::platform
