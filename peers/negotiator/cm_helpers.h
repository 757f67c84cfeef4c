// Small pieces every command of the central-manager stand-in uses.
#ifndef QV_NEGOTIATOR_CM_HELPERS_H
#define QV_NEGOTIATOR_CM_HELPERS_H

#include <string>

#include "machine.h"
#include "qvapi/base/string.h"
#include "stream.h"

class QvConnection;

// For the stand-in's command-line clients (--command, --fence, --unfence): the API process
// made and conn opened to the configured central manager (stream timeout 60 s), its name in
// *name; 0, or 2 with the reason printed.
int negotiator_client_connect(QvConnection& conn, string* name);

// The sending machine's name, "(unknown)" without one.
inline std::string peer_name(Machine* m)
{
    if (m == nullptr)
        return "(unknown)";
    string n = m->getMyName();
    return n.data();
}

// One int in a record of its own; nonzero when it went out.
inline int reply_int(QvStream& s, int value)
{
    s.encode();
    if (!s.route(value))
        return 0;
    return s.endofrecord(TRUE);
}

#endif
