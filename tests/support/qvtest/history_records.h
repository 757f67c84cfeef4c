// Job history records as the schedd writes them: a job with its ended step routed for the
// history file (one record-marked XDR record), built here from a few fields.
#ifndef QVTEST_HISTORY_RECORDS_H
#define QVTEST_HISTORY_RECORDS_H

#include <ctime>
#include <string>
#include <vector>

#include "job_step.h"
#include "qvapi/xdr_stream.h"

namespace qvtest {

// Seconds since the epoch of a UTC date and time.
inline int utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<int>(timegm(&t));
}

struct HistoryMachine {
    const char* name;
    long long userUsec, systemUsec;
};

// One ended job of one step.
struct Ended {
    const char* id;        // host.cluster
    const char* owner;
    const char* group;
    const char* cls;
    const char* account;
    int submit, start, completion;
    std::vector<HistoryMachine> machines;
};

// The history record of e; empty when it cannot be encoded.
inline std::string historyRecord(const Ended& e)
{
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id = e.id;
    j->job_name = (std::string("name_") + e.id).c_str();
    j->owner = e.owner;
    j->group = e.group;
    j->submit_time = e.submit;
    Step* s = Step::allocate();
    s->step_id = (std::string(e.id) + ".0").c_str();
    s->state = 8;
    s->step_class = e.cls;
    s->stepVars().account = e.account;
    s->start_time = e.start;
    s->completion_time = e.completion;
    for (const HistoryMachine& m : e.machines) {
        Element* k = Element::allocate_string(string(m.name));
        QvMachine* qm = QvMachine::allocate(*k);
        Element::discard(k);
        Status* st = qm != nullptr ? s->addMachine(qm, 8) : nullptr;
        if (st != nullptr) {
            st->user_time_usec = m.userUsec;
            st->system_time_usec = m.systemUsec;
        }
    }
    j->addStep(s);
    QvMemoryStream out;
    out.route_flag = QV_ROUTE_FLAG_HISTORY;
    Element* el = j;
    bool ok = out.route(el) && out.endofrecord(TRUE);
    std::string bytes = ok ? std::string(out.data(), out.size()) : std::string();
    j->rel_ref("test");
    return bytes;
}

}  // namespace qvtest

#endif
