// The credential proxy process of a step: started on the first SendCredentials for a step
// whose job's credential needs one, kept as a counted reference until the step goes, and
// purged with the job's other proxies when the job ends.
#include "step_proxy.h"

#include "job_step.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/get_dce_process.h"
#include "schedd_step.h"

namespace {

void traceIncremented(const char* label, int n)
{
    dprintfx(D_LOCKING, "%s: ProxyProcess reference count incremented to %d\n", label, n);
}

void traceDecremented(const char* label, int n)
{
    dprintfx(D_LOCKING, "%s: ProxyProcess reference count decremented to %d\n", label, n);
}

}  // namespace

GetDceProcess* ScheddStep::proxy()
{
    if (proxy_ == nullptr)
        return nullptr;
    traceIncremented("GetDceProcess* ScheddStep::proxy()", proxy_->get_ref("GetDceProcess* ScheddStep::proxy()"));
    return proxy_;
}

void ScheddStep::proxy(GetDceProcess* p)
{
    static const char* const label = "void ScheddStep::proxy(GetDceProcess*)";
    // The new reference is taken before the old one goes, so that storing the process the
    // step already has never deletes it.
    GetDceProcess* old = proxy_;
    if (p != nullptr)
        traceIncremented(label, p->get_ref(label));
    proxy_ = p;
    if (old != nullptr)
        traceDecremented(label, old->rel_ref(label));
}

void ScheddStep::endProxy(const char* label)
{
    GetDceProcess* p = proxy();
    p->kill(15);
    proxy(nullptr);
    traceDecremented(label, p->rel_ref(label));
}

int ScheddStep::startProxy()
{
    static const char* const label = "int ScheddStep::startProxy()";
    Lock(label);
    if (step == nullptr)
        return -1;   // Lock logged the null step
    int rc = 1;
    if (GetDceProcess* running = proxy()) {
        traceDecremented(label, running->rel_ref(label));
    } else {
        Job* job = step->job();
        Credential* cred = job != nullptr ? job->credential() : nullptr;
        GetDceProcess* started = cred != nullptr ? cred->startProxy(step) : nullptr;
        if (started != nullptr) {
            proxy(started);
            traceDecremented(label, started->rel_ref(label));
        } else {
            dprintfx(D_ALWAYS, "ScheddStep::startProxy failed to start proxy for job step %s.\n", id());
            rc = -1;
        }
    }
    UnLock(label);
    return rc;
}

void qm_purge_job_proxies(Job* job)
{
    Credential* cred = job != nullptr ? job->credential() : nullptr;
    if (cred != nullptr)
        cred->proxyPurge();
}
