// OpenSSL's libssl and libcrypto, loaded on the first TLS use rather than linked.
//
// Linked, the two libraries are mapped and relocated at every start of every program that links the
// network layer (about 1.8 MiB resident, most of the peak of a small plain ws:// client) although a plain
// connection never calls them. The entry points the TLS handler and context use are looked up once, on
// the first TLS session, from the libraries of the major version these headers declare.
//
// Only the TLS sources include this header: it brings OpenSSL's declarations, which give each entry point
// its exact type (through decltype, which names a function without referring to its symbol).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kyr::platform::detail {

// Every entry point in use; a new OpenSSL call in the TLS sources is added here first.
#define KYR_OPENSSL_ENTRY_POINTS(X)         \
  X(BIO_ctrl)                               \
  X(BIO_free)                               \
  X(BIO_new)                                \
  X(BIO_s_mem)                              \
  X(CRYPTO_get_ex_new_index)                \
  X(ERR_clear_error)                        \
  X(ERR_error_string_n)                     \
  X(ERR_get_error)                          \
  X(ERR_peek_error)                         \
  X(EVP_sha256)                             \
  X(SSL_CIPHER_get_name)                    \
  X(SSL_CTX_check_private_key)              \
  X(SSL_CTX_ctrl)                           \
  X(SSL_CTX_free)                           \
  X(SSL_CTX_get_cert_store)                 \
  X(SSL_CTX_load_verify_locations)          \
  X(SSL_CTX_new)                            \
  X(SSL_CTX_set1_cert_store)                \
  X(SSL_CTX_set_alpn_protos)                \
  X(SSL_CTX_set_default_passwd_cb)          \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_verify_paths)       \
  X(SSL_CTX_set_options)                    \
  X(SSL_CTX_use_PrivateKey_file)            \
  X(SSL_CTX_use_certificate_chain_file)     \
  X(SSL_connect)                            \
  X(SSL_ctrl)                               \
  X(SSL_free)                               \
  X(SSL_get0_alpn_selected)                 \
  X(SSL_get0_param)                         \
  X(SSL_get_current_cipher)                 \
  X(SSL_get_error)                          \
  X(SSL_get_ex_data)                        \
  X(SSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(SSL_get_verify_result)                  \
  X(SSL_get_version)                        \
  X(SSL_new)                                \
  X(SSL_read_ex)                            \
  X(SSL_set1_host)                          \
  X(SSL_set_connect_state)                  \
  X(SSL_set_ex_data)                        \
  X(SSL_set_fd)                             \
  X(SSL_set_read_ahead)                     \
  X(SSL_set_verify)                         \
  X(SSL_set_verify_depth)                   \
  X(SSL_shutdown)                           \
  X(SSL_write_ex)                           \
  X(TLS_client_method)                      \
  X(X509_NAME_print_ex)                     \
  X(X509_STORE_CTX_get_current_cert)        \
  X(X509_STORE_CTX_get_error)               \
  X(X509_STORE_CTX_get_error_depth)         \
  X(X509_STORE_CTX_get_ex_data)             \
  X(X509_STORE_CTX_set_error)               \
  X(X509_STORE_free)                        \
  X(X509_STORE_load_locations)              \
  X(X509_STORE_new)                         \
  X(X509_STORE_set_default_paths)           \
  X(X509_VERIFY_PARAM_set1_ip_asc)          \
  X(X509_VERIFY_PARAM_set_hostflags)        \
  X(X509_digest)                            \
  X(X509_get_issuer_name)                   \
  X(X509_get_subject_name)                  \
  X(X509_verify_cert_error_string)

struct TOpenSSL {
// A declarator cannot take parentheses around the name.
#define KYR_OPENSSL_POINTER(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  KYR_OPENSSL_ENTRY_POINTS(KYR_OPENSSL_POINTER)
#undef KYR_OPENSSL_POINTER
};

// The entry points, the libraries loaded on the first call (from any thread); throws ETLSError naming
// the library or entry point that is missing, on that call and every later one.
const TOpenSSL& OpenSSL();

// Whether a call of OpenSSL() has loaded the libraries; no loading is started by asking.
bool OpenSSLLoaded() noexcept;

}  // namespace kyr::platform::detail
