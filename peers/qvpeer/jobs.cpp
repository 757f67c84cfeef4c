// qvpeer's "expect-jobs N": the answer to SendAllJobs, routed jobs up to an integer element
// whose value is the number of jobs sent. Prints "job <id>" for every job read.
#include <cstdio>
#include <string>

#include "element.h"
#include "job_step.h"
#include "qvapi/records.h"
#include "qv_machine.h"
#include "qvapi/xdr_stream.h"

int qvpeer_expect_jobs(QvStream& s, int want, std::string& error)
{
    s.decode();
    int jobs = 0;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) {
            error = "element " + std::to_string(jobs + 1) + " not decoded";
            return 1;
        }
        Job* j = dynamic_cast<Job*>(e);
        if (j == nullptr) {
            int count = -1;
            int isInt = e->to_int(count);
            Element::discard(e);
            if (!isInt) {
                error = "an element that is neither a job nor an integer";
                return 1;
            }
            if (count != jobs) {
                error = "count " + std::to_string(count) + " after " + std::to_string(jobs) + " jobs";
                return 1;
            }
            break;
        }
        fprintf(stdout, "job %s\n", j->id.data());
        Element::discard(e);
        jobs++;
    }
    fflush(stdout);
    if (jobs != want) {
        error = "got " + std::to_string(jobs) + " jobs";
        return 1;
    }
    return s.skiprecord() ? 0 : (error = "skip failed", 1);
}

// qvpeer's "read-job": one routed job as the schedd answers SendJobStep (flag schedd ->
// starter, code 88). Prints "job <id>", a "step <id>" line for every step it carries and
// "credential yes" or "credential no".
int qvpeer_read_job(QvStream& s, std::string& error)
{
    s.setRouteFlag(0x25000058u);
    s.decode();
    Element* e = nullptr;
    int ok;
    {
        // The step's machines need not be machines of this peer.
        QvMachine::ClosedRegistry closed;
        QvMachine::ClientDecode own;
        ok = Element::route_decode(s, e);
    }
    if (!ok || e == nullptr) {
        if (e != nullptr)
            Element::discard(e);
        error = "no job decoded";
        return 1;
    }
    Job* j = dynamic_cast<Job*>(e);
    if (j == nullptr) {
        Element::discard(e);
        error = "an element that is not a job";
        return 1;
    }
    fprintf(stdout, "job %s\n", j->id.data());
    UiLink<Step>* cur = nullptr;
    for (Step* st = j->firstStep(cur); st != nullptr; st = j->nextStep(cur))
        fprintf(stdout, "step %s\n", st->step_id.data());
    fprintf(stdout, "credential %s\n", j->credential() != nullptr ? "yes" : "no");
    if (j->cluster_info != nullptr)
        fprintf(stdout, "cluster-info target=%s submitter=%s:%d\n",
                j->cluster_info->target_clusters.size() > 0 ? j->cluster_info->target_clusters[0].data() : "",
                j->submit_host.data(), j->api_port);
    fflush(stdout);
    Element::discard(e);
    return s.skiprecord() ? 0 : (error = "skip failed", 1);
}
