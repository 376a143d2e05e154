/*
 * Copies connection option records field by field, so the target shares no state with the source.
 * Each Assign takes the base record by reference, which lets records of different derived levels
 * copy from one another. A field added to a record must also be added to its Assign, or it
 * silently keeps its old value.
 */
#include "base/kyrSocket_Classes.h"

namespace kyr {

void TkyrSocketOpenSSL_Options::Assign(const TkyrSocketOpenSSL_Options& aSource) {
  APIVersion = aSource.APIVersion;
  LibPath = aSource.LibPath;
}

void TkyrSocketSChannel_Options::Assign(const TkyrSocketSChannel_Options& aSource) {
  CertHash = aSource.CertHash;
  CertStorePath = aSource.CertStorePath;
  CertStoreName = aSource.CertStoreName;
}

void TkyrSocketTLS_Options_Base::Assign(const TkyrSocketTLS_Options_Base& aSource) {
  // Self-assignment has nothing to copy, so it leaves early.
  if (&aSource == this) return;
  CertFile = aSource.CertFile;
  KeyFile = aSource.KeyFile;
  Password = aSource.Password;
  RootCertFile = aSource.RootCertFile;
  VerifyCertificate = aSource.VerifyCertificate;
  VerifyDepth = aSource.VerifyDepth;
  Version = aSource.Version;
  ALPNProtocols = aSource.ALPNProtocols;
  IOHandler = aSource.IOHandler;
  // The sub-records copy themselves, so their field lists stay in one place.
  OpenSSL_Options.Assign(aSource.OpenSSL_Options);
  SChannel_Options.Assign(aSource.SChannel_Options);
}

void TkyrSocketProxy_Options::Assign(const TkyrSocketProxy_Options& aSource) {
  Enabled = aSource.Enabled;
  Host = aSource.Host;
  Port = aSource.Port;
  ProxyType = aSource.ProxyType;
  Username = aSource.Username;
  Password = aSource.Password;
}

void TkyrSocketLogFile::Assign(const TkyrSocketLogFile& aSource) {
  Enabled = aSource.Enabled;
  FileName = aSource.FileName;
}

void TkyrSocketThrottle::Assign(const TkyrSocketThrottle& aSource) {
  Enabled = aSource.Enabled;
  BitsPerSec = aSource.BitsPerSec;
}

void TkyrSocketKeepAlive::Assign(const TkyrSocketKeepAlive& aSource) {
  Enabled = aSource.Enabled;
  Time = aSource.Time;
  Interval = aSource.Interval;
}

}  // namespace kyr
