// The checkpoint event to the startd.
#include "starter_ckpt.h"

#include <cerrno>

#include "element.h"
#include "qvapi/base/dprintf.h"
#include "job_mgr.h"
#include "job_step.h"
#include "starter.h"
#include "status_mgr.h"

// Carries checkpoint events between the starter and its startd and applies incoming ones to the
// step. send_ckpt_event queues a transaction, which holds a reference on the event until it is
// destroyed, and do_command writes the event out. The StarterCkptUpdateData hooks update the step
// and the status manager's records first, then forward the event; the end and start-failure hooks
// finally let the job manager act on the outcome.
CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* e)
    : StarterOutboundTransaction(93, 3), event(e)
{
    receiver_kind = ROUTE_KIND_STARTD;
    if (event != nullptr)
        event->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction()
{
    if (event != nullptr)
        event->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    // Status stays 0 on each early return, so it becomes 1 only after the event, and for a request
    // also its answer, has gone through.
    status = 0;
    if (event == nullptr)
        return;
    s.encode();
    receiver_kind = ROUTE_KIND_STARTD;
    Element* e = event;
    if (!s.route(e) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Cannot send checkpoint event to the startd, errno=%d.\n", Starter::step_id, errno);
        return;
    }
    // Only a request waits for an answer; other kinds are finished once their record is sent. If
    // the answer cannot be read, accepted keeps its earlier value.
    if (event->event == CkptUpdateData::REQUEST) {
        s.decode();
        int answer = 0;
        if (!s.route(answer)) {
            dprintfx(D_ALWAYS, "%s Cannot receive the answer to the checkpoint request, errno=%d.\n",
                     Starter::step_id, errno);
            return;
        }
        s.skiprecord();
        event->accepted = answer;
    }
    status = 1;
}

int send_ckpt_event(CkptUpdateData* event)
{
    if (Starter::theStarter == nullptr)
        return 1;
    return Starter::theStarter->enqueueToStartd(new CkptUpdateOutboundTransaction(event));
}

// ---- incoming events ----

namespace {

JobMgr* ckpt_manager() { return Starter::theStarter != nullptr ? Starter::theStarter->job_manager : nullptr; }
StatusMgr* ckpt_status()
{
    JobMgr* m = ckpt_manager();
    return m != nullptr ? m->statusMgr() : nullptr;
}

}  // namespace

int StarterCkptUpdateData::requestCkpt(Step* step)
{
    JobMgr* m = ckpt_manager();
    StatusMgr* sm = ckpt_status();
    // The node of the master task decides for itself.
    if (m != nullptr && m->masterTask() != nullptr)
        return 1;
    if (sm == nullptr || step == nullptr)
        return 0;
    string message;
    int ok = sm->requestCkpt(start_time, message);
    // A refused request clears both marks, so the step no longer counts as being in a checkpoint.
    if (!ok) {
        step->checkpointing = 0;
        step->ckpt_start_time = 0;
    }
    return ok;
}

int StarterCkptUpdateData::processCkptStart(Step* step)
{
    int rc = CkptUpdateData::processCkptStart(step);
    StatusMgr* sm = ckpt_status();
    if (sm != nullptr)
        sm->saveCkptStartData();
    if (event != REQUEST)
        send_ckpt_event(this);
    return rc;
}

int StarterCkptUpdateData::processCkptStartFail(Step* step)
{
    if (step != nullptr) {
        step->checkpointing = 0;
        step->ckpt_start_time = 0;
    }
    send_ckpt_event(this);
    // The -1 stands where processCkptEnd passes return_code, and the 0 where it passes
    // tasks_ending.
    JobMgr* m = ckpt_manager();
    if (m != nullptr)
        m->enforceActionAfterCkpt(-1, 0);
    return 0;
}

int StarterCkptUpdateData::processCkptEnd(Step* step)
{
    StatusMgr* sm = ckpt_status();
    if (sm == nullptr)
        return 0;
    // Cleared before the event is judged, so even a dropped event ends the pending state.
    sm->ckptTerminatePending = 0;
    if (!sm->ckptProgramRunning) {
        CkptUpdateData::processCkptEnd(step);
        sm->saveCkptEndData(end_time, return_code);
    }
    // With ckptProgramRunning set, only END passes, and its end data is not saved here; with it
    // clear, every kind passes.
    if (event == END || !sm->ckptProgramRunning) {
        send_ckpt_event(this);
        JobMgr* m = ckpt_manager();
        if (m != nullptr)
            m->enforceActionAfterCkpt(return_code, tasks_ending);
    } else {
        dprintfx(D_CKPT, "%s Checkpoint end event dropped: the starter's own checkpoint program reports the end.\n",
                 Starter::step_id);
    }
    return 0;
}
