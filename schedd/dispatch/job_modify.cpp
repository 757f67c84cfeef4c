// JobModify (35): every modification of the request applied to every step it names, each step
// stored in the job queue (a failed store keeps the changes in memory). A wall clock limit
// change under a gang or API scheduler also goes to the startd of the step's primary machine.
//
// The request must carry one value per code: a request whose codes and values differ in
// number is refused whole ("MODIFY: Cannot receive command parameters."); a value of the
// wrong type skips only its modification.
#include "job_modify.h"

#include <strings.h>

#include <string>
#include <vector>

#include "inbound_transactions.h"
#include "job_start.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_config.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/modify_parms.h"
#include "qvapi/resource_req.h"
#include "qvapi/step_parts.h"
#include "schedd_step.h"
#include "startd_orders.h"
#include "stream.h"

namespace {

const int kSysprioChanged = 0x200000;   // of the step flags word

bool data_staging(StepVars& v) { return (v.sv_flags & (QV_SV_DSTG_IN | QV_SV_DSTG_OUT)) != 0; }

bool wrong_type(ScheddStep* ss, int kind)
{
    dprintfx(D_ALWAYS, "MODIFY: The value of modification %d for step %s has the wrong type. It is skipped.\n", kind,
             ss->id());
    return false;
}

// Takes both integer widths, so a 32-bit element can feed a 64-bit setting. The type is tested
// before to_int64 is called, and a null element or one of another type returns false without a
// conversion.
bool value_int64(Element* e, long long& v)
{
    return e != nullptr && (e->type() == QV_INT64 || e->type() == QV_INTEGER) && e->to_int64(v);
}

// Narrower than value_int64: a QV_INT64 element is refused even when its number would fit an int.
bool value_int(Element* e, int& v) { return e != nullptr && e->type() == QV_INTEGER && e->to_int(v); }

bool value_string(Element* e, string& v)
{
    if (e == nullptr || e->type() != QV_STRING)
        return false;
    e->to_string(v);
    return true;
}

// Walks the tasks of each node and either overwrites the amount of an existing requirement called
// name or adds a new one. In a parallel step a task of type 1 gets no new requirement, but one it
// already has is updated like the others. With v = 4 and two tasks, one with ConsumableCpus 2 and
// an ordinary one without, the first goes to 4 and the second gets a new entry of 4.
void consumable(ScheddStep* ss, const char* name, long long v)
{
    Step* st = ss->step;
    bool par = st->job_type == 1;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.list.next(nc); n != nullptr; n = st->nodes.list.next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.list.next(tc); t != nullptr; t = n->tasks.list.next(tc)) {
            if (QvResourceReq* r = t->resource_reqs.find(string(name))) {
                r->set_mpl_id(0);
                r->amount = v;
                dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to %lld for step %s.\n", name, v, ss->id());
            } else if (!(par && t->type == 1)) {
                t->addResourceReq(string(name), v);
                dprintfx(D_FULLDEBUG, "MODIFY: Created %s with value %lld for step %s.\n", name, v, ss->id());
            }
        }
    }
}

// Changes one limit in both its copies, current and original. Without add both become amount. With
// add each grows from its own old value: current 3600, original 7200 and amount 600 give 4200 and
// 7800. The results pass through i64toi32 before they are stored, and the log lines show the
// stored values.
void set_limit(const char* which, long long& current, long long& original, bool add, long long amount)
{
    // An original of -1 means that none was recorded, and the current limit stands in for it:
    // current 3600, original -1 and 600 added give 4200 in both. The old values are saved here
    // because both parameters are references and are overwritten before the log lines.
    long long oldCur = current, oldOrig = original != -1 ? original : current;
    // An unlimited wall clock limit stays unlimited when time is added to it.
    long long newCur = add ? (oldCur < 0 ? oldCur : oldCur + amount) : amount;
    long long newOrig = add ? (oldOrig < 0 ? oldOrig : oldOrig + amount) : amount;
    current = i64toi32(newCur);
    original = i64toi32(newOrig);
    dprintfx(D_FULLDEBUG, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", which, oldCur, current);
    dprintfx(D_FULLDEBUG, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", which, oldOrig,
             original);
}

// Works in two parts: the limits named by f.hard and f.soft are changed in the step, then, if
// f.gangApi is set, an order for the startd is queued. The step in memory is therefore up to date
// before the order is queued.
void wall_clock(ScheddStep* ss, int kind, long long v, const QmModifyFlags& f)
{
    StepVars& sv = ss->step->stepVars();
    bool add = kind == QV_MODIFY_WCLIMIT_ADD;
    // An addition arrives in minutes and a replacement in seconds: 10 becomes 600 for
    // QV_MODIFY_WCLIMIT_ADD, while 600 stays 600 for the other kind.
    long long amount = add ? v * 60 : v;
    if (f.hard)
        set_limit("Hard", sv.wall_clock_limit.hard, sv.wall_clock_limit_orig.hard, add, amount);
    if (f.soft)
        set_limit("Soft", sv.wall_clock_limit.soft, sv.wall_clock_limit_orig.soft, add, amount);
    if (!f.gangApi)
        return;
    // The primary machine: the first of the step's machines.
    QvMachine* primary = ss->machineCount() > 0 && ss->machines != nullptr ? ss->machines[0] : nullptr;
    if (primary == nullptr) {
        dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", ss->id());
        return;
    }
    string name = primary->getMyName();
    dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on %s.\n",
             name.data());
    // Without either extend bit no limit changed here: the startd gets the value as received.
    long long sent = f.hard || f.soft ? amount : v;
    qm_queue_extend_wall_clock(ss, primary, sent, f.hard ? 1 : 0, f.soft ? 1 : 0);
}

// The class name is kept in two places, the step and its StepVars, and both must change together.
// The class system priority then comes from the class's stanza, or from the default stanza when
// the class has none. With neither stanza the new name is still taken, with priority 0.
void set_class(ScheddStep* ss, const string& cls)
{
    Step* st = ss->step;
    StepVars& sv = st->stepVars();
    if (data_staging(sv)) {
        dprintfx(D_SCHEDD, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n", st->step_class.data(),
                 cls.data(), ss->id());
        return;
    }
    st->step_class = cls;
    sv.step_class = cls;
    dprintfx(D_FULLDEBUG, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", cls.data(), ss->id());
    QvConfig* stanza = QvConfig::find_stanza(cls, QV_STANZA_CLASS);
    if (stanza == nullptr)
        stanza = QvConfig::find_stanza(string("default"), QV_STANZA_CLASS);
    // The class's priority: the step's class system priority.
    const char* prio = stanza != nullptr ? stanza->value("priority") : nullptr;
    // The number is read before rel_ref gives the stanza back, while the text obtained from it can
    // still be used. A stanza without a priority also gives 0.
    st->class_sysprio = prio != nullptr ? atoi(prio) : 0;
    if (stanza != nullptr)
        stanza->rel_ref("void qm_apply_modification(QmDaemon*, ScheddStep*, int, Element*, QmModifyFlags&)");
}

// Resources (14) and node resources (15) from the request text.
void resources(ScheddStep* ss, bool nodes, const string& text)
{
    std::vector<string> names;
    std::vector<long long> counts;
    std::vector<int> dup, none;
    if (!ParseConsumableResourceNameCount(text, 1, names, counts, dup, none)) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot parse %s \"%s\" for step %s. Nothing is changed.\n",
                 nodes ? "node_resources" : "resources", text.data(), ss->id());
        return;
    }
    // Built once and then copied to each receiver. Parsing is finished by now, so a text that
    // cannot be parsed never reaches a clearList and the step keeps its old requirements. Entries
    // flagged in dup or none are left out.
    ResourceReqList fresh;
    for (size_t i = 0; i < names.size(); i++)
        if (dup[i] == 0 && none[i] == 0)
            fresh.add(names[i], counts[i]);
    Step* st = ss->step;
    bool par = st->job_type == 1;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.list.next(nc); n != nullptr; n = st->nodes.list.next(nc)) {
        if (nodes) {
            // The new list replaces the old one whole: a resource absent from the request is
            // dropped, unlike in consumable, which touches one name and keeps the rest. This form
            // leaves the tasks' lists alone.
            n->resource_reqs.clearList();
            ResourceReqList::cursor_t rc = nullptr;
            while (QvResourceReq* r = fresh.list.next(rc))
                n->resource_reqs.add(r->name, r->amount);
            continue;
        }
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.list.next(tc); t != nullptr; t = n->tasks.list.next(tc)) {
            if (t->type == 1 && par)
                continue;
            t->resource_reqs.clearList();
            ResourceReqList::cursor_t rc = nullptr;
            while (QvResourceReq* r = fresh.list.next(rc))
                t->addResourceReq(r->name, r->amount);
        }
    }
}

}  // namespace

// Splits code into flag bits and a kind, records the bits in f, then changes the fields the kind
// selects. The bits come first, so a wall clock change sees those of its own code: hard 0x10000
// and gang 0x1000 together set f.hard and f.gangApi before wall_clock runs. Nothing is stored
// here; that is left to the caller.
void qm_apply_modification(QmDaemon*, ScheddStep* ss, int code, Element* value, QmModifyFlags& f)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    if ((code & QV_MODIFY_HARD_LIMIT) != 0) {
        dprintfx(D_FULLDEBUG, "MODIFY: extend hard wall clock limit.\n");
        f.hard = true;
    }
    if ((code & QV_MODIFY_SOFT_LIMIT) != 0) {
        dprintfx(D_FULLDEBUG, "MODIFY: extend soft wall clock limit.\n");
        f.soft = true;
    }
    if ((code & QV_MODIFY_GANG_API) != 0) {
        dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API scheduler.\n");
        f.gangApi = true;
    }
    // Only the kind is left for the switch; with its flag bits still in place a flagged code would
    // not match its case and would fall to the default.
    int kind = code & ~QV_MODIFY_FLAG_BITS;
    Step* st = ss->step;
    StepVars& sv = st->stepVars();
    long long v64 = 0;
    int v = 0;
    string text;
    switch (kind) {
    case QV_MODIFY_CONSUMABLE_CPUS:
    case QV_MODIFY_CONSUMABLE_MEMORY:
        if (!value_int64(value, v64))
            wrong_type(ss, kind);
        else
            consumable(ss, kind == QV_MODIFY_CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory", v64);
        break;
    case QV_MODIFY_WCLIMIT_ADD:
    case QV_MODIFY_WALL_CLOCK_LIMIT:
        if (!value_int64(value, v64))
            wrong_type(ss, kind);
        else
            wall_clock(ss, kind, v64, f);
        break;
    case QV_MODIFY_CLASS:
        if (!value_string(value, text))
            wrong_type(ss, kind);
        else
            set_class(ss, text);
        break;
    case QV_MODIFY_ACCOUNT_NO:
        if (!value_string(value, text)) {
            wrong_type(ss, kind);
            break;
        }
        sv.account = text;
        dprintfx(D_FULLDEBUG, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", text.data(), ss->id());
        break;
    case QV_MODIFY_PREEMPTABLE:
        if (!value_int(value, v)) {
            wrong_type(ss, kind);
        } else if (data_staging(sv)) {
            dprintfx(D_SCHEDD, "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n", v, ss->id());
        } else if ((sv.sv_flags & QV_SV_SCALE_ACROSS) != 0) {
            dprintfx(D_SCHEDD, "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n", v, ss->id());
        } else {
            // The field holds the opposite of the request: 1, or any other nonzero value, stores
            // 0, and 0 stores 1.
            st->not_preemptable = v != 0 ? 0 : 1;
            dprintfx(D_FULLDEBUG, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", v != 0 ? 1 : 0, ss->id());
        }
        break;
    case QV_MODIFY_SYSPRIO:
        if (!value_int(value, v)) {
            wrong_type(ss, kind);
            break;
        }
        // The previous priority is replaced only on a real change. With 10 set, a request for 50
        // records 10 as previous; a second request for 50 leaves that 10 in place. The flag below
        // is raised in both cases.
        if (v != st->sys_priority) {
            st->prev_sys_priority = st->sys_priority;
            st->sys_priority = v;
        }
        st->flags |= kSysprioChanged;
        break;
    case QV_MODIFY_MV_SIZE:
        if (!value_int(value, v)) {
            wrong_type(ss, kind);
            break;
        }
        // Size, shape and partition exclude one another, so setting one clears the other two:
        // after a size of 512 the shape is 0, 0, 0 and the partition is empty. The shape and
        // partition cases keep the same rule.
        sv.mv_req.size = v;
        sv.mv_req.shape[0] = sv.mv_req.shape[1] = sv.mv_req.shape[2] = 0;
        sv.mv_req.partition = "";
        break;
    case QV_MODIFY_MV_SHAPE: {
        int dims[3] = {0, 0, 0};
        if (!value_string(value, text)) {
            wrong_type(ss, kind);
        } else if (!parseDimension(text.data(), dims)) {
            dprintfx(D_ALWAYS, "MODIFY: Cannot parse the shape \"%s\" for step %s. Nothing is changed.\n", text.data(),
                     ss->id());
        } else {
            for (int k = 0; k < 3; k++)
                sv.mv_req.shape[k] = dims[k];
            sv.mv_req.size = 0;
            sv.mv_req.partition = "";
        }
        break;
    }
    case QV_MODIFY_MV_CONNECTION:
        if (!value_int(value, v))
            wrong_type(ss, kind);
        else
            sv.mv_req.connection = static_cast<mv_connection_t>(v);
        break;
    case QV_MODIFY_MV_PARTITION:
        if (!value_string(value, text)) {
            wrong_type(ss, kind);
            break;
        }
        sv.mv_req.partition = text;
        sv.mv_req.size = 0;
        sv.mv_req.shape[0] = sv.mv_req.shape[1] = sv.mv_req.shape[2] = 0;
        break;
    case QV_MODIFY_MV_ROTATE:
        if (!value_int(value, v)) {
            wrong_type(ss, kind);
            break;
        }
        if (v != 0)
            sv.sv_flags |= QV_SV_MV_ROTATE;
        else
            sv.sv_flags &= ~QV_SV_MV_ROTATE;
        break;
    case QV_MODIFY_RESOURCES:
    case QV_MODIFY_NODE_RESOURCES:
        if (!value_string(value, text))
            wrong_type(ss, kind);
        else
            resources(ss, kind == QV_MODIFY_NODE_RESOURCES, text);
        break;
    case QV_MODIFY_CLUSTER_OPTION:
        if (!value_string(value, text)) {
            wrong_type(ss, kind);
            break;
        }
        sv.cluster_option = text;
        // The flag follows the text both ways: scale_across in any letter case sets it, another
        // option clears it. The preemptable case tests this flag, so the order of the two
        // modifications within one request matters.
        if (strcasecmp(text.data(), "scale_across") == 0)
            sv.sv_flags |= QV_SV_SCALE_ACROSS;
        else
            sv.sv_flags &= ~QV_SV_SCALE_ACROSS;
        dprintfx(D_FULLDEBUG, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n", text.data(), ss->id());
        // A step made scale-across would get its job's cluster information on the main
        // cluster of a multicluster configuration; this build has one cluster.
        break;
    case QV_MODIFY_STARTDATE:
        if (!value_int(value, v)) {
            wrong_type(ss, kind);
            break;
        }
        sv.start_date = v;
        dprintfx(D_FULLDEBUG, "MODIFY: Updated STARTDATE to %d for step %s.\n", v, ss->id());
        break;
    default:
        // 13, 17, 18, 19 are not the schedd's; any other kind is ignored too.
        break;
    }
}

// Decodes the request, then for each step: find, lock, apply the codes in the order sent, store
// once, unlock, release. A step that cannot be found is skipped and the others go on. status
// becomes 1 for a well-formed request, even if a step was missing or a store failed.
void JobModifyInboundTransaction::do_command()
{
    static const char* const label = "virtual void JobModifyInboundTransaction::do_command()";
    if (stream == nullptr || QmDaemon::theQmDaemon == nullptr)
        return;
    qm_record_served(this, "JobModifyInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    QvStream& s = *stream;
    dprintfx(D_SCHEDD, "MODIFY: Received Modify request from CM.\n");
    dprintfx(D_PERF, "@@@ JobModify\n");
    s.decode();
    QvModifyParms* p = nullptr;
    Element* e = nullptr;
    int ok = Element::route_decode(s, e);
    if (ok)
        p = dynamic_cast<QvModifyParms*>(e);
    // Checked before the loops because values is indexed with the positions of codes: three codes
    // with two values would read past the end.
    if (p == nullptr || static_cast<size_t>(p->codes.size()) != p->values.size()) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        if (e != nullptr)
            Element::discard(e);
        status = 0;
        s.close_descriptor();
        return;
    }
    s.skiprecord();
    p->get_ref(label);
    QmModifyFlags flags;
    for (int i = 0; i < p->step_ids.size(); i++) {
        string id = p->step_ids[i];
        ScheddStep* ss = d->findStep(id, "jobModifyCommand->findStep");
        // findStep hands back a reference that has to be released on this way out too, when the
        // ScheddStep exists but has no step in it.
        if (ss == nullptr || ss->step == nullptr) {
            if (ss != nullptr)
                ss->rel_stepRef(label);
            dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.data());
            continue;
        }
        ss->Lock(label);
        for (int k = 0; k < p->codes.size(); k++)
            qm_apply_modification(d, ss, p->codes[k], p->values[static_cast<size_t>(k)], flags);
        if (d->storeStep(ss, label) < 0)
            dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", ss->id());
        else
            dprintfx(D_FULLDEBUG, "MODIFY: JobQueue update was successful for Step %s.\n", ss->id());
        // The lock is dropped before the reference, since the step is only sure to exist while the
        // reference from findStep is held.
        ss->UnLock(label);
        ss->rel_stepRef(label);
    }
    p->rel_ref(label);
    status = 1;
}
