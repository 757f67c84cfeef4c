// The scheduling model: the startd machines of the administration file and the steps the
// schedds reported.
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "job_step.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "sched_model.h"

// Holds the scheduler's picture of machines and steps in two maps and keeps the machines' busy
// counts in line with the steps placed on them. sched_read_machines() fills the machines from the
// configuration, sched_take_job() replaces a job's steps from a schedd's report, and
// sched_take_machines(), sched_release() and sched_forget_schedd() occupy and free slots. Nothing
// here takes the lock itself: a caller has to hold sched_lock() around its whole use of the maps.
std::mutex& sched_lock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<std::string, SchedMachine>& sched_machines()
{
    static std::map<std::string, SchedMachine>* m = new std::map<std::string, SchedMachine>;
    return *m;
}

std::map<std::string, SchedStep>& sched_steps()
{
    static std::map<std::string, SchedStep>* s = new std::map<std::string, SchedStep>;
    return *s;
}

double sched_now()
{
    struct timespec ts;
    // The monotonic clock does not jump when the system time is changed. Its values serve for
    // differences only and cannot be compared with time().
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int sched_update_interval()
{
    int v = ConfigReader::process().getInt("STARTD_UPDATE_INTERVAL", 30);
    // Zero or a negative setting falls back to 30, since the down checks multiply this value and
    // would call machines down almost at once.
    return v > 0 ? v : 30;
}

// Two limits apply together: the machine's total over all classes and the slots of this class.
// With max_starters 2 and "small(2) big(1)", two running small steps leave no room for big
// although its own slot is free.
bool SchedMachine::freeSlot(const std::string& cls) const
{
    if (busyTotal >= maxStarters || drained || drainedClasses.count(cls) != 0)
        return false;
    auto it = slots.find(cls);
    if (it == slots.end())
        return false;
    auto b = busy.find(cls);
    return (b == busy.end() ? 0 : b->second) < it->second;
}

namespace {

// "small(2) big(1)": class -> slots; a class without a count has one slot.
std::map<std::string, int> parse_classes(const std::vector<string>& words)
{
    std::map<std::string, int> out;
    for (const string& w : words) {
        std::string t(w.data());
        size_t open = t.find('(');
        int n = 1;
        if (open != std::string::npos) {
            n = atoi(t.c_str() + open + 1);
            t = t.substr(0, open);
        }
        // Repeated classes add up, so "small(2) small" gives 3 slots; a count of 0 or less drops
        // the word.
        if (!t.empty() && n > 0)
            out[t] += n;
    }
    return out;
}

}  // namespace

long long sched_parse_limit(const std::string& text)
{
    // "S", "M:S" or "H:M:S"; the hard limit before a comma; "unlimited" or bad text: none.
    std::string t = text.substr(0, text.find(','));
    long long total = 0;
    size_t pos = 0;
    int parts = 0;
    while (pos <= t.size() && parts < 3) {
        size_t colon = t.find(':', pos);
        std::string part = t.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        while (!part.empty() && part.front() == ' ')
            part.erase(0, 1);
        while (!part.empty() && part.back() == ' ')
            part.pop_back();
        // An empty field, a sign, a letter or more than 9 digits makes the whole limit none; the
        // length bound also keeps the sum well within long long.
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        // Each further field moves the earlier ones up by a factor of 60: "1:30:00" goes 1, 90,
        // 5400 seconds.
        total = total * 60 + atoll(part.c_str());
        parts++;
        if (colon == std::string::npos)
            return total;
        pos = colon + 1;
    }
    // Reached when a colon follows the third field, as in "1:2:3:4", which counts as bad text.
    return 0;
}

long long sched_wall_clock(long long hard, const std::string& cls)
{
    // The step's own hard limit wins over the one in its class stanza; 0 means that neither gives
    // a limit.
    if (hard > 0)
        return hard;
    const ConfigStanza* st = ConfigReader::process().findStanza("class", cls.c_str());
    const char* v = st != nullptr ? st->get("wall_clock_limit") : nullptr;
    return v != nullptr ? sched_parse_limit(v) : 0;
}

void sched_read_machines()
{
    ConfigReader& c = ConfigReader::process();
    std::map<std::string, SchedMachine>& ms = sched_machines();
    for (const string& n : c.stanzaNames("machine")) {
        const ConfigStanza* st = c.findStanza("machine", n.data());
        // A machine of another cluster is never scheduled here.
        if (st == nullptr || !st->getBool("startd_runs_here", false) || qv_is_remote_machine(n))
            continue;
        // An entry that exists is updated in place, so its busy counts survive when the
        // configuration is read again.
        SchedMachine& m = ms[n.data()];
        m.name = n.data();
        m.slots = parse_classes(st->getList("class"));
        m.maxStarters = st->getInt("max_starters", 1);
    }
}

// Adds to the counts without looking at what the step held before, so a step that already has
// machines must be released first. A name listed twice takes two slots, and free_machines() gives
// both back.
void sched_take_machines(SchedStep& st, const std::vector<std::string>& machines)
{
    st.state = SchedState::Busy;
    st.machines = machines;
    for (const std::string& n : machines) {
        auto it = sched_machines().find(n);
        if (it == sched_machines().end())
            continue;
        it->second.busy[st.cls]++;
        it->second.busyTotal++;
    }
}

namespace {

void free_machines(SchedStep& st)
{
    for (const std::string& n : st.machines) {
        auto it = sched_machines().find(n);
        if (it == sched_machines().end())
            continue;
        SchedMachine& m = it->second;
        // The counts stop at 0, since a machine may have entered the map after the step was placed
        // and so never have been charged for it.
        if (m.busy[st.cls] > 0)
            m.busy[st.cls]--;
        if (m.busyTotal > 0)
            m.busyTotal--;
    }
    // With the list emptied, a second release of the same step changes no counts.
    st.machines.clear();
    st.state = SchedState::Idle;
}

}  // namespace

void sched_release(const std::string& id, bool forget)
{
    auto it = sched_steps().find(id);
    if (it == sched_steps().end())
        return;
    free_machines(it->second);
    if (forget)
        sched_steps().erase(it);
}

void sched_forget_schedd(const std::string& schedd)
{
    for (auto it = sched_steps().begin(); it != sched_steps().end();) {
        if (it->second.schedd == schedd) {
            free_machines(it->second);
            // erase returns the next element; the erased iterator must not be advanced.
            it = sched_steps().erase(it);
        } else {
            ++it;
        }
    }
}

void sched_take_job(Job* job, const std::string& schedd)
{
    if (job == nullptr)
        return;
    UiLink<Step>* cur = nullptr;
    for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur)) {
        std::string id(s->step_id.data());
        // The old record goes first and gives its slots back; otherwise a job reported again would
        // be counted twice on its machines. It also removes steps that have ended since the last
        // report.
        sched_release(id, true);
        // Ended steps (completed, removed, not run, ...) are not scheduled again.
        if (s->state >= 8 && s->state != 15)
            continue;
        SchedStep st;
        st.id = id;
        st.schedd = schedd;
        st.cls = s->step_class.data();
        st.owner = job->credential() != nullptr ? job->credential()->user_name.data() : job->owner.data();
        st.queueDate = job->submit_time;
        st.job = job->number;
        st.number = s->number;
        st.type = s->job_type;
        // A job submitted for a reservation that is being made waits until that binds it.
        st.held = s->hold_type != 0 || (s->reservation_binding == 1 && s->reservation_id.empty() &&
                                        s->requested_reservation_id == "MAKERES");
        if (s->reservation_binding == 1)
            st.reservation = s->reservation_id.data();
        st.bindMethod = s->reservation_binding_method == 8 ? 8 : 4;
        st.wallClock = sched_wall_clock(s->stepVars().wall_clock_limit.hard, st.cls);
        st.flags = s->flags;
        st.userHoldTime = s->user_hold_time;
        st.lastHoldTime = s->last_hold_time;
        st.lastSystemHoldTime = s->last_system_hold_time;
        st.priority = s->user_priority;
        UiLink<Node>* nc = nullptr;
        // Only the first node is looked at, and a minimum below 1 counts as 1.
        if (Node* n = s->nodes.list.next(nc))
            st.nodes = n->min_instances > 0 ? n->min_instances : 1;
        SchedStep& kept = sched_steps()[id];
        // Stored before the machines are taken, because sched_take_machines() charges the slots to
        // the class in the stored record.
        kept = st;
        // State 0 and 15 stay unplaced. For the others left here, 1 to 7, the schedd's machine
        // list is taken over, so running steps occupy their slots again after this process has
        // lost its model.
        if (s->state != 0 && s->state != 15) {
            std::vector<std::string> on;
            AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
            while (auto* a = s->machines.associations.next(mc))
                if (a->object != nullptr)
                    on.push_back(a->object->name.data());
            sched_take_machines(kept, on);
        }
    }
}
