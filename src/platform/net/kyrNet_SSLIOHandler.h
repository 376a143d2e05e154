#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/kyrSocket_Classes.h"
#include "platform/net/kyrNet_IOHandler.h"
#include "platform/net/kyrNet_TLSContext.h"

namespace kyr::platform {

// Which side of a TLS session a handler is made for.
enum TSSLHandlerType : std::uint8_t { sslClient, sslServer };

// An I/O handler that speaks TLS (OpenSSL) over the connected socket: SNI and host-name verification against
// the host being connected to, the system's roots plus RootCertFile, client certificate, ALPN and version
// pinning from SSLOptions. A certificate that fails verification fails the connect, unless OnVerifyPeer
// (raised for every certificate of the chain when SSLOptions.VerifyCertificate is set) accepts it.
//
// One thread may read while another writes: a single lock guards the SSL object and is held only for the
// non-blocking SSL calls, never while waiting for the socket.
class TSSLIOHandlerOpenSSL : public TIOHandler {
 public:
  // aOk is OpenSSL's verdict; aAccept starts as aOk and becomes the verdict.
  using TVerifyPeerEvent =
      std::function<void(TSSLIOHandlerOpenSSL& aSender, const TX509Certificate& aCertificate, bool aOk,
                         int aDepth, int aError, bool& aAccept)>;

  TSSLIOHandlerOpenSSL();
  ~TSSLIOHandlerOpenSSL() override;

  TkyrSocketTLS_Options_Base SSLOptions;
  TVerifyPeerEvent OnVerifyPeer;

  // After Open: the negotiated ALPN protocol (empty when none), protocol version ("TLSv1.2") and cipher.
  std::string ALPNProtocol() const;
  std::string ProtocolVersion() const;
  std::string CipherName() const;

 protected:
  void StartSession(const std::string& aHost, TDeadline aDeadline) override;
  void EndSession(bool aNotifyPeer) override;
  std::size_t ReadFromSource(std::uint8_t* aData, std::size_t aSize, bool& aEOF) override;
  short SourceWaitEvents() const override;
  bool ShortReadDrains() const override { return false; }
  void WriteToDestination(const std::uint8_t* aData, std::size_t aSize) override;

 private:
  static int VerifyCallback(int aPreverify, X509_STORE_CTX* aStore);
  void SetPeerName(const std::string& aHost);
  void Handshake(const std::string& aHost, TDeadline aDeadline);
  void FreeSession();

  std::unique_ptr<TTLSContext> FContext;
  SSL* FSSL = nullptr;
  mutable std::mutex FSSLLock;  // around every call on FSSL
  short FReadWaitEvent = 0;     // reading thread: what the last read was waiting for
};

// Hooks of CreateSSLIOHandler: OnGetHandler may supply a handler of the application's own (then nothing else
// is done); OnAfterCreateHandler sees the handler that was made; OnVerifyPeer goes to an OpenSSL handler.
struct TSSLHandlerHooks {
  std::function<void(TSSLHandlerType aType, std::unique_ptr<TIOHandler>& aHandler)> OnGetHandler;
  std::function<void(TSSLHandlerType aType, TIOHandler& aHandler)> OnAfterCreateHandler;
  TSSLIOHandlerOpenSSL::TVerifyPeerEvent OnVerifyPeer;
};

// A fresh TLS handler for one connection attempt, built from aOptions. The system TLS provider (iohSChannel)
// does not exist here and is refused with ETLSError.
std::unique_ptr<TIOHandler> CreateSSLIOHandler(const TkyrSocketTLS_Options_Base& aOptions,
                                               const TSSLHandlerHooks& aHooks,
                                               TSSLHandlerType aType = sslClient);

}  // namespace kyr::platform
