// qv_cluster_auth: the multicluster key pair, certificate and authorized-keys directory of
// the local cluster (qvapi/admin_requests.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "openssl_api.h"
#include "qvapi/admin_requests.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/records.h"

const char QV_AUTHORIZED_KEYS_DIR[] = "authorized_keys";

namespace {

const int kKeyBits = 2048;
// Ten years of 365 days, leap days not counted: 315360000 seconds.
const long kValidSeconds = 10L * 365 * 24 * 3600;

// Stores the message only when the caller gave a place for it that is still empty, so the first
// error is kept. It returns code, which lets a caller report and return in one statement.
int fail(QvError** error, int code, const std::string& text)
{
    if (error != nullptr && *error == nullptr) {
        const char* cmd = dprintf_command();
        std::string line = (cmd != nullptr && *cmd ? std::string(cmd) + ": " : std::string()) + text + "\n";
        *error = QvError::fromText(D_ALWAYS | D_NOHEADER, 1, nullptr, line.c_str());
    }
    return code;
}

std::string system_text(int e)
{
    char buf[128];
    return qv_linux_strerror_r(e, buf, sizeof buf);
}

std::string openssl_text(const QvOpenssl& o)
{
    // The oldest queued error names the cause; the rest of the queue is cleared below so that it
    // does not turn up in a later message.
    unsigned long e = o.ERR_get_error();
    if (e == 0)
        return "unknown OpenSSL error";
    char buf[256];
    o.ERR_error_string_n(e, buf, sizeof buf);
    o.ERR_clear_error();
    return buf;
}

// "/etc/qv/key" gives "/etc/qv", "/key" gives "/" and "key" gives ".".
std::string dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Opens path for a new file of exactly mode; -1 with why set when it exists or fails.
int create_exclusive(const std::string& path, mode_t mode, std::string& why)
{
    // O_EXCL makes the open fail when the name exists in any form, so a file made since the check
    // in create_all() is not overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why = "The file " + path + " cannot be created: " + system_text(errno) + ".";
        return -1;
    }
    // open() reduces the mode by the umask: 0644 under a umask of 077 would become 0600. fchmod
    // sets the exact mode.
    if (fchmod(fd, mode) != 0) {
        why = "The mode of " + path + " cannot be set: " + system_text(errno) + ".";
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

// The key pair; null with why set.
EVP_PKEY* make_key(const QvOpenssl& o, std::string& why)
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = o.EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    // The chain stops at the first step that fails, so a null ctx is not used and the generation
    // runs only after the key size is set.
    if (ctx == nullptr || o.EVP_PKEY_keygen_init(ctx) <= 0 ||
        o.EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_RSA_KEYGEN_BITS, kKeyBits, nullptr) <=
            0 ||
        o.EVP_PKEY_keygen(ctx, &key) <= 0) {
        why = "The key pair cannot be made: " + openssl_text(o) + ".";
        key = nullptr;
    }
    // The context is freed on success and failure alike; the finished key does not depend on it
    // and belongs to the caller.
    if (ctx != nullptr)
        o.EVP_PKEY_CTX_free(ctx);
    return key;
}

// A self-signed certificate for machine; null with why set.
X509* make_certificate(const QvOpenssl& o, EVP_PKEY* key, const std::string& machine, const std::string& cluster,
                       std::string& why)
{
    X509* x = o.X509_new();
    // Each step below runs only while ok holds, so one failure skips the rest, and a null x is not
    // passed on.
    bool ok = x != nullptr;
    // The version field counts from 0, so 2 means X.509 version 3.
    ok = ok && o.X509_set_version(x, 2) == 1;
    // The serial number is the clock in seconds, so two certificates made within one second share
    // it.
    ok = ok && o.ASN1_INTEGER_set(o.X509_get_serialNumber(x), static_cast<long>(time(nullptr))) == 1;
    ok = ok && o.X509_gmtime_adj(o.X509_getm_notBefore(x), 0) != nullptr;
    ok = ok && o.X509_gmtime_adj(o.X509_getm_notAfter(x), kValidSeconds) != nullptr;
    ok = ok && o.X509_set_pubkey(x, key) == 1;
    // The name still belongs to the certificate: entries added to it change the certificate
    // directly, and it must not be freed here.
    X509_NAME* name = ok ? o.X509_get_subject_name(x) : nullptr;
    const unsigned char* cn = reinterpret_cast<const unsigned char*>(machine.c_str());
    const unsigned char* ou = reinterpret_cast<const unsigned char*>(cluster.c_str());
    ok = ok && name != nullptr && o.X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1;
    ok = ok && (cluster.empty() || o.X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, ou, -1, -1, 0) == 1);
    // Issuer and subject are the same name, as a self-signed certificate needs. The signature
    // comes last because it covers all the fields set before.
    ok = ok && o.X509_set_issuer_name(x, name) == 1;
    ok = ok && o.X509_sign(x, key, o.EVP_sha256()) > 0;
    if (!ok) {
        why = "The certificate cannot be made: " + openssl_text(o) + ".";
        if (x != nullptr)
            o.X509_free(x);
        return nullptr;
    }
    return x;
}

// Writes with write(f) into the new file path of mode; false with why set.
template <class W>
bool write_new(const std::string& path, mode_t mode, W write, std::string& why)
{
    int fd = create_exclusive(path, mode, why);
    if (fd < 0)
        return false;
    // From here on the stream owns the descriptor and fclose closes it; only when fdopen fails
    // must fd be closed by hand.
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        why = "The file " + path + " cannot be written: " + system_text(errno) + ".";
        close(fd);
        unlink(path.c_str());
        return false;
    }
    bool ok = write(f);
    // Each call stands left of "&& ok", so it runs even after an earlier failure and the stream is
    // closed in any case. The flush has to precede fsync, which cannot see data still in the stdio
    // buffer.
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        why = "The file " + path + " cannot be written.";
        // A partly written file is removed, since it would make the next attempt fail as existing
        // already.
        unlink(path.c_str());
    }
    return ok;
}

// Key and certificate are first made in memory; then the directory, the key file and the
// certificate file are created in that order. When writing a file fails, what was created before
// it is removed again, so the request can be repeated.
int create_all(QvError** error, const std::string& keyFile, const std::string& certFile, const std::string& cluster)
{
    // The directory lies beside the key file, wherever the certificate is: "/a/key.pem" gives
    // "/a/authorized_keys".
    const std::string keysDir = dir_of(keyFile) + "/" + QV_AUTHORIZED_KEYS_DIR;
    // Nothing is made while any of the three exists.
    for (const std::string& p : {keyFile, certFile, keysDir}) {
        struct stat st;
        // lstat also finds a symbolic link whose target is missing.
        if (lstat(p.c_str(), &st) == 0)
            return fail(error, QV_ADMIN_REQ_EXISTS, p + " exists already; it is not overwritten.");
    }
    string why;
    const QvOpenssl* op = qv_openssl(why);
    if (op == nullptr)
        return fail(error, QV_ADMIN_REQ_SYSTEM, std::string(why.data()) + ".");
    const QvOpenssl& o = *op;
    std::string text;
    EVP_PKEY* key = make_key(o, text);
    if (key == nullptr)
        return fail(error, QV_ADMIN_REQ_SYSTEM, text);
    X509* cert = make_certificate(o, key, qv_local_hostname(), cluster, text);
    if (cert == nullptr) {
        o.EVP_PKEY_free(key);
        return fail(error, QV_ADMIN_REQ_SYSTEM, text);
    }
    int rc = 0;
    if (mkdir(keysDir.c_str(), 0700) != 0 || chmod(keysDir.c_str(), 0700) != 0) {
        rc = fail(error, errno == EEXIST ? QV_ADMIN_REQ_EXISTS : QV_ADMIN_REQ_SYSTEM,
                  "The directory " + keysDir + " cannot be created: " + system_text(errno) + ".");
    } else if (!write_new(keyFile, 0600,
                          [&](FILE* f) {
                              // No cipher and no passphrase are given, so the key is stored
                              // unencrypted and the mode 0600 is what keeps other users from
                              // reading it.
                              return o.PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
                          },
                          text)) {
        rmdir(keysDir.c_str());
        rc = fail(error, QV_ADMIN_REQ_SYSTEM, text);
    } else if (!write_new(certFile, 0644, [&](FILE* f) { return o.PEM_write_X509(f, cert) == 1; }, text)) {
        unlink(keyFile.c_str());
        rmdir(keysDir.c_str());
        rc = fail(error, QV_ADMIN_REQ_SYSTEM, text);
    }
    o.X509_free(cert);
    o.EVP_PKEY_free(key);
    // Success also fills *error, with a message, so a caller must judge the outcome by the return
    // code and not by the pointer.
    if (rc == 0 && error != nullptr && *error == nullptr)
        *error = QvError::fromText(D_ALWAYS | D_NOHEADER, 0, nullptr,
                                   ("The key " + keyFile + ", the certificate " + certFile +
                                    " and the directory " + keysDir + " were created.\n")
                                       .c_str());
    return rc;
}

}  // namespace

int qv_cluster_auth(int version, QvError** error, void** records)
{
    // records is a list ended by a null pointer and must hold exactly one record, so the caller's
    // array needs at least two slots.
    if (version != 340 || records == nullptr || records[0] == nullptr || records[1] != nullptr)
        return fail(error, QV_ADMIN_REQ_BAD_ARGUMENT, "A version of 340 and one record are needed.");
    const QvClusterAuthRecord* rec = static_cast<const QvClusterAuthRecord*>(records[0]);
    if (rec->operation != 0)
        return fail(error, QV_ADMIN_REQ_BAD_ARGUMENT, "The operation " + std::to_string(rec->operation) +
                                                          " is not known.");
    ApiProcess* p = ApiProcess::obtain(error);
    if (p == nullptr)
        return QV_ADMIN_REQ_NO_MCLUSTER;
    QvCluster* local = QvConfig::this_cluster;
    QvMCluster* mc = local != nullptr ? local->getMCluster() : nullptr;
    if (mc == nullptr)
        return fail(error, QV_ADMIN_REQ_NO_MCLUSTER, "No multicluster environment found.");
    // The names are copied before rel_ref() gives the reference back, because mc must not be used
    // after it.
    std::string keyFile = mc->ssl_key_file.data();
    std::string certFile = mc->ssl_certificate_file.data();
    std::string cluster = local->name.data();
    mc->rel_ref("qv_cluster_auth");
    if (keyFile.empty() || certFile.empty())
        return fail(error, QV_ADMIN_REQ_NO_MCLUSTER,
                    "The cluster stanza names no ssl_key_file or no ssl_certificate_file.");
    return create_all(error, keyFile, certFile, cluster);
}
