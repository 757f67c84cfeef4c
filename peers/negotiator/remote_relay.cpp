// Relayed user commands (remote_relay.h).
#include "remote_relay.h"

#include <pwd.h>

#include <cstdlib>

#include "cm_helpers.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/commands.h"
#include "qvapi/config_reader.h"
#include "qvapi/modify_parms.h"
#include "qvapi/peer_identity.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/thread.h"
#include "stream.h"

namespace {

// Kept per thread, so requests served at the same time on different threads do not see each
// other's user.
thread_local bool t_relayed = false;
thread_local std::string t_user;

}  // namespace

void negotiator_relay_end()
{
    t_relayed = false;
    t_user.clear();
}

// Null means that no relayed request is being served; a pointer to an empty string means that one
// is, but its user was refused.
const std::string* negotiator_relayed_user() { return t_relayed ? &t_user : nullptr; }

bool negotiator_relayed_caller(const CmdParms* p, const char* what, int code, Caller* out)
{
    // False leaves both out and the thread's state as they were. From here on the result is true
    // even for a refusal, so the caller must look for an empty name in out.
    if (p == nullptr || p->remote_parms == nullptr)
        return false;
    *out = Caller();
    t_relayed = true;   // refused: nobody
    t_user.clear();
    const PeerIdentity* who = nullptr;
    if (Thread::origin_thread != nullptr)
        if (Thread* th = Thread::origin_thread->current())
            who = th->identity;
    const char* cluster = p->remote_parms->origcluster.data();
    // The record's user name is believed only on the word of an authenticated, non-transient
    // schedd connected over TCP; any other peer ends with out and t_user empty.
    if (who == nullptr || !who->authenticated || who->transport != PEER_TRANSPORT_TCP ||
        who->kind != PEER_KIND_SCHEDD || who->transient) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: %s (%d) for user %s of cluster %s refused: not relayed by a schedd of this "
                           "cluster.\n",
                 what, code, p->user_name.data(), cluster);
        return true;
    }
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(1024));
    struct passwd* res = nullptr;
    // The name must exist in the local user database and carry the same uid as the record. If the
    // record says uid 1001 and the name resolves to 1002, the request is refused. A missing entry
    // gives return code 0 with res null, hence the separate test.
    bool known = buf != nullptr && !p->user_name.empty() &&
            getpwnam_r(p->user_name.data(), &pw, buf, 1024, &res) == 0 && res != nullptr &&
            static_cast<int>(pw.pw_uid) == p->uid;
    // The strings in pw point into buf, so pw must not be read after this; the uid was compared
    // above.
    free(buf);
    if (!known) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: %s (%d) from %s for user %s uid %d of cluster %s refused: not a user "
                           "here.\n",
                 what, code, who->machine.data(), p->user_name.data(), p->uid, cluster);
        return true;
    }
    out->name = p->user_name.data();
    // Set only after both checks passed, which is what turns the refused state into a named user.
    t_user = out->name;
    for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
        out->admin = out->admin || out->name == a.data();
    dprintfx(D_ALWAYS, "NEGOTIATOR: %s (%d) from %s for user %s uid %d of cluster %s.\n", what, code,
             who->machine.data(), p->user_name.data(), p->uid, cluster);
    return true;
}

int negotiator_relayed_modify_reply(QvStream& s, int reply, QvModifyParms* p, const std::string& text)
{
    s.encode();
    if (!s.route(reply) || !s.endofrecord(TRUE))
        return 0;
    // A zero reply is complete with its single integer; the second record follows only for other
    // values.
    if (reply == 0)
        return 1;
    Vector<string> reasons;
    reasons.insert(string(text.c_str()));
    Element* lists[] = {Element::allocate_int_vector(p->codes), Element::allocate_string_vector(p->step_ids),
                        Element::allocate_string_vector(reasons)};
    // The reasons only for a peer that knows them.
    bool ok = true;
    int n = 0;
    for (Element* e : lists) {
        // n is 2 at the third list, the reasons: a peer at version 149 or lower gets just the
        // first two, one at 150 gets all three. After a failed route nothing more is sent, but the
        // loop goes on so that each list is still released.
        ok = ok && e != nullptr && (n++ == 2 && s.peer_version() <= 149 ? true : s.route(e));
        if (e != nullptr)
            e->deallocate();
    }
    return ok && s.endofrecord(TRUE);
}
