// The simulated startd's report queues (sim_reports.h).
#include "sim_reports.h"

#include "member_cluster.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "hier_data.h"
#include "qv/attributed_list.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/hier_failure.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/status.h"
#include "qvapi/thread.h"
#include "stream.h"

// Delivers reports to the schedds in the background, with one queue and one thread per schedd
// name. sim_queue_report finds or creates the queue, takes references on the report's objects and
// appends it. sender_body takes reports out in order and sends them through send_report, a
// connection for each try, with write_body choosing the form by code. A schedd that cannot be
// reached therefore holds up only its own queue. The two hooks, when set, can veto a status report
// and learn its reply; they run on the sender threads.
bool (*sim_report_wanted)(const std::string&) = nullptr;
void (*sim_report_answered)(const std::string&, int) = nullptr;

namespace {

const int kConnectAttempts = 30;   // one a second while the schedd cannot be reached

// mu guards reports; schedd is set before the thread starts and does not change. Queues are not
// removed, so a pointer to one stays valid after queues_lock() is released.
struct Queue {
    std::string schedd;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<SimReport> reports;
};

std::mutex& queues_lock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<std::string, Queue*>& queues()
{
    static std::map<std::string, Queue*>* q = new std::map<std::string, Queue*>;
    return *q;
}

const char* state_name(int state)
{
    Status st;
    st.state = state;
    return st.stateName();
}

// The report's body on s (the header is written).
bool write_body(QvStream& s, const SimReport& r)
{
    // route() serves reading and writing and wants a variable, so fields of the const report are
    // copied to locals first.
    string id(r.stepId.c_str());
    if (r.code == 102) {
        HierarchicalData* p = r.payload;
        std::vector<std::pair<string, int> > errors = r.errors;
        return qv_route_hier_failure(s, p, errors) != 0;
    }
    if (r.code == 93) {
        Element* e = r.ckpt;
        return e != nullptr && s.route(e);
    }
    // A report that brings its Status is sent with it as it stands; otherwise one is built from
    // the plain fields below.
    if (r.status != nullptr) {
        int when = r.dispatchTime;
        Element* e = r.status;
        return s.route(id) && s.route(when) && s.route(e);
    }
    Status* st = new Status();
    st->get_ref("sim report");
    st->state = r.state;
    st->exit_status = r.waitStatus;
    st->start_time = r.startTime;
    if (!r.message.empty()) {
        st->message = string(r.message.c_str());
        st->message_level = 2;
        st->new_message = 1;
    }
    int when = r.dispatchTime;
    bool ok = s.route(id) && s.route(when);
    if (r.code == 158) {
        // One element: the machine list with this machine's status.
        Element* key = Element::allocate_string(string(qv_local_hostname()));
        QvMachine* m = QvMachine::allocate(*key);
        Element::discard(key);
        auto* list = new AttributedList<QvMachine, Status>();
        if (m != nullptr) {
            auto* a = new AttributedList<QvMachine, Status>::AttributedAssociation(*m);
            // The association has a Status of its own, so the fields are copied and st is still
            // released separately at the end.
            a->attribute->update(*st);
            list->associations.insert_last(a);
        }
        Element* e = list;
        ok = ok && m != nullptr && s.route(e);
        delete list;
    } else {
        Element* e = st;
        ok = ok && s.route(e);
    }
    st->rel_ref("sim report");
    return ok;
}

// One report on a connection of its own: the reply, or -100 when it could not be delivered
// (-101: the schedd could not be reached).
int send_report(const std::string& schedd, const SimReport& r)
{
    int port = ConfigReader::process().getInt("SCHEDD_STATUS_PORT", 9606);
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_STARTD;
    QvConnection conn;
    if (!startd_connect_schedd(conn, schedd, port, id))
        return -101;
    QvStream& s = *conn.stream();
    s.timeout_interval(30);
    // The top byte is 0x42 and the code sits in the low bits: 63 gives 0x4200003F.
    unsigned int flag = (4u << 28) | (2u << 24) | static_cast<unsigned int>(r.code);
    // Stays -100 unless a whole reply is read. The sender does not retry it, since the schedd may
    // already have the report and would get it twice.
    int reply = -100;
    if (conn.writeHeader(r.code, flag)) {
        s.setRouteFlag(flag);
        if (write_body(s, r) && s.endofrecord(TRUE)) {
            s.decode();
            int v = 0;
            if (s.route(v) && s.skiprecord())
                reply = v;
            // Closes the exchange with code 0 and the same top byte, 0x42000000; a failure here
            // does not change the reply already read.
            if (conn.writeHeader(0, flag & 0xFF000000u))
                s.endofrecord(TRUE);
        }
    }
    conn.close();
    return reply;
}

void sender_body(void* arg, void*)
{
    Queue* q = static_cast<Queue*>(arg);
    for (;;) {
        SimReport r;
        {
            std::unique_lock<std::mutex> g(q->mu);
            // The predicate covers a report queued before the wait began as well as a spurious
            // wakeup. The lock ends with this block, so callers can go on queueing during the
            // network work, and a hook may take a lock that a caller of sim_queue_report holds.
            q->cv.wait(g, [&] { return !q->reports.empty(); });
            r = q->reports.front();
            q->reports.pop_front();
        }
        // Failure and checkpoint reports pass by both hooks.
        bool status = r.code != 102 && r.code != 93;
        if (status && sim_report_wanted != nullptr && !sim_report_wanted(r.stepId)) {
            dprintfx(D_ALWAYS, "STARTD: step %s status %s (%d) not sent: the schedd ended its reports.\n",
                     r.stepId.c_str(), state_name(r.state), r.state);
            continue;
        }
        int reply = -101;
        // Up to 30 tries with 29 pauses of a second between them; after that the report is given
        // up and logged with -101. Later reports wait meanwhile, which keeps their order.
        for (int attempt = 0; attempt < kConnectAttempts && reply == -101; attempt++) {
            if (attempt > 0)
                sleep(1);
            reply = send_report(q->schedd, r);
        }
        if (status) {
            dprintfx(D_ALWAYS, "STARTD: step %s status %s (%d) sent to %s: reply %d.\n", r.stepId.c_str(),
                     state_name(r.state), r.state, q->schedd.c_str(), reply);
            // The hook also gets -100 and -101, which are not answers of the schedd.
            if (sim_report_answered != nullptr)
                sim_report_answered(r.stepId, reply);
        } else if (r.code == 93) {
            dprintfx(D_ALWAYS, "STARTD: sent CkptUpdate (93) for step %s to %s: reply %d.\n", r.stepId.c_str(),
                     q->schedd.c_str(), reply);
        } else {
            dprintfx(D_ALWAYS, "STARTD: sent HierarchicalFailureCmd (102) for step %s to %s: reply %d.\n",
                     r.stepId.c_str(), q->schedd.c_str(), reply);
        }
        if (r.payload != nullptr)
            r.payload->rel_ref("sim report");
        if (r.status != nullptr)
            r.status->rel_ref("sim report");
        if (r.ckpt != nullptr)
            r.ckpt->rel_ref("sim report");
    }
}

}  // namespace

void sim_queue_report(const std::string& schedd, const SimReport& r)
{
    Queue* q = nullptr;
    {
        // Held over lookup and creation, so two callers cannot start two threads for one name.
        std::lock_guard<std::mutex> g(queues_lock());
        auto it = queues().find(schedd);
        if (it == queues().end()) {
            q = new Queue;
            q->schedd = schedd;
            queues()[schedd] = q;
            char name[] = "startd report queue";
            Thread::start(ThreadAttrs::defaults(), sender_body, q, nullptr, 0, name);
        } else {
            q = it->second;
        }
    }
    // Taken before the push, because the sender may be done with the report and release it as soon
    // as it is in the queue.
    if (r.payload != nullptr)
        r.payload->get_ref("sim report");
    if (r.status != nullptr)
        r.status->get_ref("sim report");
    if (r.ckpt != nullptr)
        r.ckpt->get_ref("sim report");
    std::lock_guard<std::mutex> g(q->mu);
    q->reports.push_back(r);
    q->cv.notify_one();
}
