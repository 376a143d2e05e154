#pragma once

namespace kyr {

// Makes the WebSocket client's session-authentication request (TkyrWSClient::RequestSession) with this
// library's HTTP client. Call it once, before a client with Authentication.Session enabled connects; a
// program that never calls it does not link the HTTP client through the WebSocket library.
void UseHTTPForSessionRequests();

}  // namespace kyr
