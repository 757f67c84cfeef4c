// qvuserproxy: the pipe protocol from the child's side.
//
// The schedd writes XDR records on the child's standard input and reads its standard output.
// Every flag and acknowledgement is one record with one int; a 0 is followed by a record
// with one string, the explanation. The first record is the owner's credential; the child
// answers its ready flag, then runs one mode.
#ifndef QVUSERPROXY_PROXY_H
#define QVUSERPROXY_PROXY_H

#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "stream.h"

struct ProxyPipes {
    QvStream* in;    // from the schedd
    QvStream* out;   // to the schedd
};

// One int in a record of its own; false when the schedd is gone.
bool proxy_send_flag(ProxyPipes& p, int value);
// A 0 flag and its explanation.
bool proxy_decline(ProxyPipes& p, const string& why);
// The next record's int / file list; false at the end of the input.
bool proxy_read_list(ProxyPipes& p, Vector<string>& list, bool skip = true);

// The modes; each returns the exit status.
int proxy_write_files(ProxyPipes& p);    // "-w"
int proxy_read_files(ProxyPipes& p);     // "-r"
int proxy_copy_files(ProxyPipes& p);     // "-rw"
int proxy_delete_files(ProxyPipes& p);   // "-d"
// "-p" with its values (reparse_mode.cpp); the follow-on mode runs after it.
int proxy_reparse(ProxyPipes& p, const char* modeText);

#endif
