// User commands of another cluster's users, relayed by an inbound schedd of this cluster
// (cancel 39, hold 40, priority 38): the record carries its remote part, and the user the
// schedd resolved here stands in for the caller (remote_relay.cpp).
#ifndef QV_NEGOTIATOR_REMOTE_RELAY_H
#define QV_NEGOTIATOR_REMOTE_RELAY_H

#include <string>

#include "client_select.h"

class CmdParms;
class InboundTransAction;
class QvHoldParms;
class QvModifyParms;
class QvStream;

// Is p a relayed command (it has a remote part)? Then *out is its user: the record's user
// when the peer is a schedd of this cluster (MUNGE) and the name and uid are a local user's
// (admin: the name is in QUORV_ADMIN); else empty (every step refused). what names the
// request in the log line.
// While the request is served, negotiator_caller_user() answers with that user (the orders
// the request triggers check the steps' owners against it); negotiator_relay_end() ends it.
bool negotiator_relayed_caller(const CmdParms* p, const char* what, int code, Caller* out);
void negotiator_relay_end();
// The relayed user of the request this thread serves, or none.
const std::string* negotiator_relayed_user();

// The hold request of a client or of a relaying schedd, already read (client_requests.cpp):
// applies it and sends the one-int answer; the record is released.
void negotiator_hold_request(InboundTransAction* t, QvHoldParms* p);

// The answer to a relayed modify: the int in a record of its own; when it is not 0, a second
// record with the modification codes, the step ids and the reasons (text). 1 when sent.
int negotiator_relayed_modify_reply(QvStream& s, int reply, QvModifyParms* p, const std::string& text);

#endif
