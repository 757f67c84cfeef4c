// What the central manager's client requests share: the caller by its MUNGE identity, the
// steps a request's lists select, and the machine-name rules (client_select.cpp).
#ifndef QV_NEGOTIATOR_CLIENT_SELECT_H
#define QV_NEGOTIATOR_CLIENT_SELECT_H

#include <string>
#include <vector>

#include "qv/vector.h"
#include "qvapi/base/string.h"

class CmdParms;
class InboundTransAction;

struct Caller {
    std::string name;   // "" when the identity is unknown
    bool admin = false;
};

// The caller of the transaction t runs (its MUNGE uid), and whether it is an administrator.
Caller caller_of(InboundTransAction* t);
// The request names the caller: its user id (and a user name, when it has one) are those of
// the MUNGE identity.
bool caller_matches(const CmdParms* p);

struct Selected {
    std::string id, owner, schedd;
};

// The steps of the model the lists select (takes the scheduling lock): the step and job ids,
// or else the users (the steps' owners) and hosts (the steps' schedd machines).
std::vector<Selected> select_steps(const Vector<string>& users, const Vector<string>& hosts,
                                   const Vector<string>& steps, const Vector<string>& jobs);

// Machine names as requests and the model spell them: equal, or equal short names when one
// of them is not qualified.
bool same_host(const std::string& a, const std::string& b);
bool any_host(const Vector<string>& hosts, const std::string& name);
bool holds(const Vector<string>& v, const std::string& s);

// "users a b hosts - steps x jobs -" for the log.
std::string lists_text(const Vector<string>& users, const Vector<string>& hosts, const Vector<string>& steps,
                       const Vector<string>& jobs);

// The schedd of a step the model does not hold: the id less its job and step numbers.
std::string schedd_of(const std::string& id);

#endif
