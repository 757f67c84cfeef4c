// MUNGE credentials: encode and decode through libmunge, payload through libtirpc xdrmem.
#include "qvapi/munge_auth.h"
#include "qvapi/thread.h"

#include <munge.h>
#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Guards configured_socket, which setSocket may replace while another thread is building a
// context.
std::mutex socket_lock;
std::string configured_socket;

// A munge context pointed at the effective socket; null when libmunge cannot make one.
munge_ctx_t newContext(std::string& error)
{
    munge_ctx_t ctx = munge_ctx_create();
    if (ctx == nullptr) {
        error = "cannot create a MUNGE context";
        return nullptr;
    }
    // An empty path leaves the option unset, so libmunge uses its built-in socket.
    string path = MungeAuth::socket();
    if (!path.empty()) {
        munge_err_t e = munge_ctx_set(ctx, MUNGE_OPT_SOCKET, path.data());
        if (e != EMUNGE_SUCCESS) {
            // The message belongs to the context, so it is copied into error before the context is
            // destroyed.
            const char* why = munge_ctx_strerror(ctx);
            error = why ? why : munge_strerror(e);
            munge_ctx_destroy(ctx);
            return nullptr;
        }
    }
    return ctx;
}

std::string contextError(munge_ctx_t ctx, munge_err_t e)
{
    const char* why = ctx ? munge_ctx_strerror(ctx) : nullptr;
    return why ? why : munge_strerror(e);
}

// Moves one name in either direction: encoding reads s, decoding replaces it. The MAX_NAME limit
// holds both ways, and a longer name fails rather than being cut.
bool xdrName(XDR* x, std::string& s, bool decoding)
{
    if (decoding) {
        // With p preset to buf, xdr_string fills this array instead of allocating; the extra byte
        // holds the terminating NUL.
        char buf[MungeAuth::MAX_NAME + 1];
        char* p = buf;
        if (!xdr_string(x, &p, MungeAuth::MAX_NAME))
            return false;
        s.assign(p);
        return true;
    }
    if (s.size() > (size_t)MungeAuth::MAX_NAME)
        return false;
    // xdr_string takes a writable pointer for both directions but only reads through it when
    // encoding.
    char* p = const_cast<char*>(s.c_str());
    return xdr_string(x, &p, MungeAuth::MAX_NAME);
}

}  // namespace

void MungeAuth::setSocket(const string& path)
{
    std::lock_guard<std::mutex> g(socket_lock);
    configured_socket.assign(path.data(), path.length());
}

string MungeAuth::socket()
{
    // The environment is read on each call and wins over setSocket; an empty variable counts as
    // unset.
    const char* env = getenv("MUNGE_SOCKET");
    if (env != nullptr && *env != '\0')
        return string(env);
    std::lock_guard<std::mutex> g(socket_lock);
    return string(configured_socket.c_str());
}

// Writes kind, machine, level, receiver, receiver kind and receiver port in that order, which
// unpackPayload must follow exactly. bytes is left alone on failure.
bool MungeAuth::packPayload(const MungePayload& p, std::string& bytes)
{
    std::string machine(p.machine.data(), p.machine.length());
    std::string receiver(p.receiver.data(), p.receiver.length());
    if (machine.size() > (size_t)MAX_NAME || receiver.size() > (size_t)MAX_NAME)
        return false;
    // six words and two padded names
    std::vector<char> buf(6 * 4 + 2 * (MAX_NAME + 4));
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    int kind = p.kind, level = p.level, rkind = p.receiverKind, rport = p.receiverPort;
    bool ok = xdr_int(&x, &kind) && xdrName(&x, machine, false) && xdr_int(&x, &level) &&
              xdrName(&x, receiver, false) && xdr_int(&x, &rkind) && xdr_int(&x, &rport);
    if (ok)
        bytes.assign(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    return ok;
}

bool MungeAuth::unpackPayload(const void* bytes, int length, MungePayload& p)
{
    if (bytes == nullptr || length <= 0)
        return false;
    // xdrmem wants a writable buffer even for decoding
    std::vector<char> buf((const char*)bytes, (const char*)bytes + length);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_DECODE);
    int kind = 0, level = 0, rkind = 0, rport = 0;
    std::string machine, receiver;
    // The position must end exactly at length, so a payload with bytes left over is refused like
    // one that is too short.
    bool ok = xdr_int(&x, &kind) && xdrName(&x, machine, true) && xdr_int(&x, &level) &&
              xdrName(&x, receiver, true) && xdr_int(&x, &rkind) && xdr_int(&x, &rport) &&
              xdr_getpos(&x) == (u_int)length;
    xdr_destroy(&x);
    if (!ok)
        return false;
    // p is written only after the whole payload has decoded, so a failure leaves the caller's
    // object as it was.
    p.kind = kind;
    p.machine = string(machine.c_str());
    p.level = level;
    p.receiver = string(receiver.c_str());
    p.receiverKind = rkind;
    p.receiverPort = rport;
    return true;
}

// Returns the credential text, or an empty string with the reason in error when error is given.
string MungeAuth::encode(const MungePayload& p, string* error)
{
    static const char prefix[] = "MUNGE: cannot encode credential: ";
    std::string payload;
    if (!packPayload(p, payload)) {
        if (error)
            *error = string(prefix) + "machine name too long";
        return string();
    }
    std::string why;
    munge_ctx_t ctx = newContext(why);
    if (ctx == nullptr) {
        if (error)
            *error = string(prefix) + why.c_str();
        return string();
    }
    char* cred = nullptr;
    munge_err_t e;
    {
        // The inner block ends the yield as soon as munged has answered, before the result is
        // handled.
        Thread::ControlYield yield;   // a round trip to munged
        e = munge_encode(&cred, ctx, payload.data(), (int)payload.size());
    }
    string result;
    if (e != EMUNGE_SUCCESS || cred == nullptr) {
        if (error)
            *error = string(prefix) + contextError(ctx, e).c_str();
    } else if (strlen(cred) > (size_t)MAX_CREDENTIAL) {
        if (error)
            *error = string(prefix) + "credential longer than 2048 bytes";
    } else {
        result = string(cred);
    }
    // Reached on success and failure alike; free accepts the null left by a failed encode. The
    // context goes last because contextError reads its message from it.
    free(cred);
    munge_ctx_destroy(ctx);
    return result;
}

// The uid and gid put into out are those munged recorded for the process that made the credential,
// not values from the payload. out changes only on success.
bool MungeAuth::decode(const string& text, MungeIdentity& out, string* error)
{
    if (text.empty()) {
        if (error)
            *error = "no credential";
        return false;
    }
    // A NUL inside the text makes strlen stop short of length; libmunge would see just the part
    // before it.
    if (text.length() > MAX_CREDENTIAL || (int)strlen(text.data()) != text.length()) {
        if (error)
            *error = "malformed credential";
        return false;
    }
    std::string why;
    munge_ctx_t ctx = newContext(why);
    if (ctx == nullptr) {
        if (error)
            *error = string(why.c_str());
        return false;
    }
    void* buf = nullptr;
    int len = 0;
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    munge_err_t e;
    {
        Thread::ControlYield yield;   // a round trip to munged
        e = munge_decode(text.data(), ctx, &buf, &len, &uid, &gid);
    }
    bool ok = false;
    if (e != EMUNGE_SUCCESS) {
        if (error)
            *error = string(contextError(ctx, e).c_str());
    } else if (!unpackPayload(buf, len, out.payload)) {
        if (error)
            *error = "malformed credential payload";
    } else {
        out.uid = uid;
        out.gid = gid;
        ok = true;
    }
    free(buf);   // libmunge allocates the payload even for some failures (replayed, expired)
    munge_ctx_destroy(ctx);
    return ok;
}

// Tests encoding alone, by making a throwaway credential; error carries the reason encode gives.
bool MungeAuth::probe(string* error)
{
    MungePayload p;
    p.machine = "probe";
    p.receiver = "probe";
    string cred = encode(p, error);
    return !cred.empty();
}
