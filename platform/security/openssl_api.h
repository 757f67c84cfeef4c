// OpenSSL, loaded when a process first needs it.
//
// Only the daemons that talk TLS to other clusters (and the schedd's hold check words) use
// OpenSSL; every other program (the commands, the starter and its helpers) would pay for
// mapping and relocating libssl and libcrypto at each start. So no program links them: the
// first user loads both with dlopen and resolves every function below, and a library or a
// symbol that is missing fails that use with a clear error instead of the whole program.
//
// The headers give the functions' types only; nothing here may call an OpenSSL function
// or use an inline helper (sk_*_num, ...) directly, or the program links it again.
#ifndef QV_SECURITY_OPENSSL_API_H
#define QV_SECURITY_OPENSSL_API_H

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "qvapi/base/string.h"

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#define QV_OSSL_PEER_CERT SSL_get1_peer_certificate
#else
#define QV_OSSL_PEER_CERT SSL_get_peer_certificate
#endif

// The functions of libcrypto the program uses.
#define QV_OSSL_CRYPTO_FUNCS(F)                                                                \
    F(ERR_get_error) F(ERR_peek_error) F(ERR_clear_error) F(ERR_error_string_n)               \
    F(X509_free) F(X509_get_ext_d2i) F(X509_get_subject_name) F(X509_NAME_get_text_by_NID)    \
    F(X509_verify_cert_error_string) F(GENERAL_NAMES_free) F(ASN1_STRING_get0_data)           \
    F(ASN1_STRING_length) F(OPENSSL_sk_num) F(OPENSSL_sk_value) F(HMAC) F(EVP_sha256)          \
    QV_OSSL_KEYGEN_FUNCS(F)

// The functions that make a key pair and a self-signed certificate (qv_cluster_auth).
#define QV_OSSL_KEYGEN_FUNCS(F)                                                                \
    F(EVP_PKEY_CTX_new_id) F(EVP_PKEY_keygen_init) F(EVP_PKEY_CTX_ctrl) F(EVP_PKEY_keygen)    \
    F(EVP_PKEY_CTX_free) F(EVP_PKEY_free) F(X509_new) F(X509_set_version)                     \
    F(X509_get_serialNumber) F(ASN1_INTEGER_set) F(X509_gmtime_adj) F(X509_getm_notBefore)    \
    F(X509_getm_notAfter) F(X509_set_pubkey) F(X509_NAME_add_entry_by_txt)                    \
    F(X509_set_issuer_name) F(X509_sign) F(PEM_write_PrivateKey) F(PEM_write_X509)

// The functions of libssl.
#define QV_OSSL_SSL_FUNCS(F)                                                                   \
    F(TLS_server_method) F(TLS_client_method) F(SSL_CTX_new) F(SSL_CTX_free) F(SSL_CTX_ctrl)  \
    F(SSL_CTX_use_certificate_chain_file) F(SSL_CTX_use_PrivateKey_file)                      \
    F(SSL_CTX_check_private_key) F(SSL_CTX_load_verify_locations) F(SSL_CTX_set_cipher_list)  \
    F(SSL_CTX_set_verify) F(SSL_new) F(SSL_free) F(SSL_set_fd) F(SSL_ctrl) F(SSL_accept)      \
    F(SSL_connect) F(SSL_get_error) F(SSL_get_verify_result) F(SSL_get_version)               \
    F(SSL_session_reused) F(QV_OSSL_PEER_CERT) F(SSL_pending) F(SSL_read) F(SSL_write)        \
    F(SSL_shutdown)

#define QV_OSSL_MEMBER(name) decltype(&::name) name;

struct QvOpenssl {
    QV_OSSL_CRYPTO_FUNCS(QV_OSSL_MEMBER)
    QV_OSSL_SSL_FUNCS(QV_OSSL_MEMBER)
};

#undef QV_OSSL_MEMBER

// The loaded functions, loading them on the first call (thread-safe; tried once per
// process). nullptr when OpenSSL cannot be loaded; why then tells what is missing.
const QvOpenssl* qv_openssl(string& why);

// The functions once qv_openssl has succeeded: for code that only runs on objects OpenSSL
// made (a session's descriptor), so the load cannot be pending there.
const QvOpenssl& qv_openssl_loaded();

#endif
