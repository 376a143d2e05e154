/*
 * Runs the client's half of a WebSocket connection: it writes the HTTP upgrade request, checks the
 * server's answer, and records how the connection ends. DoInitialize either enables a raw TCP
 * connection at once or sends the request; ReadHandshake later reads the answer byte by byte,
 * compares it with the key and offers of that request, and only then enables the connection. The
 * ending methods raise one shared before-disconnect event, keep the first failure, and can wait
 * for the server to close TCP before the base class does. Atomics and a locked string carry the
 * ending state, because reading and closing may happen on different threads.
 */
#include "websocket/kyrWebSocket_ConnectionClient.h"

// The accept key's SHA-1 is Boost.Beast's, the one Beast checks the same header with (header-only):
// taken from libcrypto, it would map and relocate that library (about 1.6 MiB resident) in every plain
// ws:// client for one digest per handshake.
#include <boost/beast/core/detail/sha1.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <string>

#include "base/kyrBase_Classes.h"
#include "base/kyrBase_Exception.h"
#include "base/kyrBase_Helpers.h"
#include "base/kyrWebSocket_Helpers.h"
#include "platform/net/kyrNet_Exceptions.h"

namespace kyr {

namespace {

// Strips spaces and tabs only, and returns an owned copy, so the result may outlive the viewed
// text; a text of blanks alone becomes empty.
std::string TrimBlanks(std::string_view aText) {
  std::size_t start = 0;
  std::size_t end = aText.size();
  while (start < end && (aText[start] == ' ' || aText[start] == '\t')) ++start;
  while (end > start && (aText[end - 1] == ' ' || aText[end - 1] == '\t')) --end;
  return std::string(aText.substr(start, end - start));
}

// Seconds: the exchange bans an address for up to three days; a longer wait is a broken header.
constexpr std::int64_t cMaxRetryAfter = 3 * 24 * 3600;

}  // namespace

// A value of digits alone is taken as seconds, anything else must parse as a date; "120" gives
// 120000.
int ParseRetryAfter(std::string_view aValue, std::chrono::system_clock::time_point aNow) {
  const std::string text = TrimBlanks(aValue);
  if (text.empty()) return -1;
  std::int64_t seconds = 0;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    for (const char c : text) {
      seconds = seconds * 10 + (c - '0');
      // Stopping at the first value over the cap keeps a long digit string from overflowing:
      // "99999999999" leaves the loop after six digits, at 999999, and is cut to 259200 below.
      if (seconds > cMaxRetryAfter) break;
    }
  } else {
    std::tm date{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date);
    // The date has to use up the whole text; trailing characters make the value invalid rather
    // than partly accepted.
    if (end == nullptr || *end != '\0') return -1;
    // The header's date is GMT, so timegm is used and the local time zone plays no part. A date
    // already past gives a wait of 0, which differs from the -1 of an unreadable value.
    const std::int64_t at = timegm(&date);
    seconds = std::max<std::int64_t>(0, at - std::chrono::system_clock::to_time_t(aNow));
  }
  // The cap is applied before the multiplication: 259200 seconds become 259200000 ms, which fits
  // an int.
  return static_cast<int>(std::min(seconds, cMaxRetryAfter) * 1000);
}

// Hashes the key's base64 text as it was sent, not the 16 bytes behind it. The 20-byte digest
// encodes to 28 characters.
std::string GetAcceptKey(std::string_view aKey) {
  std::string text(aKey);
  text.append(cWebSocketGUID);
  namespace sha1 = boost::beast::detail;
  std::array<unsigned char, sha1::sha1_context::digest_size> digest{};
  sha1::sha1_context context{};
  sha1::init(context);
  sha1::update(context, text.data(), text.size());
  sha1::finish(context, digest.data());
  return EncodeBase64Bytes(digest.data(), digest.size());
}

// ---- TkyrWSHandShakeClient --------------------------------------------------------------------------

TkyrWSHandShakeClient::TkyrWSHandShakeClient(const std::vector<std::string>& aHeaders) {
  for (const std::string& line : aHeaders) {
    if (MatchesMask(line, "HTTP/*")) {
      // Nine characters cover "HTTP/1.1 ", so the rest starts at the status code. A shorter line
      // leaves the rest empty and is refused below.
      const std::string rest = line.size() > 9 ? line.substr(9) : std::string();
      if (!MatchesMask(rest, "*101*")) {
        throw Exception("Error Decoding Header: Switching Protocols [" + line + "]");
      }
    } else if (MatchesMask(line, "Upgrade: *")) {
      if (!MatchesMask(line, "* websocket")) throw TkyrWSException("Error Decoding Header: Upgrade");
    } else if (MatchesMask(line, "Connection: *")) {
      if (!MatchesMask(line, "*Upgrade*")) throw TkyrWSException("Error Decoding Header: Upgrade");
    } else if (MatchesMask(line, "Sec-WebSocket-Accept: *")) {
      // The offsets 22, 24 and 26 are the lengths of the three header names with their colon and
      // space; change a mask and its offset together. A header that is absent leaves its field
      // empty, and an empty Accept then fails the key comparison in ReadHandshake.
      Accept = line.substr(22);
    } else if (MatchesMask(line, "Sec-WebSocket-Protocol: *")) {
      Protocols = line.substr(24);
    } else if (MatchesMask(line, "Sec-WebSocket-Extensions: *")) {
      Extensions = line.substr(26);
    }
  }
}

// ---- TkyrWSConnectionClient -------------------------------------------------------------------------

TkyrWSConnectionClient::TkyrWSConnectionClient() = default;

TkyrWSConnectionClient::~TkyrWSConnectionClient() = default;

// GetParameters may insert the leading "/" into FOptions, so this call can change the stored
// options.
std::string TkyrWSConnectionClient::GetURL() {
  return FOptions.GetParameters();
}

// 16 random bytes encode to 24 characters. ReadHandshake compares the answer with FKey, so calling
// this again after the request went out makes a correct answer fail.
std::string TkyrWSConnectionClient::GenerateKey() {
  std::array<std::uint8_t, 16> bytes{};
  GetRandomBytes(bytes.data(), bytes.size());
  FKey = EncodeBase64Bytes(bytes.data(), bytes.size());
  return FKey;
}

// The transport kind must be set before this call. In raw TCP mode the connection is enabled here,
// which makes ReadHandshake return without reading anything.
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
  // HeadersResponse holds the lines this side sends, HeadersRequest the ones it receives.
  std::vector<std::string>& lines = HeadersResponse();
  lines.clear();
  lines.push_back("GET " + FOptions.GetParameters() + " HTTP/1.1");
  // The port is left out for 80 and 443; port 8080 gives "Host: name:8080".
  if (Port == 80 || Port == 443) {
    lines.push_back("Host: " + Host);
  } else {
    lines.push_back("Host: " + Host + ":" + std::to_string(Port));
  }
  lines.emplace_back("Upgrade: websocket");
  lines.emplace_back("Connection: Upgrade");
  lines.push_back("Sec-WebSocket-Key: " + GenerateKey());
  lines.push_back("Origin: " + (FOptions.Origin.empty() ? Host : FOptions.Origin));
  const std::string protocol = Protocol.Get();
  if (!protocol.empty()) lines.push_back("Sec-WebSocket-Protocol: " + protocol);
  if (FAuthentication.Enabled) {
    if (FAuthentication.Basic.Enabled) {
      lines.push_back("Authorization: Basic " +
                      EncodeBase64(FAuthentication.User + ":" + FAuthentication.Password));
    }
    if (FAuthentication.Token.Enabled) {
      lines.push_back("Authorization: " + FAuthentication.Token.AuthName + " " +
                      FAuthentication.Token.AuthToken);
    }
  }
  Extensions.WriteHeader(lines);
  lines.emplace_back("Sec-WebSocket-Version: 13");

  // The hook runs when the header lines are complete but not yet joined; the empty line that ends
  // the block is added afterwards.
  if (OnHandshake) OnHandshake(this, lines);

  std::string request;
  for (const std::string& line : lines) request.append(line).append("\r\n");
  request.append("\r\n");
  // Held until the request is written, so FWritingHandshake stays true for this write alone. Both
  // exits reset the flag and close the write buffer; a flag left set would make later frames be
  // logged as handshake text.
  std::lock_guard guard(FCS);
  FWritingHandshake = true;
  OpenWriteBuffer();
  try {
    WriteText(request);
    FlushWriteBuffer();
  } catch (...) {
    CloseWriteBuffer();
    FWritingHandshake = false;
    throw;
  }
  CloseWriteBuffer();
  FWritingHandshake = false;
}

// Returns the first log intercept in the chain. The pointer belongs to the chain, and callers must
// expect null when there is no client or no log.
platform::TLogFileIntercept* TkyrWSConnectionClient::LogIntercept() const {
  TkyrIdTCPClient* client = GetTCPConnection();
  if (client == nullptr) return nullptr;
  for (platform::TConnectionIntercept* each = client->Intercept(); each != nullptr; each = each->Next) {
    if (auto* log = dynamic_cast<platform::TLogFileIntercept*>(each)) return log;
  }
  return nullptr;
}

void TkyrWSConnectionClient::DoLogWriteBegin() {
  if (platform::TLogFileIntercept* log = LogIntercept()) log->BeginWrite(!FWritingHandshake);
}

void TkyrWSConnectionClient::DoLogWriteEnd() {
  if (platform::TLogFileIntercept* log = LogIntercept()) log->EndWrite();
}

// Writes a decoded line only when the log unmasks frames. A text frame "hi" gives "[text] hi", and
// its fragmented form "[fragmented] [text] hi".
void TkyrWSConnectionClient::DoLogFrameSent(TOpcode aOpCode, const std::uint8_t* aPayload, std::size_t aSize,
                                            bool aFragment) {
  platform::TLogFileIntercept* log = LogIntercept();
  if (log == nullptr || !log->GetUnMaskFrames()) return;
  const char* name = "none";
  switch (aOpCode) {
    case opContinuation:
      name = "continuation";
      break;
    case opText:
      name = "text";
      break;
    case opBinary:
      name = "binary";
      break;
    case opClose:
      name = "close";
      break;
    case opPing:
      name = "ping";
      break;
    case opPong:
      name = "pong";
      break;
    default:
      break;
  }
  std::string line = aFragment ? "[fragmented] [" : "[";
  line.append(name).append("] ");
  if (aSize > 0) line.append(reinterpret_cast<const char*>(aPayload), aSize);
  log->LogSentDecoded(line);
}

// Appends the lines without their line ends and leaves out the closing empty line. It ends
// otherwise only by throwing: on a disconnect, a timeout or an oversized block.
void TkyrWSConnectionClient::ReadHeaderLines(std::vector<std::string>& aLines) {
  TkyrIdTCPClient* client = GetTCPConnection();
  platform::TIOHandler* handler = client == nullptr ? nullptr : client->IOHandler();
  if (handler == nullptr) throw platform::EClosedSocket();
  const int timeout = client->ReadTimeout;
  const std::uint64_t start = GetTicks();
  std::string line;
  std::size_t total = 0;
  TBytes byte;
  for (;;) {
    // Tested on every pass, so a disconnect requested from another thread also ends a wait for a
    // silent server.
    if (GetDisconnected() || FMustDisconnect.load() || MustDisconnect.load()) throw platform::EClosedSocket();
    byte.clear();
    // One byte at a time: frames that follow the header block in the same packet stay in the buffer.
    if (ReadBuffered(byte, 1) == 0) {
      // The time runs from the start of the block, not from the last byte, but is looked at only
      // when no byte is ready. A timeout of 0 or less sets no limit.
      if (timeout > 0 && GetTickDiff(start, GetTicks()) >= timeout) {
        throw platform::EReadTimeout("Read timed out.");
      }
      // Waiting in slices of 100 ms lets the loop return to the disconnect flags and the timeout.
      if (!handler->CheckForDataOnSource(100)) handler->CheckForDisconnect(true, false);
      continue;
    }
    // Line ends count too: byte 65536 is still accepted, the next one throws.
    if (++total > cMaxHandshakeSize) {
      throw TkyrWSException("Handshake Error: the answer's header is too long (over " +
                            std::to_string(cMaxHandshakeSize) + " bytes)");
    }
    const char ch = static_cast<char>(byte[0]);
    if (ch != '\n') {
      line.push_back(ch);
      continue;
    }
    // A line may end in CR LF or in LF alone.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    aLines.push_back(std::move(line));
    line.clear();
  }
}

// The answer is compared as a whole with each offered item: with "a,b" offered, "b" passes and "c"
// throws. Nothing offered and nothing answered passes as well.
void TkyrWSConnectionClient::CheckProtocol(const std::string& aServerProtocols) {
  const std::string offered = Protocol.Get();
  if (offered.empty() && aServerProtocols.empty()) return;
  TkyrDelimitedStringList items;
  items.Delimiter = ',';
  items.SetDelimitedText(offered);
  for (const std::string& item : items.Strings) {
    if (SameText(item, aServerProtocols)) return;
  }
  throw TkyrWSException("Protocol not supported " + aServerProtocols + ".");
}

// Walks the comma-separated entries and compares names only. In "a; x=1, b" the first comma is at
// 6, giving the name "a"; the search resumes at 7 and gives "b". Empty entries are skipped.
void TkyrWSConnectionClient::CheckExtensions(const std::string& aServerExtensions) {
  const std::string& rest = aServerExtensions;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    const std::size_t comma = rest.find(',', pos);
    const std::string entry = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const std::string name = TrimBlanks(entry.substr(0, entry.find(';')));
    if (!name.empty()) {
      // An extension's name is its offer up to the first parameter.
      const auto nameOf = [](const TkyrWSExtension_Base& aExtension) {
        const std::string offer = aExtension.GetName();
        return TrimBlanks(std::string_view(offer).substr(0, offer.find(';')));
      };
      // An extension counts as offered only while it is enabled, so its switch must not change
      // between the request and the answer.
      const bool offered =
          (Extensions.PerMessage_Deflate().Enabled &&
           SameText(name, nameOf(Extensions.PerMessage_Deflate()))) ||
          (Extensions.DeflateFrame().Enabled && SameText(name, nameOf(Extensions.DeflateFrame())));
      if (!offered) throw TkyrWSException("Handshake Error: Extension not offered " + name + ".");
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

// The order matters: each check needs the state of the request, and a failed one throws before the
// connection is enabled.
void TkyrWSConnectionClient::ReadHandshake() {
  if (GetEnabled()) return;
  std::vector<std::string>& lines = HeadersRequest();
  lines.clear();
  ReadHeaderLines(lines);
  // A refusal may say when to come back; the watchdog holds its next attempt until then.
  if (!lines.empty() && !MatchesMask(lines.front(), "HTTP/* 101*")) {
    for (const std::string& line : lines) {
      constexpr std::string_view cName = "Retry-After:";
      if (line.size() >= cName.size() && SameText(std::string_view(line).substr(0, cName.size()), cName)) {
        // Stored before the lines are parsed, because the parser throws on a refusal.
        // "Retry-After: 120" stores 120000; an unreadable value stores -1, the same as no header.
        FRetryAfter.store(
            ParseRetryAfter(std::string_view(line).substr(cName.size()), std::chrono::system_clock::now()));
      }
    }
  }
  const TkyrWSHandShakeClient handshake(lines);
  if (handshake.Accept != GetAcceptKey(FKey)) throw TkyrWSException("Handshake Error: Invalid Accept Key");
  CheckProtocol(handshake.Protocols);
  // Replaces the offered list with the server's choice, so CheckProtocol has to run first.
  Protocol.Set(handshake.Protocols);
  CheckExtensions(handshake.Extensions);
  Extensions.DecodeExtensions(handshake.Extensions);
  // The server named an extension, yet decoding its parameters switched no compression on. Going
  // on would leave the two sides disagreeing about the frame format.
  if (!TrimBlanks(handshake.Extensions).empty() && !Extensions.Compression()) {
    throw TkyrWSException("Handshake Error: Extension parameters refused " + handshake.Extensions + ".");
  }
  SetEnabled(true);
  if (OnEnabled) OnEnabled(this);
}

// ---- Ending -------------------------------------------------------------------------------------------

void TkyrWSConnectionClient::RaiseBeforeDisconnect() {
  // The exchange lets one caller through, however many of the ending methods run and on whichever
  // threads.
  if (FBeforeDisconnect.exchange(true)) return;
  if (OnBeforeDisconnect) OnBeforeDisconnect(this);
}

// Marks the thread for the time of the read, so DoDisconnect can tell a call made from inside it.
// The mark is cleared on both exits; a stale one would make a later local disconnect on this
// thread look like the server's close.
void TkyrWSConnectionClient::ReadData(bool aMustBeMasked) {
  FReadThread.store(std::this_thread::get_id());
  try {
    TkyrWSConnection_Indy::ReadData(aMustBeMasked);
  } catch (...) {
    FReadThread.store(std::thread::id());
    throw;
  }
  FReadThread.store(std::thread::id());
}

void TkyrWSConnectionClient::DoDisconnect(const std::string& aMessage, int aCloseCode) {
  RaiseBeforeDisconnect();
  // On the read thread and without a failure text, the frame reader is answering the server's close.
  const bool onReadThread = FReadThread.load() == std::this_thread::get_id();
  if (aMessage.empty() && onReadThread) {
    FPeerClosed.store(true);
    if (CleanDisconnect) FAwaitPeerClose.store(true);
  }
  // The first failure is the one that ended the connection; it is kept before the connection goes, so
  // that the disconnect event can tell it.
  // Claimed first, so that of two threads failing at once only one records its failure.
  if (!aMessage.empty() && !GetDisconnected() && !FFailureClaimed.exchange(true)) {
    // The code is stored before the text, since DisconnectPeer takes a non-empty text as the sign
    // that the failure can be described.
    FFailureCloseCode.store(aCloseCode);
    FFailure.Set(aMessage);
  }
  TkyrWSConnection_Indy::DoDisconnect(aMessage, aCloseCode);
}

void TkyrWSConnectionClient::DisconnectPeer() {
  // Between the close frame (when one went out) and the end of TCP: the traffic log says why.
  if (!FFailure.IsEmpty() && !FFailureLogged.exchange(true)) {
    if (platform::TLogFileIntercept* log = LogIntercept()) log->LogStatus(DescribeFailure());
  }
  TkyrIdTCPClient* client = GetTCPConnection();
  platform::TIOHandler* handler = client == nullptr ? nullptr : client->IOHandler();
  // Taking the flag makes the wait happen once, even if this method is called again.
  if (FAwaitPeerClose.exchange(false) && handler != nullptr) {
    // One fixed deadline for the whole wait: data arriving after 1200 ms leaves 1800 ms and does
    // not start a new 3000.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(cPeerCloseWait);
    try {
      // Whatever still arrives is dropped; the server's end of the connection is what counts.
      while (!handler->CheckForDisconnect(false, true)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        handler->CheckForDataOnSource(static_cast<int>(left.count()));
        if (!handler->InputBufferIsEmpty()) handler->InputBuffer().Clear();
      }
    } catch (const platform::ENetError&) {  // reset or closed locally: over either way
    }
  }
  TkyrWSConnection_Indy::DisconnectPeer();
}

void TkyrWSConnectionClient::DropConnection() {
  RaiseBeforeDisconnect();
  TkyrWSConnection_Indy::DropConnection();
}

void TkyrWSConnectionClient::DoClose(int aCloseCode) {
  RaiseBeforeDisconnect();
  // Before the server's answer the connection is no WebSocket yet (RFC 6455 4.1): a close frame would be
  // read as bytes of an HTTP request; closing TCP is the only end it can have.
  if (!GetEnabled()) {
    // Marking the connection as ended also stops a ReadHeaderLines loop that is still waiting for
    // the answer.
    SetDisconnected(true);
    ClearInputBuffer();
    return;
  }
  TkyrWSConnection_Indy::DoClose(aCloseCode);
}

// The wording depends on whether the close frame has gone out, so the sentence is final only after
// that attempt; DisconnectPeer logs it at that point.
std::string TkyrWSConnectionClient::DescribeFailure() const {
  const std::string failure = FFailure.Get();
  if (failure.empty()) return {};
  const std::string code = std::to_string(FFailureCloseCode.load());
  return "Protocol failure: " + failure + "; " +
         (GetCloseFrameSent() ? "close code " + code + " sent."
                              : "closed without a close frame (close code " + code + " not sent).");
}

}  // namespace kyr
