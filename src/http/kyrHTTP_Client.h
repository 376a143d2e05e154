// One HTTP/1.1 request object on libcurl: TLS by the URL's scheme, traffic log, bearer token,
// time-outs, proxy, and connections lent by its component's pool.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/kyrBase_Version.h"
#include "http/kyrHTTP_Classes.h"
#include "http/kyrHTTP_ConnectionPool.h"

namespace kyr {

class TkyrIdLogFileClient;

class TkyrIdHTTP {
 public:
  // Without a pool the object keeps its connection to itself and closes it when it is freed.
  explicit TkyrIdHTTP(std::shared_ptr<TkyrHTTPConnectionPool> aPool = nullptr);
  virtual ~TkyrIdHTTP();
  TkyrIdHTTP(const TkyrIdHTTP&) = delete;
  TkyrIdHTTP& operator=(const TkyrIdHTTP&) = delete;

  std::string Version() const { return KYR_VERSION; }

  bool GetLog() const { return FLog; }
  // Switching the log off detaches the log file at once.
  void SetLog(bool aValue);
  TkyrHttpLogFile& LogOptions() { return FLogOptions; }
  void SetLogOptions(const TkyrHttpLogFile& aValue) { FLogOptions.Assign(aValue); }
  TkyrIdHTTPTLS_Options& TLSOptions() { return FTLSOptions; }
  void SetTLSOptions(const TkyrSocketTLS_Options_Base& aValue) { FTLSOptions.Assign(aValue); }
  TkyrIdHTTPAuthentication_Options& Authentication() { return FAuthentication; }
  void SetAuthentication(const TkyrIdHTTPAuthentication_Options& aValue) { FAuthentication.Assign(aValue); }

  TkyrHTTPProxy_Options ProxyOptions;
  TkyrHTTPConnection_Options ConnectionOptions;
  // Raw request header lines ("Name: value"), sent with every request of this object.
  std::vector<std::string> CustomHeaders;
  std::string UserAgent = "Mozilla/5.0 (Skylane " KYR_VERSION ")";

  // The requests. Each returns the response body; a status outside 2xx raises
  // TkyrHTTPProtocolException. A failure after the request began to leave (a lost or cut answer, a
  // time-out while waiting, an answer above ConnectionOptions.MaxAnswerSize) raises
  // TkyrHTTPUnknownOutcomeException; a request that never left raises TkyrHTTPException.
  // POST, PUT and DELETE go out at most once: when a reused connection dies before answering, libcurl
  // would send them again on a fresh one, and they fail as an unknown outcome instead.
  std::string Get(std::string_view aURL);
  std::string Post(std::string_view aURL, std::string_view aBody);
  std::string Put(std::string_view aURL, std::string_view aBody);
  // The body is sent only when it is not empty.
  std::string Delete(std::string_view aURL, std::string_view aBody = {});

  // The latest answer.
  int ResponseCode() const { return FResponseCode; }
  const std::string& ResponseText() const { return FResponseText; }  // the status line
  const std::vector<std::string>& ResponseHeaders() const { return FResponseHeaders; }
  std::vector<std::string> TakeResponseHeaders() { return std::move(FResponseHeaders); }
  // The value of the last header of that name (any letter case), or "".
  std::string ResponseHeader(std::string_view aName) const;
  // Whether the latest request opened a new connection.
  bool NewConnection() const { return FNewConnection; }

 protected:
  virtual std::string DoGetTLSPassword();
  virtual void DoAuthTokenReceived(const std::string& aTokenType, const std::string& aToken);
  // Raises "Error %s. %s".
  virtual void DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription);
  virtual void ApplyAuthToken();

 private:
  struct TTransfer;
  struct TTokenLink;
  std::string Perform(std::string_view aMethod, std::string_view aURL, std::string_view aBody, bool aHasBody);
  void Configure(void* aHandle, TTransfer& aTransfer, std::string_view aMethod, std::string_view aURL,
                 std::string_view aBody, bool aHasBody);
  void StartLog();
  void StopLog();
  std::string CurrentToken(std::string& aType);

  static int OnDebug(void* aHandle, int aType, char* aData, std::size_t aSize, void* aClient);
  static std::size_t OnWrite(char* aData, std::size_t aSize, std::size_t aCount, void* aClient);
  static std::size_t OnHeader(char* aData, std::size_t aSize, std::size_t aCount, void* aClient);
  static curl_socket_t OnOpenSocket(void* aClient, curlsocktype aPurpose, curl_sockaddr* aAddress);
  static int OnPrereq(void* aClient, char* aConnPrimaryIp, char* aConnLocalIp, int aConnPrimaryPort,
                      int aConnLocalPort);

  std::shared_ptr<TkyrHTTPConnectionPool> FPool;
  std::unique_ptr<TkyrIdLogFileClient> FLogIntercept;
  bool FLog = false;
  TkyrHttpLogFile FLogOptions;
  TkyrIdHTTPTLS_Options FTLSOptions;
  std::string FAuthToken;      // under FTokenLink->Lock
  std::string FAuthTokenType;  // under FTokenLink->Lock
  std::chrono::system_clock::time_point FAuthTokenExpiry;
  TkyrIdHTTPAuthentication_Options FAuthentication;
  std::shared_ptr<TTokenLink> FTokenLink;

  int FResponseCode = 0;
  std::string FResponseText;
  std::vector<std::string> FResponseHeaders;
  bool FNewConnection = false;
};

}  // namespace kyr
