// The real-mode step table and the step reports to the schedds (real_steps.h).
#include "real_steps.h"

#include "hier_data.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/status.h"
#include "sim_reports.h"

// Keeps the table of real-mode steps and turns their state changes into reports queued for the
// schedds. A record owns one reference on its job and one on its last status: real_report swaps
// the status, real_forget gives both back. The functions do not take the lock themselves, so a
// caller holds this mutex for as long as it uses a record.
std::mutex& real_steps_lock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<std::string, RealStep>& real_steps()
{
    // Not deleted at exit, so threads still running then can use the table.
    static std::map<std::string, RealStep>* t = new std::map<std::string, RealStep>;
    return *t;
}

RealStep* real_step(const std::string& id)
{
    auto it = real_steps().find(id);
    return it != real_steps().end() ? &it->second : nullptr;
}

void real_forget(const std::string& id)
{
    auto it = real_steps().find(id);
    if (it == real_steps().end())
        return;
    if (it->second.job != nullptr)
        it->second.job->rel_ref("startd step");
    if (it->second.last != nullptr)
        it->second.last->rel_ref("startd step");
    real_steps().erase(it);
}

int real_running()
{
    int n = 0;
    for (const auto& kv : real_steps())
        if (kv.second.starter > 0)
            n++;
    return n;
}

void real_report(RealStep& step, Status& st)
{
    Status* copy = new Status();
    copy->get_ref("startd step");
    copy->update(st);
    // The old status goes only after the copy is made, so st may be *step.last itself.
    if (step.last != nullptr)
        step.last->rel_ref("startd step");
    step.last = copy;
    if (copy->isTerminated())
        step.final = true;
    SimReport r;
    r.code = 63;
    r.stepId = step.id;
    r.dispatchTime = step.dispatchTime;
    r.state = copy->state;
    r.status = copy;
    sim_queue_report(step.schedd, r);
}

void real_report_state(RealStep& step, int state, const std::string& message)
{
    Status st;
    // Starting from the last report carries its other fields over, so only state and message
    // change.
    if (step.last != nullptr)
        st.update(*step.last);
    st.state = state;
    if (!message.empty()) {
        st.setMessage(string(message.c_str()), 2);
        st.new_message = 1;
    }
    real_report(step, st);
}

void real_report_failure(const std::string& schedd, HierarchicalData* payload, int bits)
{
    SimReport r;
    r.code = 102;
    // payload must not be null; the queue takes its own reference on it.
    r.stepId = payload->step_id.data();
    r.payload = payload;
    r.errors.push_back(std::make_pair(string(qv_local_hostname()), bits));
    sim_queue_report(schedd, r);
}
