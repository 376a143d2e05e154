/*
 * Creates TLS credentials for a loopback server with OpenSSL, loads them into a Boost.Asio server
 * context, and reads and writes whole text files. MakeLoopbackCertificate generates a key, fills
 * in a certificate, signs it with that same key and returns both as PEM text, the form
 * MakeServerContext takes. The OpenSSL objects it allocates are held by Owned pointers, so an
 * exception at a later step still frees them. Its failures go through Check and Fail, which turn
 * OpenSSL's error queue into one exception.
 */
#include "sim_tls.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace exsim {

namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

// Puts the earliest queued OpenSSL error into the message and drops the rest, so that a later
// failure does not report a stale one.
[[noreturn]] void Fail(const char* what) {
  std::string message = std::string("TLS setup failed: ") + what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Issuer and subject are both cert, as it signs itself. The "hash" value is computed from the
// public key, so that key must be set before the call. X509_add_ext stores a copy, which is why
// ext is still freed here.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  Check(ext != nullptr, "certificate extension");
  Check(X509_add_ext(cert, ext.get(), -1) == 1, "adding a certificate extension");
}

// The bytes belong to the BIO and have no terminator, so they are copied out by length.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return {data, static_cast<std::size_t>(length)};
}

}  // namespace

CertificatePair MakeLoopbackCertificate() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");

  Owned<X509> cert(X509_new());
  Check(cert != nullptr, "certificate allocation");
  // Versions count from zero: 2 means X.509 v3, the version that has extensions.
  Check(X509_set_version(cert.get(), 2) == 1, "certificate version");

  // A random serial keeps clients that cache certificates by issuer and serial from mixing up runs.
  unsigned char serialBytes[16];
  Check(RAND_bytes(serialBytes, sizeof serialBytes) == 1, "serial number");
  // With the top bit cleared the serial stays positive in 16 DER bytes: 0xff becomes 0x7f.
  serialBytes[0] &= 0x7f;
  Owned<BIGNUM> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  Check(serial != nullptr && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");

  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr, "validity");
  Check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  // This pointer leads into the certificate and is not freed. The issuer is copied from it, so
  // both entries must be added first.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("localhost");
  const auto* org = reinterpret_cast<const unsigned char*>("exchange-sim");
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) == 1, "subject");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1, "subject");
  Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");

  // The certificate is its own trust anchor, as "openssl req -x509" makes it.
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");

  // Signing comes last because the signature covers every field set above. Success returns the
  // signature's length, hence the test for above 0.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  Owned<BIO> certBio(BIO_new(BIO_s_mem()));
  Owned<BIO> keyBio(BIO_new(BIO_s_mem()));
  Check(certBio != nullptr && keyBio != nullptr, "memory buffer");
  Check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "certificate output");
  Check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key output");
  return {BioText(certBio.get()), BioText(keyBio.get())};
}

boost::asio::ssl::context MakeServerContext(const CertificatePair& pair) {
  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // With the certificate loaded first, OpenSSL checks that the key belongs to it.
  ctx.use_certificate_chain(boost::asio::buffer(pair.certPem));
  ctx.use_private_key(boost::asio::buffer(pair.keyPem), ssl::context::pem);
  return ctx;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the one check below covers opening, writing and flushing.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace exsim
