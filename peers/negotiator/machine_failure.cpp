// Machines that fail while they run steps: a startd machine that has missed three updates
// (3 x STARTD_UPDATE_INTERVAL) while steps run on it is down, and the central manager sends
// MachineFailure (2: the step id element, the vector element of the failed machines) to the
// schedd of each such step, once per step and machine until the machine reports again. The
// trigger CmStepCommand with code 2 sends one for any step and machine names on request.
//
// Log line: "NEGOTIATOR: sent MachineFailure (2) for step <id> to <schedd>: machines <names>:
// reply <n>." (-100: the schedd could not be reached).
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "element.h"
#include "machine_failure.h"
#include "qv/vector.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "sched_model.h"
#include "stream.h"

namespace {

// (step, machine) pairs already reported; a machine's pairs go when it reports again.
std::set<std::pair<std::string, std::string> >& reported()
{
    static auto* r = new std::set<std::pair<std::string, std::string> >;
    return *r;
}

}  // namespace

int negotiator_send_machine_failure(const std::string& schedd, const std::string& id,
                                    const std::vector<std::string>& machines)
{
    Thread::ControlYield yield;
    string official, address;
    qv_names_resolve(schedd.c_str(), official, address);
    if (official.empty())
        official = schedd.c_str();
    QvSenderIdentity who = qv_sender_identity();
    who.kind = PEER_KIND_CM;
    int port = ConfigReader::process().getInt("SCHEDD_STREAM_PORT", 9605);
    std::string dest = address.empty() ? std::string(official.data()) : std::string(address.data());
    QvConnection conn;
    int reply = -100;
    if (conn.connectTcp(dest.c_str(), port, QvReceiver{official, PEER_KIND_SCHEDD}, 5, who)) {
        QvStream& s = *conn.stream();
        s.timeout_interval(60);
        unsigned int flag = (3u << 28) | (2u << 24) | 2u;
        Vector<string> names;
        for (const std::string& m : machines)
            names.insert(string(m.c_str()));
        Element* idElem = Element::allocate_string(string(id.c_str()));
        Element* listElem = Element::allocate_string_vector(names);
        bool sent = conn.writeHeader(2, flag) && s.route(idElem) && s.route(listElem) && s.endofrecord(TRUE);
        Element::discard(idElem);
        Element::discard(listElem);
        if (sent) {
            s.decode();
            int r = 0;
            if (s.route(r) && s.skiprecord())
                reply = r;
        }
        if (conn.writeHeader(0, flag & 0xFF000000u))
            s.endofrecord(TRUE);
        conn.close();
    } else {
        dprintfx(D_ALWAYS, "NEGOTIATOR: cannot reach schedd %s: %s\n", schedd.c_str(), conn.error().data());
    }
    std::string list;
    for (const std::string& m : machines)
        list += (list.empty() ? "" : ",") + m;
    dprintfx(D_ALWAYS, "NEGOTIATOR: sent MachineFailure (2) for step %s to %s: machines %s: reply %d.\n", id.c_str(),
             schedd.c_str(), list.c_str(), reply);
    return reply;
}

void negotiator_check_failed_machines()
{
    struct Notice {
        std::string schedd, step, machine;
    };
    std::vector<Notice> due;
    {
        std::lock_guard<std::mutex> g(sched_lock());
        time_t now = time(nullptr);
        int interval = sched_update_interval();
        auto& seen = reported();
        for (auto& kv : sched_machines()) {
            const SchedMachine& m = kv.second;
            if (m.lastUpdate == 0)
                continue;
            if (m.up(now, interval)) {
                for (auto it = seen.begin(); it != seen.end();)
                    it = it->second == m.name ? seen.erase(it) : std::next(it);
                continue;
            }
            for (auto& st : sched_steps()) {
                const SchedStep& step = st.second;
                if (step.state != SchedState::Busy)
                    continue;
                bool on = false;
                for (const std::string& n : step.machines)
                    on = on || n == m.name;
                if (on && seen.insert({step.id, m.name}).second)
                    due.push_back({step.schedd, step.id, m.name});
            }
        }
    }
    for (const Notice& n : due)
        negotiator_send_machine_failure(n.schedd, n.step, {n.machine});
}
