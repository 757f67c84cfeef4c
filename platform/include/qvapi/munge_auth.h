// MUNGE credentials for the first header of a TCP connection.
//
// A sender asks for one credential per connection; its payload is the XDR encoding of
// (sender kind, sender machine, protocol level, receiver machine, receiver daemon kind,
// receiver port), so a receiver can tell that the header was written by the holder of the
// credential and was meant for this daemon: a credential collected on another daemon's port
// (a central manager that is down, a port a user listens on) is no good anywhere else.
// munged decodes a credential once: a second decode fails as replayed, and a credential
// older than its time-to-live fails as expired.
#ifndef QVAPI_MUNGE_AUTH_H
#define QVAPI_MUNGE_AUTH_H

#include <sys/types.h>
#include <string>

#include "qvapi/base/string.h"

// The signed payload of a connection credential.
struct MungePayload {
    int kind = 0;        // sender kind (route-flag kinds, 9 = master daemon, 0 = not set)
    string machine;      // sender's official host name
    int level = 0;       // sender's protocol level
    string receiver;     // the machine the credential is meant for
    int receiverKind = 0;   // the daemon kind it is meant for (the kinds above)
    int receiverPort = 0;   // the port that daemon listens on
};

// What a successful decode yields.
struct MungeIdentity {
    MungePayload payload;
    uid_t uid = (uid_t)-1;   // sender's uid as munged saw it
    gid_t gid = (gid_t)-1;
};

class MungeAuth {
public:
    enum { MAX_CREDENTIAL = 2048 };    // header field 8 holds at most this many bytes
    enum { MAX_NAME = 255 };           // machine names inside the payload

    // The configured socket (the MUNGE_SOCKET keyword); empty clears it.
    static void setSocket(const string& path);
    // Effective socket: the MUNGE_SOCKET environment variable when set and not empty
    // (launchers point every program at a private munged this way), else the configured
    // value, else empty meaning libmunge's default socket.
    static string socket();

    // Returns the credential text, or an empty string when no credential could be made;
    // then *error (when given) holds "MUNGE: cannot encode credential: <reason>".
    // encode() does not log: the caller writes that line once.
    static string encode(const MungePayload& payload, string* error = nullptr);

    // Decodes a credential text. Returns true and fills out, or false with *error holding
    // munged's reason ("Replayed credential", "Invalid credential", "Expired credential", ...)
    // or "malformed credential payload" for a payload this layer did not write.
    static bool decode(const string& text, MungeIdentity& out, string* error = nullptr);

    // Is munged reachable through socket()? Makes and discards a credential; error as encode.
    static bool probe(string* error = nullptr);

    // The payload codec on its own (xdrmem). packPayload fails only for names longer than
    // MAX_NAME; unpackPayload fails unless the bytes are exactly one payload.
    static bool packPayload(const MungePayload& p, std::string& bytes);
    static bool unpackPayload(const void* bytes, int length, MungePayload& p);
};

#endif
