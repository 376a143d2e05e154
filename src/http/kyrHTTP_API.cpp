/*
 * Runs each text-in, text-out request on a short-lived TkyrIdHTTP that borrows the component's
 * shared connection pool, so connections can outlive a single request. DoGet, DoPost and DoDelete
 * call Request and pass a std::exception on to HandleException, which either tells the assigned
 * handler and yields "" or raises it again. Request copies the options and log settings into the
 * request object, shows the answer to DoResponse and returns the body. FLock covers the pool
 * pointer and the log settings but not the public option records.
 */
#include "http/kyrHTTP_API.h"

namespace kyr {

TkyrHTTPAPI_client::TkyrHTTPAPI_client() = default;

TkyrHTTPAPI_client::~TkyrHTTPAPI_client() {
  SetDestroying();
}

std::shared_ptr<TkyrHTTPConnectionPool> TkyrHTTPAPI_client::Pool() {
  std::lock_guard<std::mutex> guard(FLock);
  // Created on first use under the lock, so threads that start together share one pool. The
  // returned shared_ptr keeps the pool alive for its holder.
  if (!FPool) FPool = std::make_shared<TkyrHTTPConnectionPool>();
  return FPool;
}

std::size_t TkyrHTTPAPI_client::IdleConnections() {
  return Pool()->IdleCount();
}

void TkyrHTTPAPI_client::SetLogSettings(bool aLog, const std::string& aFileName) {
  std::lock_guard<std::mutex> guard(FLock);
  FLog = aLog;
  FLogFileName = aFileName;
}

void TkyrHTTPAPI_client::GetLogSettings(bool& aLog, std::string& aFileName) {
  std::lock_guard<std::mutex> guard(FLock);
  aLog = FLog;
  aFileName = FLogFileName;
}

bool TkyrHTTPAPI_client::GetLog() {
  std::lock_guard<std::mutex> guard(FLock);
  return FLog;
}

void TkyrHTTPAPI_client::DoResponse(const TkyrHTTPResponse& /*aResponse*/) {}

std::string TkyrHTTPAPI_client::Request(std::string_view aMethod, std::string_view aURL,
                                        std::string_view aBody, bool aHasBody,
                                        const TkyrHTTPHeaders* aHeaders) {
  TkyrIdHTTP http(Pool());
  const bool https = aURL.size() >= 5 && (aURL[0] == 'h' || aURL[0] == 'H') &&
                     (aURL[4] == 's' || aURL[4] == 'S') && (aURL[1] == 't' || aURL[1] == 'T') &&
                     (aURL[2] == 't' || aURL[2] == 'T') && (aURL[3] == 'p' || aURL[3] == 'P');
  http.SetTLSOptions(TLSOptions);
  // Changes the request's own copy, so it must follow SetTLSOptions; the component's TLSOptions
  // stays tlsUndefined.
  if (https && TLSOptions.Version == tlsUndefined) http.TLSOptions().Version = tls1_2;
  http.ProxyOptions.Assign(ProxyOptions);
  http.ConnectionOptions.Assign(ConnectionOptions);
  bool log = false;
  std::string fileName;
  // Switch and file name are copied out under one lock, so they belong to the same SetLogSettings
  // call.
  GetLogSettings(log, fileName);
  http.SetLog(log);
  http.LogOptions().FileName = fileName;
  if (aHeaders != nullptr) http.CustomHeaders = *aHeaders;

  TkyrHTTPResponse response;
  try {
    if (aMethod == "GET") {
      response.Body = http.Get(aURL);
    } else if (aMethod == "POST") {
      response.Body = http.Post(aURL, aBody);
    } else if (aMethod == "PUT") {
      response.Body = http.Put(aURL, aBody);
    } else {
      // Every other method name ends up here, so a new verb needs its own branch or it goes out as
      // DELETE.
      response.Body = http.Delete(aURL, aHasBody ? aBody : std::string_view());
    }
  } catch (const TkyrHTTPProtocolException& e) {
    // A refused request still reaches DoResponse before it raises. The new exception joins status
    // line and body: "HTTP/1.1 400 Bad Request" with body "bad symbol" reads "HTTP/1.1 400 Bad
    // Request. bad symbol". Failures without an answer are not caught here and skip DoResponse.
    response.Status = e.ErrorCode;
    response.StatusLine = e.StatusLine;
    response.Headers = e.ResponseHeaders;
    response.Body = e.ErrorMessage;
    DoResponse(response);
    throw TkyrHTTPProtocolException(e.ErrorCode, e.StatusLine, e.ErrorMessage, e.ResponseHeaders,
                                    std::string(e.what()) + ". " + e.ErrorMessage);
  }
  response.Status = http.ResponseCode();
  response.StatusLine = http.ResponseText();
  // The request object ends here: its answer's headers move rather than copy.
  response.Headers = http.TakeResponseHeaders();
  DoResponse(response);
  return std::move(response.Body);
}

std::string TkyrHTTPAPI_client::HandleException(const std::exception_ptr& aError) {
  try {
    std::rethrow_exception(aError);
  } catch (const std::exception& e) {
    // The bare throw raises the same object again, so a caller can still catch it as
    // TkyrHTTPProtocolException and read its ErrorCode.
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, e);
  }
  return {};
}

std::string TkyrHTTPAPI_client::DoGet(std::string_view aURL, const TkyrHTTPHeaders* aHeaders) {
  try {
    return Request("GET", aURL, {}, false, aHeaders);
  } catch (const std::exception&) {
    return HandleException(std::current_exception());
  }
}

std::string TkyrHTTPAPI_client::DoPost(std::string_view aURL, std::string_view aBody,
                                       const TkyrHTTPHeaders* aHeaders) {
  try {
    return Request("POST", aURL, aBody, true, aHeaders);
  } catch (const std::exception&) {
    return HandleException(std::current_exception());
  }
}

std::string TkyrHTTPAPI_client::DoDelete(std::string_view aURL, const TkyrHTTPHeaders* aHeader,
                                         std::string_view aBody) {
  try {
    return Request("DELETE", aURL, aBody, !aBody.empty(), aHeader);
  } catch (const std::exception&) {
    return HandleException(std::current_exception());
  }
}

}  // namespace kyr
