#pragma once
// TLS material of the simulator: a certificate from files, or one made at start for loopback use.

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace exsim {

struct CertificatePair {
  std::string certPem;
  std::string keyPem;
};

// A fresh self-signed certificate (EC P-256, SHA-256) for localhost and 127.0.0.1, valid from an hour
// ago for 30 days. Throws std::runtime_error when OpenSSL fails.
CertificatePair MakeLoopbackCertificate();

// A TLS server context (TLS 1.2 and 1.3) holding the given certificate and key.
boost::asio::ssl::context MakeServerContext(const CertificatePair& pair);

// Reads a PEM file whole; throws std::runtime_error when it cannot.
std::string ReadTextFile(const std::string& path);
// Writes text to a file (replacing it); throws std::runtime_error when it cannot.
void WriteTextFile(const std::string& path, const std::string& text);

}  // namespace exsim
