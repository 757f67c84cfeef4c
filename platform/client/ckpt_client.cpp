// qv_ckpt: a checkpoint order to the step's schedd and the wait for its outcome
// (qvapi/ckpt_api.h).
#include "qvapi/ckpt_api.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ckpt_parms.h"
#include "element.h"
#include "listen.h"
#include "net_process.h"
#include "qvapi/answer_listener.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/socket.h"
#include "qvapi/thread.h"
#include "qvapi/wait_listener.h"
#include "stream.h"

namespace {

// The order goes out under 94; its outcome comes back later under 93, on a connection that the
// listener of this process takes.
const int kCkptOrder = 94;
const int kCkptUpdate = 93;
// The low bits stay free for a transaction code: joined with order 94 (0x5E) the flag is
// 0x1200005E.
const unsigned int kFlagToSchedd = (1u << 28) | (2u << 24);

// The outcome a waiting call takes (one wait at a time in a process).
struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::string step;
    std::string schedd;        // the official name of the step's schedd machine
    // Set under mu by the first outcome. It is also the condition of the wait, so an outcome that
    // arrives before the waiting starts is not lost.
    bool done = false;
    int event = 0;
    int rc = 0;
    int primary = 0;
    int secondary[2] = {0, 0};
    std::string text;
};

// Points to a Wait on the stack of order_and_wait and is null outside that call. Both reading and
// changing it need g_wait_lock.
Wait* g_wait = nullptr;
std::mutex g_wait_lock;

// Puts the text, led by the command name when there is one, into the caller's error record. The
// old message is freed, so error_msg must be null or come from malloc. If the copy fails, the
// length is 0.
int fail(QvCkptRecord* r, int code, const std::string& text)
{
    QvCkptError* e = r->error;
    if (e != nullptr) {
        const char* cmd = dprintf_command();
        std::string line = (cmd != nullptr && *cmd ? std::string(cmd) + ": " : std::string()) + text;
        free(e->error_msg);
        e->error_msg = strdup(line.c_str());
        e->error_msg_len = e->error_msg != nullptr ? static_cast<int>(strlen(e->error_msg)) : 0;
    }
    return code;
}

// "host.job.step" as given, "job.step" on this machine; false when the word is no step id.
bool full_step(const char* word, std::string& step, std::string& host)
{
    std::string w = word != nullptr ? word : "";
    // The word is taken apart from its right end because a host name may hold dots itself:
    // "c1.site.12.0" gives step 0, job 12 and host "c1.site".
    size_t last = w.rfind('.');
    if (last == std::string::npos || last == 0 || last + 1 == w.size())
        return false;
    size_t prev = w.rfind('.', last - 1);
    std::string job = w.substr(prev == std::string::npos ? 0 : prev + 1, last - (prev == std::string::npos ? 0 : prev + 1));
    std::string num = w.substr(last + 1);
    for (const std::string& n : {job, num})
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
            return false;
    // "12.0" has no host part and gets this machine's name; ".12.0" has an empty one and is
    // refused.
    if (prev == std::string::npos || prev == 0) {
        if (prev == 0)
            return false;
        host = qv_local_hostname();
    } else {
        host = w.substr(0, prev);
    }
    // ckpt_update_command compares the step id as exact text, so the id is built on the official
    // host name and not on the form the user typed.
    host = qv_official_host(host.c_str());
    step = host + "." + job + "." + num;
    return true;
}

// CkptUpdate (93): taken only from an authenticated schedd on the step's schedd machine, for
// the step waited for; answered 1.
int ckpt_update_command(QvStream& s, Machine*, void*)
{
    // Held for the whole handler, so order_and_wait cannot clear g_wait and leave the scope of its
    // Wait while the handler still uses it. The lock order is g_wait_lock first, then the mu of
    // the Wait.
    std::lock_guard<std::mutex> wl(g_wait_lock);
    Wait* w = g_wait;
    Element* e = qv_read_schedd_record(
        s, w != nullptr ? w->schedd : std::string(),
        "qv_ckpt: a checkpoint update from %s refused: only the schedd on %s may send it.\n");
    if (e == nullptr)
        return 0;
    CkptUpdateData* u = dynamic_cast<CkptUpdateData*>(e);
    // START and REQUEST only report progress and do not end the wait. Such events, and updates for
    // another step, are still answered below.
    if (u != nullptr && w->step == u->step_id.data() && u->event != CkptUpdateData::START &&
        u->event != CkptUpdateData::REQUEST) {
        std::lock_guard<std::mutex> g(w->mu);
        // A repeated update must not overwrite the outcome that the waiting thread may already be
        // acting on.
        if (!w->done) {
            w->done = true;
            w->event = u->event;
            w->rc = u->return_code;
            w->primary = u->primary_error;
            w->secondary[0] = u->secondary_error[0];
            w->secondary[1] = u->secondary_error[1];
            w->text = u->error_text.data();
            w->cv.notify_all();
        }
    }
    if (e != nullptr)
        Element::discard(e);
    s.encode();
    int one = 1;
    return s.route(one) && s.endofrecord(TRUE);
}

// If the password lookup fails, which includes an entry too large for the buffer, user_name is
// left as it was and the order still carries the uid.
void fill_caller(CkptParms* p)
{
    p->uid = static_cast<int>(getuid());
    struct passwd pw;
    struct passwd* got = nullptr;
    char buf[2048];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &got) == 0 && got != nullptr)
        p->user_name = pw.pw_name;
    p->host_name = qv_local_hostname();
}

// Sends the order; the schedd's answer (1 taken), or a negative code with why set.
int send_order(ApiProcess* p, const std::string& schedd, CkptParms* order, std::string& why)
{
    string name, address;
    int port = 0;
    if (!p->scheddContact(schedd.c_str(), name, address, port)) {
        why = "The schedd of " + schedd + " is not known.";
        return QV_CKPT_NO_CONFIG;
    }
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_CLIENT;
    QvConnection conn;
    // Without a known address the schedd's host name is the destination.
    std::string dest = address.length() > 0 ? std::string(address.data()) : schedd;
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{name, PEER_KIND_SCHEDD}, 5, id)) {
        why = "Cannot connect to the schedd on " + schedd + ": " + conn.error().data() + ".";
        return QV_CKPT_NO_SCHEDD;
    }
    QvStream& s = *conn.stream();
    s.timeout_interval(60);
    if (!conn.writeHeader(kCkptOrder, kFlagToSchedd | kCkptOrder)) {
        why = "Cannot send the checkpoint order to the schedd on " + schedd + ".";
        return QV_CKPT_NO_SCHEDD;
    }
    s.setRouteFlag(kFlagToSchedd | kCkptOrder);
    Element* e = order;
    int answer = 0;
    bool ok = s.route(e) && s.endofrecord(TRUE);
    if (ok) {
        s.decode();
        ok = s.route(answer) && s.skiprecord();
    }
    // This also covers a connection lost after the order was sent, so the code does not prove that
    // the schedd never received it.
    if (!ok) {
        why = "The schedd on " + schedd + " broke off the checkpoint order.";
        return QV_CKPT_NO_SCHEDD;
    }
    // Ends the exchange with code 0. The answer is already in hand, so a failure here does not
    // change the result.
    if (conn.writeHeader(0, kFlagToSchedd))
        s.endofrecord(TRUE);
    conn.close();
    if (answer != 1) {
        why = "The schedd on " + schedd + " did not take the checkpoint order.";
        return QV_CKPT_REFUSED;
    }
    return 1;
}

// Listens for the outcome while the order goes out and until it comes (or the wait ends).
int order_and_wait(QvCkptRecord* r, ApiProcess* p, const std::string& schedd, CkptParms* order)
{
    // The listener must be open before the order is sent, because the order carries its port.
    QvWaitListener listener;
    if (!listener.listen())
        return fail(r, QV_CKPT_NO_LISTENER, "Cannot listen for the outcome of the checkpoint.");
    order->waiting_port = listener.port();
    // registerCommand needs a command table, and a plain client process may not have one yet. The
    // qualified name calls the QvNetProcess version even if a derived class overrides it.
    if (p->command_table == nullptr)
        p->QvNetProcess::initialize(0, nullptr);
    p->registerCommand(kCkptUpdate, "CkptUpdate", ckpt_update_command);
    // The process changes its kind only while it waits; the old value is put back before any
    // result is looked at.
    const int oldKind = p->process_kind;
    p->process_kind = PEER_KIND_WAITING_API;

    // Filled and published before the listener starts and the order leaves, so even an immediate
    // update finds the wait it belongs to.
    Wait wait;
    wait.step = order->step_id.data();
    wait.schedd = schedd;
    {
        std::lock_guard<std::mutex> g(g_wait_lock);
        g_wait = &wait;
    }
    listener.start(p);

    std::string why;
    int rc = send_order(p, schedd, order, why);
    bool got = false;
    if (rc == 1) {
        std::unique_lock<std::mutex> g(wait.mu);
        got = wait.cv.wait_for(g, std::chrono::seconds(QV_CKPT_WAIT), [&] { return wait.done; });
    }
    // Clearing g_wait under its lock waits for a handler that is still running. After that no
    // handler can reach the Wait, so its fields are read below without mu.
    listener.stop();
    {
        std::lock_guard<std::mutex> g(g_wait_lock);
        g_wait = nullptr;
    }
    p->registerCommand(kCkptUpdate, "", nullptr);
    p->process_kind = oldKind;

    if (rc != 1)
        return fail(r, rc, why);
    // The order was taken but no outcome came within QV_CKPT_WAIT seconds; r->result is left
    // untouched.
    if (!got)
        return 1;
    bool ok = wait.event == CkptUpdateData::END && wait.rc == 0;
    // END with code 0 gives 0, END with code 5 gives 5, and another event with code 0 gives -1.
    // The function itself returns 0 in all three cases, since an outcome did arrive.
    r->result = ok ? 0 : (wait.rc != 0 ? wait.rc : -1);
    if (!ok) {
        QvCkptError* e = r->error;
        e->primary_error = wait.primary;
        e->secondary_error[0] = wait.secondary[0];
        e->secondary_error[1] = wait.secondary[1];
        std::string text = wait.text;
        // Text made only of newlines counts as empty and is replaced by the name of the event.
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (text.empty())
            text = std::string("The checkpoint ended with ") + CkptUpdateData::eventName(wait.event) + ".";
        free(e->error_msg);
        e->error_msg = strdup(text.c_str());
        e->error_msg_len = e->error_msg != nullptr ? static_cast<int>(strlen(e->error_msg)) : 0;
    }
    return 0;
}

}  // namespace

int qv_is_KPO()
{
    return 0;
}

// Returns 0 when the order was taken (wait 0) or its outcome arrived (wait 1), and 1 when the
// waiting time ran out. Other values are QV_CKPT_ codes. With wait 1 the caller must also look at
// r->result, because a failed checkpoint returns 0 as well.
int qv_ckpt(QvCkptRecord* r)
{
    if (r == nullptr)
        return QV_CKPT_BAD_ARGUMENT;
    // Must come before the other checks: they report through fail, which needs the error record
    // for its text.
    if (r->error == nullptr)
        return QV_CKPT_BAD_ARGUMENT;
    if (r->version != QV_CKPT_VERSION)
        return fail(r, QV_CKPT_BAD_ARGUMENT, "The interface version must be 340.");
    if (r->action < QV_CKPT_CONTINUE || r->action > QV_CKPT_USER_HOLD || (r->wait != 0 && r->wait != 1))
        return fail(r, QV_CKPT_BAD_ARGUMENT, "The checkpoint request has an unknown action or wait word.");
    // An existing process object is reused. Creating one can throw a QvError, which is turned into
    // the record's text and deleted here, so it does not reach the caller.
    ApiProcess* p = ApiProcess::theApiProcess;
    if (p == nullptr) {
        try {
            p = ApiProcess::create(1);
        } catch (QvError* x) {
            string text;
            x->explain(text);
            delete x;
            return fail(r, QV_CKPT_NO_CONFIG, text.data());
        }
    }
    if (p == nullptr || !p->configured())
        return fail(r, QV_CKPT_NO_CONFIG, "Could not obtain configuration data.");
    // An unset or empty variable means the local cluster; a set one must equal the local cluster's
    // name.
    const char* list = getenv("QV_CLUSTER_LIST");
    QvCluster* local = QvConfig::this_cluster;
    if (list != nullptr && *list != '\0' && (local == nullptr || !(local->name == list)))
        return fail(r, QV_CKPT_NOT_SUPPORTED, "A checkpoint in another cluster is not supported by this build.");
    std::string step, schedd;
    if (!full_step(r->step_id, step, schedd))
        return fail(r, QV_CKPT_BAD_ARGUMENT,
                    std::string("\"") + (r->step_id != nullptr ? r->step_id : "") + "\" is not a valid job step id.");
    // Indexed by the action, so the order of the entries must follow the QV_CKPT_ action values.
    // The range check above keeps the index inside the table.
    static const int types[] = {CkptParms::CKPT_AND_CONTINUE, CkptParms::CKPT_AND_REMOVE, CkptParms::CKPT_AND_VACATE};
    CkptParms* order = new CkptParms();
    // This reference is released once, at the end. A return added between the two would leak the
    // order.
    order->get_ref("qv_ckpt");
    order->step_id = step.c_str();
    order->ckpt_type_ = types[r->action];
    fill_caller(order);
    int rc = 0;
    if (r->wait == 1) {
        rc = order_and_wait(r, p, schedd, order);
    } else {
        std::string why;
        order->waiting_port = -1;
        rc = send_order(p, schedd, order, why);
        // send_order reports success as 1, while callers of qv_ckpt expect 0.
        rc = rc == 1 ? 0 : fail(r, rc, why);
    }
    order->rel_ref("qv_ckpt");
    return rc;
}
