// qvpeer's "expect-jobs N": the answer to SendAllJobs, routed jobs up to an integer element
// whose value is the number of jobs sent. Prints "job <id>" for every job read.
#include <cstdio>
#include <string>

#include "element.h"
#include "job_step.h"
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
