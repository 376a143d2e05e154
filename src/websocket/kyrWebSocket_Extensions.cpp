/*
 * Drives the two compression extensions as one for the frame layer. A handshake answer goes
 * through DecodeExtensions, which leaves at most one of them active. After that, DecodeHeader must
 * see a message's first byte before ReadStream gets the payload, because the flag it stores
 * decides whether anything is restored. Sending uses EncodeHeader and WriteStream. A mode must be
 * in place first, from SetMode or Assign, since permessage-deflate refuses payloads without one.
 */
#include "websocket/kyrWebSocket_Extensions.h"

namespace kyr {

TkyrWSExtensions::TkyrWSExtensions() = default;

void TkyrWSExtensions::Assign(const TkyrWSExtensions& aSource) {
  if (&aSource == this) return;
  FMode = aSource.FMode;
  FPerMessage_Deflate.Assign(aSource.FPerMessage_Deflate);
  FDeflateFrame.Assign(aSource.FDeflateFrame);
}

bool TkyrWSExtensions::Compression() const {
  return FPerMessage_Deflate.Active || FDeflateFrame.Active;
}

bool TkyrWSExtensions::PerFrame() const {
  // permessage-deflate wins should both flags be set, as they briefly can be inside
  // DecodeExtensions.
  return FDeflateFrame.Active && !FPerMessage_Deflate.Active;
}

void TkyrWSExtensions::SetMode(TwsApplicationMode aMode) {
  FMode = aMode;
  FPerMessage_Deflate.Mode = aMode;
  FDeflateFrame.Mode = aMode;
}

std::vector<std::string> TkyrWSExtensions::List() const {
  std::vector<std::string> list;
  if (FPerMessage_Deflate.Active) list.emplace_back("permessage-deflate");
  if (FDeflateFrame.Active) list.emplace_back("x-webkit-deflate-frame");
  return list;
}

void TkyrWSExtensions::SetMaxOutput(std::size_t aMaxOutput) {
  FPerMessage_Deflate.MaxOutput = aMaxOutput;
  FDeflateFrame.MaxOutput = aMaxOutput;
}

void TkyrWSExtensions::DecodeHeader(std::uint8_t aFirstByte) {
  if (FPerMessage_Deflate.Active) FPerMessage_Deflate.DecodeHeader(aFirstByte);
  if (FDeflateFrame.Active) FDeflateFrame.DecodeHeader(aFirstByte);
}

void TkyrWSExtensions::EncodeHeader(std::uint8_t& aFirstByte) const {
  FPerMessage_Deflate.EncodeHeader(aFirstByte);
  FDeflateFrame.EncodeHeader(aFirstByte);
}

void TkyrWSExtensions::ReadStream(TBytes& aPayload) {
  for (TkyrWSExtension_Base* extension : {static_cast<TkyrWSExtension_Base*>(&FPerMessage_Deflate),
                                          static_cast<TkyrWSExtension_Base*>(&FDeflateFrame)}) {
    // A payload not marked as compressed passes through untouched. The order of the tests matters:
    // DeflateFrame changes the payload, so it may run only when the first two hold.
    if (extension->Active && extension->MessageCompressed() && !extension->DeflateFrame(aPayload)) {
      if (extension->OutputLimitPassed()) throw TkyrWSMessageTooBig();
      throw TkyrWSException("Error Deflating Frame.");
    }
  }
}

void TkyrWSExtensions::WriteStream(TBytes& aPayload) {
  for (TkyrWSExtension_Base* extension : {static_cast<TkyrWSExtension_Base*>(&FPerMessage_Deflate),
                                          static_cast<TkyrWSExtension_Base*>(&FDeflateFrame)}) {
    if (extension->Active && !extension->InflateFrame(aPayload))
      throw TkyrWSException("Error Inflating Frame.");
  }
}

void TkyrWSExtensions::DecodeExtensions(std::string_view aHeaderValue) {
  TkyrDelimitedStringList entries;
  entries.Delimiter = ',';
  entries.SetDelimitedText(aHeaderValue);
  for (const std::string& entry : entries.Strings) {
    // With both enabled and the answer "x-webkit-deflate-frame, permessage-deflate", the first
    // entry activates the frame extension and the second permessage-deflate; the frame extension
    // is then switched off after the loop.
    if (FPerMessage_Deflate.Enabled && !FPerMessage_Deflate.Active)
      FPerMessage_Deflate.Active = FPerMessage_Deflate.DecodeExtension(entry);
    // Once an entry turned it on, later entries do not turn it off again.
    if (FDeflateFrame.Enabled && !FPerMessage_Deflate.Active && !FDeflateFrame.Active)
      FDeflateFrame.Active = FDeflateFrame.DecodeExtension(entry);
  }
  // Both at once would compress every payload twice; permessage-deflate is the one
  // that servers answering both mean.
  if (FPerMessage_Deflate.Active) FDeflateFrame.Active = false;
  // Stored last, so a thread that sees it turn true also finds the Active flags settled.
  FExtensionNegotiated = Compression();
}

void TkyrWSExtensions::WriteHeader(std::vector<std::string>& aLines) const {
  for (const TkyrWSExtension_Base* extension :
       {static_cast<const TkyrWSExtension_Base*>(&FPerMessage_Deflate),
        static_cast<const TkyrWSExtension_Base*>(&FDeflateFrame)}) {
    // A client offers what is enabled; in other modes only an extension that became active is
    // listed.
    if (FMode == appClient ? extension->Enabled : extension->Active.load())
      aLines.push_back(extension->GetHeaderExtension());
  }
}

}  // namespace kyr
