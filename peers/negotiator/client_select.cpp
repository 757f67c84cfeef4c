// What the central manager's client requests share (client_select.h).
#include "client_select.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "qvapi/cmd_parms.h"
#include "net_process.h"
#include "qvapi/commands.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "sched_model.h"
#include "transaction.h"

// An empty name means the caller could not be identified, and admin then stays false. Callers test
// the name before they compare it with a step's owner.
Caller caller_of(InboundTransAction* t)
{
    Caller c;
    const PeerIdentity* who = nullptr;
    if (Thread::origin_thread != nullptr)
        if (Thread* th = Thread::origin_thread->current())
            who = th->identity;
    if (who == nullptr || !who->authenticated || who->uid == (uid_t)-1)
        return c;
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(1024));
    if (buf != nullptr && getpwuid_qv(who->uid, &pw, &buf, 1024) == 0)
        c.name = pw.pw_name;
    // Freed only after the name has been copied into c, since the strings of a passwd entry lie in
    // the caller's buffer. If malloc failed, buf is null and free does nothing.
    free(buf);
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    c.admin = !c.name.empty() && p != nullptr && t->stream != nullptr && p->verify_sec_admin(*t->stream);
    return c;
}

namespace {

std::string short_name(const std::string& n)
{
    return n.substr(0, n.find('.'));
}

}  // namespace

// Machine names as the request and the model spell them: equal, or equal short names when
// one of them is not qualified.
bool same_host(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    // Two qualified names must be equal in full, so "node1.a" and "node1.b" differ, while "node1"
    // matches either of them by its short name.
    bool qualified = a.find('.') != std::string::npos && b.find('.') != std::string::npos;
    return !qualified && short_name(a) == short_name(b);
}

bool any_host(const Vector<string>& hosts, const std::string& name)
{
    for (int i = 0; i < hosts.size(); i++)
        if (same_host(hosts[i].data(), name))
            return true;
    return false;
}

bool holds(const Vector<string>& v, const std::string& s)
{
    for (int i = 0; i < v.size(); i++)
        if (s == v[i].data())
            return true;
    return false;
}

// The result holds copies, so callers use it after the scheduling lock is released; a step may
// have changed or gone by then. The function takes the lock itself and must not be called with it
// held.
std::vector<Selected> select_steps(const Vector<string>& users, const Vector<string>& hosts,
                                   const Vector<string>& steps, const Vector<string>& jobs)
{
    std::vector<Selected> out;
    std::lock_guard<std::mutex> g(sched_lock());
    // One step or job id is enough to make the users and hosts lists count for nothing.
    bool byIds = steps.size() > 0 || jobs.size() > 0;
    for (auto& kv : sched_steps()) {
        const SchedStep& st = kv.second;
        bool take = false;
        if (byIds) {
            // A step id ends in its step number, so "s.12.3" belongs to job "s.12".
            std::string job = kv.first.substr(0, kv.first.rfind('.'));
            take = holds(steps, kv.first) || holds(jobs, job);
        } else {
            // An empty list sets no limit, and with both given a step must meet both. A request
            // with all four lists empty therefore selects every step of the model.
            take = (users.size() == 0 || holds(users, st.owner)) && (hosts.size() == 0 || any_host(hosts, st.schedd));
        }
        if (take)
            out.push_back({kv.first, st.owner, st.schedd});
    }
    return out;
}

// "users a b hosts - steps x jobs -" for the log.
std::string lists_text(const Vector<string>& users, const Vector<string>& hosts, const Vector<string>& steps,
                       const Vector<string>& jobs)
{
    std::string t;
    const Vector<string>* lists[] = {&users, &hosts, &steps, &jobs};
    const char* names[] = {"users", "hosts", "steps", "jobs"};
    for (int k = 0; k < 4; k++) {
        t += std::string(k ? " " : "") + names[k];
        if (lists[k]->size() == 0)
            t += " -";
        for (int i = 0; i < lists[k]->size(); i++)
            t += std::string(" ") + (*lists[k])[i].data();
    }
    return t;
}

// The schedd of a step the model does not hold: the id less its job and step numbers.
std::string schedd_of(const std::string& id)
{
    size_t last = id.rfind('.');
    // An id without a dot comes back whole. The test for 0 keeps last - 1 below from wrapping
    // round to the largest size_t. For "host.a.12.3" the result is "host.a"; for "host.3", with
    // one dot only, it is "host".
    if (last == std::string::npos || last == 0)
        return id;
    size_t prev = id.rfind('.', last - 1);
    return prev == std::string::npos ? id.substr(0, last) : id.substr(0, prev);
}

bool caller_matches(const CmdParms* p)
{
    const PeerIdentity* who = nullptr;
    if (Thread::origin_thread != nullptr)
        if (Thread* th = Thread::origin_thread->current())
            who = th->identity;
    if (p == nullptr || who == nullptr || !who->authenticated)
        return false;
    if (!who->userMatches(static_cast<uid_t>(p->uid)))
        return false;
    // The user id has already matched here. An empty user name is accepted, but one that is given
    // must match the same identity as well.
    return p->user_name.empty() || who->userMatches(p->user_name);
}
