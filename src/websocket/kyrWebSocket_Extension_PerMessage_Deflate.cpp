/*
 * Negotiates permessage-deflate and applies it to message payloads. DecodeExtension turns the
 * parameters of a handshake entry into window sizes and history flags, which InflateFrame
 * (compressing) and DeflateFrame (decompressing) hand to their streams. Each direction has its own
 * settings, picked by Mode: an endpoint compresses with its own and decompresses with the peer's.
 * The entry must therefore be decoded before the first payload, and Mode must be set, since both
 * calls return false for appNone.
 */
#include "websocket/kyrWebSocket_Extension_PerMessage_Deflate.h"

#include <zlib.h>

#include <cctype>
#include <exception>
#include <string>

#include "base/kyrBase_Helpers.h"

namespace kyr {

namespace {

std::string_view Trimmed(std::string_view aText) {
  // isspace is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  while (!aText.empty() && std::isspace(static_cast<unsigned char>(aText.front())) != 0)
    aText.remove_prefix(1);
  while (!aText.empty() && std::isspace(static_cast<unsigned char>(aText.back())) != 0)
    aText.remove_suffix(1);
  return aText;
}

// A parameter value may come as a quoted string (RFC 6455 extension syntax).
std::string_view Unquoted(std::string_view aValue) {
  // The size test keeps a lone quote character from matching as both ends.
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
  // Outside client mode the text comes from FHeaderExtension, which DecodeExtension rebuilds from
  // the entry it recognised.
  if (Mode != appClient) return TkyrWSExtension_Base::GetHeaderExtension();
  std::string offer = GetName();
  if (FClientMaxWindowBits != 15) offer += ";client_max_window_bits=" + std::to_string(FClientMaxWindowBits);
  if (ClientNoContextTakeOver) offer += ";client_no_context_takeover";
  // RFC 7692's own parameter name: a server must decline an offer carrying one it does not know.
  if (FServerMaxWindowBits != 15) offer += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
  if (ServerNoContextTakeOver) offer += ";server_no_context_takeover";
  return "Sec-WebSocket-Extensions: " + offer;
}

bool TkyrWSExtension_PerMessage_Deflate::DecodeExtension(std::string_view aEntry) {
  if (!ContainsText(aEntry, "permessage-deflate")) return false;
  FHeaderExtension = GetName();
  std::size_t start = 0;
  // Walks the parts between semicolons. For "permessage-deflate; server_max_window_bits=10" the
  // first part ends at 18 and matches no branch; the second starts at 19 and sets
  // FServerMaxWindowBits to 10. Its end is 45, the entry's size, so start becomes 46 and the loop
  // stops.
  while (start <= aEntry.size()) {
    std::size_t end = aEntry.find(';', start);
    if (end == std::string_view::npos) end = aEntry.size();
    const std::string_view part = Trimmed(aEntry.substr(start, end - start));
    start = end + 1;

    const std::size_t eq = part.find('=');
    // With no equals sign eq is npos, and substr then takes the whole part as the name.
    const std::string_view name = Trimmed(part.substr(0, eq));
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? Unquoted(Trimmed(part.substr(eq + 1))) : std::string_view();
    if (SameText(name, "client_max_window_bits")) {
      if (hasValue) {
        // An empty, non-numeric or out-of-range value throws here, and the exception leaves
        // DecodeExtension.
        SetClientMaxWindowBits(ExtensionParamToInt(value));
        FHeaderExtension += ";client_max_window_bits=" + std::to_string(FClientMaxWindowBits);
      } else {
        FHeaderExtension += ";client_max_window_bits";
      }
    } else if (SameText(name, "server_max_window_bits") || SameText(name, "serv_max_window_bits")) {
      // The short spelling is what older peers of ours send; the long one is RFC 7692's.
      if (hasValue) {
        SetServerMaxWindowBits(ExtensionParamToInt(value));
        FHeaderExtension += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
      } else {
        FHeaderExtension += ";server_max_window_bits";
      }
    } else if (!hasValue && SameText(name, "client_no_context_takeover")) {
      ClientNoContextTakeOver = true;
      FHeaderExtension += ";client_no_context_takeover";
    } else if (!hasValue && SameText(name, "server_no_context_takeover")) {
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
  const auto* source = dynamic_cast<const TkyrWSExtension_PerMessage_Deflate*>(&aSource);
  // A source of another type shares only the base settings; Mode, window sizes and history flags
  // stay as they are.
  if (source == nullptr) {
    TkyrWSExtension_Base::Assign(aSource);
    return;
  }
  if (source == this) return;
  TkyrWSExtension_Base::Assign(aSource);
  Mode = source->Mode;
  FServerMaxWindowBits = source->FServerMaxWindowBits;
  FClientMaxWindowBits = source->FClientMaxWindowBits;
  ServerNoContextTakeOver = source->ServerNoContextTakeOver;
  ClientNoContextTakeOver = source->ClientNoContextTakeOver;
  MemLevel = source->MemLevel;
}

bool TkyrWSExtension_PerMessage_Deflate::InflateFrame(TBytes& aStream) {
  if (Mode == appNone) return false;
  const bool client = Mode == appClient;
  try {
    // Z_BEST_SPEED gives up some ratio for speed. In client mode with client bits 15 and server
    // bits 10, sending uses 15 here while DeflateFrame receives with 10.
    FDeflater.Compress(aStream, Z_BEST_SPEED, client ? FClientMaxWindowBits : FServerMaxWindowBits, MemLevel,
                       client ? ClientNoContextTakeOver : ServerNoContextTakeOver);
    return true;
  } catch (const std::exception&) {
    // The peer can no longer follow this stream's history; start clean.
    FDeflater.Clear();
    return false;
  }
}

bool TkyrWSExtension_PerMessage_Deflate::DeflateFrame(TBytes& aStream) {
  // Reset first, so that an early return or an exception does not report the limit of an earlier
  // message.
  FOutputLimitPassed = false;
  if (Mode == appNone) return false;
  const bool client = Mode == appClient;
  try {
    FOutputLimitPassed =
        !FInflater.Decompress(aStream, client ? FServerMaxWindowBits : FClientMaxWindowBits,
                              client ? ServerNoContextTakeOver : ClientNoContextTakeOver, MaxOutput);
    return !FOutputLimitPassed;
  } catch (const std::exception&) {
    // Drops the half-decoded state so that it does not carry over into a later message.
    FInflater.Clear();
    return false;
  }
}

}  // namespace kyr
