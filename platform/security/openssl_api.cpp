// Loading OpenSSL on first use (see openssl_api.h).
#include "openssl_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "qvapi/base/dprintf.h"

namespace {

#define QV_OSSL_STR2(x) #x
// The second level lets x expand before it is quoted: with OPENSSL_SHLIB_VERSION defined as 3 the
// name ends in .so.3, where QV_OSSL_STR2 alone would quote the macro's name.
#define QV_OSSL_STR(x) QV_OSSL_STR2(x)
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
// The shared objects' names carry the ABI version the headers were built for.
const char* const kCryptoName = "libcrypto.so." QV_OSSL_STR(OPENSSL_SHLIB_VERSION);
const char* const kSslName = "libssl.so." QV_OSSL_STR(OPENSSL_SHLIB_VERSION);
#else
const char* const kCryptoName = "libcrypto.so.1.1";
const char* const kSslName = "libssl.so.1.1";
#endif

// The variables below are written during load, which g_once runs a single time, so they need no
// lock once call_once has returned. A failed load stays failed.
std::once_flag g_once;
QvOpenssl g_api;
bool g_loaded = false;
string g_why;

void* openLibrary(const char* name)
{
    // Never unloaded: OpenSSL keeps per-thread state and exit handlers of its own.
    void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (h == nullptr) {
        const char* e = dlerror();
        g_why = string::format("OpenSSL cannot be loaded (%s): %s", name, e ? e : "unknown error");
    }
    return h;
}

bool resolve(void* handle, const char* lib, const char* name, void** slot)
{
    dlerror();
    *slot = dlsym(handle, name);
    if (*slot == nullptr) {
        g_why = string::format("OpenSSL cannot be used: %s has no function %s", lib, name);
        return false;
    }
    return true;
}

void load()
{
    // libssl depends on libcrypto, so opening libcrypto first reports a missing one under its own
    // name.
    void* crypto = openLibrary(kCryptoName);
    if (crypto == nullptr)
        return;
    void* ssl = openLibrary(kSslName);
    if (ssl == nullptr)
        return;
    // After one missing symbol ok stops further lookups, so g_why keeps the first failure.
    bool ok = true;
#define QV_OSSL_RESOLVE_C(name) \
    ok = ok && resolve(crypto, kCryptoName, #name, reinterpret_cast<void**>(&g_api.name));
// QV_OSSL_PEER_CERT is itself a macro, and QV_OSSL_STR quotes the function name it expands to;
// #name would look up the macro's name.
#define QV_OSSL_RESOLVE_S(name) \
    ok = ok && resolve(ssl, kSslName, QV_OSSL_STR(name), reinterpret_cast<void**>(&g_api.name));
    QV_OSSL_CRYPTO_FUNCS(QV_OSSL_RESOLVE_C)
    QV_OSSL_SSL_FUNCS(QV_OSSL_RESOLVE_S)
#undef QV_OSSL_RESOLVE_C
#undef QV_OSSL_RESOLVE_S
    g_loaded = ok;
}

}  // namespace

const QvOpenssl* qv_openssl(string& why)
{
    std::call_once(g_once, load);
    if (!g_loaded) {
        why = g_why;
        return nullptr;
    }
    return &g_api;
}

const QvOpenssl& qv_openssl_loaded()
{
    // Without a complete load, members of g_api may be null, and calling one would crash with no
    // message.
    if (!g_loaded) {
        dprintfx(D_ALWAYS, "OpenSSL used before it was loaded\n");
        abort();
    }
    return g_api;
}
