// What a submitter may set in a job and what the schedd sets itself; the job numbers handed
// out, with the uid each went to.
#include "arrival_guard.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "job_step.h"
#include "qvapi/credential.h"
#include "qvapi/peer_identity.h"
#include "qvapi/step_parts.h"
#include "qvapi/thread.h"

namespace {

// One job number that has been handed out and not yet used: when is the time expire() measures its
// age from, and uid is what qm_take_jobid() compares the caller with.
struct HandedOut {
    uid_t uid;
    time_t when;
};

// mu guards all three containers. The methods do not lock: the caller must already hold mu.
// byNumber alone decides whether a number is kept; order may still list numbers that are gone, so
// its length is not the count of kept numbers.
struct JobidTable {
    std::mutex mu;
    std::map<int, HandedOut> byNumber;
    std::deque<int> order;              // numbers in the order they were handed out
    std::map<uid_t, int> perUid;        // numbers kept per uid

    void drop(std::map<int, HandedOut>::iterator it)
    {
        // The count is lowered before the erase because the uid is read through the iterator,
        // which the erase invalidates. A uid whose count reaches 0 leaves the map, so perUid does
        // not grow with callers that have no numbers left.
        auto u = perUid.find(it->second.uid);
        if (u != perUid.end() && --u->second <= 0)
            perUid.erase(u);
        byNumber.erase(it);
    }
    // Drops the expired numbers and those the order queue holds for numbers already gone.
    void expire(time_t now)
    {
        while (!order.empty()) {
            auto it = byNumber.find(order.front());
            // With a lifetime of 3600, a number handed out at time 1000 is kept at 4599 (age 3599)
            // and dropped at 4600.
            if (it != byNumber.end() && now - it->second.when < kJobidLifetime)
                break;
            if (it != byNumber.end())
                drop(it);
            order.pop_front();
        }
    }
    // The oldest number kept for uid (any uid when all is true).
    void dropOldest(uid_t uid, bool all)
    {
        for (auto o = order.begin(); o != order.end(); ++o) {
            auto it = byNumber.find(*o);
            if (it == byNumber.end() || (!all && it->second.uid != uid))
                continue;
            drop(it);
            // Erasing from a deque invalidates the loop's iterator, so the method must return
            // right after it.
            order.erase(o);
            return;
        }
    }
};

JobidTable& jobids()
{
    // Never deleted, so no destructor runs at exit while another thread may still use the table.
    static JobidTable* t = new JobidTable;   // lives as long as the process
    return *t;
}

}  // namespace

uid_t qm_caller_uid()
{
    if (Thread::origin_thread == nullptr)
        return static_cast<uid_t>(-1);
    Thread* t = Thread::origin_thread->current();
    const PeerIdentity* id = t != nullptr ? t->identity : nullptr;
    // An identity that is present but not authenticated counts as no caller, so its uid is never
    // returned.
    return id != nullptr && id->authenticated ? id->uid : static_cast<uid_t>(-1);
}

void qm_note_jobid_handed_out(int number, uid_t uid)
{
    JobidTable& t = jobids();
    std::lock_guard<std::mutex> g(t.mu);
    time_t now = time(nullptr);
    t.expire(now);
    auto old = t.byNumber.find(number);
    // Dropping the former entry first lowers its holder's count. Overwriting it below would leave
    // that count one too high.
    if (old != t.byNumber.end())
        t.drop(old);
    // Room is made before the insertion: a uid holding 256 numbers loses one here and is back at
    // 256 after the increment below.
    if (t.perUid[uid] >= kJobidsPerUid)
        t.dropOldest(uid, false);
    if (static_cast<int>(t.byNumber.size()) >= kJobidsKept)
        t.dropOldest(uid, true);
    t.byNumber[number] = HandedOut{uid, now};
    t.perUid[uid]++;
    t.order.push_back(number);
}

QmJobidUse qm_take_jobid(int number, uid_t uid)
{
    JobidTable& t = jobids();
    std::lock_guard<std::mutex> g(t.mu);
    // Expiry runs first, so a number past its lifetime is answered as JOBID_UNKNOWN. The lookup
    // and the drop share one lock, so two callers cannot both take the same number.
    t.expire(time(nullptr));
    auto it = t.byNumber.find(number);
    if (it == t.byNumber.end())
        return JOBID_UNKNOWN;
    if (it->second.uid != uid)
        return JOBID_OTHER_UID;
    t.drop(it);   // its entry in the order queue goes when it reaches the front
    return JOBID_TAKEN;
}

int qm_jobids_kept()
{
    JobidTable& t = jobids();
    std::lock_guard<std::mutex> g(t.mu);
    return static_cast<int>(t.byNumber.size());
}

bool qm_owner_may_use_group(Credential& c, string* why)
{
    auto refuse = [&](const string& text) {
        if (why != nullptr)
            *why = text;
        return false;
    };
    if (c.gid < 0)
        return refuse(string::format("gid %d is not a group", c.gid));
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwnam_r(c.user_name.data(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return refuse(string::format("owner %s has no account", c.user_name.data()));
    // Tested before any membership check, so an owner whose uid is not 0 is refused group 0 even
    // when the group database lists them in it.
    if (c.gid == 0 && pw.pw_uid != 0)
        return refuse(string::format("group 0 belongs to root only, the owner is %s", c.user_name.data()));
    auto allow = [&]() {
        struct group gr;
        struct group* g = nullptr;
        std::vector<char> gbuf(16384);
        // A gid without an entry in the group database is still accepted, with its decimal text as
        // the name: gid 1234 gives "1234".
        if (getgrgid_r(static_cast<gid_t>(c.gid), &gr, gbuf.data(), gbuf.size(), &g) == 0 && g != nullptr)
            c.group_name = g->gr_name;
        else
            c.group_name = string::format("%d", c.gid);
        return true;
    };
    if (static_cast<gid_t>(c.gid) == pw.pw_gid)
        return allow();
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        // A too small array makes getgrouplist fail and normally put the needed count in n. If n
        // did not grow, doubling it (64 to 128) keeps the loop from repeating the same call.
        if (n <= static_cast<int>(groups.size()))
            n = static_cast<int>(groups.size()) * 2;
        groups.resize(static_cast<size_t>(n));
    }
    for (int i = 0; i < n; i++)
        if (groups[static_cast<size_t>(i)] == static_cast<gid_t>(c.gid))
            return allow();
    return refuse(string::format("gid %d is not a group of %s", c.gid, c.user_name.data()));
}

int qm_reset_schedd_fields(Job* job, const string& host, int number)
{
    if (job == nullptr)
        return 0;
    int now = static_cast<int>(time(nullptr));
    job->schedd_host = host;
    job->number = number;
    job->queue_key = number;
    job->id = host + string::format(".%d", number);
    job->submit_time = now;
    int dropped = 0;
    int i = 0;
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur), i++) {
        st->number = i;
        st->createId();
        // The count has to be read before removeDispatchData() takes the machines away.
        dropped += st->machineCount();
        st->removeDispatchData();
        st->state = 0;
        st->prev_state = 0;
        st->recorded_state = 0;
        st->state_change_time = now;
        st->start_time = 0;
        st->completion_time = 0;
        st->completion_code = 0;
        st->dispatch_count = 0;
        st->wall_clock_used = 0;
        st->user_hold_time = 0;
        // A hold_type of 3 becomes 1, and 2 becomes 0.
        st->hold_type &= 1;   // a user hold is the submitter's to ask for; a system hold is not
        ContextList<Node>::cursor_t nc = nullptr;
        for (Node* n = st->nodes.list.next(nc); n != nullptr; n = st->nodes.list.next(nc)) {
            ContextList<Task>::cursor_t tc = nullptr;
            for (Task* t = n->tasks.list.next(tc); t != nullptr; t = n->tasks.list.next(tc))
                t->instances.clearList();
        }
    }
    return dropped;
}
