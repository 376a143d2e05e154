// A component with text-in, text-out HTTP requests; the base of the exchange REST clients.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/kyrHTTP_Classes.h"
#include "http/kyrHTTP_Client.h"

namespace kyr {

class TkyrHTTPAPI_client;

using TkyrHTTPAPIExceptionEvent = std::function<void(TkyrHTTPAPI_client* Sender, const std::exception& E)>;
using TkyrHTTPHeaders = std::vector<std::string>;

// What a request brought back, also when its status was an error.
struct TkyrHTTPResponse {
  int Status = 0;
  std::string StatusLine;
  std::vector<std::string> Headers;
  std::string Body;
};

class TkyrHTTPAPI_client : public TkyrHTTPComponentClient_Base {
 public:
  TkyrHTTPAPI_client();
  ~TkyrHTTPAPI_client() override;

  // aHeaders may be null; each line is one raw header line "Name: value".
  std::string Get(std::string_view aURL, const TkyrHTTPHeaders* aHeaders = nullptr) {
    return DoGet(aURL, aHeaders);
  }
  // An empty body sends an empty body.
  std::string Post(std::string_view aURL, std::string_view aBody, const TkyrHTTPHeaders* aHeaders = nullptr) {
    return DoPost(aURL, aBody, aHeaders);
  }
  // The body is sent only when it is not empty.
  std::string Delete(std::string_view aURL, const TkyrHTTPHeaders* aHeader = nullptr,
                     std::string_view aBody = {}) {
    return DoDelete(aURL, aHeader, aBody);
  }

  // Assigned: failures are handed to it and the request returns "". Set before requests start.
  TkyrHTTPAPIExceptionEvent OnHTTPAPIException;

  // Settings of every request, copied at its start. Set them before requests run on other threads.
  // An https request uses TLS 1.2 unless TLSOptions.Version names another version.
  TkyrIdHTTPTLS_Options TLSOptions;
  TkyrHTTPProxy_Options ProxyOptions;
  TkyrHTTPConnection_Options ConnectionOptions;

  // The component's idle connections (for tests and status displays).
  std::size_t IdleConnections();

 protected:
  virtual std::string DoGet(std::string_view aURL, const TkyrHTTPHeaders* aHeaders);
  virtual std::string DoPost(std::string_view aURL, std::string_view aBody, const TkyrHTTPHeaders* aHeaders);
  virtual std::string DoDelete(std::string_view aURL, const TkyrHTTPHeaders* aHeader, std::string_view aBody);

  // One request without the failure handling: raises on failure; a status outside 2xx raises
  // TkyrHTTPProtocolException whose message is the status line, ". " and the body (its first
  // kMaxErrorBody bytes); a request that left without a complete answer TkyrHTTPUnknownOutcomeException.
  // DoResponse sees every answer first.
  std::string Request(std::string_view aMethod, std::string_view aURL, std::string_view aBody, bool aHasBody,
                      const TkyrHTTPHeaders* aHeaders);
  virtual void DoResponse(const TkyrHTTPResponse& aResponse);
  // The failure handling: with OnHTTPAPIException assigned the handler gets the exception and the
  // result is ""; otherwise the exception is raised again. Exceptions not derived from
  // std::exception always propagate.
  std::string HandleException(const std::exception_ptr& aError);

  // The log switch and file of the component's requests.
  void SetLogSettings(bool aLog, const std::string& aFileName);
  void GetLogSettings(bool& aLog, std::string& aFileName);
  bool GetLog();

 private:
  std::shared_ptr<TkyrHTTPConnectionPool> Pool();

  std::mutex FLock;  // FLog, FLogFileName, FPool
  bool FLog = false;
  std::string FLogFileName;
  std::shared_ptr<TkyrHTTPConnectionPool> FPool;
};

}  // namespace kyr
