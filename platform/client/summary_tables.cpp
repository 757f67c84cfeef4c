// The report tables of the accounting summaries and the long form of a job.
//
// One table per section and report: a row per name, sorted by name (the date sections by
// date), then the TOTAL row. A job counts once per row however many of its steps fall in it;
// the TOTAL row counts every job once. The allocated section puts a step in the row of every
// machine it ran on, with that machine's CPU time.
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/summary.h"
#include "summary_tables.h"

namespace {

// Collects accounting steps in tables for later printing, and prints a single job in long form at
// once. summary_tables_configure stores the reports, sections and name length in the one State
// object, summary_tables_add files each step in every enabled section, and display_lists prints
// the tables and empties them. The settings have to be in place before steps are added, since a
// step is not kept for a section that is off. format works apart from the tables and prints
// straight from the job.
const qv_mask_t kOut = D_ALWAYS | D_NOHEADER;

struct Row {
    std::string name;
    // Ids are kept in a set so that several steps of one job count as one job; only its size is
    // printed.
    std::set<std::string> jobs;
    long long steps = 0;
    long long cpuUsec = 0, cpuMax = 0, cpuMin = 0;
    long long wall = 0;
    long long queueSum = 0, queueMax = 0, queueMin = 0;
    long long runSum = 0, runMax = 0, runMin = 0;

    void add(const SummaryStep& s, long long cpu)
    {
        // Missing or reversed times count as 0, not as negative, and still enter the averages and
        // minima. Queued at 100, started at 160 and completed at 460 gives a queue time of 60 and
        // a run time of 300.
        long long queue = s.startTime > 0 && s.queueTime > 0 && s.startTime >= s.queueTime ? s.startTime - s.queueTime : 0;
        long long run = s.startTime > 0 && s.completionTime >= s.startTime ? s.completionTime - s.startTime : 0;
        jobs.insert(s.jobId);
        // The first step sets the extremes. Starting from the zeros of the declaration, the minima
        // could never rise above 0.
        if (steps == 0) {
            cpuMax = cpuMin = cpu;
            queueMax = queueMin = queue;
            runMax = runMin = run;
        }
        ++steps;
        cpuUsec += cpu;
        // This is the step's wall clock as supplied, which may differ from the run time computed
        // from its dates.
        wall += s.wallClock;
        queueSum += queue;
        runSum += run;
        cpuMax = std::max(cpuMax, cpu);
        cpuMin = std::min(cpuMin, cpu);
        queueMax = std::max(queueMax, queue);
        queueMin = std::min(queueMin, queue);
        runMax = std::max(runMax, run);
        runMin = std::min(runMin, run);
    }
};

struct Table {
    // The map's order is the printing order. The key is separate from the row's name because dates
    // are sorted in another form than they are shown in.
    std::map<std::string, Row> rows;   // by sort key
    // Kept apart instead of being summed from the rows: a step on three machines is in three
    // allocated rows but counts once here.
    Row total;
};

const int kSections = 11;
// The position is the section number and also its bit in the section flags, so the order has to
// agree with the branches in summary_tables_add.
const char* const kTitle[kSections] = {"User", "Group", "Class", "Account", "UnixGroup", "Day",
                                       "Week", "Month", "JobID", "JobName", "Allocated"};

struct State {
    int report = QV_SUM_RESOURCE;
    // 15 sets bits 0 to 3: User, Group, Class and Account.
    int sections = 15;
    int maxName = 210;
    Table tables[kSections];
};

// Created at the first call and shared by the whole process, so settings and rows last from one
// call to the next.
State& state()
{
    static State s;
    return s;
}

std::string shown(const std::string& name)
{
    std::string n = name.empty() ? "(none)" : name;
    int max = state().maxName;
    // A limit of 0 or below means no cut. Only the printed text is shortened, so two names that
    // look alike afterwards keep separate rows.
    if (max > 0 && n.size() > static_cast<size_t>(max))
        n.resize(static_cast<size_t>(max));
    return n;
}

struct tm localOf(int t)
{
    time_t v = t;
    struct tm tmv {};
    localtime_r(&v, &tmv);
    return tmv;
}

std::string dateText(const char* fmt, const struct tm& tmv)
{
    char buf[64];
    // strftime returns 0 when the text does not fit and then leaves the buffer undefined, so it is
    // emptied.
    if (std::strftime(buf, sizeof buf, fmt, &tmv) == 0)
        buf[0] = '\0';
    return buf;
}

// The row's sort key and name of a date section (0 day, 1 week beginning on Sunday, 2 month).
void dateRow(int kind, int t, std::string& key, std::string& name)
{
    // An unset date gets the empty key, which sorts first, and an empty name, which is printed as
    // "(none)".
    if (t <= 0) {
        key = "";
        name = "";
        return;
    }
    struct tm tmv = localOf(t);
    if (kind == 1) {
        // Goes back to the Sunday of that week. For Wednesday the 2nd this gives 2 - 3 = -1, which
        // mktime turns into the 30th if the month before has 31 days.
        tmv.tm_mday -= tmv.tm_wday;
        // Noon, with daylight saving left for mktime to work out, keeps a clock change from moving
        // the result to a neighbouring date.
        tmv.tm_hour = 12;
        tmv.tm_isdst = -1;
        mktime(&tmv);
    }
    // The year comes first so that text order is date order: 202312 sorts before 202401, while the
    // names 12/2023 and 01/2024 would sort the other way.
    key = dateText(kind == 2 ? "%Y%m" : "%Y%m%d", tmv);
    name = dateText(kind == 2 ? "%m/%Y" : "%m/%d/%Y", tmv);
}

std::string duration(long long seconds, bool numeric)
{
    char buf[64];
    if (seconds < 0)
        seconds = 0;
    // 3725 seconds print as 3725 or as 01:02:05. Hours are not limited to two digits: 360000 gives
    // 100:00:00.
    if (numeric)
        std::snprintf(buf, sizeof buf, "%lld", seconds);
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    return buf;
}

void addTo(Table& t, const std::string& key, const std::string& name, const SummaryStep& s, long long cpu)
{
    // Creates the row at its first step; later steps with the same key find it again.
    Row& r = t.rows[key];
    r.name = name;
    r.add(s, cpu);
}

void printRow(const Row& r, int report, bool numeric)
{
    std::string name = shown(r.name);
    int jobs = static_cast<int>(r.jobs.size());
    long long steps = r.steps;
    if (report == QV_SUM_RESOURCE) {
        dprintfx(kOut, "%15s %6d %7lld %14s %14s\n", name.c_str(), jobs, steps,
                 duration(r.cpuUsec / 1000000, numeric).c_str(), duration(r.wall, numeric).c_str());
        return;
    }
    long long q, run, cpu;
    // report holds a single flag here, as display_lists passes them one by one; whatever is
    // neither average nor maximum is treated as the minimum.
    if (report == QV_SUM_AVG) {
        q = steps > 0 ? r.queueSum / steps : 0;
        run = steps > 0 ? r.runSum / steps : 0;
        // The average is taken in microseconds and then cut to whole seconds: 5000000 over 2 steps
        // gives 2500000, shown as 2.
        cpu = steps > 0 ? r.cpuUsec / steps / 1000000 : 0;
    } else if (report == QV_SUM_MAX) {
        q = r.queueMax;
        run = r.runMax;
        cpu = r.cpuMax / 1000000;
    } else {
        q = r.queueMin;
        run = r.runMin;
        cpu = r.cpuMin / 1000000;
    }
    dprintfx(kOut, "%15s %6d %7lld %14s %14s %14s\n", name.c_str(), jobs, steps, duration(q, numeric).c_str(),
             duration(run, numeric).c_str(), duration(cpu, numeric).c_str());
}

void printTable(int section, const Table& t, int report, bool numeric)
{
    const char* title = kTitle[section];
    dprintfx(kOut, "\n");
    if (report == QV_SUM_RESOURCE) {
        dprintfx(kOut, "%15s %6s %7s %14s %14s\n", title, "Jobs", "Steps", "Job Cpu", "Wall Clock");
    } else {
        const char* p = report == QV_SUM_AVG ? "Avg" : report == QV_SUM_MAX ? "Max" : "Min";
        std::string a = std::string(p) + "QueueTime", b = std::string(p) + "RealTime", c = std::string(p) + "CPUTime";
        dprintfx(kOut, "%15s %6s %7s %14s %14s %14s\n", title, "Jobs", "Steps", a.c_str(), b.c_str(), c.c_str());
    }
    for (const auto& kv : t.rows)
        printRow(kv.second, report, numeric);
    // A copy, because the table is const and the row still needs its name.
    Row total = t.total;
    total.name = "TOTAL";
    printRow(total, report, numeric);
}

std::string dateOf(int t)
{
    return t > 0 ? dateText("%m/%d/%Y %H:%M:%S", localOf(t)) : std::string("(none)");
}

}  // namespace

// Changes the settings only; rows gathered earlier stay until display_lists clears their section.
void summary_tables_configure(int reportFlags, int sectionFlags, int maxName)
{
    State& s = state();
    s.report = reportFlags;
    s.sections = sectionFlags;
    s.maxName = maxName;
}

void summary_tables_add(const SummaryStep& step)
{
    State& st = state();
    long long cpu = step.cpuUsec();
    // In the order of sections 0 to 4, so the section number can serve as the index.
    const std::string* plain[] = {&step.owner, &step.group, &step.cls, &step.account, &step.unixGroup};
    for (int i = 0; i < kSections; i++) {
        if ((st.sections & (1 << i)) == 0)
            continue;
        Table& t = st.tables[i];
        // Added once per step, before the rows, with the CPU time of the whole step.
        t.total.add(step, cpu);
        if (i < 5) {
            addTo(t, *plain[i], *plain[i], step, cpu);
        } else if (i <= 7) {
            std::string key, name;
            // Sections 5, 6 and 7 become kinds 0, 1 and 2. The queue date decides the row, not the
            // start or completion date.
            dateRow(i - 5, step.queueTime, key, name);
            addTo(t, key, name, step, cpu);
        } else if (i == 8) {
            addTo(t, step.jobId, step.jobId, step, cpu);
        } else if (i == 9) {
            addTo(t, step.jobName, step.jobName, step, cpu);
        } else if (step.machines.empty()) {
            // A step that has no machines still gets a row, shown as "(none)", so it is not
            // missing from the section.
            addTo(t, "", "", step, cpu);
        } else {
            // Each row gets only its own machine's CPU time, but the step's full wall, queue and
            // run times. The Steps column can therefore add up to more than TOTAL.
            for (const SummaryMachine& m : step.machines)
                addTo(t, m.name, m.name, step, m.userUsec + m.systemUsec);
        }
    }
}

void display_lists()
{
    State& st = state();
    bool numeric = (st.report & QV_SUM_NUMERIC) != 0;
    for (int i = 0; i < kSections; i++) {
        if ((st.sections & (1 << i)) == 0)
            continue;
        // The reports come out in this order however the flags were given, with one table for each
        // flag that is set.
        for (int report : {QV_SUM_RESOURCE, QV_SUM_AVG, QV_SUM_MAX, QV_SUM_MIN})
            if ((st.report & report) != 0)
                printTable(i, st.tables[i], report, numeric);
        // Emptied after its last report so that a later summary in the same process does not add
        // to these rows.
        st.tables[i] = Table();
    }
}

// Prints every step of the job without applying a selection; a null job or one without steps
// prints nothing.
void format(Job* job, int detail)
{
    if (job == nullptr)
        return;
    bool first = true;
    UiLink<Step>* cur = nullptr;
    for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur)) {
        SummaryStep one;
        summary_step_of(job, s, one);
        // The job's own fields are the same for all its steps, so they are printed once, from the
        // first.
        if (first) {
            dprintfx(kOut, "\n==================== Job %s ====================\n", one.jobId.c_str());
            dprintfx(kOut, "        Job Name: %s\n", one.jobName.c_str());
            dprintfx(kOut, "           Owner: %s\n", one.owner.c_str());
            dprintfx(kOut, "           Group: %s\n", one.group.c_str());
            dprintfx(kOut, "      Unix Group: %s\n", one.unixGroup.c_str());
            dprintfx(kOut, "      Queue Date: %s\n", dateOf(one.queueTime).c_str());
            first = false;
        }
        dprintfx(kOut, "         Step Id: %s\n", one.stepId.c_str());
        dprintfx(kOut, "           Class: %s\n", one.cls.c_str());
        dprintfx(kOut, "         Account: %s\n", one.account.c_str());
        dprintfx(kOut, "          Status: %s\n", one.stateName.c_str());
        dprintfx(kOut, "      Start Date: %s\n", dateOf(one.startTime).c_str());
        dprintfx(kOut, " Completion Date: %s\n", dateOf(one.completionTime).c_str());
        dprintfx(kOut, "         Job Cpu: %s\n", duration(one.cpuUsec() / 1000000, false).c_str());
        dprintfx(kOut, "      Wall Clock: %s\n", duration(one.wallClock, false).c_str());
        // The lines for each machine appear from detail 3 upwards; lower values give the step's
        // totals only.
        if (detail >= 3)
            for (const SummaryMachine& m : one.machines)
                dprintfx(kOut, "         Machine: %s  User Time: %s  System Time: %s\n", m.name.c_str(),
                         duration(m.userUsec / 1000000, false).c_str(),
                         duration(m.systemUsec / 1000000, false).c_str());
    }
}
