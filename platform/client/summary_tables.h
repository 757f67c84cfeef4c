// The report tables of the accounting summary reader (private to the client library).
#ifndef QV_CLIENT_SUMMARY_TABLES_H
#define QV_CLIENT_SUMMARY_TABLES_H

#include <string>
#include <vector>

class Job;
class Step;

struct SummaryMachine {
    std::string name;
    long long userUsec = 0;
    long long systemUsec = 0;
};

// What the reports need of one ended step.
struct SummaryStep {
    std::string jobId, stepId, jobName, owner, group, unixGroup, cls, account, stateName;
    int queueTime = 0, startTime = 0, completionTime = 0;
    long long wallClock = 0;   // seconds
    std::vector<SummaryMachine> machines;
    long long cpuUsec() const
    {
        long long n = 0;
        for (const SummaryMachine& m : machines)
            n += m.userUsec + m.systemUsec;
        return n;
    }
};

// The step of job j as the reports see it.
void summary_step_of(Job* j, Step* s, SummaryStep& out);
// The report and section bits of the tables being filled, and the longest name shown.
void summary_tables_configure(int reportFlags, int sectionFlags, int maxName);
void summary_tables_add(const SummaryStep& step);

#endif
