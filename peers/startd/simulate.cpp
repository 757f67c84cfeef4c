// The simulated startd: its commands, its table of steps and the thread that plays their
// scripted states (simulate.h, scenario.h).
#include "simulate.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "ckpt_order_read.h"
#include "ckpt_parms.h"
#include "command_driver.h"
#include "drain_control.h"
#include "hier_data.h"
#include "job_step.h"
#include "member_cluster.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/hier_communique.h"
#include "qvapi/peer_identity.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "qvapi/thread.h"
#include "scenario.h"
#include "sim_mail.h"
#include "sim_reports.h"
#include "stream.h"
#include "transaction.h"

namespace {

using Clock = std::chrono::steady_clock;

// One started step, kept from its start order until command 17 or 161 erases it or a new start
// order replaces it. script, next and generation are the playback position; holdAfterSetup,
// waitingExec and execOrdered stop machine 0 of a parallel step until order 64. Once in the table
// it is touched only with Table::mu held, because the event thread, the command handlers and the
// report hooks all reach it.
struct SimStep {
    std::string id;
    std::string schedd;        // the machine of the schedd that started it
    int dispatchTime = 0;
    int index = 0;             // this machine's place in the step's machine list
    bool parallel = false;
    long long wallClock = 0;   // seconds, 0 for none
    SimPlan plan;
    std::vector<SimEvent> script;   // the events being played
    size_t next = 0;                // next event of script
    unsigned generation = 0;        // a new script cancels the events of the old one
    bool holdAfterSetup = false;    // machine 0 of a parallel step: waits for 64 once set up
    bool waitingExec = false;       // ... and is waiting now
    bool execOrdered = false;       // InitiateExecutable (64) arrived
    bool ended = false;             // the schedd answered -1: no more reports
    int state = 1;
    int startTime = 0;
    bool ckptRunning = false;       // a checkpoint started and has not ended
    int ckptType = 0;
    int ckptStart = 0;
};

// A timer entry. It names the step by id, not by pointer, so the step may be erased or restarted
// while the entry waits. Cancelling a script leaves its entry in the queue; event_body drops it
// when the id is gone or the generation differs.
struct Due {
    std::string step;
    unsigned generation;
};

// mu guards steps and due, and cv wakes the event thread when due gains an entry. due is a
// multimap because events of two steps may fall on the same instant. scenario is loaded before the
// event thread starts and is also read without mu, so it must not be reloaded while orders are
// served.
struct Table {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, SimStep> steps;
    std::multimap<Clock::time_point, Due> due;
    Scenario scenario;
};

Table& table()
{
    // Allocated once and never deleted, so the event thread, which has no end, cannot meet a
    // destroyed mutex while the process exits.
    static Table* t = new Table;
    return *t;
}

std::string me()
{
    return qv_local_hostname();
}

const char* state_name(int state)
{
    Status st;
    st.state = state;
    return st.stateName();
}

// ---- reports ----

// Under the table lock: queues the step's state s.
void report(SimStep& st, int state, int waitStatus = 0, const std::string& message = std::string())
{
    // Recorded before the silent and ended checks, so the table follows the script even when
    // nothing is sent; job command 55 answers from this value.
    st.state = state;
    // Only the first 3 or 4 sets the start time: a step that reports 3 at 1000 and 4 at 1300 gives
    // 1000 both times.
    if ((state == 3 || state == 4) && st.startTime == 0)
        st.startTime = static_cast<int>(time(nullptr));
    if (st.plan.silent)
        return;
    if (st.ended) {
        dprintfx(D_ALWAYS, "STARTD: step %s status %s (%d) not sent: the schedd ended its reports.\n", st.id.c_str(),
                 state_name(state), state);
        return;
    }
    SimReport r;
    r.code = st.plan.hier ? 158 : 63;
    r.stepId = st.id;
    // A stale plan reports a dispatch time one lower than the order's, e.g. 499 for 500, so the
    // report does not match the current dispatch.
    r.dispatchTime = st.plan.stale ? st.dispatchTime - 1 : st.dispatchTime;
    r.state = state;
    r.waitStatus = waitStatus;
    r.startTime = st.startTime;
    r.message = message;
    sim_queue_report(st.schedd, r);
}

// Under the table lock: queues a checkpoint event of the step.
void report_ckpt(SimStep& st, const SimEvent& ev)
{
    int now = static_cast<int>(time(nullptr));
    // ckptRunning changes when the event is played, not when the checkpoint is ordered; an abort
    // relies on it to see whether there is anything to stop.
    if (ev.ckptEvent == CkptUpdateData::START) {
        st.ckptRunning = true;
        st.ckptStart = now;
    } else {
        st.ckptRunning = false;
    }
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref("sim ckpt");
    u->step_id = st.id.c_str();
    u->event = ev.ckptEvent;
    // A checkpoint started at 1000 that ends five seconds later sends 1000 and 0 with START, then
    // 1000 and 1005 with END. START_FAILED has no start time, only an end time.
    u->start_time = ev.ckptEvent == CkptUpdateData::START_FAILED ? 0 : st.ckptStart;
    u->end_time = ev.ckptEvent == CkptUpdateData::START ? 0 : now;
    u->return_code = ev.ckptResult;
    u->error_text = ev.message.c_str();
    dprintfx(D_ALWAYS, "STARTD: step %s checkpoint event %d result %d.\n", st.id.c_str(), ev.ckptEvent, ev.ckptResult);
    SimReport r;
    r.code = 93;
    r.stepId = st.id;
    r.ckpt = u;
    sim_queue_report(st.schedd, r);
    // Gives up the reference taken right after new. u must not be used past this point, since the
    // report's own reference is released once it is sent.
    u->rel_ref("sim ckpt");
}

// Installed as sim_report_wanted. An unknown step counts as wanted, which lets the state 0 answer
// to command 55 go out for a step that is not in the table.
bool report_wanted(const std::string& id)
{
    std::lock_guard<std::mutex> g(table().mu);
    auto it = table().steps.find(id);
    return it == table().steps.end() || !it->second.ended;
}

// Installed as sim_report_answered. A reply of -1 only marks the step; it stays in the table, and
// schedule_next then plays nothing more of its script.
void report_answered(const std::string& id, int reply)
{
    if (reply != -1)
        return;
    std::lock_guard<std::mutex> g(table().mu);
    auto it = table().steps.find(id);
    if (it != table().steps.end())
        it->second.ended = true;
}

// ---- the scripts ----

double event_delay(const SimStep& st, const SimEvent& ev)
{
    // An event marked completeAtLimit ignores its own delay and comes when the wall clock is used
    // up: 600 seconds for a limit of 600, one second when the step has no limit.
    if (!ev.completeAtLimit)
        return ev.delay;
    return st.wallClock > 0 ? static_cast<double>(st.wallClock) : 1.0;
}

// Under the table lock: schedules the step's next event, if it has one to play now.
void schedule_next(SimStep& st)
{
    // A step has at most one live timer entry: the next event is scheduled only after the one
    // before it was played. While waitingExec is set there is none, and the handler of order 64
    // calls this again.
    if (st.waitingExec || st.ended || st.next >= st.script.size())
        return;
    // The delay counts from now, not from the start of the script: events with delays 1 and 2 play
    // about 1 and 3 seconds after the script begins.
    double d = event_delay(st, st.script[st.next]);
    auto when = Clock::now() + std::chrono::microseconds(static_cast<long long>(d * 1e6));
    table().due.insert(std::make_pair(when, Due{st.id, st.generation}));
    // The event thread may be asleep until a later entry, or without a time limit when due was
    // empty, so it has to look at the queue again.
    table().cv.notify_all();
}

// One counter for all steps, not one per step. If a step with generation 7 is erased and started
// again under the same id, it gets a higher number, and an old timer entry with 7 cannot set off
// the new script.
unsigned g_generation = 0;   // under the table lock

// Under the table lock: plays events as the new script of the step.
void play(SimStep& st, const std::vector<SimEvent>& events)
{
    // The new number alone cancels the old script, whose timer entry still carries the previous
    // one. With an empty events list nothing is scheduled, which is how callers stop a step's
    // script. execOrdered is left alone, so an order 64 that already came still counts.
    st.generation = ++g_generation;
    st.script = events;
    st.next = 0;
    st.waitingExec = false;
    st.holdAfterSetup = false;
    schedule_next(st);
}

// The body of the one event thread. It holds mu except while it waits on cv, takes the earliest
// due entry, plays one event of that step and schedules the next.
void event_body(void*, void*)
{
    Table& t = table();
    std::unique_lock<std::mutex> g(t.mu);
    for (;;) {
        if (t.due.empty()) {
            t.cv.wait(g);
            continue;
        }
        auto first = t.due.begin();
        if (first->first > Clock::now()) {
            // The wait may end early because an earlier entry was added, so the loop reads the
            // head of the queue again and does not assume that first is due.
            t.cv.wait_until(g, first->first);
            continue;
        }
        // Copied out because the erase destroys the entry.
        Due d = first->second;
        t.due.erase(first);
        auto it = t.steps.find(d.step);
        // The step was forgotten, or a newer script has replaced the one this entry belongs to.
        if (it == t.steps.end() || it->second.generation != d.generation)
            continue;
        SimStep& st = it->second;
        if (st.next >= st.script.size())
            continue;
        const SimEvent ev = st.script[st.next++];
        if (ev.ckptEvent != 0)
            report_ckpt(st, ev);
        else
            report(st, ev.state, ev.waitStatus, ev.message);
        // Machine 0 of a parallel step runs its tasks only once the schedd says so.
        if (ev.state == 2 && st.holdAfterSetup) {
            st.holdAfterSetup = false;
            // Order 64 may arrive before the setup event plays. In that case execOrdered is
            // already set and the script runs straight on; otherwise schedule_next below does
            // nothing until 64 comes.
            st.waitingExec = !st.execOrdered;
        }
        schedule_next(st);
    }
}

// ---- who sends ----

const PeerIdentity* caller()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

// A null identity, an unauthenticated peer and a peer of another kind all fail, so handlers can
// pass the result of caller() unchecked.
bool from_schedd(const PeerIdentity* who)
{
    return who != nullptr && who->authenticated && who->kind == PEER_KIND_SCHEDD;
}

std::string machine_of(const PeerIdentity* who)
{
    return who != nullptr ? std::string(who->machine.data()) : std::string("(unknown)");
}

// Sends v as a record of its own. The result becomes the transaction's status, so a failed send
// gives 0.
int reply_int(QvStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// ---- start orders and job commands ----

// The step of the order in its job: this machine's index, the parallel mark, the limits.
bool take_order(JobStartOrder* o, SimStep& st)
{
    Job* j = o->job();
    if (j == nullptr)
        return false;
    UiLink<Step>* cur = nullptr;
    for (Step* s = j->firstStep(cur); s != nullptr; s = j->nextStep(cur)) {
        if (s->step_id != o->step_id)
            continue;
        st.dispatchTime = s->dispatch_time;
        st.parallel = s->job_type == 1;
        QvLimit wc = s->stepVars().wall_clock_limit;
        // The soft limit wins over the hard one: soft 0 and hard 600 give 600, soft 300 and hard
        // 600 give 300. With neither above zero the result is 0, which event_delay takes as no
        // limit.
        st.wallClock = wc.soft > 0 ? wc.soft : (wc.hard > 0 ? wc.hard : 0);
        int i = 0;
        AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
        while (auto* a = s->machines.associations.next(mc)) {
            if (a->object != nullptr && qv_hostname_compare(a->object->getMyName().data(), me().c_str()) == 0)
                st.index = i;
            // Entries without an object are counted too, so the index is the position in the whole
            // list.
            i++;
        }
        return true;
    }
    return false;
}

// The failure reports the plan asks for on payload code (sent after the reply).
void queue_failures(const SimPlan& plan, int code, HierarchicalData* payload, const std::string& schedd)
{
    for (const SimFailure& f : plan.failures) {
        // For a start order code is the payload's own type, for a job command the number of the
        // command, so a plan can ask for failures on a single command.
        if (f.code != code)
            continue;
        SimReport r;
        r.code = 102;
        r.stepId = payload->step_id.data();
        r.payload = payload;
        r.errors.push_back(std::make_pair(string(f.machine.c_str()), f.bits));
        sim_queue_report(schedd, r);
    }
}

// A start order: 1 taken, 0 refused; *plan the step's plan.
int start_order(JobStartOrder* o, const std::string& schedd, SimPlan& plan)
{
    std::string id = o->step_id.data();
    // Filled in before any refusal, because hierarchical_cmd uses the plan's drop mark and
    // failures whatever the reply is.
    plan = table().scenario.plan(id, me());
    SimStep st;
    st.id = id;
    st.schedd = schedd;
    st.plan = plan;
    // st is still a local copy here, so an order refused from this point on leaves the table as it
    // was.
    if (!take_order(o, st)) {
        dprintfx(D_ALWAYS, "STARTD: the start order for step %s does not carry the step.\n", id.c_str());
        return 0;
    }
    if (plan.refuseStart)
        return 0;
    // A start order repeated for a step that is still reporting skips startd_refuses_start; one
    // that is new, or whose reports have ended, is checked.
    bool known = false;
    {
        std::lock_guard<std::mutex> g(table().mu);
        auto it = table().steps.find(id);
        known = it != table().steps.end() && !it->second.ended;
    }
    if (!known && startd_refuses_start(o->job(), id))
        return 0;
    for (const SimMail& m : plan.mails)
        sim_send_mail(m, id, me());
    std::vector<SimEvent> events;
    for (const SimEvent& ev : plan.events)
        // The other machines of a parallel step end when the schedd completes the step.
        if (!(ev.completeAtLimit && st.parallel && st.index != 0))
            events.push_back(ev);
    std::lock_guard<std::mutex> g(table().mu);
    SimStep& s = table().steps[id];
    // Replaces any earlier run as a whole: ended, execOrdered and the checkpoint fields start
    // afresh.
    s = st;
    play(s, events);
    // Has to follow play, which clears the flag. The lock is still held, so the event thread
    // cannot play the setup event in between, even one with delay 0.
    s.holdAfterSetup = s.parallel && s.index == 0;
    return 1;
}

// Default answers of the job commands: the state reported, -1 none, -2 forget the step.
int command_state(int code, int current)
{
    switch (code) {
    case 53: return 13;
    case 56: return 15;
    case 89: return 11;
    case 95: return 18;
    case 96: return 4;
    case 55: return current;
    case 17:
    case 161: return -2;
    default: return -1;
    }
}

// A job command: 1 taken, 0 refused.
int job_command(HierJobCmd* c, const std::string& schedd, SimPlan& plan)
{
    std::string id = c->step_id.data();
    std::lock_guard<std::mutex> g(table().mu);
    auto it = table().steps.find(id);
    if (it == table().steps.end()) {
        plan = table().scenario.plan(id, me());
        if (c->command == 55) {
            // A step this machine does not hold: its state is Idle.
            SimReport r;
            r.stepId = id;
            r.dispatchTime = c->dispatch_time;
            r.state = 0;
            sim_queue_report(schedd, r);
        }
        return 1;
    }
    SimStep& st = it->second;
    // Copied before anything else, since the caller reads the plan after this returns and the step
    // may be erased below.
    plan = st.plan;
    if (qv_hostname_compare(st.schedd.c_str(), schedd.c_str()) != 0) {
        dprintfx(D_ALWAYS, "STARTD: job command %d for step %s from %s refused: the step came from %s.\n",
                 c->command, id.c_str(), schedd.c_str(), st.schedd.c_str());
        return 0;
    }
    // A scripted answer comes before the default one, even for 17 and 161: the step then plays its
    // events and stays in the table.
    auto on = st.plan.on.find(c->command);
    if (on != st.plan.on.end()) {
        play(st, on->second);
        return 1;
    }
    int s = command_state(c->command, st.state);
    if (s == -2) {
        table().steps.erase(it);
        return 1;
    }
    if (s < 0)
        return 1;
    // These three cancel what is left of the script. 95, 96 and 55 only report a state, and the
    // script goes on afterwards.
    if (c->command == 53 || c->command == 56 || c->command == 89)
        play(st, std::vector<SimEvent>());   // the script ends here
    report(st, s);
    return 1;
}

// ---- checkpoint orders ----

SimEvent ckpt_event(int kind, double delay, int result = 0, const std::string& text = std::string())
{
    SimEvent ev;
    ev.ckptEvent = kind;
    ev.delay = delay;
    ev.ckptResult = result;
    ev.message = text;
    return ev;
}

SimEvent state_event(int state)
{
    SimEvent ev;
    ev.state = state;
    return ev;
}

// Under the table lock: the order of type on the step; the reply.
int ckpt_order(SimStep& st, int type)
{
    const SimCkpt& c = st.plan.ckpt;
    if (c.kind == SimCkpt::REFUSE)
        return 0;
    std::vector<SimEvent> events;
    if (type == CkptParms::CKPT_ABORT) {
        // With no START played yet, or the checkpoint already over, there is nothing to abort: the
        // order is taken and the script stays untouched.
        if (!st.ckptRunning)
            return 1;
        events.push_back(ckpt_event(CkptUpdateData::END_FAILED, 0, -1, "checkpoint aborted"));
        // The type remembered from the checkpoint order decides, not the type of the abort itself.
        if (st.ckptType == CkptParms::CKPT_AND_FLUSH)
            events.push_back(state_event(15));
        play(st, events);
        return 1;
    }
    if (c.kind == SimCkpt::SILENT)
        return 1;
    st.ckptType = type;
    bool after = false;   // the step leaves the machine afterwards
    if (c.kind == SimCkpt::START_FAIL) {
        events.push_back(ckpt_event(CkptUpdateData::START_FAILED, 0, -1, c.text));
    } else {
        events.push_back(ckpt_event(CkptUpdateData::START, 0));
        bool ok = c.kind == SimCkpt::NORMAL;
        // With a delay of 5, START is reported at once and the end five seconds after it.
        events.push_back(ok ? ckpt_event(CkptUpdateData::END, c.delay, 0)
                            : ckpt_event(CkptUpdateData::END_FAILED, c.delay, -1, c.text));
        // Remove and vacate take the step off the machine only after a successful checkpoint.
        // Flush does so even when the checkpoint fails, as long as it had started.
        if (ok && type == CkptParms::CKPT_AND_REMOVE) {
            events.push_back(state_event(13));
            after = true;
        } else if ((ok && type == CkptParms::CKPT_AND_VACATE) || type == CkptParms::CKPT_AND_FLUSH) {
            events.push_back(state_event(15));
            after = true;
        }
    }
    // The step runs on with what was left of its script.
    for (size_t i = st.next; !after && i < st.script.size(); i++)
        events.push_back(st.script[i]);
    // The remaining events had to be copied first, because play overwrites script and resets next.
    play(st, events);
    return 1;
}

void ckpt_order_command(QvStream& s, const PeerIdentity* who, int& status)
{
    std::string from = machine_of(who);
    CkptParms* p = read_ckpt_order(s, from, status);
    if (p == nullptr)
        return;
    std::string id = p->step_id.data();
    int reply = 0;
    {
        std::lock_guard<std::mutex> g(table().mu);
        auto it = table().steps.find(id);
        SimStep* st = it != table().steps.end() ? &it->second : nullptr;
        // An unknown step, a sender that is not a schedd and a schedd other than the step's own
        // all leave the reply at 0.
        if (st != nullptr && from_schedd(who) && qv_hostname_compare(st->schedd.c_str(), from.c_str()) == 0)
            reply = ckpt_order(*st, p->ckptType());
    }
    dprintfx(D_ALWAYS, "STARTD: received CkptOrder (94) for step %s from %s: type %d origin %d reply %d.\n",
             id.c_str(), from.c_str(), p->ckptType(), p->origin, reply);
    Element::discard(p);
    status = reply_int(s, reply);
}

// The step of the start order asks for a restart from its checkpoint.
bool restart_order(JobStartOrder* o)
{
    Job* j = o->job();
    UiLink<Step>* cur = nullptr;
    for (Step* s = j != nullptr ? j->firstStep(cur) : nullptr; s != nullptr; s = j->nextStep(cur))
        if (s->step_id == o->step_id)
            return (s->stepVars().checkpoint_flags & 0x2) != 0;
    return false;
}

std::string passive_text(const HierJobCmd* c)
{
    std::string t;
    for (int i = 0; i < c->passive.size(); i++) {
        if (i > 0)
            t += " ";
        t += c->passive[i].data();
    }
    return t;
}

// Reads the whole payload before judging the sender, so a refused order still gets its reply of 0.
// The payload's dynamic type then picks the handler, and failure reports are queued only after the
// reply.
void hierarchical_cmd(QvStream& s, const PeerIdentity* who, int& status)
{
    std::string from = machine_of(who);
    s.decode();
    string origin;
    HierarchicalData* d = nullptr;
    int ok = HierarchicalCommunique::routeBody(s, origin, d) && s.skiprecord();
    if (!ok) {
        dprintfx(D_ALWAYS, "STARTD: cannot receive HierarchicalCmd (200) from %s.\n", from.c_str());
        // routeBody may have built the payload even though the rest of the record failed, so it is
        // released here too.
        if (d != nullptr)
            d->rel_ref("hierarchical_cmd");
        status = 0;
        s.close_descriptor();
        return;
    }
    std::string id = d->step_id.data();
    int reply = 0;
    // Looked up here so that drop also holds for refused orders and other payloads. start_order
    // and job_command overwrite it, the latter with the plan stored in the step if there is one.
    SimPlan plan = table().scenario.plan(id, me());
    int code = d->sub_type();
    std::string refusal = startd_order_refusal(who);
    if (!from_schedd(who)) {
        dprintfx(D_ALWAYS, "STARTD: HierarchicalCmd (200) for step %s from %s refused: not a schedd.\n", id.c_str(),
                 from.c_str());
    } else if (!refusal.empty()) {
        startd_log_refusal("HierarchicalCmd", QV_HIERARCHICAL_CMD, who, refusal);
    } else if (JobStartOrder* o = dynamic_cast<JobStartOrder*>(d)) {
        reply = start_order(o, from, plan);
        dprintfx(D_ALWAYS, "STARTD: received JobStartOrder (149) for step %s from %s: first %d reply %d%s.\n",
                 id.c_str(), from.c_str(), o->first, plan.drop ? -1 : reply, restart_order(o) ? " restart" : "");
        startd_log_maps(o);
    } else if (HierJobCmd* c = dynamic_cast<HierJobCmd*>(d)) {
        code = c->command;
        dprintfx(D_ALWAYS, "STARTD: received HierJobCmd (150) for step %s from %s: command %d dispatched %d passive [%s].\n",
                 id.c_str(), from.c_str(), c->command, c->dispatch_time, passive_text(c).c_str());
        reply = job_command(c, from, plan);
    } else if (HierMasterPort* m = dynamic_cast<HierMasterPort*>(d)) {
        dprintfx(D_ALWAYS, "STARTD: received HierMasterPort (151) for step %s from %s: %s:%d.\n", id.c_str(),
                 from.c_str(), m->master_host.data(), m->port);
        reply = 1;
    } else {
        dprintfx(D_ALWAYS, "STARTD: received %s (%d) for step %s from %s.\n", d->type_name(), d->sub_type(), id.c_str(),
                 from.c_str());
        reply = 1;
    }
    if (plan.drop) {
        dprintfx(D_ALWAYS, "STARTD: HierarchicalCmd (200) for step %s dropped unanswered.\n", id.c_str());
        status = 0;
        s.close_descriptor();
    } else {
        status = reply_int(s, reply);
    }
    // A dropped order still gets its failure reports; a refused sender gets none.
    if (from_schedd(who) && refusal.empty())
        queue_failures(plan, code, d, from);
    d->rel_ref("hierarchical_cmd");
}

// ---- single orders ----

void single_order(int code, QvStream& s, const PeerIdentity* who, int& status)
{
    std::string from = machine_of(who);
    s.decode();
    string sid;
    long long incSec = 0;
    int incHard = 0, incSoft = 0;
    int ok = s.route(sid);
    // Only order 35 carries more than the step id: its three amounts follow in this order.
    if (ok && code == 35)
        ok = s.route(incSec) && s.route(incHard) && s.route(incSoft);
    ok = ok && s.skiprecord();
    std::string id = sid.data();
    if (!ok) {
        dprintfx(D_ALWAYS, "STARTD: cannot receive %s (%d) from %s.\n", startd_order_name(code), code, from.c_str());
        status = 0;
        s.close_descriptor();
        return;
    }
    dprintfx(D_ALWAYS, "STARTD: received %s (%d) for step %s from %s.\n", startd_order_name(code), code, id.c_str(),
             from.c_str());
    int reply = 0;
    {
        std::lock_guard<std::mutex> g(table().mu);
        auto it = table().steps.find(id);
        SimStep* st = it != table().steps.end() ? &it->second : nullptr;
        bool mine = st != nullptr && from_schedd(who) && qv_hostname_compare(st->schedd.c_str(), from.c_str()) == 0;
        switch (code) {
        case 64:
            // Order 64 answers -1 for an unknown or foreign step, where the other answered orders
            // give 0.
            reply = -1;
            if (mine && !st->plan.refuseExec) {
                reply = 1;
                st->execOrdered = true;
                // Schedules only if the step was really held. Had a repeated 64 scheduled again,
                // the step would have two timer entries and play its events too early.
                if (st->waitingExec) {
                    st->waitingExec = false;
                    schedule_next(*st);
                }
            }
            break;
        case 89:
            if (mine && !st->plan.unknownComplete) {
                reply = 1;
                // "on 89 ..." plays the same events for the single order as for the job command.
                auto on = st->plan.on.find(89);
                if (on != st->plan.on.end()) {
                    // The scripted events replace the rest of the script and also the default
                    // report of 11.
                    play(*st, on->second);
                } else {
                    play(*st, std::vector<SimEvent>());
                    report(*st, 11);
                }
            }
            break;
        case 56:
            if (mine && st->plan.refuseVacate) {
                reply = -1;
            } else if (mine) {
                reply = 1;
                play(*st, std::vector<SimEvent>());
                report(*st, 15);
            }
            break;
        case 95:
        case 96:
            if (mine)
                report(*st, code == 95 ? 18 : 4);
            break;
        case 35:
            if (mine)
                dprintfx(D_ALWAYS, "STARTD: step %s wall clock limits extended: inc_sec %lld inc_hard %d inc_soft %d.\n",
                         id.c_str(), incSec, incHard, incSoft);
            break;
        default:
            break;
        }
    }
    // The other orders have no reply on the wire, so their status is 1 whatever was done.
    if (code == 64 || code == 89 || code == 56)
        status = reply_int(s, reply);
    else
        status = 1;
}

// One transaction class for every command registered below; arrivalCode() tells which one came.
// The handlers pass their outcome back through the inherited status.
class SimCommand : public InboundTransAction {
public:
    SimCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~SimCommand() override {}
    void do_command() override
    {
        if (stream == nullptr)
            return;
        int code = arrivalCode();
        const PeerIdentity* who = caller();
        status = 1;
        std::string refusal = startd_order_refusal(who);
        if (code != QV_HIERARCHICAL_CMD && !refusal.empty()) {
            // Only the fan-out payloads are read before the refusal: they are answered.
            startd_log_refusal(code == 94 ? "CkptOrder" : startd_order_name(code), code, who, refusal);
            status = 0;
            stream->close_descriptor();
            return;
        }
        if (code == QV_HIERARCHICAL_CMD)
            hierarchical_cmd(*stream, who, status);
        else if (code == 94)
            ckpt_order_command(*stream, who, status);
        else
            single_order(code, *stream, who, status);
    }
};

}  // namespace

int sim_move_spool(const std::string& id, const std::string& from, const std::string& host)
{
    std::lock_guard<std::mutex> g(table().mu);
    auto it = table().steps.find(id);
    (void)from;
    if (it == table().steps.end())
        return 2;
    SimStep& st = it->second;
    // The scripted answer wins over the ended check and leaves the step with its old schedd.
    if (st.plan.moveSpool != 0)
        return st.plan.moveSpool;
    if (st.ended)
        return 3;
    // From here on new reports go to host, and orders from the former schedd no longer match the
    // step.
    st.schedd = host;
    return 1;
}

void sim_register_commands(QvNetProcess* p)
{
    p->registerCommand(QV_HIERARCHICAL_CMD, "HierarchicalCmd", CommandDriver<SimCommand>::run);
    for (int code : {64, 89, 95, 96, 35, 56})
        p->registerCommand(code, startd_order_name(code), CommandDriver<SimCommand>::run);
    p->registerCommand(94, "CkptOrder", CommandDriver<SimCommand>::run);
}

bool sim_start(const char* scenarioFile)
{
    std::string path = scenarioFile != nullptr ? scenarioFile : "";
    // The configuration is asked only when no file was given; if it names none either, the
    // scenario stays as constructed.
    if (path.empty())
        path = ConfigReader::process().get("STARTD_SCENARIO", "").data();
    if (!path.empty()) {
        std::string error;
        if (!table().scenario.load(path, &error)) {
            dprintfx(D_ALWAYS, "STARTD: scenario %s: %s\n", path.c_str(), error.c_str());
            return false;
        }
        dprintfx(D_ALWAYS, "STARTD: simulating with scenario %s.\n", path.c_str());
    } else {
        dprintfx(D_ALWAYS, "STARTD: simulating with the default scenario.\n");
    }
    // Installed before the event thread starts, so the first report it queues already finds them.
    // A scenario that fails to load returns earlier, with neither hooks nor thread.
    sim_report_wanted = report_wanted;
    sim_report_answered = report_answered;
    char name[] = "startd simulated steps";
    Thread::start(ThreadAttrs::defaults(), event_body, nullptr, nullptr, 0, name);
    return true;
}

const char* startd_order_name(int code)
{
    switch (code) {
    case 64: return "InitiateExecutable";
    case 89: return "CompleteJob";
    case 95: return "StartdPreempt";
    case 96: return "StartdResume";
    case 35: return "ExtendWallClockLimits";
    case 56: return "StartdVacate";
    default: return "StartdOrder";
    }
}
