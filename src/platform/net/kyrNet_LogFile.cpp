#include "platform/net/kyrNet_LogFile.h"

#include <utility>

namespace kyr::platform {

TLogFileIntercept::~TLogFileIntercept() = default;

void TLogFileIntercept::SetFileName(std::string aFileName) {
  std::lock_guard guard(FLock);
  if (!FFile) FFileName = std::move(aFileName);
}

std::string TLogFileIntercept::FileName() const {
  std::lock_guard guard(FLock);
  return FFileName;
}

bool TLogFileIntercept::Activate() {
  std::lock_guard guard(FLock);
  if (FFile) return true;
  if (FFileName.empty()) return false;
  // The file is opened through a local pointer, so a non-null FFile means an opened log and a
  // failed attempt leaves the log inactive.
  auto file = std::make_unique<TkyrTrafficLogFile>(FFileName);
  if (!file->Activate()) return false;
  FFile = std::move(file);
  return true;
}

void TLogFileIntercept::Deactivate() {
  std::lock_guard guard(FLock);
  FFile.reset();
  FPending.clear();
}

bool TLogFileIntercept::Active() const {
  std::lock_guard guard(FLock);
  return FFile != nullptr;
}

bool TLogFileIntercept::GetUnMaskFrames() const {
  std::lock_guard guard(FLock);
  return FUnMaskFrames;
}

void TLogFileIntercept::SetUnMaskFrames(bool aValue) {
  std::lock_guard guard(FLock);
  FUnMaskFrames = aValue;
}

void TLogFileIntercept::BeginWrite(bool aFrame) {
  std::lock_guard guard(FLock);
  FWriting = true;
  FWritingFrame = aFrame;
  FPending.clear();
}

void TLogFileIntercept::EndWrite() {
  std::lock_guard guard(FLock);
  // The setting is read again here, so switching UnMaskFrames on during a frame also drops the
  // pieces already gathered.
  const bool skip = FWritingFrame && FUnMaskFrames;
  if (FFile && !skip && !FPending.empty()) FFile->LogSent(FPending);
  FWriting = false;
  FWritingFrame = false;
  FPending.clear();
  // A large frame must not keep its copy for the life of the connection.
  if (FPending.capacity() > 65536) std::string().swap(FPending);
}

void TLogFileIntercept::LogSentDecoded(std::string_view aText) {
  std::lock_guard guard(FLock);
  if (FFile) FFile->LogSent(aText);
}

void TLogFileIntercept::LogStatus(std::string_view aText) {
  std::lock_guard guard(FLock);
  if (FFile) FFile->LogStat(aText);
}

void TLogFileIntercept::Connect() {
  {
    std::lock_guard guard(FLock);
    if (FFile) FFile->LogStat("Connected.");
  }
  TConnectionIntercept::Connect();
}

void TLogFileIntercept::Disconnect() {
  {
    std::lock_guard guard(FLock);
    if (FFile) FFile->LogStat("Disconnected.");
  }
  TConnectionIntercept::Disconnect();
}

void TLogFileIntercept::Receive(const std::uint8_t* aData, std::size_t aSize) {
  {
    std::lock_guard guard(FLock);
    if (FFile) FFile->LogReceived(std::string_view(reinterpret_cast<const char*>(aData), aSize));
  }
  TConnectionIntercept::Receive(aData, aSize);
}

void TLogFileIntercept::Send(const std::uint8_t* aData, std::size_t aSize) {
  {
    std::lock_guard guard(FLock);
    const std::string_view bytes(reinterpret_cast<const char*>(aData), aSize);
    if (FWriting) {
      // Nothing is gathered without a file or for a frame that EndWrite would skip, which spares
      // the copy.
      if (FFile && !(FWritingFrame && FUnMaskFrames)) FPending.append(bytes);
    } else if (FFile) {
      FFile->LogSent(bytes);
    }
  }
  TConnectionIntercept::Send(aData, aSize);
}

}  // namespace kyr::platform
