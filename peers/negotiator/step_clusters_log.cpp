// The scale-across steps in the schedds' answers (see step_clusters_log.h).
#include "step_clusters_log.h"

#include <cstdlib>

#include "element.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/step_cluster_view.h"
#include "stream.h"

namespace {

// read_map accepts tag 0 or the one it expects, so maps that arrive in the wrong order end the
// read instead of being mixed up.
enum { kJobMapTag = 41503, kCredentialMapTag = 41504 };

// A map item: its tag (0 for none), then the bytes. present tells whether there was one.
bool read_map(QvStream& s, int expected, bool& present, std::string& bytes)
{
    int tag = -1;
    if (!s.route(tag) || (tag != 0 && tag != expected))
        return false;
    present = tag != 0;
    if (!present)
        return true;
    // The pointer starts out null so that the free below does no harm when the route fails before
    // it has stored a buffer. The bytes are copied out first, since the buffer is released here on
    // either outcome.
    datum d;
    d.dptr = nullptr;
    d.dsize = 0;
    bool ok = s.route(&d) != 0;
    if (ok && d.dptr != nullptr)
        bytes.assign(d.dptr, static_cast<size_t>(d.dsize));
    free(d.dptr);
    return ok;
}

std::string quoted(bool present, const std::string& bytes)
{
    return present ? "\"" + bytes + "\"" : std::string("-");
}

// The machines of the job's steps in one comma-separated list. A machine that two steps use
// appears twice, and a job without machines gives "-".
std::string machine_names(Job* job)
{
    std::string out;
    UiLink<Step>* sc = nullptr;
    for (Step* st = job->firstStep(sc); st != nullptr; st = job->nextStep(sc)) {
        AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
        while (auto* a = st->machines.associations.next(mc))
            if (a->object != nullptr)
                out += (out.empty() ? "" : ",") + std::string(a->object->getMyName().data());
    }
    return out.empty() ? "-" : out;
}

}  // namespace

void negotiator_log_step_clusters(const std::string& schedd, Job* job)
{
    if (job == nullptr)
        return;
    UiLink<Step>* sc = nullptr;
    for (Step* st = job->firstStep(sc); st != nullptr; st = job->nextStep(sc)) {
        QvStepClusterView* v = qv_step_cluster_view(st);
        if (v == nullptr)
            continue;
        std::string names;
        for (const string& n : v->names())
            names += std::string(" ") + n.data();
        dprintfx(D_ALWAYS, "NEGOTIATOR: SendAllJobs from %s: step %s clusters%s machines %d initiators %d.\n",
                 schedd.c_str(), st->step_id.data(), names.c_str(), v->machine_count, v->initiators);
    }
}

int negotiator_read_remote_jobs(QvStream& s, const std::string& schedd)
{
    s.decode();
    int jobs = 0;
    for (;;) {
        // Jobs and the closing integer come through the same decode, so the element's type tells
        // them apart. An element that is neither breaks off the read with -1.
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr)
            return -1;
        Job* job = dynamic_cast<Job*>(e);
        if (job == nullptr) {
            int v = -1;
            int isInt = e->to_int(v);
            Element::discard(e);
            if (!isInt)
                return -1;
            break;
        }
        bool jobMap = false, credMap = false;
        std::string jm, cm;
        // The job map precedes the credential map on the stream, and && keeps that order and stops
        // at the first failure.
        bool ok = read_map(s, kJobMapTag, jobMap, jm) && read_map(s, kCredentialMapTag, credMap, cm);
        if (ok)
            dprintfx(D_ALWAYS, "NEGOTIATOR: RemoteSendAllJobs from %s: job %s machines %s job map %s credential map %s.\n",
                     schedd.c_str(), job->id.data(), machine_names(job).c_str(), quoted(jobMap, jm).c_str(),
                     quoted(credMap, cm).c_str());
        // The job is given up before the result is looked at, so a broken map does not leave it
        // behind.
        Element::discard(e);
        if (!ok)
            return -1;
        jobs++;
    }
    return s.skiprecord() ? jobs : -1;
}
