// The long data of a machine for the machine query with data filter 0.
#include "machine_details.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "qvapi/config_reader.h"
#include "qvapi/machine_query.h"
#include "sched_model.h"

namespace {

// "big(2)" -> big, 2; a class without a count has 1 initiator.
ClassStatusWire parseClass(const string& word)
{
    std::string t(word.data());
    ClassStatusWire c;
    c.initiators = 1;
    size_t open = t.find('(');
    if (open != std::string::npos) {
        // atoi stops at the closing bracket, so "big(2)" yields 2 and then the name is cut to
        // "big". Empty brackets yield 0, not the default of 1.
        c.initiators = atoi(t.c_str() + open + 1);
        t = t.substr(0, open);
    }
    c.name = t.c_str();
    return c;
}

// Caps a configured list at QV_STATUS_MAX_ITEMS entries; the tail beyond it is dropped without a
// message.
std::vector<string> boundedList(const ConfigStanza* st, const char* key)
{
    std::vector<string> v = st->getList(key);
    if (v.size() > QV_STATUS_MAX_ITEMS)
        v.resize(QV_STATUS_MAX_ITEMS);
    return v;
}

// The adapters named by the machine's adapter_stanzas: Ethernet adapters of this platform.
void addAdapters(MachineLongWire& out, const ConfigStanza* st)
{
    ConfigReader& c = ConfigReader::process();
    for (const string& a : boundedList(st, "adapter_stanzas")) {
        AdapterStatusWire w;
        // The stanza's own name serves as the fallback, so an adapter without an adapter_name is
        // still reported under a name.
        w.name = c.stanzaValue("adapter", a.data(), "adapter_name", a.data());
        w.network_type = c.stanzaValue("adapter", a.data(), "network_type", "ethernet");
        w.interface_name = c.stanzaValue("adapter", a.data(), "interface_name", "");
        w.interface_address = c.stanzaValue("adapter", a.data(), "interface_address", "");
        w.type = QV_ADAPTER_ETHERNET;
        out.adapters.push_back(w);
    }
}

}  // namespace

// Fills out in three layers: the startd's report, then the configuration, then the scheduler's
// model. With a null st the stanza fields keep what the caller put there. The scheduling lock is
// taken inside, so the caller must not hold it.
void negotiator_machine_details(MachineLongWire& out, const std::string& name, const StartdReportWire& r,
                                time_t received, const ConfigStanza* st)
{
    out.tmp_free = r.tmp_free;
    out.total_memory = r.total_memory;
    out.free_real_memory = r.free_real_memory;
    out.large_page_size = r.large_page_size;
    out.large_pages = r.large_pages;
    out.large_pages_free = r.large_pages_free;
    out.pages_freed = r.pages_freed;
    out.pages_scanned = r.pages_scanned;
    out.pages_paged_in = r.pages_paged_in;
    out.pages_paged_out = r.pages_paged_out;
    out.smt = r.smt;
    out.power_policy = r.power_policy;
    out.power_mode = r.power_mode;
    out.config_time = r.config_time;
    out.state_time = r.state_time;
    // The time comes from the caller's received argument, while config_time and state_time are the
    // report's own values.
    out.update_time = static_cast<long long>(received);
    out.classes = r.classes;
    ConfigReader& c = ConfigReader::process();
    out.sysprio = c.get("SYSPRIO", "");
    out.machprio = c.get("MACHPRIO", "");
    out.start = c.get("START", "");
    out.suspend = c.get("SUSPEND", "");
    out.resume = c.get("CONTINUE", "");
    out.vacate = c.get("VACATE", "");
    out.kill = c.get("KILL", "");
    if (st != nullptr) {
        out.speed = atof(st->get("speed", "1"));
        out.machine_mode = st->get("machine_mode", "general");
        // The value is read only when own finds the key in this stanza; otherwise -1 is reported,
        // whatever getInt would have returned.
        out.max_starters = st->own("max_starters") != nullptr ? st->getInt("max_starters", -1) : -1;
        out.max_dstg_starters = st->getInt("max_dstg_starters", -1);
        out.prestarted_starters = st->getInt("prestarted_starters", 0);
        string perm(st->get("reservation_permitted", "false"));
        // Lower-casing makes "True" and "TRUE" count as well; other words, such as "yes", give 0.
        perm.toLower();
        out.reservation_permitted = perm == "true" ? 1 : 0;
        string runs(st->get("startd_runs_here", "false"));
        runs.toLower();
        out.execution = runs == "true" ? 1 : 0;
        out.pools = boundedList(st, "pool_list");
        out.features = boundedList(st, "feature");
        // Classes in the report take precedence; the configured ones are parsed only when it
        // brought none.
        if (out.classes.empty())
            for (const string& w : boundedList(st, "class"))
                out.classes.push_back(parseClass(w));
        addAdapters(out, st);
    }
    // The scheduler's placements: initiators in use and the steps running, per class.
    std::lock_guard<std::mutex> g(sched_lock());
    // find adds no entry for an unknown machine. Its classes then keep the reported use, but steps
    // are still looked up below.
    auto m = sched_machines().find(name);
    for (ClassStatusWire& cls : out.classes) {
        std::string cn(cls.name.data());
        if (m != sched_machines().end()) {
            auto b = m->second.busy.find(cn);
            // The model can only raise the count: reported 1 with 3 busy becomes 3, reported 4
            // with 3 busy stays 4.
            if (b != m->second.busy.end() && b->second > cls.used)
                cls.used = b->second;
        }
        for (const auto& kv : sched_steps()) {
            const SchedStep& step = kv.second;
            // The size test caps each class's step list, so used may be larger than the number of
            // steps listed.
            if (step.state != SchedState::Busy || step.cls != cn || cls.steps.size() >= QV_STATUS_MAX_ITEMS)
                continue;
            for (const std::string& on : step.machines)
                if (on == name) {
                    cls.steps.push_back(string(step.id.c_str()));
                    // A step may name the same machine several times; stopping at the first match
                    // lists it once.
                    break;
                }
        }
    }
}
