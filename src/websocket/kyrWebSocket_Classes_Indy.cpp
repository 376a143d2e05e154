#include "websocket/kyrWebSocket_Classes_Indy.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "websocket/detail/FrameHeader.h"
#include "websocket/detail/FrameWriter.h"
#include "websocket/detail/Masking.h"
#include "websocket/detail/Utf8Checker.h"
#include "websocket/kyrWebSocket_Extensions.h"

namespace kyr {

namespace {

using detail::ReleaseIfHuge;

bool IsDataOpcode(TOpcode aOpCode) {
  return aOpCode == opText || aOpCode == opBinary;
}

}  // namespace

bool IsValidUTF8Bytes(const std::uint8_t* aData, std::size_t aSize) {
  return detail::IsValidUTF8(aData, aSize);
}

// ---- TkyrWSMsg ------------------------------------------------------------------------------------

void TkyrWSMsg::Clear() {
  ClearStream();
  Continuation = false;
  Fragmented = false;
  ReadMasked = false;
  Compressed = false;
  MaskIndex = 0;
  PayLoadLength = 0;
  PLState = 0;
  State = 0;
  FrameCompressed = false;
  FrameStart = 0;
  MessageLength = 0;
  PayLoad = pa7bits;
  OpCode = opNone;
  ClearReadBuffer();
}

void TkyrWSMsg::ClearStream() {
  FStream.Clear();
  FrameStart = 0;
}

void TkyrWSMsg::ClearReadBuffer() {
  ReleaseIfHuge(ReadBuffer);
}

void TkyrThreadListQueuePings::ClearPings() {
  std::vector<TkyrPing*>& list = LockList();
  while (!list.empty()) {
    delete list.back();
    list.pop_back();
  }
  UnlockList();
}

// ---- TkyrWSConnection_Base_Indy -------------------------------------------------------------------

TkyrWSConnection_Base_Indy::TkyrWSConnection_Base_Indy() {
  FWSMSG = &FWSMessage;
}

TkyrWSConnection_Base_Indy::~TkyrWSConnection_Base_Indy() {
  // The lent text is a member of this class.
  MsgReceived.EndLend();
  ClearPings();
  FWSMSG = nullptr;
}

TkyrWSMsg* TkyrWSConnection_Base_Indy::GetWSMSG() {
  if (FWSMSG == nullptr) FWSMSG = &FWSMessage;
  return FWSMSG;
}

std::int64_t TkyrWSConnection_Base_Indy::GetPayLoadLength() {
  return GetWSMSG()->PayLoadLength;
}

std::uint8_t TkyrWSConnection_Base_Indy::OpcodeToWire(TOpcode aOpCode) {
  switch (aOpCode) {
    case opContinuation:
      return detail::cWireContinuation;
    case opText:
      return detail::cWireText;
    case opBinary:
      return detail::cWireBinary;
    case opClose:
      return detail::cWireClose;
    case opPing:
      return detail::cWirePing;
    case opPong:
      return detail::cWirePong;
    case opNone:
      break;
  }
  return detail::cWireContinuation;
}

// ---- Reading --------------------------------------------------------------------------------------

void TkyrWSConnection_Base_Indy::ReadFrame(bool aMustBeMasked) {
  detail::TFrameRules& rules = FReader.Rules;
  rules.MustBeMasked = aMustBeMasked;
  rules.ExtensionNegotiated = Extensions.ExtensionNegotiated();
  rules.MaxFrameLength = MaxFrameLength;
  rules.MaxPayloadPiece = std::max<std::size_t>(FReadBufferSize, 1);
  // One step ends after a frame's header and at most one payload piece, or when the waiting bytes run
  // out. The bytes an event used are taken from the transport before the event is acted on, so a handler
  // that reads on (a nested delivery) starts at the next frame.
  for (;;) {
    if (GetDisconnected()) return;
    const std::uint8_t* data = nullptr;
    const std::size_t size = PeekBuffered(data);
    if (size == 0) return;
    std::size_t used = 0;
    switch (FReader.Feed(data, size, used)) {
      case detail::TFrameReader::TStatus::NeedMore:
        SkipBuffered(used);
        return;
      case detail::TFrameReader::TStatus::Fail:
        SkipBuffered(used);
        DoDisconnect(FReader.FailText(), FReader.FailCode());
        return;
      case detail::TFrameReader::TStatus::Header:
        SkipBuffered(used);
        if (!FrameHeaderRead()) return;
        break;
      case detail::TFrameReader::TStatus::Payload:
        FramePayloadRead(data, used);
        return;
    }
  }
}

bool TkyrWSConnection_Base_Indy::FrameHeaderRead() {
  const detail::TFrameHeader& header = FReader.Header();
  if (CloseCode.load(std::memory_order_relaxed) != 0) CloseCode.store(0);
  if (FHasCloseReason) {
    CloseReason.Set(std::string());
    FHasCloseReason = false;
  }
  GetWSMSG()->Continuation = false;
  FAssembling = false;

  // The reader has refused every opcode but these and every data frame out of its message's order.
  switch (header.OpCode) {
    case detail::cWireContinuation:
      FWSMessage.Continuation = true;
      FWSMSG = &FWSMessage;
      break;
    case detail::cWireText:
      FWSMessage.OpCode = opText;
      FWSMSG = &FWSMessage;
      break;
    case detail::cWireBinary:
      FWSMessage.OpCode = opBinary;
      FWSMSG = &FWSMessage;
      break;
    case detail::cWireClose:
      FWSControlCode.OpCode = opClose;
      FWSMSG = &FWSControlCode;
      break;
    case detail::cWirePing:
      FWSControlCode.OpCode = opPing;
      FWSMSG = &FWSControlCode;
      break;
    default:
      FWSControlCode.OpCode = opPong;
      FWSMSG = &FWSControlCode;
      break;
  }

  TkyrWSMsg& msg = *FWSMSG;
  msg.Fragmented = !header.Fin;
  if (IsDataOpcode(msg.OpCode) && !Extensions.Compression()) {
    // No extension is in force (the reader refuses RSV1 then): nothing to restore, and the first byte is
    // not rebuilt for one.
    if (!msg.Continuation) msg.Compressed = false;
  } else if (IsDataOpcode(msg.OpCode)) {
    const std::uint8_t first = detail::EncodeFirstByte(header.OpCode, header.Fin, header.RSV);
    if (Extensions.PerFrame()) {
      Extensions.DecodeHeader(first);
      msg.FrameCompressed = (header.RSV & detail::cRSV1) != 0;
    } else if (!msg.Continuation) {
      Extensions.DecodeHeader(first);
      msg.Compressed = (header.RSV & detail::cRSV1) != 0 && Extensions.Compression();
    }
    // RSV1 on a continuation frame of a per-message compressed message is deliberately ignored: the first
    // frame alone says whether the message is compressed.
  }
  msg.ReadMasked = header.Masked;
  msg.MaskIndex = header.Masked ? 4 : 0;
  std::memcpy(msg.Mask.data(), header.Key, msg.Mask.size());
  msg.PayLoad = !FReader.ExtendedLength() ? pa7bits : (header.Length <= 0xFFFF ? pa16bits : pa64bits);
  msg.PLState = 0;
  msg.PayLoadLength = static_cast<std::int64_t>(header.Length);
  if (!CheckLength(msg)) return false;
  msg.FrameStart = msg.Stream().size();
  if (header.Length > 0) {
    msg.State = 4;
    return true;
  }
  msg.State = 0;
  if (FReader.ExtendedLength() && !header.Masked) {
    // An unmasked frame announcing 0 in the extended form has nothing that could be taken.
    SetDisconnected(true);
    return false;
  }
  if (header.Masked && msg.OpCode == opClose) {
    msg.Clear();
    DoDisconnect(std::string(), 1000);
  } else {
    DoFrameRead();
  }
  return false;
}

namespace {

// Deflate may make a payload slightly larger than the message it restores (stored blocks, flush markers).
// The wire bound of a compressed message allows for that; the restored size is held to the limit exactly.
std::int64_t CompressedWireLimit(std::int64_t aMaxMessageSize) {
  return aMaxMessageSize + aMaxMessageSize / 1024 + 1024;
}

}  // namespace

bool TkyrWSConnection_Base_Indy::CheckLength(TkyrWSMsg& aMsg) {
  // Checked before any byte of the payload is taken, so nothing is allocated for a refused frame.
  const std::int64_t wireLimit =
      (aMsg.Compressed || aMsg.FrameCompressed) ? CompressedWireLimit(MaxMessageSize) : MaxMessageSize;
  if (aMsg.PayLoadLength > MaxFrameLength || (!IsControlOpcode(aMsg.OpCode) && MaxMessageSize > 0 &&
                                              aMsg.MessageLength + aMsg.PayLoadLength > wireLimit)) {
    DoDisconnect("Message too big", 1009);
    return false;
  }
  if (!IsControlOpcode(aMsg.OpCode)) aMsg.MessageLength += aMsg.PayLoadLength;
  return true;
}

namespace {

// What a gathered text reserves at most before its bytes arrive; a larger one grows as they do.
constexpr std::uint64_t cAssembledReserve = std::uint64_t{16} << 20;

}  // namespace

void TkyrWSConnection_Base_Indy::FramePayloadRead(const std::uint8_t* aData, std::size_t aSize) {
  TkyrWSMsg& msg = *GetWSMSG();
  // A whole plain text message lying in the transport's buffer goes from there straight into the text
  // handed to the event: the only copy of its payload.
  if (msg.OpCode == opText && !msg.ReadMasked && !msg.Fragmented && !msg.Continuation && !msg.Compressed &&
      !msg.FrameCompressed && FReader.PayloadOffset() == 0 && FReader.FrameEnd() &&
      FragmentedMessages == frgOnlyBuffer && HasTCPConnection()) {
    SkipBuffered(aSize);  // the bytes stay in place until this thread reads the transport again
    msg.Clear();
    DoLogFrameRead(opText, aData, aSize);
    DeliverText(aData, aSize);
    return;
  }
  // A larger one arrives in pieces: they are gathered into a text of their own, sized once from the
  // header, which becomes the delivered text without another copy. The last message's text stays as it
  // was until then.
  if (FReader.PayloadOffset() == 0)
    FAssembling = msg.OpCode == opText && !msg.ReadMasked && !msg.Fragmented && !msg.Continuation &&
                  !msg.Compressed && !msg.FrameCompressed && FragmentedMessages == frgOnlyBuffer &&
                  HasTCPConnection();
  if (FAssembling) {
    if (FReader.PayloadOffset() == 0) {
      FAssembled.clear();
      // Up to a bound: without a message limit a peer could announce 2 GiB and send a few bytes.
      FAssembled.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(FReader.Header().Length, cAssembledReserve)));
    }
    FAssembled.append(reinterpret_cast<const char*>(aData), aSize);
    SkipBuffered(aSize);
    msg.PayLoadLength = static_cast<std::int64_t>(FReader.Remaining());
    if (!FReader.FrameEnd()) return;
    FAssembling = false;
    msg.Clear();
    DoLogFrameRead(opText, reinterpret_cast<const std::uint8_t*>(FAssembled.data()), FAssembled.size());
    DeliverAssembledText();
    return;
  }
  TBytes& buffer = msg.ReadBuffer;
  const std::size_t at = buffer.size();
  buffer.insert(buffer.end(), aData, aData + aSize);
  if (msg.ReadMasked) {
    detail::MaskBytes(buffer.data() + at, buffer.data() + at, aSize, msg.Mask,
                      static_cast<std::size_t>(FReader.PayloadOffset() & 3));
  }
  SkipBuffered(aSize);
  msg.PayLoadLength = static_cast<std::int64_t>(FReader.Remaining());
  if (FReader.FrameEnd()) FramePayloadComplete(msg);
}

void TkyrWSConnection_Base_Indy::FramePayloadComplete(TkyrWSMsg& aMsg) {
  TBytes& payload = aMsg.ReadBuffer;
  aMsg.State = 0;
  if (aMsg.OpCode == opClose) {
    if (payload.size() == 1) {
      FailRead(aMsg, "Invalid Payload length for close code", 1002);
      return;
    }
    if (payload.size() >= 2) {
      const int code = payload[0] * 256 + payload[1];
      CloseCode.store(code);
      if (!detail::IsValidCloseCode(code)) {
        FailRead(aMsg, "Invalid close code", 1002);
        return;
      }
      if (payload.size() > 2) {
        const std::uint8_t* reason = payload.data() + 2;
        const std::size_t reasonSize = payload.size() - 2;
        if (ValidateUTF8 && !detail::IsValidUTF8(reason, reasonSize)) {
          FailRead(aMsg, "Invalid UTF8 message", 1007);
          return;
        }
        CloseReason.Set(std::string(reinterpret_cast<const char*>(reason), reasonSize));
        FHasCloseReason = true;
      }
    }
    aMsg.ClearReadBuffer();
  } else if (IsControlOpcode(aMsg.OpCode)) {
    aMsg.AppendReadBuffer();
  } else {
    if (aMsg.FrameCompressed && !RestoreFrame(aMsg)) return;
    aMsg.AppendReadBuffer();
  }
  aMsg.PayLoadLength = 0;
  if (HasTCPConnection()) DoFrameRead();
}

void TkyrWSConnection_Base_Indy::DoFrameRead() {
  TkyrWSMsg& msg = *GetWSMSG();
  if (!IsDataOpcode(msg.OpCode)) {
    DoReadMessage();
    return;
  }
  switch (FragmentedMessages) {
    case frgOnlyBuffer:
      if (msg.Fragmented) {
        msg.Rearm();
      } else {
        DoReadMessage();
      }
      break;
    case frgOnlyFragmented:
      DoReadFragment();
      break;
    case frgAll:
      DoReadFragment();
      if (!msg.Fragmented && !GetDisconnected()) DoReadMessage();
      break;
  }
}

bool TkyrWSConnection_Base_Indy::RestoreMessage(TkyrWSMsg& aMsg) {
  if (!aMsg.Compressed) return true;
  aMsg.Compressed = false;  // restored once, whichever delivery comes first
  return RestorePayload(aMsg, aMsg.Stream(),
                        static_cast<std::size_t>(MaxMessageSize > 0 ? MaxMessageSize : MaxFrameLength));
}

bool TkyrWSConnection_Base_Indy::RestoreFrame(TkyrWSMsg& aMsg) {
  // MessageLength counted this frame's compressed size: the rest of the message's budget is what the
  // frames before it left, in plain bytes.
  const auto compressed = static_cast<std::int64_t>(aMsg.ReadBuffer.size());
  const std::int64_t before = aMsg.MessageLength - compressed;
  const std::int64_t budget = (MaxMessageSize > 0 ? MaxMessageSize : MaxFrameLength) - before;
  if (!RestorePayload(aMsg, aMsg.ReadBuffer, static_cast<std::size_t>(std::max<std::int64_t>(budget, 1))))
    return false;
  // The inflater reads an output limit of 0 as none, so a spent budget is passed as 1: the byte that
  // lets through would put the message past the limit.
  if (static_cast<std::int64_t>(aMsg.ReadBuffer.size()) > budget) {
    FailRead(aMsg, TkyrWSMessageTooBig().what(), 1009);
    return false;
  }
  aMsg.MessageLength = before + static_cast<std::int64_t>(aMsg.ReadBuffer.size());
  return true;
}

bool TkyrWSConnection_Base_Indy::RestorePayload(TkyrWSMsg& aMsg, TBytes& aPayload, std::size_t aMaxOutput) {
  std::string error;
  int code = 0;
  Extensions.SetMaxOutput(aMaxOutput);
  try {
    Extensions.ReadStream(aPayload);
    return true;
  } catch (const TkyrWSMessageTooBig& e) {
    error = e.what();
    code = 1009;
  } catch (const std::exception& e) {
    // Data that does not inflate is data that is not what the extension promised: like invalid UTF-8.
    error = e.what();
    code = 1007;
  }
  FailRead(aMsg, error, code);
  return false;
}

void TkyrWSConnection_Base_Indy::FailRead(TkyrWSMsg& aMsg, const std::string& aMessage, int aCloseCode) {
  aMsg.Clear();
  FWSMSG = &FWSMessage;
  DoDisconnect(aMessage, aCloseCode);
}

bool TkyrWSConnection_Base_Indy::TextFromBytes(const std::uint8_t* aData, std::size_t aSize,
                                               std::string& aText) {
  if (ValidateUTF8 && aSize > 0 && !detail::IsValidUTF8(aData, aSize)) {
    aText.clear();
    DoDisconnect("Invalid UTF8 message", 1007);
    return false;
  }
  aText.assign(reinterpret_cast<const char*>(aData), aSize);
  return true;
}

bool TkyrWSConnection_Base_Indy::TextFromBytes(const TBytes& aBytes, std::string& aText) {
  return TextFromBytes(aBytes.data(), aBytes.size(), aText);
}

std::string TkyrWSConnection_Base_Indy::GetTextFromStream(const TBytes& aStream) {
  std::string text;
  TextFromBytes(aStream, text);
  return text;
}

bool TkyrWSConnection_Base_Indy::IsValidUTF8(const TBytes& aStream) const {
  if (!ValidateUTF8 || aStream.empty()) return true;
  return detail::IsValidUTF8(aStream.data(), aStream.size());
}

void TkyrWSConnection_Base_Indy::DeliverText(const std::uint8_t* aData, std::size_t aSize) {
  // A handler that makes this thread read on (a nested delivery) gets a text of its own, so the text
  // an outer handler holds stays as it was.
  std::string nested;
  std::string& text = FDelivering ? nested : FText;
  // A message that fails the UTF-8 checks has ended the connection and is not delivered.
  if (!TextFromBytes(aData, aSize, text)) return;
  NotifyText(text);
}

void TkyrWSConnection_Base_Indy::DeliverAssembledText() {
  if (ValidateUTF8 && !FAssembled.empty() &&
      !detail::IsValidUTF8(reinterpret_cast<const std::uint8_t*>(FAssembled.data()), FAssembled.size())) {
    FAssembled.clear();
    DoDisconnect("Invalid UTF8 message", 1007);
    return;
  }
  if (FDelivering) {
    // A nested delivery (see DeliverText): the outer handler's text is left alone.
    std::string nested = std::move(FAssembled);
    FAssembled.clear();
    NotifyText(nested);
    return;
  }
  // The previous text's buffer gathers the next large message; one very large buffer is not kept twice.
  FText.swap(FAssembled);
  if (FAssembled.capacity() > detail::cKeptMessageCapacity) {
    std::string().swap(FAssembled);
  } else {
    FAssembled.clear();
  }
  NotifyText(FText);
}

void TkyrWSConnection_Base_Indy::NotifyText(const std::string& aText) {
  // Lent before the event: the last message for this thread's handlers, and for WriteAndWaitData
  // stored only while it waits. The event itself takes the text as its argument.
  const std::string* outerText = MsgReceived.Lend(aText);
  const bool outer = !FDelivering;
  FDelivering = true;
  const auto done = [&] {
    if (outer) {
      FDelivering = false;
    } else {
      // The nested text dies here; the outer one is still being delivered.
      MsgReceived.LendBack(outerText);
    }
  };
  try {
    if (OnMessage) OnMessage(this, aText);
  } catch (...) {
    done();
    throw;
  }
  done();
}

void TkyrWSConnection_Base_Indy::DoReadMessage() {
  TkyrWSMsg& msg = *GetWSMSG();
  const TOpcode opCode = msg.OpCode;
  if (IsDataOpcode(opCode) && !RestoreMessage(msg)) return;

  // The record is cleared before the event, so a handler may do anything with the connection.
  FDeliver.swap(msg.Stream());
  msg.Clear();
  DoLogFrameRead(opCode, FDeliver.data(), FDeliver.size());

  switch (opCode) {
    case opText:
      DeliverText(FDeliver.data(), FDeliver.size());
      break;
    case opBinary: {
      // The delivered bytes stay as the connection's last binary message; no copy is made.
      MsgBinaryReceived.swap(FDeliver);
      if (OnBinary) OnBinary(this, MsgBinaryReceived);
      break;
    }
    case opClose:
      DoDisconnect(std::string(), 1000);
      break;
    case opPing:
      WriteFrameStream(FDeliver, opPong, false);
      break;
    case opPong:
      ReceivedPong(FDeliver);
      break;
    case opContinuation:
    case opNone:
      break;
  }
  ReleaseIfHuge(FDeliver);
}

void TkyrWSConnection_Base_Indy::ReceivedPong(const TBytes& aPayload) {
  LastPong.store(std::chrono::system_clock::now());
  if (FQueuePingList.IsEmpty()) return;  // an unasked pong is accepted
  std::string text;
  if (!TextFromBytes(aPayload, text)) return;
  bool matched = false;
  {
    std::vector<TkyrPing*>& list = FQueuePingList.LockList();
    if (list.empty()) {
      matched = true;
    } else {
      // A pong answers its ping and every earlier one that is still outstanding.
      auto it = std::find_if(list.begin(), list.end(), [&](const TkyrPing* p) { return p->Text == text; });
      if (it != list.end()) {
        matched = true;
        ++it;
        for (auto del = list.begin(); del != it; ++del) delete *del;
        list.erase(list.begin(), it);
        FPong.Set(text);
      }
    }
    FQueuePingList.UnlockList();
  }
  if (!matched) DoDisconnect("Received Pong is different from Sent Ping", 1000);
}

void TkyrWSConnection_Base_Indy::DoReadFragment() {
  TkyrWSMsg& msg = *GetWSMSG();
  const bool final = !msg.Fragmented;
  if (FragmentedMessages == frgOnlyFragmented || FragmentedMessages == frgAll) {
    // A compressed message can only be restored whole: its earlier fragments go out as received, and
    // the final fragment carries the whole restored message.
    const bool whole = msg.Compressed && final;
    if (whole && !RestoreMessage(msg)) return;
    if (FragmentedMessages == frgOnlyFragmented && msg.Compressed) {
      FFragment.assign(msg.Stream().begin() + static_cast<std::ptrdiff_t>(msg.FrameStart),
                       msg.Stream().end());
      if (OnFragmented) OnFragmented(this, FFragment, msg.OpCode, msg.Fragmented);
      ReleaseIfHuge(FFragment);
    } else if (OnFragmented) {
      OnFragmented(this, msg.Stream(), msg.OpCode, msg.Fragmented);
    }
  }
  msg.Rearm();
  if (FragmentedMessages == frgOnlyFragmented) {
    if (final) {
      msg.Clear();  // the message is over: a later continuation frame has nothing to continue
    } else if (!msg.Compressed) {
      msg.ClearStream();
    }
  }
}

// ---- Ending ---------------------------------------------------------------------------------------

void TkyrWSConnection_Base_Indy::DoDisconnect(const std::string& aMessage, int aCloseCode) {
  if (FDoDisconnect.load()) return;
  if (!GetDisconnected() && !HasTCPConnection()) return;
  if (FDoDisconnect.exchange(true)) return;
  SetDisconnected(true);
  if (CleanDisconnect) {
    try {
      DoClose(aCloseCode);
    } catch (...) {  // a close frame that cannot go out changes nothing here
    }
  }
  DisconnectPeer();
  if (!aMessage.empty() && RaiseDisconnectExceptions) throw TkyrWSException(aMessage);
}

void TkyrWSConnection_Base_Indy::DropConnection() {
  if (FDoDisconnect.load() || GetDisconnected() || FDoDisconnect.exchange(true)) {
    SetDisconnected(true);
    return;
  }
  SetDisconnected(true);
  DisconnectPeer();
}

void TkyrWSConnection_Base_Indy::Disconnect() {
  Disconnect(1000);
}

void TkyrWSConnection_Base_Indy::Disconnect(int aCloseCode) {
  SetDisconnected(true);
  DoDisconnect(std::string(), aCloseCode);
}

void TkyrWSConnection_Base_Indy::DoClose(int aCloseCode) {
  SetDisconnected(true);
  ClearInputBuffer();
  const TBytes body{static_cast<std::uint8_t>((aCloseCode >> 8) & 0xFF),
                    static_cast<std::uint8_t>(aCloseCode & 0xFF)};
  WriteFrameStream(body, opClose, false);
}

void TkyrWSConnection_Base_Indy::Close() {
  Close(1000);
}

void TkyrWSConnection_Base_Indy::Close(int aCloseCode) {
  DoClose(aCloseCode);
}

// ---- Writing --------------------------------------------------------------------------------------

std::uint8_t TkyrWSConnection_Base_Indy::EncodeFirstByte(TOpcode aOpCode, bool aMore) {
  return detail::EncodeFirstByte(OpcodeToWire(aOpCode), !aMore, 0);
}

void TkyrWSConnection_Base_Indy::EncodePayloadLength(TBytes& aHeader, std::uint64_t aLength) const {
  std::uint8_t bytes[9];
  const std::size_t count = detail::EncodePayloadLength(bytes, aLength, Masked);
  aHeader.insert(aHeader.end(), bytes, bytes + count);
}

std::array<std::uint8_t, 4> TkyrWSConnection_Base_Indy::GetMaskingKey() {
  std::lock_guard guard(FCS);
  return NextMaskingKey();
}

std::array<std::uint8_t, 4> TkyrWSConnection_Base_Indy::NextMaskingKey() {
  // Drawn from the strong source in batches; every key uses bytes that no other key used.
  if (FMaskPoolPos + 4 > FMaskPool.size()) {
    GetRandomBytes(FMaskPool.data(), FMaskPool.size());
    FMaskPoolPos = 0;
  }
  std::array<std::uint8_t, 4> key{};
  std::memcpy(key.data(), FMaskPool.data() + FMaskPoolPos, key.size());
  std::memset(FMaskPool.data() + FMaskPoolPos, 0, key.size());
  FMaskPoolPos += key.size();
  return key;
}

TBytes TkyrWSConnection_Base_Indy::MaskPayload(const TBytes& aHeader, const TBytes& aPayload) const {
  if (!Masked || aHeader.size() < 4) return aPayload;
  std::array<std::uint8_t, 4> key{};
  std::memcpy(key.data(), aHeader.data() + aHeader.size() - 4, key.size());
  TBytes result(aPayload.size());
  detail::MaskBytes(result.data(), aPayload.data(), aPayload.size(), key);
  return result;
}

void TkyrWSConnection_Base_Indy::CheckNotClosed(TOpcode aOpCode) const {
  // RFC 6455 5.5.1: after its close frame an endpoint sends no more data; a ping would ask for an answer
  // that never comes. A pong may still answer a ping read before the close.
  if (FCloseSent.load() && aOpCode != opPong && aOpCode != opClose) throw TkyrWSException(cCloseFrameSent);
}

void TkyrWSConnection_Base_Indy::WriteFrame(const std::uint8_t* aData, std::size_t aSize, TOpcode aOpCode,
                                            bool aMore, std::uint8_t aRSV) {
  std::lock_guard guard(FCS);
  CheckNotClosed(aOpCode);
  // One close frame per connection: the closing handshake may come back here from several paths.
  if (aOpCode == opClose && FCloseSent.load()) return;
  std::string error;
  bool failed = false;
  try {
    OpenWriteBuffer();
    try {
      if (IsControlOpcode(aOpCode) && aSize > 125) {
        throw TkyrWSException(
            "Control frames are only allowed to have payload up to and including 125 octets");
      }
      TBytes& frame = FWriteBuffer;
      detail::TMaskingKey key{};
      if (Masked) key = NextMaskingKey();
      detail::WriteFrame(frame, OpcodeToWire(aOpCode), !aMore, aRSV, aData, aSize, Masked ? &key : nullptr);
      WriteRaw(frame);
      FlushWriteBuffer();
      if (aOpCode == opClose) FCloseSent.store(true);
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    } catch (...) {
      failed = true;
    }
    CloseWriteBuffer();
  } catch (const std::exception& e) {
    if (!failed) error = e.what();
    failed = true;
  }
  if (FWriteBuffer.capacity() > detail::cKeptMessageCapacity) TBytes().swap(FWriteBuffer);
  if (failed) throw TkyrWSException("Error writing message " + error + ".");
  if (!FLogOriginalPayload) DoLogFrameSent(aOpCode, aData, aSize, false);
}

void TkyrWSConnection_Base_Indy::WriteMessageFrame(const std::uint8_t* aData, std::size_t aSize,
                                                   TOpcode aOpCode, bool aMore) {
  const bool data = IsDataOpcode(aOpCode) || aOpCode == opContinuation;
  // With per-message compression only a message sent whole in one call is compressed; one that is
  // streamed in pieces goes out plain (its first frame has RSV1 clear, which marks it uncompressed).
  // With per-frame compression every data frame is compressed on its own.
  const bool compress =
      data && Extensions.Compression() && (Extensions.PerFrame() || (IsDataOpcode(aOpCode) && !aMore));
  if (!compress) {
    WriteFrame(aData, aSize, aOpCode, aMore, 0);
    return;
  }
  // Compressing under the lock keeps compression order equal to sending order.
  std::lock_guard guard(FCS);
  CheckNotClosed(aOpCode);
  TBytes& payload = FCompressBuffer;
  payload.assign(aData, aData + aSize);
  Extensions.WriteStream(payload);
  std::uint8_t rSV = 0;
  Extensions.EncodeHeader(rSV);
  // The traffic log shows what the application sent, not the deflated bytes.
  FLogOriginalPayload = true;
  try {
    WriteFrame(payload.data(), payload.size(), aOpCode, aMore, rSV);
  } catch (...) {
    FLogOriginalPayload = false;
    throw;
  }
  FLogOriginalPayload = false;
  DoLogFrameSent(aOpCode, aData, aSize, false);
  ReleaseIfHuge(payload);
}

void TkyrWSConnection_Base_Indy::WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aMore) {
  WriteMessageFrame(reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size(), aOpCode, aMore);
}

void TkyrWSConnection_Base_Indy::WriteFrameStream(const TBytes& aStream, TOpcode aOpCode, bool aMore) {
  WriteMessageFrame(aStream.data(), aStream.size(), aOpCode, aMore);
}

void TkyrWSConnection_Base_Indy::WriteFragments(const std::uint8_t* aData, std::size_t aSize, TOpcode aOpCode,
                                                bool aContinuing, std::size_t aChunk) {
  // The whole message is written under the lock: frames of other data messages must not come between
  // its fragments.
  std::lock_guard guard(FCS);
  CheckNotClosed(aOpCode);
  if (Extensions.PerFrame()) {
    // Each frame compressed on its own.
    const std::size_t chunk = aChunk > 0 ? aChunk : std::max<std::size_t>(aSize, 1);
    std::size_t offset = 0;
    bool first = true;
    for (;;) {
      const std::size_t len = std::min(chunk, aSize - offset);
      const bool last = offset + len >= aSize;
      WriteMessageFrame(aData + offset, len, first && !aContinuing ? aOpCode : opContinuation, !last);
      offset += len;
      first = false;
      if (last) return;
    }
  }
  // Frames below go out through WriteFrame alone, so the compression buffer stays ours until the end.
  TBytes& compressed = FCompressBuffer;
  std::uint8_t rSV = 0;
  const std::uint8_t* original = aData;
  const std::size_t originalSize = aSize;
  const bool compressing = !aContinuing && IsDataOpcode(aOpCode) && Extensions.Compression();
  if (compressing) {
    compressed.assign(aData, aData + aSize);
    Extensions.WriteStream(compressed);
    Extensions.EncodeHeader(rSV);
    aData = compressed.data();
    aSize = compressed.size();
  }
  if (aChunk == 0) aChunk = aSize > 0 ? aSize : 1;
  std::size_t offset = 0;
  bool first = true;
  // The traffic log shows the message as the application sent it, once, not its deflated pieces.
  FLogOriginalPayload = compressing;
  try {
    for (;;) {
      const std::size_t len = std::min(aChunk, aSize - offset);
      const bool last = offset + len >= aSize;
      const TOpcode opCode = first && !aContinuing ? aOpCode : opContinuation;
      WriteFrame(aData + offset, len, opCode, !last, first ? rSV : 0);
      offset += len;
      first = false;
      if (last) break;
    }
  } catch (...) {
    FLogOriginalPayload = false;
    throw;
  }
  FLogOriginalPayload = false;
  if (compressing) DoLogFrameSent(aOpCode, original, originalSize, false);
  ReleaseIfHuge(compressed);
}

void TkyrWSConnection_Base_Indy::WriteFragmentsText(const std::string& aText, TOpcode aOpCode,
                                                    bool aContinuing, int aSize) {
  WriteFragments(reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size(), aOpCode, aContinuing,
                 aSize > 0 ? static_cast<std::size_t>(aSize) : 0);
}

void TkyrWSConnection_Base_Indy::WriteFragmentsStream(const TBytes& aStream, TOpcode aOpCode,
                                                      bool aContinuing, int aSize) {
  WriteFragments(aStream.data(), aStream.size(), aOpCode, aContinuing,
                 aSize > 0 ? static_cast<std::size_t>(aSize) : 0);
}

void TkyrWSConnection_Base_Indy::DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  if (!GetEnabled()) return;
  const bool split = aSize > 0 && aText.size() > static_cast<std::size_t>(aSize);
  switch (aStreaming) {
    case stmNone:
      if (split) {
        WriteFragmentsText(aText, opText, false, aSize);
      } else {
        WriteFrameText(aText, opText, false);
      }
      break;
    case stmFirst:
      WriteFrameText(aText, opText, true);
      break;
    case stmContinue:
      WriteFrameText(aText, opContinuation, true);
      break;
    case stmLast:
      WriteFrameText(aText, opContinuation, false);
      break;
    case stmContinueAndLast:
      if (split) {
        WriteFragmentsText(aText, opText, true, aSize);
      } else {
        WriteFrameText(aText, opContinuation, false);
      }
      break;
  }
}

void TkyrWSConnection_Base_Indy::DoWriteData(const TBytes& aStream, int aSize, TwsStreaming aStreaming) {
  if (!GetEnabled()) return;
  const bool split = aSize > 0 && aStream.size() > static_cast<std::size_t>(aSize);
  switch (aStreaming) {
    case stmNone:
      if (split) {
        WriteFragmentsStream(aStream, opBinary, false, aSize);
      } else {
        WriteFrameStream(aStream, opBinary, false);
      }
      break;
    case stmFirst:
      WriteFrameStream(aStream, opBinary, true);
      break;
    case stmContinue:
      WriteFrameStream(aStream, opContinuation, true);
      break;
    case stmLast:
      WriteFrameStream(aStream, opContinuation, false);
      break;
    case stmContinueAndLast:
      if (split) {
        WriteFragmentsStream(aStream, opBinary, true, aSize);
      } else {
        WriteFrameStream(aStream, opContinuation, false);
      }
      break;
  }
}

void TkyrWSConnection_Base_Indy::DoPing(const std::string& aText) {
  if (aText.size() > 125) {
    throw TkyrWSException("Control frames are only allowed to have payload up to and including 125 octets");
  }
  CheckNotClosed(opPing);
  TkyrWSConnection::DoPing(aText);
  auto* ping = new TkyrPing{aText, std::chrono::system_clock::now()};
  FQueuePingList.Append(ping);
  WriteFrameText(aText, opPing, false);
}

}  // namespace kyr
