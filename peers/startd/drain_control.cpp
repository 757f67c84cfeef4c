// StartdDrain (205) and StartdResume (206) from the master (see drain_control.h).
#include "drain_control.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "command_driver.h"
#include "job_step.h"
#include "machine.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/peer_identity.h"
#include "qvapi/stand_in_codes.h"
#include "qvapi/thread.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Holds what the startd has been told to stop starting and changes it on orders from the master.
// An order goes through StartdOrderInbound::do_command, which reads the whole record, checks the
// sender and only then edits the state: two flags for the whole startd and a set of class names.
// The start-order check and the machine report consult that same state through the functions at
// the end, so g_mu is held around every access. The handlers take effect once
// startd_register_drain has registered them.
std::mutex g_mu;
bool g_drained = false;
bool g_flushed = false;
std::set<std::string> g_classes;

// The identity hangs on the current thread, so this must be called on the thread that serves the
// connection. Null means there is no thread object or it carries no identity.
const PeerIdentity* caller()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

bool fromOwnMaster(const PeerIdentity* who)
{
    if (who == nullptr || !who->authenticated || who->kind != PEER_KIND_MASTER ||
        qv_hostname_compare(who->machine.data(), qv_local_hostname()) != 0)
        return false;
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    // A daemon_uid of -1 means no account is set; without that test a sender whose uid is also -1
    // would match it.
    return who->uid == 0 || (p != nullptr && p->daemon_uid != (uid_t)-1 && who->uid == p->daemon_uid);
}

// Takes no lock itself: the caller must hold g_mu. The set is sorted, so classes drained as
// "small" then "large" read "large small".
std::string classList()
{
    std::string out;
    for (const std::string& c : g_classes)
        out += (out.empty() ? "" : " ") + c;
    return out.empty() ? "none" : out;
}

template <int Code>
class StartdOrderInbound : public InboundTransAction {
public:
    StartdOrderInbound(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        const char* name = Code == QV_CODE_STARTD_DRAIN ? "StartdDrain" : "StartdResume";
        int flush = 0, n = 0;
        std::vector<std::string> classes;
        stream->decode();
        // The count is bounded before the loop, so a bad n cannot make it read or store more than
        // 1024 names.
        bool ok = stream->route(flush) && stream->route(n) && n >= 0 && n <= 1024;
        for (int i = 0; ok && i < n; i++) {
            string c;
            ok = stream->route(c);
            classes.push_back(c.data());
        }
        if (!ok || !stream->skiprecord()) {
            dprintfx(D_ALWAYS, "STARTD: %s could not be read.\n", name);
            status = 0;
            stream->close_descriptor();
            return;
        }
        const PeerIdentity* who = caller();
        if (!fromOwnMaster(who)) {
            dprintfx(D_ALWAYS, "STARTD: %s from %s refused: only the master of this machine may send it.\n", name,
                     who != nullptr ? who->describe().data() : "an unknown peer");
            return;
        }
        // "allclasses" counts only when it stands alone; in a list of two or more it is handled as
        // an ordinary class name.
        bool whole = classes.empty() || (classes.size() == 1 && classes[0] == "allclasses");
        {
            std::lock_guard<std::mutex> lock(g_mu);
            if (Code == QV_CODE_STARTD_DRAIN) {
                if (whole) {
                    g_drained = true;
                    // A flush is sticky: flush=1 followed by a drain with flush=0 still reports
                    // "Flush", until the whole startd is resumed. With class names the flush value
                    // has no effect.
                    g_flushed = g_flushed || flush != 0;
                } else {
                    g_classes.insert(classes.begin(), classes.end());
                }
                dprintfx(D_ALWAYS, "STARTD: %s (classes: %s).\n",
                         whole ? (flush != 0 ? "flushed" : "drained") : "classes drained", classList().c_str());
            } else {
                if (whole) {
                    g_drained = g_flushed = false;
                    g_classes.clear();
                } else {
                    // Resuming named classes leaves g_drained and g_flushed alone, so a startd
                    // drained as a whole goes on refusing their steps.
                    for (const std::string& c : classes)
                        g_classes.erase(c);
                }
                dprintfx(D_ALWAYS, "STARTD: resumed (drained classes: %s).\n", classList().c_str());
            }
        }
        // Called after the lock's block has ended, because building the report calls
        // startd_drain_state and startd_class_drained, which lock g_mu themselves.
        startd_update_now();
    }
};

}  // namespace

void startd_register_drain(QvNetProcess* p)
{
    p->registerCommand(QV_CODE_STARTD_DRAIN, "StartdDrain", CommandDriver<StartdOrderInbound<QV_CODE_STARTD_DRAIN>>::run);
    p->registerCommand(QV_CODE_STARTD_RESUME, "StartdResume",
                       CommandDriver<StartdOrderInbound<QV_CODE_STARTD_RESUME>>::run);
}

std::string startd_drain_state()
{
    std::lock_guard<std::mutex> lock(g_mu);
    // Both flags are set after a flush, so g_flushed has to be tested first.
    return g_flushed ? "Flush" : g_drained ? "Drain" : "";
}

bool startd_class_drained(const std::string& cls)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_classes.count(cls) != 0;
}

bool startd_drained()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_drained || g_flushed;
}

bool startd_refuses_start(Job* job, const std::string& id)
{
    std::string cls;
    UiLink<Step>* cur = nullptr;
    // The lookup needs no lock. With a null job or no matching step cls stays empty, and the
    // whole-startd flags below still apply.
    for (Step* s = job != nullptr ? job->firstStep(cur) : nullptr; s != nullptr; s = job->nextStep(cur))
        if (s->step_id == string(id.c_str())) {
            cls = s->step_class.data();
            break;
        }
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_drained || g_flushed) {
        dprintfx(D_ALWAYS, "STARTD: the start order for step %s is refused: the startd is %s.\n", id.c_str(),
                 g_flushed ? "flushed" : "drained");
        return true;
    }
    if (g_classes.count(cls) != 0) {
        dprintfx(D_ALWAYS, "STARTD: the start order for step %s is refused: class %s is drained.\n", id.c_str(),
                 cls.c_str());
        return true;
    }
    return false;
}
