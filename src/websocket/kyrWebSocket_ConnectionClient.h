#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "platform/net/kyrNet_LogFile.h"
#include "websocket/kyrWebSocket_Connection_Indy.h"

namespace kyr {

// The RFC 6455 constant appended to the key to form the accept value.
inline constexpr std::string_view cWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Longest handshake answer header block accepted.
inline constexpr std::size_t cMaxHandshakeSize = 65536;

// The client's connection options, copied into each connection.
struct TkyrWSOptionsClient {
  // Resource path with optional query; read through GetParameters, which always starts with "/".
  std::string Parameters;
  std::string Origin;
  bool CleanDisconnect = false;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool RaiseDisconnectExceptions = true;
  bool ValidateUTF8 = false;

  // Puts "/" in front of a stored value that lacks it and keeps the result.
  const std::string& GetParameters() {
    if (Parameters.empty() || Parameters.front() != '/') Parameters.insert(Parameters.begin(), '/');
    return Parameters;
  }
  void Assign(const TkyrWSOptionsClient& aSource) { *this = aSource; }
};

struct TkyrWSAuthenticationClient_URL {
  bool Enabled = true;
};
struct TkyrWSAuthenticationClient_Session {
  bool Enabled = false;
  // Results of the session request.
  std::string ID;
  std::string Extensions;
  std::string Protocols;
};
struct TkyrWSAuthenticationClient_Basic {
  bool Enabled = false;
};
struct TkyrWSAuthenticationClient_Token {
  bool Enabled = false;
  std::string AuthName = "Bearer";
  std::string AuthToken;
};

struct TkyrWSAuthenticationClient_Options {
  bool Enabled = false;
  std::string User;
  std::string Password;
  TkyrWSAuthenticationClient_URL URL;
  TkyrWSAuthenticationClient_Session Session;
  TkyrWSAuthenticationClient_Basic Basic;
  TkyrWSAuthenticationClient_Token Token;

  void Assign(const TkyrWSAuthenticationClient_Options& aSource) { *this = aSource; }
};

// The server's handshake answer, parsed and checked line by line; the first failed check raises.
class TkyrWSHandShakeClient {
 public:
  explicit TkyrWSHandShakeClient(const std::vector<std::string>& aHeaders);

  std::string Protocols;
  std::string Extensions;
  std::string Accept;
};

// The wait in ms that a Retry-After value asks for (delta-seconds or an HTTP date, RFC 9110 10.2.3), at
// most three days; -1 when the value is neither.
int ParseRetryAfter(std::string_view aValue, std::chrono::system_clock::time_point aNow);

// base64(SHA-1(aKey followed by the GUID)).
std::string GetAcceptKey(std::string_view aKey);

// The client-side connection: writes the opening handshake request and reads and checks the answer.
class TkyrWSConnectionClient : public TkyrWSConnection_Indy {
 public:
  TkyrWSConnectionClient();
  ~TkyrWSConnectionClient() override;

  std::string Host;
  int Port = 0;
  TkyrWSOptionsClient FOptions;
  TkyrWSAuthenticationClient_Options FAuthentication;
  // The TLS layer's negotiated protocol; set by the component.
  std::string ALPNProtocol;

  std::function<void(TkyrWSConnectionClient* Sender)> OnEnabled;
  std::function<void(TkyrWSConnectionClient* Sender)> OnBeforeDisconnect;

  // Binds to the transport and starts the handshake (or, in raw TCP mode, enables at once).
  void DoInitialize(TkyrIdTCPClient* aConnection);
  void WriteHandshake();
  // A new 24-character key, kept in FKey.
  std::string GenerateKey();
  std::string GetKey() const { return FKey; }
  void CheckProtocol(const std::string& aServerProtocols);
  // Checks the server's extension answer names only extensions that were offered (RFC 6455 9.1).
  void CheckExtensions(const std::string& aServerExtensions);

  std::string GetURL() override;
  // The wait the server's refusal of the handshake asked for (Retry-After), in ms; -1 when none.
  int GetRetryAfter() const { return FRetryAfter.load(); }
  // How the connection ended, for a caller that tells a clean close from a failure: the reason of a
  // protocol failure (empty when there was none) with its close code and whether that code went out in a
  // close frame, and whether the server's close frame was received.
  std::string GetFailure() const { return FFailure.Get(); }
  int GetFailureCloseCode() const { return FFailureCloseCode.load(); }
  bool GetCloseSent() const { return GetCloseFrameSent(); }
  bool GetPeerClosed() const { return FPeerClosed.load(); }
  // The protocol failure as one sentence with its close code; empty when there was none.
  std::string DescribeFailure() const;

  void ReadData(bool aMustBeMasked) override;
  // With CleanDisconnect, a close frame from the server is answered and the server, which ends the TCP
  // connection first (RFC 6455 7.1.1), is given up to cPeerCloseWait ms to do so.
  void DoDisconnect(const std::string& aMessage, int aCloseCode) override;
  void DisconnectPeer() override;
  void DropConnection() override;
  static constexpr int cPeerCloseWait = 3000;
  void DoClose(int aCloseCode) override;

 protected:
  void ReadHandshake() override;
  // The traffic log: the handshake request is logged as written, a frame decoded (or as it is on the wire
  // when UnMaskFrames is off).
  void DoLogWriteBegin() override;
  void DoLogWriteEnd() override;
  void DoLogFrameSent(TOpcode aOpCode, const std::uint8_t* aPayload, std::size_t aSize,
                      bool aFragment) override;

 private:
  void RaiseBeforeDisconnect();
  // The log-file intercept in the TCP client's intercept chain, or null.
  platform::TLogFileIntercept* LogIntercept() const;
  // Reads the answer's header block from the transport up to its empty line.
  void ReadHeaderLines(std::vector<std::string>& aLines);

  std::atomic<bool> FBeforeDisconnect{false};
  std::string FKey;
  bool FWritingHandshake = false;              // under FCS
  std::atomic<std::thread::id> FReadThread{};  // the thread inside ReadData, if any
  std::atomic<bool> FAwaitPeerClose{false};    // the server's close was answered; it closes TCP
  std::atomic<int> FRetryAfter{-1};
  TkyrLockedValue<std::string> FFailure;
  std::atomic<int> FFailureCloseCode{0};
  std::atomic<bool> FFailureClaimed{false};  // the first failure is being (or was) recorded
  std::atomic<bool> FPeerClosed{false};
  std::atomic<bool> FFailureLogged{false};
};

}  // namespace kyr
