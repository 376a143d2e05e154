/*
 * Runs a TLS client session with OpenSSL over a TSocket that is already connected, and makes such
 * handlers for a connection attempt. CreateSSLIOHandler fills a handler with options and hooks;
 * StartSession then builds a context and an SSL object, sets the name to verify and drives the
 * handshake, during which OpenSSL calls back into VerifyCallback. Later reads and writes are
 * non-blocking SSL calls that take a TUse on the socket first and FSSLLock second, and waiting
 * happens with the lock released. FSSL is the state they share; it is null before StartSession and
 * after FreeSession.
 */
#include "platform/net/kyrNet_SSLIOHandler.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/net/detail/kyrNet_OpenSSLLibrary.h"
#include "platform/net/kyrNet_Exceptions.h"

namespace kyr::platform {

namespace {

// A writer that must wait for the socket does so in slices, so that a close or the reader's progress is
// seen soon.
constexpr int WriteWaitSliceMs = 50;
constexpr int RenegotiationWaitSliceMs = 10;

const detail::TOpenSSL& Ssl() {
  return detail::OpenSSL();
}

// The slot in which an SSL object keeps the pointer to its handler. It is registered once per
// process, on first use, so StartSession and VerifyCallback agree on it.
int HandlerIndex() {
  static const int index =
      Ssl().CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool IsIPLiteral(const std::string& aHost) {
  in6_addr address6{};
  in_addr address4{};
  return inet_pton(AF_INET6, aHost.c_str(), &address6) == 1 ||
         inet_pton(AF_INET, aHost.c_str(), &address4) == 1;
}

}  // namespace

TSSLIOHandlerOpenSSL::TSSLIOHandlerOpenSSL() = default;

TSSLIOHandlerOpenSSL::~TSSLIOHandlerOpenSSL() {
  FreeSession();
}

// Leaves FSSL null, so a second call does nothing and a late read or write finds no session and
// raises EClosedSocket. The descriptor stays open: SSL_set_fd attaches it without handing over
// ownership.
void TSSLIOHandlerOpenSSL::FreeSession() {
  std::lock_guard<std::mutex> lock(FSSLLock);
  if (FSSL != nullptr) Ssl().SSL_free(FSSL);
  FSSL = nullptr;
}

// Runs inside SSL_connect, so FSSLLock is already held by this thread. The mutex is not recursive:
// an OnVerifyPeer handler must not call ALPNProtocol, ProtocolVersion or CipherName on its sender.
int TSSLIOHandlerOpenSSL::VerifyCallback(int aPreverify, X509_STORE_CTX* aStore) {
  auto* ssl =
      static_cast<SSL*>(Ssl().X509_STORE_CTX_get_ex_data(aStore, Ssl().SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<TSSLIOHandlerOpenSSL*>(Ssl().SSL_get_ex_data(ssl, HandlerIndex()))
                              : nullptr;
  // Without a handler to ask, OpenSSL's own verdict stands.
  if (self == nullptr || !self->SSLOptions.VerifyCertificate || !self->OnVerifyPeer) return aPreverify;
  bool accept = aPreverify != 0;
  // The caller is C code, so no exception may leave this function.
  try {
    const TX509Certificate certificate(Ssl().X509_STORE_CTX_get_current_cert(aStore));
    self->OnVerifyPeer(*self, certificate, aPreverify != 0, Ssl().X509_STORE_CTX_get_error_depth(aStore),
                       Ssl().X509_STORE_CTX_get_error(aStore), accept);
  } catch (...) {
    // A failing handler cannot vouch for the certificate.
    accept = false;
  }
  // An accepted error has to be erased from the store, or SSL_get_verify_result would go on
  // reporting it after the handshake.
  if (accept && aPreverify == 0) Ssl().X509_STORE_CTX_set_error(aStore, X509_V_OK);
  // The reverse case: OpenSSL found no error, so one is recorded. Handshake then sees a result
  // other than X509_V_OK and reports a failed verification instead of a general TLS error.
  if (!accept && aPreverify != 0) Ssl().X509_STORE_CTX_set_error(aStore, X509_V_ERR_APPLICATION_VERIFICATION);
  return accept ? 1 : 0;
}

// Must run between SSL_new and the handshake: the server name travels in the first handshake
// message, and the name to match has to be known when the certificate arrives.
void TSSLIOHandlerOpenSSL::SetPeerName(const std::string& aHost) {
  std::string host = UnbracketedHost(aHost);
  if (host.empty()) throw ETLSError("TLS needs the host name of the server to verify its certificate.");
  X509_VERIFY_PARAM* param = Ssl().SSL_get0_param(FSSL);
  if (IsIPLiteral(host)) {
    // RFC 6066 sends no server name for an address; the certificate must name the address itself.
    if (Ssl().X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      throw ETLSError("Could not set the address to verify: " + OpenSSLErrorText());
    }
    return;
  }
  // A wildcard may then stand only for a whole label: "*.example.com" can match, "w*.example.com"
  // cannot.
  Ssl().X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // SSL_set_tlsext_host_name, spelled out: the macro casts in C style.
  if (Ssl().SSL_ctrl(FSSL, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host.data()) != 1 ||
      Ssl().SSL_set1_host(FSSL, host.c_str()) != 1) {
    throw ETLSError("Could not set the TLS server name \"" + host + "\": " + OpenSSLErrorText());
  }
}

// Can be called again on the same handler: the former session is freed and the context rebuilt, so
// the current SSLOptions apply.
void TSSLIOHandlerOpenSSL::StartSession(const std::string& aHost, TDeadline aDeadline) {
  FreeSession();
  FContext = std::make_unique<TTLSContext>(SSLOptions);
  // Held until the handshake ends, so the descriptor number given to SSL_set_fd cannot be released
  // and reused meanwhile.
  TSocket::TUse use(*FSocket);
  {
    std::lock_guard<std::mutex> lock(FSSLLock);
    FSSL = Ssl().SSL_new(FContext->Handle());
    if (FSSL == nullptr) throw ETLSError("Could not create the TLS session: " + OpenSSLErrorText());
    // VerifyCallback is static and gets no handler argument; this pointer is how it finds its way
    // back, so it must be set before the handshake.
    Ssl().SSL_set_ex_data(FSSL, HandlerIndex(), this);
    Ssl().SSL_set_verify(FSSL, SSL_VERIFY_PEER, &TSSLIOHandlerOpenSSL::VerifyCallback);
    // A negative VerifyDepth keeps the limit that OpenSSL already has.
    if (SSLOptions.VerifyCertificate && SSLOptions.VerifyDepth >= 0)
      Ssl().SSL_set_verify_depth(FSSL, SSLOptions.VerifyDepth);
    // Partial writes let SSL_write_ex return after one record, so the lock is given up between
    // records. A moving buffer lets a write be retried from another address, as long as the bytes
    // are the same.
    Ssl().SSL_ctrl(FSSL, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                   nullptr);
    // Records are read from the socket as many as fit, not one header and one body at a time; the reader
    // then reads on until OpenSSL wants the socket before it waits (ShortReadDrains).
    Ssl().SSL_set_read_ahead(FSSL, 1);
    if (Ssl().SSL_set_fd(FSSL, use.Handle()) != 1)
      throw ETLSError("Could not attach TLS: " + OpenSSLErrorText());
    SetPeerName(aHost);
    Ssl().SSL_set_connect_state(FSSL);
  }
  Handshake(aHost, aDeadline);
}

// Repeats SSL_connect until it succeeds, fails or the deadline passes. The result of the wait is
// not needed: the next round either makes progress or finds no time left. A Close during the wait
// surfaces as EClosedSocket from the next TUse.
void TSSLIOHandlerOpenSSL::Handshake(const std::string& aHost, TDeadline aDeadline) {
  for (;;) {
    int error = SSL_ERROR_NONE;
    {
      TSocket::TUse use(*FSocket);
      std::lock_guard<std::mutex> lock(FSSLLock);
      // SSL_get_error also looks at this thread's error queue. An entry left by an earlier call
      // would turn a plain WANT_READ into a fatal error, so the queue is emptied before the SSL
      // calls whose result is examined.
      Ssl().ERR_clear_error();
      const int result = Ssl().SSL_connect(FSSL);
      if (result == 1) return;
      error = Ssl().SSL_get_error(FSSL, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        // Asked before the general errors, because a rejected certificate also ends SSL_connect
        // with a failure and this gives the real reason.
        const long verify = Ssl().SSL_get_verify_result(FSSL);
        if (verify != X509_V_OK) {
          Ssl().ERR_clear_error();
          throw ETLSError("TLS certificate verification failed for \"" + aHost +
                          "\": " + Ssl().X509_verify_cert_error_string(verify) + ".");
        }
        // With no queued error OpenSSLErrorText would have nothing to tell, so this case gets its
        // own text.
        if (error == SSL_ERROR_SYSCALL && Ssl().ERR_peek_error() == 0) {
          throw ETLSError("TLS handshake with \"" + aHost + "\" failed: the connection was closed.");
        }
        throw ETLSError("TLS handshake with \"" + aHost + "\" failed: " + OpenSSLErrorText());
      }
    }
    // Gives -1 without a deadline, which the waits take as no limit.
    const int left = RemainingMs(aDeadline);
    if (left == 0) throw EConnectTimeout("TLS handshake with \"" + aHost + "\" timed out.");
    if (error == SSL_ERROR_WANT_READ) {
      FSocket->WaitReadable(left);
    } else {
      FSocket->WaitWritable(left);
    }
  }
}

// Has to come before the socket is closed: TUse raises EClosedSocket once closing has begun.
void TSSLIOHandlerOpenSSL::EndSession(bool aNotifyPeer) {
  if (!aNotifyPeer || !FSocket) return;
  TSocket::TUse use(*FSocket);
  std::lock_guard<std::mutex> lock(FSSLLock);
  // One non-blocking attempt: close_notify goes out when the socket has room, the answer is not awaited.
  if (FSSL == nullptr) return;
  Ssl().SSL_shutdown(FSSL);
  Ssl().ERR_clear_error();
}

// Returns 0 with aEOF false when the socket must be waited for, and notes in FReadWaitEvent which
// way. A TLS read can also need to write, so SourceWaitEvents may answer POLLOUT.
std::size_t TSSLIOHandlerOpenSSL::ReadFromSource(std::uint8_t* aData, std::size_t aSize, bool& aEOF) {
  aEOF = false;
  TSocket::TUse use(*FSocket);
  std::lock_guard<std::mutex> lock(FSSLLock);
  if (FSSL == nullptr) throw EClosedSocket();
  Ssl().ERR_clear_error();
  std::size_t count = 0;
  if (Ssl().SSL_read_ex(FSSL, aData, aSize, &count) == 1) return count;
  const int error = Ssl().SSL_get_error(FSSL, 0);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      FReadWaitEvent = POLLIN;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      FReadWaitEvent = POLLOUT;
      return 0;
    case SSL_ERROR_ZERO_RETURN:
      aEOF = true;
      return 0;
    case SSL_ERROR_SYSCALL: {
      // errno is copied first, since later calls may overwrite it.
      const int code = errno;
      // A failure after our own Close is its consequence, so it is reported as a closed socket and
      // not as a network error.
      if (FSocket->Closed()) throw EClosedSocket();
      // The stream ended without a system error and without the peer's close_notify; the reader
      // gets the same aEOF as for SSL_ERROR_ZERO_RETURN.
      if (code == 0) {
        aEOF = true;
        return 0;
      }
      Ssl().ERR_clear_error();
      throw ESocketError("Could not read from the TLS connection: error " + std::to_string(code) + ".", code);
    }
    default:
      if (FSocket->Closed()) throw EClosedSocket();
      throw ETLSError("TLS read failed: " + OpenSSLErrorText());
  }
}

short TSSLIOHandlerOpenSSL::SourceWaitEvents() const {
  // Only asked after a read that wanted the socket: every decrypted byte and every whole record read ahead
  // was taken, and what OpenSSL still holds is part of a record that needs more bytes (SSL_has_pending
  // would say yes to it, and the reader would spin until the rest arrives).
  return FReadWaitEvent == POLLOUT ? POLLOUT : POLLIN;
}

// Returns only when all bytes have been given to OpenSSL. The send time-out covers the whole call,
// not each wait; 0 means no limit.
void TSSLIOHandlerOpenSSL::WriteToDestination(const std::uint8_t* aData, std::size_t aSize) {
  const int timeout = FSocket->SendTimeout();
  const TDeadline deadline =
      timeout > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout) : TDeadline::max();
  while (aSize > 0) {
    int error = SSL_ERROR_NONE;
    {
      // Taken anew in each round and dropped before waiting, so the reading thread can use the SSL
      // object and a Close is noticed within one slice.
      TSocket::TUse use(*FSocket);
      std::lock_guard<std::mutex> lock(FSSLLock);
      if (FSSL == nullptr) throw EClosedSocket();
      Ssl().ERR_clear_error();
      std::size_t written = 0;
      if (Ssl().SSL_write_ex(FSSL, aData, aSize, &written) == 1) {
        // With 40000 bytes and records of at most 16384, the first pass can leave 23616 and the
        // second 7232, which go out in a third.
        aData += written;
        aSize -= written;
        continue;
      }
      error = Ssl().SSL_get_error(FSSL, 0);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        const int code = errno;
        if (FSocket->Closed()) throw EClosedSocket();
        if (error == SSL_ERROR_SYSCALL && code != 0) {
          Ssl().ERR_clear_error();
          throw ESocketError("Could not write to the TLS connection: error " + std::to_string(code) + ".",
                             code);
        }
        throw ETLSError("TLS write failed: " + OpenSSLErrorText());
      }
    }
    if (deadline != TDeadline::max() && RemainingMs(deadline) == 0) {
      throw ESocketError("Could not write to the TLS connection: timed out.", ETIMEDOUT);
    }
    // Waiting for the peer's bytes (a renegotiation) races with the reader, which may take them first, so
    // that wait is short and the write simply tries again.
    if (error == SSL_ERROR_WANT_WRITE) {
      FSocket->WaitWritable(WriteWaitSliceMs);
    } else {
      FSocket->WaitReadable(RenegotiationWaitSliceMs);
    }
  }
}

// The protocol name is not null-terminated and points into the session, so it is copied by length
// while the lock is held.
std::string TSSLIOHandlerOpenSSL::ALPNProtocol() const {
  std::lock_guard<std::mutex> lock(FSSLLock);
  if (FSSL == nullptr) return {};
  const unsigned char* data = nullptr;
  unsigned int size = 0;
  Ssl().SSL_get0_alpn_selected(FSSL, &data, &size);
  return data != nullptr ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

std::string TSSLIOHandlerOpenSSL::ProtocolVersion() const {
  std::lock_guard<std::mutex> lock(FSSLLock);
  return FSSL != nullptr ? Ssl().SSL_get_version(FSSL) : "";
}

// Before a cipher is agreed OpenSSL has no current one and gives "(NONE)"; without a session the
// result is empty.
std::string TSSLIOHandlerOpenSSL::CipherName() const {
  std::lock_guard<std::mutex> lock(FSSLLock);
  return FSSL != nullptr ? Ssl().SSL_CIPHER_get_name(Ssl().SSL_get_current_cipher(FSSL)) : "";
}

std::unique_ptr<TIOHandler> CreateSSLIOHandler(const TkyrSocketTLS_Options_Base& aOptions,
                                               const TSSLHandlerHooks& aHooks, TSSLHandlerType aType) {
  std::unique_ptr<TIOHandler> handler;
  // Asked before the checks below, so an application can supply a handler even for iohSChannel or
  // the server side. Such a handler gets neither aOptions nor the other hooks from here.
  if (aHooks.OnGetHandler) aHooks.OnGetHandler(aType, handler);
  if (handler) return handler;
  if (aOptions.IOHandler == iohSChannel) {
    throw ETLSError(
        "The system TLS provider (SChannel) does not exist on this platform; use the OpenSSL handler.");
  }
  if (aType != sslClient) throw ETLSError("Only client TLS handlers can be made here.");
  auto openSSL = std::make_unique<TSSLIOHandlerOpenSSL>();
  // Options and OnVerifyPeer belong to the OpenSSL class, so they are set before the handler
  // becomes a plain TIOHandler. OnAfterCreateHandler thus sees them in place and may still change
  // them.
  openSSL->SSLOptions.Assign(aOptions);
  openSSL->OnVerifyPeer = aHooks.OnVerifyPeer;
  handler = std::move(openSSL);
  if (aHooks.OnAfterCreateHandler) aHooks.OnAfterCreateHandler(aType, *handler);
  return handler;
}

}  // namespace kyr::platform
