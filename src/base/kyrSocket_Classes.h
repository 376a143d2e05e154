#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/kyrWebSocket_Helpers.h"

namespace kyr {

// Connection option records: value types. A component copies the given record into its own (Assign)
// and never keeps the argument.

struct TkyrSocketOpenSSL_Options {
  // Kept as settings; OpenSSL 3 is linked, so neither changes which library is used.
  TwsOpenSSLAPI APIVersion = oslAPI_1_0;
  TwsOpenSSLLibPath LibPath = oslpNone;

  virtual ~TkyrSocketOpenSSL_Options() = default;
  virtual void Assign(const TkyrSocketOpenSSL_Options& aSource);
};

struct TkyrOpenSSLClient_Options : TkyrSocketOpenSSL_Options {};

struct TkyrSocketSChannel_Options {
  std::string CertHash;
  TkyrSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
  TkyrSChannelCertStoreName CertStoreName = scsnMY;

  virtual ~TkyrSocketSChannel_Options() = default;
  virtual void Assign(const TkyrSocketSChannel_Options& aSource);
};

struct TkyrSChannelClient_Options : TkyrSocketSChannel_Options {};

struct TkyrSocketTLS_Options_Base {
  std::string CertFile;
  std::string KeyFile;
  std::string Password;
  std::string RootCertFile;
  bool VerifyCertificate = false;
  int VerifyDepth = 0;
  TwsTLSVersions Version = tlsUndefined;
  std::vector<std::string> ALPNProtocols;
  TwsTLSIOHandler IOHandler = iohOpenSSL;
  TkyrOpenSSLClient_Options OpenSSL_Options;
  TkyrSChannelClient_Options SChannel_Options;

  virtual ~TkyrSocketTLS_Options_Base() = default;
  // Copies every setting, sub-records and ALPN list included.
  virtual void Assign(const TkyrSocketTLS_Options_Base& aSource);
};

struct TkyrSocketTLS_Options : TkyrSocketTLS_Options_Base {};

struct TkyrSocketProxy_Options {
  bool Enabled = false;
  std::string Host;
  int Port = 8080;
  TwsProxy ProxyType = pxyHTTP;
  std::string Username;
  std::string Password;

  virtual ~TkyrSocketProxy_Options() = default;
  virtual void Assign(const TkyrSocketProxy_Options& aSource);
};

struct TkyrSocketLogFile {
  bool Enabled = false;
  std::string FileName;

  virtual ~TkyrSocketLogFile() = default;
  virtual void Assign(const TkyrSocketLogFile& aSource);
};

struct TkyrSocketThrottle {
  bool Enabled = false;
  int BitsPerSec = 0;

  virtual ~TkyrSocketThrottle() = default;
  virtual void Assign(const TkyrSocketThrottle& aSource);
};

struct TkyrSocketKeepAlive {
  bool Enabled = false;
  int Time = 7200000;   // ms of idleness before the first probe
  int Interval = 1000;  // ms between probes

  virtual ~TkyrSocketKeepAlive() = default;
  virtual void Assign(const TkyrSocketKeepAlive& aSource);
};

}  // namespace kyr
