#include "websocket/kyrWebSocket_ConnectionClient.h"

#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <string>

#include "base/kyrBase_Classes.h"
#include "base/kyrBase_Exception.h"
#include "base/kyrWebSocket_Helpers.h"
#include "platform/net/kyrNet_Exceptions.h"

namespace kyr {

namespace {

std::string TrimBlanks(std::string_view aText) {
  std::size_t lStart = 0;
  std::size_t lEnd = aText.size();
  while (lStart < lEnd && (aText[lStart] == ' ' || aText[lStart] == '\t')) ++lStart;
  while (lEnd > lStart && (aText[lEnd - 1] == ' ' || aText[lEnd - 1] == '\t')) --lEnd;
  return std::string(aText.substr(lStart, lEnd - lStart));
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

}  // namespace

std::string GetAcceptKey(std::string_view aKey) {
  std::string lText(aKey);
  lText.append(cWebSocketGUID);
  std::array<unsigned char, SHA_DIGEST_LENGTH> lDigest{};
  SHA1(reinterpret_cast<const unsigned char*>(lText.data()), lText.size(), lDigest.data());
  return EncodeBase64Bytes(lDigest.data(), lDigest.size());
}

// ---- TkyrWSHandShakeClient --------------------------------------------------------------------------

TkyrWSHandShakeClient::TkyrWSHandShakeClient(const std::vector<std::string>& aHeaders) {
  for (const std::string& lLine : aHeaders) {
    if (MatchesMask(lLine, "HTTP/*")) {
      const std::string lRest = lLine.size() > 9 ? lLine.substr(9) : std::string();
      if (!MatchesMask(lRest, "*101*")) {
        throw Exception("Error Decoding Header: Switching Protocols [" + lLine + "]");
      }
    } else if (MatchesMask(lLine, "Upgrade: *")) {
      if (!MatchesMask(lLine, "* websocket")) throw TkyrWSException("Error Decoding Header: Upgrade");
    } else if (MatchesMask(lLine, "Connection: *")) {
      if (!MatchesMask(lLine, "*Upgrade*")) throw TkyrWSException("Error Decoding Header: Upgrade");
    } else if (MatchesMask(lLine, "Sec-WebSocket-Accept: *")) {
      Accept = lLine.substr(22);
    } else if (MatchesMask(lLine, "Sec-WebSocket-Protocol: *")) {
      Protocols = lLine.substr(24);
    } else if (MatchesMask(lLine, "Sec-WebSocket-Extensions: *")) {
      Extensions = lLine.substr(26);
    }
  }
}

// ---- TkyrWSConnectionClient -------------------------------------------------------------------------

TkyrWSConnectionClient::TkyrWSConnectionClient() = default;

TkyrWSConnectionClient::~TkyrWSConnectionClient() = default;

std::string TkyrWSConnectionClient::GetURL() {
  return FOptions.GetParameters();
}

std::string TkyrWSConnectionClient::GenerateKey() {
  std::array<std::uint8_t, 16> lBytes{};
  GetRandomBytes(lBytes.data(), lBytes.size());
  FKey = EncodeBase64Hex(BytesToHex(lBytes.data(), lBytes.size()));
  return FKey;
}

void TkyrWSConnectionClient::DoInitialize(TkyrIdTCPClient* aConnection) {
  SetTCPConnection(aConnection);
  switch (GetTransport()) {
    case trpTCP:
      SetEnabled(true);
      if (OnEnabled) OnEnabled(this);
      return;
    case trpRFC8441:
      // WebSocket over HTTP/2 is not built: the HTTP/1.1 upgrade serves every server.
      SetTransport(trpRFC6455);
      WriteHandshake();
      return;
    default:
      WriteHandshake();
      return;
  }
}

void TkyrWSConnectionClient::WriteHandshake() {
  std::vector<std::string>& lLines = HeadersResponse();
  lLines.clear();
  lLines.push_back("GET " + FOptions.GetParameters() + " HTTP/1.1");
  if (Port == 80 || Port == 443) {
    lLines.push_back("Host: " + Host);
  } else {
    lLines.push_back("Host: " + Host + ":" + std::to_string(Port));
  }
  lLines.emplace_back("Upgrade: websocket");
  lLines.emplace_back("Connection: Upgrade");
  lLines.push_back("Sec-WebSocket-Key: " + GenerateKey());
  lLines.push_back("Origin: " + (FOptions.Origin.empty() ? Host : FOptions.Origin));
  const std::string lProtocol = Protocol.Get();
  if (!lProtocol.empty()) lLines.push_back("Sec-WebSocket-Protocol: " + lProtocol);
  if (FAuthentication.Enabled) {
    if (FAuthentication.Basic.Enabled) {
      lLines.push_back("Authorization: Basic " +
                       EncodeBase64(FAuthentication.User + ":" + FAuthentication.Password));
    }
    if (FAuthentication.Token.Enabled) {
      lLines.push_back("Authorization: " + FAuthentication.Token.AuthName + " " +
                       FAuthentication.Token.AuthToken);
    }
  }
  Extensions.WriteHeader(lLines);
  lLines.emplace_back("Sec-WebSocket-Version: 13");

  if (OnHandshake) OnHandshake(this, lLines);

  std::string lRequest;
  for (const std::string& lLine : lLines) lRequest.append(lLine).append("\r\n");
  lRequest.append("\r\n");
  std::lock_guard lGuard(FCS);
  OpenWriteBuffer();
  try {
    WriteText(lRequest);
    FlushWriteBuffer();
  } catch (...) {
    CloseWriteBuffer();
    throw;
  }
  CloseWriteBuffer();
}

void TkyrWSConnectionClient::ReadHeaderLines(std::vector<std::string>& aLines) {
  TkyrIdTCPClient* lClient = GetTCPConnection();
  platform::TIOHandler* lHandler = lClient == nullptr ? nullptr : lClient->IOHandler();
  if (lHandler == nullptr) throw platform::EClosedSocket();
  const int lTimeout = lClient->ReadTimeout;
  const std::uint64_t lStart = GetTicks();
  std::string lLine;
  std::size_t lTotal = 0;
  TBytes lByte;
  for (;;) {
    if (GetDisconnected() || FMustDisconnect.load() || MustDisconnect.load()) throw platform::EClosedSocket();
    lByte.clear();
    // One byte at a time: frames that follow the header block in the same packet stay in the buffer.
    if (ReadBuffered(lByte, 1) == 0) {
      if (lTimeout > 0 && GetTickDiff(lStart, GetTicks()) >= lTimeout) {
        throw platform::EReadTimeout("Read timed out.");
      }
      if (!lHandler->CheckForDataOnSource(100)) lHandler->CheckForDisconnect(true, false);
      continue;
    }
    if (++lTotal > cMaxHandshakeSize) throw TkyrWSException("Error Decoding Header: answer too long");
    const char lChar = static_cast<char>(lByte[0]);
    if (lChar != '\n') {
      lLine.push_back(lChar);
      continue;
    }
    if (!lLine.empty() && lLine.back() == '\r') lLine.pop_back();
    if (lLine.empty()) return;
    aLines.push_back(std::move(lLine));
    lLine.clear();
  }
}

void TkyrWSConnectionClient::CheckProtocol(const std::string& aServerProtocols) {
  const std::string lOffered = Protocol.Get();
  if (lOffered.empty() && aServerProtocols.empty()) return;
  TkyrDelimitedStringList lItems;
  lItems.Delimiter = ',';
  lItems.SetDelimitedText(lOffered);
  for (const std::string& lItem : lItems.Strings) {
    if (SameText(lItem, aServerProtocols)) return;
  }
  throw TkyrWSException("Protocol not supported " + aServerProtocols + ".");
}

void TkyrWSConnectionClient::CheckExtensions(const std::string& aServerExtensions) {
  const std::string& lRest = aServerExtensions;
  std::size_t lPos = 0;
  while (lPos <= lRest.size()) {
    const std::size_t lComma = lRest.find(',', lPos);
    const std::string lEntry =
        lRest.substr(lPos, lComma == std::string::npos ? std::string::npos : lComma - lPos);
    const std::string lName = TrimBlanks(lEntry.substr(0, lEntry.find(';')));
    if (!lName.empty()) {
      // An extension's name is its offer up to the first parameter.
      const auto lNameOf = [](const TkyrWSExtension_Base& aExtension) {
        const std::string lOffer = aExtension.GetName();
        return TrimBlanks(std::string_view(lOffer).substr(0, lOffer.find(';')));
      };
      const bool lOffered =
          (Extensions.PerMessage_Deflate().Enabled &&
           SameText(lName, lNameOf(Extensions.PerMessage_Deflate()))) ||
          (Extensions.DeflateFrame().Enabled && SameText(lName, lNameOf(Extensions.DeflateFrame())));
      if (!lOffered) throw TkyrWSException("Handshake Error: Extension not offered " + lName + ".");
    }
    if (lComma == std::string::npos) break;
    lPos = lComma + 1;
  }
}

void TkyrWSConnectionClient::ReadHandshake() {
  if (GetEnabled()) return;
  std::vector<std::string>& lLines = HeadersRequest();
  lLines.clear();
  ReadHeaderLines(lLines);
  const TkyrWSHandShakeClient lHandshake(lLines);
  if (lHandshake.Accept != GetAcceptKey(FKey)) throw TkyrWSException("Handshake Error: Invalid Accept Key");
  CheckProtocol(lHandshake.Protocols);
  Protocol.Set(lHandshake.Protocols);
  CheckExtensions(lHandshake.Extensions);
  Extensions.DecodeExtensions(lHandshake.Extensions);
  if (!TrimBlanks(lHandshake.Extensions).empty() && !Extensions.Compression()) {
    throw TkyrWSException("Handshake Error: Extension parameters refused " + lHandshake.Extensions + ".");
  }
  SetEnabled(true);
  if (OnEnabled) OnEnabled(this);
}

// ---- Ending -------------------------------------------------------------------------------------------

void TkyrWSConnectionClient::RaiseBeforeDisconnect() {
  if (FBeforeDisconnect.exchange(true)) return;
  if (OnBeforeDisconnect) OnBeforeDisconnect(this);
}

void TkyrWSConnectionClient::DoDisconnect(const std::string& aMessage, int aCloseCode) {
  RaiseBeforeDisconnect();
  TkyrWSConnection_Indy::DoDisconnect(aMessage, aCloseCode);
}

void TkyrWSConnectionClient::DropConnection() {
  RaiseBeforeDisconnect();
  TkyrWSConnection_Indy::DropConnection();
}

void TkyrWSConnectionClient::DoClose(int aCloseCode) {
  RaiseBeforeDisconnect();
  TkyrWSConnection_Indy::DoClose(aCloseCode);
}

}  // namespace kyr
