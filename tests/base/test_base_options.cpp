#include <gtest/gtest.h>

#include "base/kyrWebSocket_Options.h"

namespace {

TEST(OptionRecords, FreshTLSRecordDefaults) {
  const kyr::TkyrWSTLS_Options tls;
  EXPECT_EQ(tls.Version, kyr::tlsUndefined);
  EXPECT_EQ(tls.IOHandler, kyr::iohOpenSSL);
  EXPECT_EQ(tls.OpenSSL_Options.APIVersion, kyr::oslAPI_1_0);
  EXPECT_EQ(tls.OpenSSL_Options.LibPath, kyr::oslpNone);
  EXPECT_FALSE(tls.VerifyCertificate);
  EXPECT_EQ(tls.VerifyDepth, 0);
  EXPECT_TRUE(tls.ALPNProtocols.empty());
  EXPECT_TRUE(tls.CertFile.empty());
  EXPECT_TRUE(tls.RootCertFile.empty());
}

TEST(OptionRecords, TLSAssignCopiesEverythingAcrossTheFamily) {
  kyr::TkyrTCPTLS_Options source;
  source.CertFile = "client.pem";
  source.KeyFile = "client.key";
  source.Password = "pass phrase";
  source.RootCertFile = "root.pem";
  source.Version = kyr::tls1_2;
  source.VerifyCertificate = true;
  source.VerifyDepth = 4;
  source.ALPNProtocols = {"h2", "http/1.1"};
  source.IOHandler = kyr::iohSChannel;
  source.OpenSSL_Options.APIVersion = kyr::oslAPI_1_1;
  source.OpenSSL_Options.LibPath = kyr::oslpDefaultFolder;
  source.SChannel_Options.CertHash = "ab12";
  source.SChannel_Options.CertStoreName = kyr::scsnRoot;

  kyr::TkyrWSTLS_Options target;
  target.Assign(source);
  source.ALPNProtocols.emplace_back("changed later");  // a copy, not a shared list
  source.OpenSSL_Options.APIVersion = kyr::oslAPI_1_0;

  EXPECT_EQ(target.CertFile, "client.pem");
  EXPECT_EQ(target.KeyFile, "client.key");
  EXPECT_EQ(target.Password, "pass phrase");
  EXPECT_EQ(target.RootCertFile, "root.pem");
  EXPECT_EQ(target.Version, kyr::tls1_2);
  EXPECT_TRUE(target.VerifyCertificate);
  EXPECT_EQ(target.VerifyDepth, 4);
  EXPECT_EQ(target.ALPNProtocols, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(target.IOHandler, kyr::iohSChannel);
  EXPECT_EQ(target.OpenSSL_Options.APIVersion, kyr::oslAPI_1_1);
  EXPECT_EQ(target.OpenSSL_Options.LibPath, kyr::oslpDefaultFolder);
  EXPECT_EQ(target.SChannel_Options.CertHash, "ab12");
  EXPECT_EQ(target.SChannel_Options.CertStoreName, kyr::scsnRoot);
}

TEST(OptionRecords, ProxyLogThrottleKeepAlive) {
  kyr::TkyrWSProxy_Options proxy;
  EXPECT_FALSE(proxy.Enabled);
  EXPECT_EQ(proxy.Port, 8080);
  EXPECT_EQ(proxy.ProxyType, kyr::pxyHTTP);
  kyr::TkyrSocketProxy_Options socks;
  socks.Enabled = true;
  socks.Host = "proxy";
  socks.Port = 1080;
  socks.ProxyType = kyr::pxySocks5;
  socks.Username = "u";
  socks.Password = "p";
  proxy.Assign(socks);
  EXPECT_TRUE(proxy.Enabled);
  EXPECT_EQ(proxy.Host, "proxy");
  EXPECT_EQ(proxy.Port, 1080);
  EXPECT_EQ(proxy.ProxyType, kyr::pxySocks5);
  EXPECT_EQ(proxy.Username, "u");
  EXPECT_EQ(proxy.Password, "p");

  // UnMaskFrames travels with a WebSocket log record, also through a base reference.
  kyr::TkyrWSLogFile wsLog;
  EXPECT_TRUE(wsLog.UnMaskFrames);
  EXPECT_FALSE(wsLog.Enabled);
  kyr::TkyrWSLogFile other;
  other.Enabled = true;
  other.FileName = "ws.log";
  other.UnMaskFrames = false;
  const kyr::TkyrSocketLogFile& asBase = other;
  wsLog.Assign(asBase);
  EXPECT_TRUE(wsLog.Enabled);
  EXPECT_EQ(wsLog.FileName, "ws.log");
  EXPECT_FALSE(wsLog.UnMaskFrames);
  kyr::TkyrTCPLogFile tcpLog;
  tcpLog.FileName = "tcp.log";
  wsLog.Assign(tcpLog);  // a plain log record leaves UnMaskFrames alone
  EXPECT_EQ(wsLog.FileName, "tcp.log");
  EXPECT_FALSE(wsLog.UnMaskFrames);

  kyr::TkyrWSThrottle throttle;
  EXPECT_FALSE(throttle.Enabled);
  EXPECT_EQ(throttle.BitsPerSec, 0);

  const kyr::TkyrTCPKeepAlive keepAlive;
  EXPECT_FALSE(keepAlive.Enabled);
  EXPECT_EQ(keepAlive.Time, 7200000);
  EXPECT_EQ(keepAlive.Interval, 1000);
}

}  // namespace
