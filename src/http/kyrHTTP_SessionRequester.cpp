/*
 * Registers a handler that turns a session request into one GET, carrying over its proxy, TLS and
 * timeout settings.
 */
#include "http/kyrHTTP_SessionRequester.h"

#include <string>

#include "base/kyrBase_Classes.h"
#include "http/kyrHTTP_Client.h"

namespace kyr {

void UseHTTPForSessionRequests() {
  SetSessionRequester([](const TkyrSessionRequest& aRequest) {
    TkyrIdHTTP request;
    if (aRequest.Proxy.Enabled) request.ProxyOptions.Assign(aRequest.Proxy);
    request.SetTLSOptions(aRequest.TLS);
    request.ConnectionOptions.Timeout = aRequest.TimeoutMs;
    // The client is local to this call and makes one request, so it has no second one to reuse a
    // connection for.
    request.ConnectionOptions.ReuseConnections = false;
    return request.Get(aRequest.URL);
  });
}

}  // namespace kyr
