#include "websocket/kyrWebSocket_Extension_PerMessage_Deflate.h"

#include <zlib.h>

#include <cctype>
#include <exception>
#include <string>

namespace kyr {

namespace {

std::string_view Trimmed(std::string_view aText) {
  while (!aText.empty() && std::isspace(static_cast<unsigned char>(aText.front())) != 0)
    aText.remove_prefix(1);
  while (!aText.empty() && std::isspace(static_cast<unsigned char>(aText.back())) != 0)
    aText.remove_suffix(1);
  return aText;
}

bool SameText(std::string_view aLeft, std::string_view aRight) {
  if (aLeft.size() != aRight.size()) return false;
  for (std::size_t i = 0; i < aLeft.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(aLeft[i])) !=
        std::tolower(static_cast<unsigned char>(aRight[i])))
      return false;
  }
  return true;
}

// A parameter value may come as a quoted string (RFC 6455 extension syntax).
std::string_view Unquoted(std::string_view aValue) {
  if (aValue.size() >= 2 && aValue.front() == '"' && aValue.back() == '"')
    return aValue.substr(1, aValue.size() - 2);
  return aValue;
}

}  // namespace

TkyrWSExtension_PerMessage_Deflate::TkyrWSExtension_PerMessage_Deflate() {
  FHeaderExtension = "permessage-deflate";
}

TkyrWSExtension_PerMessage_Deflate::~TkyrWSExtension_PerMessage_Deflate() = default;

void TkyrWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FServerMaxWindowBits = aValue;
}

void TkyrWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FClientMaxWindowBits = aValue;
}

std::string TkyrWSExtension_PerMessage_Deflate::GetName() const {
  return Mode == appClient ? "permessage-deflate; client_max_window_bits" : "permessage-deflate";
}

std::string TkyrWSExtension_PerMessage_Deflate::GetHeaderExtension() const {
  if (Mode != appClient) return TkyrWSExtension_Base::GetHeaderExtension();
  std::string lOffer = GetName();
  if (FClientMaxWindowBits != 15) lOffer += ";client_max_window_bits=" + std::to_string(FClientMaxWindowBits);
  if (ClientNoContextTakeOver) lOffer += ";client_no_context_takeover";
  // RFC 7692's own parameter name: a server must decline an offer carrying one it does not know.
  if (FServerMaxWindowBits != 15) lOffer += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
  if (ServerNoContextTakeOver) lOffer += ";server_no_context_takeover";
  return "Sec-WebSocket-Extensions: " + lOffer;
}

bool TkyrWSExtension_PerMessage_Deflate::DecodeExtension(std::string_view aEntry) {
  if (!ContainsText(aEntry, "permessage-deflate")) return false;
  FHeaderExtension = GetName();
  std::size_t lStart = 0;
  while (lStart <= aEntry.size()) {
    std::size_t lEnd = aEntry.find(';', lStart);
    if (lEnd == std::string_view::npos) lEnd = aEntry.size();
    const std::string_view lPart = Trimmed(aEntry.substr(lStart, lEnd - lStart));
    lStart = lEnd + 1;

    const std::size_t lEq = lPart.find('=');
    const std::string_view lName = Trimmed(lPart.substr(0, lEq));
    const bool lHasValue = lEq != std::string_view::npos;
    const std::string_view lValue = lHasValue ? Unquoted(Trimmed(lPart.substr(lEq + 1))) : std::string_view();
    if (SameText(lName, "client_max_window_bits")) {
      if (lHasValue) {
        SetClientMaxWindowBits(ExtensionParamToInt(lValue));
        FHeaderExtension += ";client_max_window_bits=" + std::to_string(FClientMaxWindowBits);
      } else {
        FHeaderExtension += ";client_max_window_bits";
      }
    } else if (SameText(lName, "server_max_window_bits") || SameText(lName, "serv_max_window_bits")) {
      // The short spelling is what older peers of ours send; the long one is RFC 7692's.
      if (lHasValue) {
        SetServerMaxWindowBits(ExtensionParamToInt(lValue));
        FHeaderExtension += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
      } else {
        FHeaderExtension += ";server_max_window_bits";
      }
    } else if (!lHasValue && SameText(lName, "client_no_context_takeover")) {
      ClientNoContextTakeOver = true;
      FHeaderExtension += ";client_no_context_takeover";
    } else if (!lHasValue && SameText(lName, "server_no_context_takeover")) {
      ServerNoContextTakeOver = true;
      FHeaderExtension += ";server_no_context_takeover";
    }
  }
  return true;
}

void TkyrWSExtension_PerMessage_Deflate::DecodeHeader(std::uint8_t aFirstByte) {
  FMessageCompressed = (aFirstByte & 0x40) != 0;
}

void TkyrWSExtension_PerMessage_Deflate::EncodeHeader(std::uint8_t& aFirstByte) const {
  if (Active) aFirstByte |= 0x40;
}

void TkyrWSExtension_PerMessage_Deflate::Assign(const TkyrWSExtension_Base& aSource) {
  const auto* lSource = dynamic_cast<const TkyrWSExtension_PerMessage_Deflate*>(&aSource);
  if (lSource == nullptr) {
    TkyrWSExtension_Base::Assign(aSource);
    return;
  }
  if (lSource == this) return;
  TkyrWSExtension_Base::Assign(aSource);
  Mode = lSource->Mode;
  FServerMaxWindowBits = lSource->FServerMaxWindowBits;
  FClientMaxWindowBits = lSource->FClientMaxWindowBits;
  ServerNoContextTakeOver = lSource->ServerNoContextTakeOver;
  ClientNoContextTakeOver = lSource->ClientNoContextTakeOver;
  MemLevel = lSource->MemLevel;
}

bool TkyrWSExtension_PerMessage_Deflate::InflateFrame(TBytes& aStream) {
  if (Mode == appNone) return false;
  const bool lClient = Mode == appClient;
  try {
    FDeflater.Compress(aStream, Z_BEST_SPEED, lClient ? FClientMaxWindowBits : FServerMaxWindowBits, MemLevel,
                       lClient ? ClientNoContextTakeOver : ServerNoContextTakeOver);
    return true;
  } catch (const std::exception&) {
    // The peer can no longer follow this stream's history; start clean.
    FDeflater.Clear();
    return false;
  }
}

bool TkyrWSExtension_PerMessage_Deflate::DeflateFrame(TBytes& aStream) {
  FOutputLimitPassed = false;
  if (Mode == appNone) return false;
  const bool lClient = Mode == appClient;
  try {
    FOutputLimitPassed =
        !FInflater.Decompress(aStream, lClient ? FServerMaxWindowBits : FClientMaxWindowBits,
                              lClient ? ServerNoContextTakeOver : ClientNoContextTakeOver, MaxOutput);
    return !FOutputLimitPassed;
  } catch (const std::exception&) {
    FInflater.Clear();
    return false;
  }
}

}  // namespace kyr
