// The machines and the cluster as qvstatus sees them at the central manager.
//
// A startd's MachineUpdate is stored only from a startd-kind peer authenticated as a daemon,
// and only under that peer's own machine; a schedd's SendQvMachine and ScheddShutdown only
// from an authenticated schedd, under its machine. The queries are answered to any
// authenticated caller. Log lines:
//   "NEGOTIATOR: received QueryCluster (18) from <machine>: <result>."
//   "NEGOTIATOR: received QueryMachines (32) from <machine>: <n> machine(s)."
#include "machine_status.h"
#include "meshvale_fixture.h"

#include "machine_details.h"

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client_select.h"
#include "command_driver.h"
#include "machine.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/machine_status_wire.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "sched_model.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Keeps the latest report of each machine's startd and schedd in memory and answers the cluster
// and machine queries. negotiator_status_startd() and negotiator_status_schedd() write the records
// under the machine name that daemonMachine() takes from the connection's identity; the two
// daemons of one machine share a record and each sets its own fields. QueryMachines copies the
// records, merges in the scheduler's busy counts and the machine stanza, and sends one entry per
// reporting machine, while QueryCluster is built without the records. lock() guards the record map
// and sched_lock() the scheduler's; they are taken one after the other, not nested.
struct Reported {
    bool startd = false;
    time_t startdAt = 0;
    StartdReportWire report;
    bool schedd = false;
    bool scheddDown = true;
    int runState = 7;
    int total = 0, pending = 0, removePending = 0, running = 0, starting = 0;
};

std::mutex& lock()
{
    // Allocated once and not deleted, so the mutex stays usable by threads that still run while
    // the process exits; the map below is kept the same way.
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<std::string, Reported>& reported()
{
    static std::map<std::string, Reported>* r = new std::map<std::string, Reported>;
    return *r;
}

// The identity hangs on the current thread, so this has to run on the thread that serves the
// connection. NULL means that no identity is known, and the callers treat it as not authenticated.
const PeerIdentity* caller()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

// The sending daemon's machine when it is an authenticated daemon of that kind, else "".
std::string daemonMachine(int kind)
{
    // Each condition has to hold: a transient identity, or a daemon of another kind, gets the
    // empty name, and the status functions then store nothing.
    const PeerIdentity* who = caller();
    if (who == nullptr || !who->authenticated || who->transient || who->kind != kind || !who->isDaemon())
        return "";
    return who->machine.data();
}

std::string callerName()
{
    const PeerIdentity* who = caller();
    return who != nullptr ? std::string(who->machine.data()) : std::string("(unknown)");
}

bool authenticatedCaller()
{
    const PeerIdentity* who = caller();
    return who != nullptr && who->authenticated;
}

// The machine stanzas of this cluster (not the default one, not another cluster's machines),
// in file order.
std::vector<const ConfigStanza*> machineStanzas()
{
    std::vector<const ConfigStanza*> out;
    ConfigReader& c = ConfigReader::process();
    for (int i = 0; i < c.stanzaCount(); i++) {
        const ConfigStanza* st = c.stanza(i);
        if (st != nullptr && strcmp(st->type(), "machine") == 0 && !st->isDefault() &&
            !qv_is_remote_machine(string(st->name())))
            out.push_back(st);
    }
    return out;
}

// value must be given in lower case, since only the stanza's text is lowered: "Alt" in the file
// matches "alt". A stanza without the key counts as "false".
std::vector<string> stanzasWith(const std::vector<const ConfigStanza*>& machines, const char* key, const char* value)
{
    std::vector<string> out;
    for (const ConfigStanza* st : machines) {
        string v(st->get(key, "false"));
        v.toLower();
        if (v == value)
            out.push_back(string(st->name()));
    }
    return out;
}

ResourceStatusWire parseResource(const string& word);

ClusterStatusWire clusterStatus()
{
    ConfigReader& c = ConfigReader::process();
    ClusterStatusWire w;
    std::vector<const ConfigStanza*> machines = machineStanzas();
    w.central_managers = stanzasWith(machines, "central_manager", "true");
    // The alternates are appended after the stanzas marked "true", so the primary central manager
    // comes first in the list.
    for (const string& n : stanzasWith(machines, "central_manager", "alt"))
        w.central_managers.push_back(n);
    w.active_cm = qv_local_hostname();
    // When the local host is one of the listed central managers, its stanza's spelling replaces
    // the local one, so that active_cm is textually equal to an entry of the list.
    for (const string& n : w.central_managers)
        if (qv_hostname_compare(n.data(), w.active_cm.data()) == 0)
            w.active_cm = n;
    w.negotiator_interval = c.getInt("NEGOTIATOR_INTERVAL", 60);
    w.machine_list = c.getList("MACHINE_LIST");
    // Only an undefined MACHINE_LIST falls back to the stanzas; one that is defined but empty
    // stays empty.
    if (!c.defined("MACHINE_LIST"))
        for (const ConfigStanza* st : machines)
            w.machine_list.push_back(string(st->name()));
    w.submit_only = stanzasWith(machines, "submit_only", "true");
    w.scheduler_type = c.get("SCHEDULER_TYPE", "QV_DEFAULT");
    if (w.scheduler_type.empty())
        w.scheduler_type = "QV_DEFAULT";
    w.schedule_by_resources = c.getList("SCHEDULE_BY_RESOURCES");
    negotiator_meshvale_flags(w.meshvale_configured, w.meshvale_active);
    // FLOATING_RESOURCES = name(total) ...: no step holds any under the FIFO stand-in, so
    // what is available is the whole total.
    for (const string& word : c.getList("FLOATING_RESOURCES")) {
        if (w.floating_resources.size() >= QV_STATUS_MAX_ITEMS)
            break;
        ResourceStatusWire r = parseResource(word);
        w.floating_resources.push_back(FloatingResourceWire{r.name, r.available, r.total});
    }
    return w;
}

// "licA(2)" -> licA, 2; a resource without a count has 0.
ResourceStatusWire parseResource(const string& word)
{
    std::string t(word.data());
    ResourceStatusWire r;
    size_t open = t.find('(');
    if (open != std::string::npos) {
        // atoll stops at the closing parenthesis: for "licA(2)" it reads "2)" and gives 2. Text
        // that does not start with a number gives 0.
        r.total = atoll(t.c_str() + open + 1);
        t = t.substr(0, open);
    }
    r.name = t.c_str();
    r.available = r.total;
    return r;
}

// One machine's record: the reports, the scheduler's placements and the stanza.
MachineStatusWire machineStatus(const std::string& name, const Reported& r, time_t now, int interval, int busy,
                                int slots, const ConfigStanza* st)
{
    MachineStatusWire m;
    m.name = name.c_str();
    m.architecture = r.report.architecture;
    m.opsys = r.report.opsys;
    // 7 is reported both for a schedd that never reported and for one that shut down. The job
    // counts below are not reset by a shutdown, so they remain those of the last report.
    m.schedd_state = (r.schedd && !r.scheddDown) ? r.runState : 7;
    m.total_jobs = r.total;
    m.pending_jobs = r.pending;
    m.remove_pending_jobs = r.removePending;
    m.running_jobs = r.running;
    m.starting_jobs = r.starting;
    m.running_tasks = busy;
    m.load_average = r.report.load_average;
    m.free_virtual_memory = r.report.free_swap;
    m.physical_memory = r.report.physical_memory;
    m.free_disk = r.report.free_disk;
    m.cpus = r.report.cpus;
    m.custom_metric = r.report.custom_metric;
    // With an interval of 30 a startd is up until 90 seconds after its last update and down from
    // the 91st. A startdAt of 0, set by negotiator_status_startd_down(), is always too old.
    bool up = r.startd && now - r.startdAt <= 3 * interval;
    // Down outranks the state the startd last sent, which outranks the one derived from the slots.
    // Without a sent state and with 4 slots, 0 running tasks show Idle, 2 show Running and 4 show
    // Busy.
    if (!up)
        m.startd_state = "Down";
    else if (!r.report.state.empty())
        m.startd_state = r.report.state;
    else if (busy == 0)
        m.startd_state = "Idle";
    else
        m.startd_state = busy >= slots ? "Busy" : "Running";
    if (st != nullptr) {
        // -1 marks a machine whose stanza has no max_starters of its own, so it differs from a
        // configured number.
        m.max_tasks = st->own("max_starters") != nullptr ? st->getInt("max_starters", -1) : -1;
        for (const string& w : st->getList("resources"))
            if (m.resources.size() < QV_STATUS_MAX_ITEMS)
                m.resources.push_back(parseResource(w));
        for (const string& a : st->getList("adapter_stanzas"))
            if (m.adapters.size() < QV_STATUS_MAX_ITEMS)
                m.adapters.push_back(a);
    }
    return m;
}

bool wanted(const std::string& name, int flags, const std::vector<string>& hosts)
{
    // Without bit 64 the host list is ignored and every machine matches. With the bit set an empty
    // list matches none.
    if (!(flags & 64))
        return true;
    for (const string& h : hosts)
        if (qv_hostname_compare(h.data(), name.c_str()) == 0)
            return true;
    return false;
}

class QueryCluster : public InboundTransAction {
public:
    QueryCluster(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        QvStream& s = *stream;
        int flags = 0;
        s.decode();
        // The request is consumed to the end of its record before the stream turns to encoding; a
        // request that does not decode gets no reply.
        status = s.route(flags) && s.skiprecord();
        if (!status)
            return;
        int rc = authenticatedCaller() ? 0 : -17;
        ClusterStatusWire w = clusterStatus();
        s.encode();
        int one = 1;
        // A refused caller receives only the -17. The 1 and the cluster data follow a 0, so the
        // reader has to check the first number before it reads on.
        status = s.route(rc) && (rc != 0 || (s.route(one) && qv_route_cluster_status(s, w))) && s.endofrecord(TRUE);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received QueryCluster (18) from %s: %d.\n", callerName().c_str(), rc);
    }
};

class QueryMachines : public InboundTransAction {
public:
    QueryMachines(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        QvStream& s = *stream;
        int flags = 0, filter = 0;
        std::vector<string> hosts;
        s.decode();
        status = s.route(flags) && s.route(filter) && qv_route_names(s, hosts, QV_WIRE_MAX_COUNT) && s.skiprecord();
        if (!status) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: received QueryMachines (32) from %s: the request did not decode.\n",
                     callerName().c_str());
            return;
        }
        int rc = authenticatedCaller() ? 0 : -17;
        std::vector<MachineStatusWire> out;
        // For a refused caller out stays empty, so nothing is gathered and the log line shows 0
        // machines.
        if (rc == 0)
            collect(flags, hosts, out, filter);
        s.encode();
        int n = static_cast<int>(out.size());
        int admin = rc == 0 && caller_of(this).admin ? 1 : 0;
        // The count goes ahead of the entries because the reader needs it to know how many follow.
        status = s.route(rc) && (rc != 0 || (s.route(admin) && s.route(n)));
        // The loop ends at the first entry that fails to go out. The long data follows its own
        // entry directly and only for filter 0, the same condition under which collect() fills it.
        for (size_t i = 0; status && rc == 0 && i < out.size(); i++)
            status = qv_route_machine_status(s, out[i]) && (filter != 0 || qv_route_machine_long(s, out[i].more));
        status = status && s.endofrecord(TRUE);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received QueryMachines (32) from %s: %d machine(s).\n",
                 callerName().c_str(), n);
    }

private:
    static void collect(int flags, const std::vector<string>& hosts, std::vector<MachineStatusWire>& out, int filter)
    {
        // The records are copied under the lock and merged afterwards, so a long answer does not
        // hold up the daemons' reports.
        std::map<std::string, Reported> copy;
        {
            std::lock_guard<std::mutex> g(lock());
            copy = reported();
        }
        std::map<std::string, std::pair<int, int>> busy;   // running tasks, slots
        {
            // lock() has been released by now. Keeping the two scopes apart means that no order
            // between the locks has to be observed here.
            std::lock_guard<std::mutex> g(sched_lock());
            for (const auto& kv : sched_machines())
                busy[kv.first] = {kv.second.busyTotal, kv.second.maxStarters};
        }
        std::map<std::string, const ConfigStanza*> stanzas;
        for (const ConfigStanza* st : machineStanzas())
            stanzas.emplace(st->name(), st);
        time_t now = time(nullptr);
        int interval = sched_update_interval();
        // The loop runs over the records, not the stanzas: a configured machine from which no
        // daemon has reported is missing from the answer.
        for (const auto& kv : copy) {
            if (!wanted(kv.first, flags, hosts))
                continue;
            // The scheduler's map and the stanzas are looked up by the exact name, unlike
            // wanted(), which compares host names. A machine the scheduler does not know counts as
            // 0 tasks on 1 slot.
            auto b = busy.find(kv.first);
            int tasks = b != busy.end() ? b->second.first : 0;
            int slots = b != busy.end() ? b->second.second : 1;
            auto st = stanzas.find(kv.first);
            out.push_back(machineStatus(kv.first, kv.second, now, interval, tasks, slots,
                                        st != stanzas.end() ? st->second : nullptr));
            // Fills the entry just appended in place, so this has to stay after the push_back and
            // before the next one.
            if (filter == 0)
                negotiator_machine_details(out.back().more, kv.first, kv.second.report, kv.second.startdAt,
                                           st != stanzas.end() ? st->second : nullptr);
        }
    }
};

}  // namespace

void negotiator_register_status(QvNetProcess* p)
{
    p->registerCommand(QV_QUERY_CLUSTER_CODE, "QueryCluster", CommandDriver<QueryCluster>::run);
    p->registerCommand(QV_QUERY_MACHINES_CODE, "QueryMachines", CommandDriver<QueryMachines>::run);
}

bool negotiator_status_startd(NetStream& s, const std::string& claimed, std::string& detail, bool* drained,
                              std::set<std::string>* classes)
{
    int version = 0;
    StartdReportWire r;
    // The data is read before the sender is checked, so the stream is advanced in the same way for
    // a refused sender. A version other than 1 or 2 leaves full false.
    bool full = s.route(version) && (version == 1 || version == 2) && qv_route_startd_report(s, r, version);
    std::string m = daemonMachine(PEER_KIND_STARTD);
    if (m.empty()) {
        detail += " (not stored: not an authenticated startd)";
        return false;
    }
    // A differing claimed name is only noted for the log; the authenticated machine name decides
    // where the report goes.
    if (!claimed.empty() && qv_hostname_compare(claimed.c_str(), m.c_str()) != 0)
        detail += " (names " + claimed + ", stored under " + m + ")";
    std::lock_guard<std::mutex> g(lock());
    Reported& rec = reported()[m];
    rec.startd = true;
    // Set even when the data did not decode, so a startd that sends none still counts as up. Its
    // earlier report, if there is one, is kept, and the false result tells the caller that the
    // drain outputs were not touched.
    rec.startdAt = time(nullptr);
    if (!full)
        return false;
    rec.report = r;
    if (drained != nullptr)
        *drained = r.state == "Drain" || r.state == "Flush";
    if (classes != nullptr) {
        // Emptied first, so that a class no longer marked drained drops out of the caller's set.
        classes->clear();
        for (const ClassStatusWire& c : r.classes)
            if (c.drained != 0)
                classes->insert(c.name.data());
    }
    return true;
}

void negotiator_status_schedd(QvMachine* q)
{
    std::string m = daemonMachine(PEER_KIND_SCHEDD);
    if (m.empty() || q == nullptr)
        return;
    std::lock_guard<std::mutex> g(lock());
    // Creates the record if the schedd reports before the machine's startd; the startd part then
    // keeps its defaults and shows Down.
    Reported& rec = reported()[m];
    rec.schedd = true;
    rec.scheddDown = false;
    rec.runState = q->schedd_run_state;
    rec.total = q->total_jobs;
    rec.pending = q->schedd_pending_steps;
    rec.removePending = q->schedd_remove_pending_steps;
    rec.running = q->running_jobs;
    rec.starting = q->schedd_starting_steps;
}

void negotiator_status_schedd_down()
{
    std::string m = daemonMachine(PEER_KIND_SCHEDD);
    if (m.empty())
        return;
    std::lock_guard<std::mutex> g(lock());
    // Uses find, not [], so a shutdown from a schedd that never reported does not create a record
    // and make the machine appear in the answers.
    auto it = reported().find(m);
    if (it != reported().end())
        it->second.scheddDown = true;
}

void negotiator_status_startd_down(const std::string& machine)
{
    std::lock_guard<std::mutex> g(lock());
    auto it = reported().find(machine);
    // Only the time is cleared. The last report stays, and the next update sets the time again.
    if (it != reported().end())
        it->second.startdAt = 0;
}
