/*
 * Sends an HTTP/1.1 request through libcurl and turns the outcome into a body, or into an
 * exception that tells whether the peer may have acted on it. Get, Post, Put and Delete all end in
 * Perform, which settles token, log and headers, borrows a handle from the pool, lets Configure
 * set it up and runs it on the calling thread. During that run the static callbacks share one
 * TTransfer, which Perform reads afterwards to choose the result. Token callbacks can outlive the
 * object, so they reach it through TTokenLink, whose lock guards the token fields.
 */
#include "http/kyrHTTP_Client.h"

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "base/kyrBase_Helpers.h"
#include "http/kyrHTTP_Log.h"

namespace kyr {

// Held jointly by the object and the callbacks it hands to a token source. Owner turns null when
// the object dies, so a late callback finds nothing to call.
struct TkyrIdHTTP::TTokenLink {
  std::mutex Lock;
  TkyrIdHTTP* Owner = nullptr;
};

// State of one Perform call. It lives on that call's stack and libcurl's callbacks get its
// address; Pool and Log are borrowed, not owned.
struct TkyrIdHTTP::TTransfer {
  TkyrHTTPConnectionPool* Pool = nullptr;
  TkyrIdLogFileClient* Log = nullptr;
  std::string Body;
  std::string StatusLine;
  std::vector<std::string> Headers;
  std::string Received;  // for the log: headers and body as they came
  // Set by OnOpenSocket and cleared by OnPrereq, so a reused connection is not logged as a new
  // one.
  bool NewSocket = false;
  bool Idempotent = true;  // may go out again when a reused connection died before answering
  int Attempts = 0;        // times the request was about to be sent on a connection
  bool Resend = false;     // a second attempt of a non-idempotent request was stopped
  int Status = 0;          // of the latest status line
  // 0 means no limit.
  std::size_t MaxAnswer = 0;
  std::size_t AnswerBytes = 0;  // headers and body so far
  bool TooLarge = false;
  char Error[CURL_ERROR_SIZE] = {};

  // Adds received bytes; false once the answer is above its limit.
  bool Count(std::size_t aBytes) {
    // Headers and body share one budget, and interim answers count too. With a limit of 1000, 200
    // header bytes and 800 body bytes pass; one byte more sets TooLarge.
    AnswerBytes += aBytes;
    if (MaxAnswer == 0 || AnswerBytes <= MaxAnswer) return true;
    TooLarge = true;
    return false;
  }
};

namespace {

bool IsHTTPS(std::string_view aURL) {
  // Both sides are at most five characters long, so "contains" amounts to a match of the whole
  // prefix; a shorter URL cannot match.
  return ContainsText(aURL.substr(0, 5), "https");
}

// The URL without user-info, query and fragment, for error messages (a query may carry a signature).
std::string URLForMessage(std::string_view aURL) {
  std::string protocol, host, port, path, params;
  if (!ParseURL(aURL, protocol, host, port, path, params)) return "(invalid URL)";
  std::string text = protocol + "://" + host;
  if (!port.empty()) text += ":" + port;
  return text + path;
}

// libcurl keeps the lowest and the highest version in separate bits of one value. Setting both to
// the same version pins the connection to it; tlsUndefined leaves the range to libcurl.
long SSLVersion(TwsTLSVersions aVersion) {
  switch (aVersion) {
    case tls1_0:
      return static_cast<long>(CURL_SSLVERSION_TLSv1_0) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_0);
    case tls1_1:
      return static_cast<long>(CURL_SSLVERSION_TLSv1_1) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1);
    case tls1_2:
      return static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
    case tls1_3:
      return static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
    case tlsUndefined:
      break;
  }
  return CURL_SSLVERSION_DEFAULT;
}

std::string ProxyURL(const TkyrHTTPProxy_Options& aProxy) {
  const char* scheme = "http://";
  switch (aProxy.ProxyType) {
    case pxySocks4:
      scheme = "socks4://";
      break;
    case pxySocks4A:
      scheme = "socks4a://";
      break;
    case pxySocks5:
      // With socks5h, as with socks4a, the proxy resolves the target's host name; plain socks4 has
      // it resolved locally.
      scheme = "socks5h://";
      break;
    case pxyHTTP:
      break;
  }
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "::1" with port 1080 gives "[::1]:1080". Host must come without brackets.
  const bool literalV6 = aProxy.Host.find(':') != std::string::npos;
  return std::string(scheme) + (literalV6 ? "[" + aProxy.Host + "]" : aProxy.Host) + ":" +
         std::to_string(aProxy.Port);
}

// The status of a status line "HTTP/1.1 200 OK"; 0 when it has none.
int StatusOf(std::string_view aLine) {
  const std::size_t space = aLine.find(' ');
  // Three digits must follow the first space. In "HTTP/1.1 200 OK" the space is at 8 and the
  // digits at 9 to 11, so at least 12 characters are needed.
  if (space == std::string_view::npos || aLine.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (aLine[i] < '0' || aLine[i] > '9') return 0;
    status = status * 10 + (aLine[i] - '0');
  }
  return status;
}

// "64 MiB", "512 KiB" or "1000 bytes".
std::string SizeText(std::size_t aBytes) {
  // A unit is used when it divides the size exactly, so nothing is rounded: 1572864 gives "1536
  // KiB" and 1536 gives "1536 bytes". The lower bounds keep 0 at "0 bytes".
  if (aBytes >= (std::size_t{1} << 20) && aBytes % (std::size_t{1} << 20) == 0)
    return std::to_string(aBytes >> 20) + " MiB";
  if (aBytes >= 1024 && aBytes % 1024 == 0) return std::to_string(aBytes >> 10) + " KiB";
  return std::to_string(aBytes) + " bytes";
}

// The body an error answer's exception carries: at most kMaxErrorBody bytes, not ending inside a UTF-8
// sequence, and marked when cut.
std::string ErrorBody(std::string aBody) {
  if (aBody.size() <= kMaxErrorBody) return aBody;
  // aBody[end] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
  // moves back, until the character's lead byte is dropped as well. The marker is added after the
  // cut, so the result can exceed kMaxErrorBody by its six characters.
  std::size_t end = kMaxErrorBody;
  while (end > 0 && (static_cast<unsigned char>(aBody[end]) & 0xC0U) == 0x80U) --end;
  aBody.resize(end);
  aBody += " [...]";
  return aBody;
}

// Owns a libcurl header list. libcurl does not copy the list, so this object must live until the
// transfer has ended.
class TSList {
 public:
  TSList() = default;
  ~TSList() { curl_slist_free_all(FList); }
  TSList(const TSList&) = delete;
  TSList& operator=(const TSList&) = delete;
  void Add(const std::string& aLine) {
    // A failed append returns null and leaves the old list intact. FList is replaced after the
    // check, so the destructor can still free what was built.
    curl_slist* next = curl_slist_append(FList, aLine.c_str());
    if (next == nullptr) throw TkyrHTTPException("Out of memory building the request headers");
    FList = next;
  }
  curl_slist* Get() const { return FList; }

 private:
  curl_slist* FList = nullptr;
};

}  // namespace

TkyrIdHTTP::TkyrIdHTTP(std::shared_ptr<TkyrHTTPConnectionPool> aPool)
    : FPool(aPool ? std::move(aPool) : std::make_shared<TkyrHTTPConnectionPool>()),
      FTokenLink(std::make_shared<TTokenLink>()) {
  FTokenLink->Owner = this;
}

TkyrIdHTTP::~TkyrIdHTTP() {
  {
    // Waits for a token callback that is already running. Once Owner is null, later callbacks do
    // nothing.
    std::lock_guard<std::mutex> guard(FTokenLink->Lock);
    FTokenLink->Owner = nullptr;
  }
  if (FLog) StopLog();
}

void TkyrIdHTTP::SetLog(bool aValue) {
  if (FLog && !aValue) StopLog();
  FLog = aValue;
}

void TkyrIdHTTP::StartLog() {
  // An open log is kept between requests, so a changed FileName takes effect after the log has
  // been stopped. After a failed Activate the next logged request tries again.
  if (FLogIntercept) return;
  auto intercept = std::make_unique<TkyrIdLogFileClient>(FLogOptions.FileName);
  // A log that cannot be opened never stops a request.
  if (intercept->Activate()) FLogIntercept = std::move(intercept);
}

void TkyrIdHTTP::StopLog() {
  FLogIntercept.reset();
}

std::string TkyrIdHTTP::ResponseHeader(std::string_view aName) const {
  return HeaderValue(FResponseHeaders, aName);
}

std::string TkyrIdHTTP::DoGetTLSPassword() {
  return FTLSOptions.Password;
}

// The token callback calls this with FTokenLink->Lock held. The lock is not recursive, so nothing
// called from here may take it again.
void TkyrIdHTTP::DoAuthTokenReceived(const std::string& aTokenType, const std::string& aToken) {
  FAuthTokenType = aTokenType;
  FAuthToken = aToken;
  if (!aToken.empty() && FAuthentication.Token.JWT != nullptr) {
    FAuthTokenExpiry =
        std::chrono::system_clock::now() +
        std::chrono::milliseconds(static_cast<std::int64_t>(FAuthentication.Token.JWT->RefreshAfter) * 1000);
  }
}

void TkyrIdHTTP::DoAuthTokenError(const std::string& aError, const std::string& aErrorDescription) {
  throw Exception("Error " + aError + ". " + aErrorDescription);
}

// Copies type and token under one lock, so the pair belongs together even if a callback replaces
// them meanwhile.
std::string TkyrIdHTTP::CurrentToken(std::string& aType) {
  std::lock_guard<std::mutex> guard(FTokenLink->Lock);
  aType = FAuthTokenType;
  return FAuthToken;
}

// Makes sure a token is at hand, fetching one if needed, and puts it into CustomHeaders. Does
// nothing when neither an OAuth nor a JWT source is set.
void TkyrIdHTTP::ApplyAuthToken() {
  TkyrHTTPAuthentication_Token& token = FAuthentication.Token;
  if (token.OAuth == nullptr && token.JWT == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(FTokenLink->Lock);
    // The expiry applies when a JWT source is set. Clearing the token is what triggers a new fetch
    // below.
    if (token.JWT != nullptr && std::chrono::system_clock::now() > FAuthTokenExpiry) FAuthToken.clear();
  }
  std::string type;
  if (CurrentToken(type).empty()) {
    // OAuth takes precedence when both sources are set.
    TkyrHTTPComponentClientAuthToken_Base* source = token.OAuth;
    if (source == nullptr) source = token.JWT;
    // The callbacks capture the link and not this object, which may be gone when they run.
    std::shared_ptr<TTokenLink> link = FTokenLink;
    source->OnAuthToken = [link](TkyrHTTPComponentClient_Base*, const std::string& aType,
                                 const std::string& aToken, const std::string&) {
      std::lock_guard<std::mutex> guard(link->Lock);
      if (link->Owner != nullptr) link->Owner->DoAuthTokenReceived(aType, aToken);
    };
    source->OnAuthTokenError = [link](TkyrHTTPComponentClient_Base*, const std::string& aError,
                                      const std::string& aDescription, const std::string&) {
      std::lock_guard<std::mutex> guard(link->Lock);
      if (link->Owner != nullptr) link->Owner->DoAuthTokenError(aError, aDescription);
    };
    // The lock must be free here and during the wait, because the callback needs it to store the
    // token.
    source->Start();
    const std::uint64_t start = GetTicks();
    while (CurrentToken(type).empty() && GetTickDiff(start, GetTicks()) < token.ReadTimeout) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::string value = CurrentToken(type);
  // Without a token by the end of ReadTimeout, this call adds no header and the request goes on.
  if (value.empty()) return;
  const std::string line = "Authorization: " + type + " " + value;
  // CustomHeaders persists between requests, so an identical line is not added again.
  if (std::find(CustomHeaders.begin(), CustomHeaders.end(), line) == CustomHeaders.end()) {
    CustomHeaders.push_back(line);
  }
}

std::string TkyrIdHTTP::Get(std::string_view aURL) {
  return Perform("GET", aURL, {}, false);
}
// An empty body still counts as a body here, so the request goes out with a length of 0.
std::string TkyrIdHTTP::Post(std::string_view aURL, std::string_view aBody) {
  return Perform("POST", aURL, aBody, true);
}
std::string TkyrIdHTTP::Put(std::string_view aURL, std::string_view aBody) {
  return Perform("PUT", aURL, aBody, true);
}
std::string TkyrIdHTTP::Delete(std::string_view aURL, std::string_view aBody) {
  return Perform("DELETE", aURL, aBody, !aBody.empty());
}

// Sees the plain HTTP traffic; libcurl reports raw TLS records under other types, which are
// skipped. Sent data is logged at once, while received pieces are gathered so that Perform can log
// the answer as one entry.
int TkyrIdHTTP::OnDebug(void* /*aHandle*/, int aType, char* aData, std::size_t aSize, void* aClient) {
  auto* transfer = static_cast<TTransfer*>(aClient);
  if (transfer->Log == nullptr) return 0;
  const std::string_view data(aData, aSize);
  switch (aType) {
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_OUT:
      transfer->Log->LogSent(data);
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
      transfer->Received.append(data);
      break;
    default:
      break;
  }
  return 0;
}

std::size_t TkyrIdHTTP::OnWrite(char* aData, std::size_t aSize, std::size_t aCount, void* aClient) {
  auto* transfer = static_cast<TTransfer*>(aClient);
  const std::size_t size = aSize * aCount;
  if (!transfer->Count(size)) return CURL_WRITEFUNC_ERROR;
  std::size_t keep = size;
  // Of an error answer only the part its exception carries is kept.
  if (transfer->Status < 200 || transfer->Status > 299) {
    // Keeps up to one byte more than kMaxErrorBody. That extra byte lets ErrorBody see that the
    // body was longer and mark it as cut.
    const std::size_t room = kMaxErrorBody + 1 - std::min(kMaxErrorBody + 1, transfer->Body.size());
    keep = std::min(keep, room);
  }
  transfer->Body.append(aData, keep);
  // Reports the full size even when less was kept; libcurl takes any other count as a failed
  // write.
  return size;
}

// libcurl delivers one complete header line per call, the blank line at the end included.
// Returning 0 for a line over the limit aborts the transfer.
std::size_t TkyrIdHTTP::OnHeader(char* aData, std::size_t aSize, std::size_t aCount, void* aClient) {
  auto* transfer = static_cast<TTransfer*>(aClient);
  if (!transfer->Count(aSize * aCount)) return 0;
  std::string_view line(aData, aSize * aCount);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after a proxy's CONNECT or an interim status) replaces what came before.
    transfer->StatusLine = line;
    transfer->Headers.clear();
    transfer->Status = StatusOf(line);
  } else if (!line.empty()) {
    transfer->Headers.emplace_back(line);
  }
  return aSize * aCount;
}

curl_socket_t TkyrIdHTTP::OnOpenSocket(void* aClient, curlsocktype aPurpose, curl_sockaddr* aAddress) {
  auto* transfer = static_cast<TTransfer*>(aClient);
  if (aPurpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const curl_socket_t socket =
      ::socket(aAddress->family, aAddress->socktype | SOCK_CLOEXEC, aAddress->protocol);
  if (socket == CURL_SOCKET_BAD) return socket;
  transfer->NewSocket = true;
  transfer->Pool->SocketOpened(socket, transfer->Log != nullptr ? transfer->Log->FileName() : std::string());
  return socket;
}

// Runs once a connection is ready, new or reused, and before the request is sent on it. A count of
// 0 after the transfer therefore means that nothing of the request left.
int TkyrIdHTTP::OnPrereq(void* aClient, char* /*aConnPrimaryIp*/, char* /*aConnLocalIp*/,
                         int /*aConnPrimaryPort*/, int /*aConnLocalPort*/) {
  auto* transfer = static_cast<TTransfer*>(aClient);
  if (transfer->NewSocket && transfer->Log != nullptr) transfer->Log->LogStat("Connected.");
  transfer->NewSocket = false;
  // A second attempt means the first one may have reached the peer, which may have carried it out.
  if (++transfer->Attempts > 1 && !transfer->Idempotent) {
    transfer->Resend = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

void TkyrIdHTTP::Configure(void* aHandle, TTransfer& aTransfer, std::string_view aMethod,
                           std::string_view aURL, std::string_view aBody, bool aHasBody) {
  CURL* curl = aHandle;
  const std::string url(aURL);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl can speak other schemes, such as file or ftp; a URL with one of those fails.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a program
  // with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, UserAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, aTransfer.Error);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max(0, ConnectionOptions.ConnectTimeout)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(0, ConnectionOptions.Timeout)));
  if (ConnectionOptions.ReuseConnections) {
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::max(1, ConnectionOptions.IdleTimeout / 1000)));
  } else {
    // The handle is closed after the request, and its connection with it (after the log has the answer).
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TkyrIdHTTP::OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &aTransfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &TkyrIdHTTP::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &aTransfer);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &TkyrIdHTTP::OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &aTransfer);
  // Connections outlive the request that opened them: their closing reports to the pool.
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &TkyrHTTPConnectionPool::CloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, FPool.get());
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &TkyrIdHTTP::OnPrereq);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &aTransfer);
  if (aTransfer.Log != nullptr) {
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &TkyrIdHTTP::OnDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &aTransfer);
    // libcurl calls the debug function only in verbose mode.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }

  if (aMethod == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (aMethod == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    // This replaces just the method word. The kind of request comes from the other options: the
    // body set below makes it POST-like, and HTTPGET makes it one without a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(aMethod).c_str());
    if (!aHasBody) curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (aHasBody) {
    // The size must be set before the body is copied. libcurl then copies exactly that many bytes,
    // zero bytes included, instead of stopping at the first one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(aBody.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, std::string(aBody).c_str());
  }

  if (IsHTTPS(aURL)) {
    if (FTLSOptions.IOHandler == iohSChannel) {
      // Thrown before anything is sent; Perform catches it, discards the handle and passes it on.
      throw TkyrHTTPException(
          "TLS I/O handler iohSChannel (the Windows system TLS provider) is not available on this platform; "
          "use iohOpenSSL");
    }
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, SSLVersion(FTLSOptions.Version));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name of the URL.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // In addition to the system's trust store, which stays as the directory of hashed certificates.
    if (!FTLSOptions.RootCertFile.empty())
      curl_easy_setopt(curl, CURLOPT_CAINFO, FTLSOptions.RootCertFile.c_str());
    if (!FTLSOptions.CertFile.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERT, FTLSOptions.CertFile.c_str());
    if (!FTLSOptions.KeyFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLKEY, FTLSOptions.KeyFile.c_str());
      const std::string password = DoGetTLSPassword();
      curl_easy_setopt(curl, CURLOPT_KEYPASSWD, password.c_str());
    }
  }
  if (ProxyOptions.Enabled) {
    const std::string proxy = ProxyURL(ProxyOptions);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    if (!ProxyOptions.Username.empty() || !ProxyOptions.Password.empty()) {
      // Passed apart from the proxy URL, so characters such as ":" or "@" need no escaping.
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, ProxyOptions.Username.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, ProxyOptions.Password.c_str());
    }
  } else {
    // No proxy from the environment either: a request goes where the options say.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
}

std::string TkyrIdHTTP::Perform(std::string_view aMethod, std::string_view aURL, std::string_view aBody,
                                bool aHasBody) {
  // Cleared first, so that after a failed request the accessors do not show the previous answer.
  FResponseCode = 0;
  FResponseText.clear();
  FResponseHeaders.clear();
  FNewConnection = false;

  // Must come before the header list is built, because it may add a line to CustomHeaders.
  ApplyAuthToken();
  if (FLog) {
    StartLog();
  } else {
    StopLog();
  }

  TTransfer transfer;
  transfer.Pool = FPool.get();
  transfer.Log = FLogIntercept.get();
  // Of the methods used here, GET alone may be repeated by libcurl.
  transfer.Idempotent = aMethod == "GET";
  transfer.MaxAnswer = ConnectionOptions.MaxAnswerSize;
  TSList headers;
  for (const std::string& line : CustomHeaders) {
    // libcurl reads "Name:" with nothing after it as "drop that header"; "Name;" sends it empty.
    const std::size_t colon = line.find(':');
    const bool empty =
        colon != std::string::npos && line.find_first_not_of(" \t", colon + 1) == std::string::npos;
    if (empty) {
      // "X-Flag: " becomes "X-Flag;". A caller therefore cannot use an empty value to remove one
      // of libcurl's default headers.
      headers.Add(line.substr(0, colon) + ";");
    } else {
      headers.Add(line);
    }
  }
  // A request body goes out at once, never after a "100 Continue".
  headers.Add("Expect:");

  // Borrowed after the steps above that may throw, so that none of them can leave a handle
  // unreturned.
  CURL* curl = FPool->Acquire();
  if (curl == nullptr) throw TkyrHTTPException("Cannot create an HTTP request handle");
  // Clears the options of the previous request but keeps the handle's live connections.
  curl_easy_reset(curl);
  CURLcode code = CURLE_OK;
  try {
    Configure(curl, transfer, aMethod, aURL, aBody, aHasBody);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.Get());
    code = curl_easy_perform(curl);
  } catch (...) {
    FPool->Release(curl, false, 0);
    throw;
  }
  long status = 0;
  long connects = 0;
  // Read before Release, after which the handle may be closed or serve another request.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  // The handle must not point at this transfer once it is back in the pool.
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // Logged before Release, which may close the connection, so that the answer precedes the closing
  // entry in the log.
  if (transfer.Log != nullptr && !transfer.Received.empty()) transfer.Log->LogReceived(transfer.Received);
  FPool->Release(curl, ConnectionOptions.ReuseConnections, ConnectionOptions.IdleTimeout);
  FNewConnection = connects > 0;
  if (code != CURLE_OK) {
    std::string message;
    // The transfer's own flags come first: for an abort by a callback libcurl knows only a general
    // error code, not the reason.
    if (transfer.TooLarge) {
      message = "The answer is larger than " + SizeText(transfer.MaxAnswer);
      if (!transfer.StatusLine.empty()) message += " (" + transfer.StatusLine.substr(0, 200) + ")";
    } else if (transfer.Resend) {
      message = "The connection was lost before the answer; the request was not sent again";
    } else if (code == CURLE_OUT_OF_MEMORY && transfer.Attempts > 0 && transfer.Body.empty()) {
      // libcurl refuses a header line beyond its own bound (100 KB) with this code; memory was not short.
      message = "The answer's header is too long";
      if (!transfer.StatusLine.empty()) message += " (" + transfer.StatusLine.substr(0, 200) + ")";
    } else {
      message = curl_easy_strerror(code);
      if (transfer.Error[0] != '\0') message += std::string(": ") + transfer.Error;
    }
    message += " (" + std::string(aMethod) + " " + URLForMessage(aURL) + ")";
    // Once the request began to leave, the peer may have carried it out whatever broke afterwards.
    if (transfer.Attempts > 0) throw TkyrHTTPUnknownOutcomeException(message);
    throw TkyrHTTPException(message);
  }
  // Stored before the status check, so the accessors also describe an answer that raises.
  FResponseCode = static_cast<int>(status);
  FResponseText = std::move(transfer.StatusLine);
  FResponseHeaders = std::move(transfer.Headers);
  // Redirects are not followed, since Configure does not turn that on; a 302 is raised here like a
  // 404.
  if (status < 200 || status > 299) {
    throw TkyrHTTPProtocolException(FResponseCode, FResponseText, ErrorBody(std::move(transfer.Body)),
                                    FResponseHeaders, FResponseText);
  }
  // The explicit move is needed because a member of a local object is otherwise copied on return.
  return std::move(transfer.Body);
}

}  // namespace kyr
