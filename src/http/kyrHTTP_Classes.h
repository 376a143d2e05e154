// Option records, exceptions and component bases of the HTTP request client.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kyrBase_Classes.h"
#include "base/kyrBase_Exception.h"
#include "base/kyrTCP_Classes.h"

namespace kyr {

// The bytes of an error answer's body that its exception carries.
inline constexpr std::size_t kMaxErrorBody = 4096;

// A request that failed before a complete answer arrived: refused or unreachable peer, name
// resolution, time-out, proxy, TLS handshake or certificate verification.
class TkyrHTTPException : public Exception {
 public:
  using Exception::Exception;
};

// A request that was at least partly sent and got no complete answer: the peer may have carried it out.
// A caller of a non-idempotent request (an order, a cancel) must ask the peer what happened rather than
// send it again.
class TkyrHTTPUnknownOutcomeException : public TkyrHTTPException {
 public:
  using TkyrHTTPException::TkyrHTTPException;
};

// An answer whose status is not 2xx. The message is the status line, ". " and the body; the body is cut
// after kMaxErrorBody bytes, in both.
class TkyrHTTPProtocolException : public TkyrHTTPException {
 public:
  TkyrHTTPProtocolException(int aErrorCode, std::string aStatusLine, std::string aErrorMessage,
                            std::vector<std::string> aResponseHeaders, const std::string& aMessage)
      : TkyrHTTPException(aMessage),
        ErrorCode(aErrorCode),
        StatusLine(std::move(aStatusLine)),
        ErrorMessage(std::move(aErrorMessage)),
        ResponseHeaders(std::move(aResponseHeaders)) {}

  int ErrorCode;                             // the HTTP status
  std::string StatusLine;                    // "HTTP/1.1 400 Bad Request"
  std::string ErrorMessage;                  // the response body, at most kMaxErrorBody bytes and a mark
  std::vector<std::string> ResponseHeaders;  // "Name: value" lines
};

// The value of the last line of aHeaders ("Name: value") whose name is aName, compared without regard to
// case, with the blanks and tabs after the colon left out; empty when there is none.
std::string HeaderValue(const std::vector<std::string>& aHeaders, std::string_view aName);

// The TLS options of a request. Assign takes every setting but VerifyDepth.
struct TkyrIdHTTPTLS_Options : TkyrTCPTLS_Options {
  void Assign(const TkyrSocketTLS_Options_Base& aSource) override;
};

struct TkyrHttpLogFile {
  std::string FileName;
  void Assign(const TkyrHttpLogFile& aSource) { FileName = aSource.FileName; }
};

// Proxy of the requests: http://, socks4://, socks4a:// or socks5h:// (pxySocks5, names resolved by
// the proxy), with optional credentials.
struct TkyrHTTPProxy_Options : TkyrTCPProxy_Options {};

// Limits and connection reuse of the requests.
struct TkyrHTTPConnection_Options {
  int ConnectTimeout = 10000;  // ms to establish the connection (TCP, proxy and TLS); 0 = none
  int Timeout = 30000;         // ms for the whole exchange; 0 = none
  // Idle connections to the same host are reused by later requests of the same component and
  // closed after IdleTimeout ms; false gives every request a connection of its own.
  bool ReuseConnections = true;
  int IdleTimeout = 60000;
  // Bytes of one answer (headers and body) beyond which it is abandoned, also while a chunked body is
  // still coming; far above any exchange answer. 0 = none.
  std::size_t MaxAnswerSize = std::size_t{64} << 20;

  void Assign(const TkyrHTTPConnection_Options& aSource) { *this = aSource; }
};

class TkyrHTTPComponentClient_OAuth;
class TkyrHTTPComponentClient_JWT;

struct TkyrHTTPAuthentication_Token {
  TkyrHTTPComponentClient_OAuth* OAuth = nullptr;  // not owned
  TkyrHTTPComponentClient_JWT* JWT = nullptr;      // not owned
  int ReadTimeout = 60000;                         // ms to wait for a token

  void Assign(const TkyrHTTPAuthentication_Token& aSource) { *this = aSource; }
};

struct TkyrIdHTTPAuthentication_Options {
  TkyrHTTPAuthentication_Token Token;
  void Assign(const TkyrIdHTTPAuthentication_Options& aSource) { Token.Assign(aSource.Token); }
};

class TkyrHTTPComponent_Base : public TkyrComponent_Base {};
class TkyrHTTPComponentClient_Base : public TkyrHTTPComponent_Base {};

using TkyrOnAuthToken = std::function<void(TkyrHTTPComponentClient_Base* Sender, const std::string& TokenType,
                                           const std::string& Token, const std::string& Data)>;
using TkyrOnAuthTokenError =
    std::function<void(TkyrHTTPComponentClient_Base* Sender, const std::string& Error,
                       const std::string& ErrorDescription, const std::string& Data)>;

// Base of the components that issue bearer tokens. A request that needs a token points the two
// events at itself and calls Start; the source answers through DoAuthToken or DoAuthTokenError,
// on whatever thread it works.
class TkyrHTTPComponentClientAuthToken_Base : public TkyrHTTPComponentClient_Base {
 public:
  TkyrOnAuthToken OnAuthToken;
  TkyrOnAuthTokenError OnAuthTokenError;

  // Starts obtaining a token.
  virtual void Start() = 0;

 protected:
  virtual void DoAuthToken(const std::string& TokenType, const std::string& Token, const std::string& Data);
  virtual void DoAuthTokenError(const std::string& Error, const std::string& ErrorDescription,
                                const std::string& Data);
};

class TkyrHTTPComponentClient_OAuth : public TkyrHTTPComponentClientAuthToken_Base {};

class TkyrHTTPComponentClient_JWT : public TkyrHTTPComponentClientAuthToken_Base {
 public:
  // Seconds after which a token of this source is dropped and a new one is asked for.
  int RefreshAfter = 3600;
};

}  // namespace kyr
