// qvq: lists jobs, one line per step.
//
//   qvq [-X cluster] [-s] [-h schedd] [-u users] [-l | -x [-l] | -w | -b] [ids...]
//
// Without -h the central manager is asked (it collects the jobs of every schedd it knows);
// with -h the schedd on that machine. -u takes a blank- or comma-separated list of user
// names (it may be given more than once). An id "host.N" names a job, "host.N.M" one step.
// Everything goes through the client API (qv_query, qv_set_request, qv_get_objs, ...).
//
// Columns: id, owner, submitted (month/day hour:minute), state (HOLD for an idle step on
// hold), class, running on (the step's machines, comma separated).
// The forms -l, -x, -w and -b: qvq_forms.h.
// Exit status: 0 the query was answered (also when it has no jobs), 1 otherwise.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "job_step.h"
#include "qvq_fields.h"
#include "qvq_forms.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvq_remote.h"

namespace {

void usage()
{
    fprintf(stderr, "usage: qvq [-X cluster] [-s] [-h schedd] [-u users] [-l | -x [-l] | -w | -b] [job_or_step_id ...]\n");
}

void splitInto(const std::string& text, std::vector<std::string>& out)
{
    std::string cur;
    for (char c : text) {
        if (c == ',' || isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
}

bool allDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "host.N.M" (the last two parts numbers, something before them) is a step id.
bool isStepId(const std::string& id)
{
    size_t last = id.rfind('.');
    if (last == std::string::npos || last == 0)
        return false;
    size_t prev = id.rfind('.', last - 1);
    if (prev == std::string::npos || prev == 0)
        return false;
    return allDigits(id.substr(last + 1)) && allDigits(id.substr(prev + 1, last - prev - 1));
}

// A null-terminated array of the strings' texts (pointers into v).
std::vector<char*> argvOf(std::vector<std::string>& v)
{
    std::vector<char*> out;
    for (std::string& s : v)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

// The step's hold type (0 none, 1 user, 2 system, 3 both).
const int kStepHoldType = 412;

std::string submitted(int when)
{
    if (when <= 0)
        return "-";
    // Jobs submitted together share the minute: its text is made once.
    static int lastMinute = -1;
    static std::string lastText;
    if (when / 60 == lastMinute)
        return lastText;
    time_t t = when;
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%m/%d %H:%M", &tmv);
    lastMinute = when / 60;
    lastText = buf;
    return lastText;
}

// The listing is built in memory and written out in large pieces: one write(2) for each
// 64 KiB of lines (and one at the end), never one per field or line.
class Screen {
public:
    Screen() { buf_.reserve(kFlushAt + 1024); }
    ~Screen() { flush(); }
    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char tmp[1024];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (n < 0)
            return;
        if (static_cast<size_t>(n) < sizeof tmp) {
            buf_.append(tmp, static_cast<size_t>(n));
        } else {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            va_start(ap, fmt);
            vsnprintf(&big[0], big.size(), fmt, ap);
            va_end(ap);
            buf_.append(big.data(), static_cast<size_t>(n));
        }
        if (buf_.size() >= kFlushAt)
            flush();
    }
    void flush()
    {
        fflush(stdout);
        size_t done = 0;
        while (done < buf_.size()) {
            ssize_t w = write(STDOUT_FILENO, buf_.data() + done, buf_.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        buf_.clear();
    }

private:
    static const size_t kFlushAt = 64 * 1024;
    std::string buf_;
};

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    dprintf_set_command("qvq");
    std::string host;
    bool haveHost = false;
    std::vector<std::string> users, jobIds, stepIds;
    int form = QVQ_TABLE;
    QvqRemoteOptions remote;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (qvq_remote_option(a, i, argc, argv, remote)) {
            continue;
        } else if (a == "-h" && i + 1 < argc) {
            host = argv[++i];
            haveHost = true;
        } else if (a == "-u" && i + 1 < argc) {
            splitInto(argv[++i], users);
        } else if (qvq_form_option(a, &form)) {
        } else if (!a.empty() && a[0] == '-') {
            usage();
            return 1;
        } else if (isStepId(a)) {
            stepIds.push_back(a);
        } else {
            jobIds.push_back(a);
        }
    }

    if (form & QVQ_MESHVALE) {
        fprintf(stderr, "qvq: Meshvale is not supported by this build.\n");
        return 1;
    }
    try {
        ApiProcess::create(1);
    } catch (QvError* e) {
        qv_error(&e, 1);
        return 1;
    }

    if (remote.summary && !remote.cluster.empty())
        return qvq_remote_summary(remote, haveHost ? host.c_str() : nullptr, jobIds, stepIds);

    QV_element* q = qv_query(JOBS);
    if (q == nullptr) {
        fprintf(stderr, "qvq: cannot create the job query.\n");
        return 1;
    }
    int rc = 0;
    if (!jobIds.empty()) {
        std::vector<char*> l = argvOf(jobIds);
        rc = rc != 0 ? rc : qv_set_request(q, QUERY_JOBID, l.data(), ALL_DATA);
    }
    if (!stepIds.empty()) {
        std::vector<char*> l = argvOf(stepIds);
        rc = rc != 0 ? rc : qv_set_request(q, QUERY_STEPID, l.data(), ALL_DATA);
    }
    if (jobIds.empty() && stepIds.empty()) {
        if (!users.empty()) {
            std::vector<char*> l = argvOf(users);
            rc = qv_set_request(q, QUERY_USER, l.data(), ALL_DATA);
        } else {
            rc = qv_set_request(q, QUERY_ALL, nullptr, ALL_DATA);
        }
    }
    if (rc != 0) {
        fprintf(stderr, "qvq: %s\n", qv_last_error());
        qv_deallocate(q);
        return 1;
    }

    int count = 0, err = 0;
    QV_element* job = qv_get_objs(q, haveHost ? QV_SCHEDD : QV_CM, haveHost ? host.c_str() : nullptr, &count, &err);
    if (job == nullptr && err != QV_API_NO_OBJECTS) {
        fprintf(stderr, "qvq: cannot get the job data (error %d): %s\n", err, qv_last_error());
        qv_deallocate(q);
        return 1;
    }

    if (remote.summary) {
        qvq_print_summary(q, job);
        qv_free_objs(q);
        qv_deallocate(q);
        ApiProcess::destroy();
        return 0;
    }
    std::vector<std::string> ownerFilter = users;
    Screen screen;
    int steps = 0;
    bool header = false;
    for (; job != nullptr; job = qv_next_obj(q)) {
        std::string owner = qvq_text(job, QV_JobOwner);
        // With ids and -u together, the ids select and the users filter.
        if (!ownerFilter.empty() && (!jobIds.empty() || !stepIds.empty())) {
            bool keep = false;
            for (const std::string& u : ownerFilter)
                keep = keep || u == owner;
            if (!keep)
                continue;
        }
        int when = qvq_int(job, QV_JobSubmitTime, 0);
        QV_element* step = nullptr;
        if (qv_get_data(job, QV_JobGetFirstStep, &step) != 0)
            continue;
        for (; step != nullptr;) {
            if (form != QVQ_TABLE) {
                if (!header)
                    screen.line("%s", qvq_form_header(form).c_str());
                header = true;
                screen.line("%s", qvq_form_step(form, job, step).c_str());
                steps++;
                if (qv_get_data(job, QV_JobGetNextStep, &step) != 0)
                    break;
                continue;
            }
            if (!header) {
                screen.line("%-28s %-10s %-11s %-16s %-10s %s\n", "Id", "Owner", "Submitted", "State", "Class",
                       "Running On");
                screen.line("%-28s %-10s %-11s %-16s %-10s %s\n", "----------------------------", "----------",
                       "-----------", "----------------", "----------", "----------");
                header = true;
            }
            std::string cls = qvq_text(step, QV_StepClass);
            std::string on = qvq_machine_names(step, ",");
            // An idle step on hold (user or system) shows as held.
            int state = qvq_int(step, QV_StepState, 0);
            if (state == 0 && qvq_int(step, kStepHoldType, 0) != 0)
                state = 17;
            screen.line("%-28s %-10s %-11s %-16s %-10s %s\n", qvq_text(step, QV_StepId).c_str(), owner.c_str(),
                   submitted(when).c_str(), Step::stateName(state),
                   cls.empty() ? "-" : cls.c_str(), on.c_str());
            steps++;
            if (qv_get_data(job, QV_JobGetNextStep, &step) != 0)
                break;
        }
    }
    if (steps == 0)
        screen.line("qvq: There is currently no job status to report.\n");
    else
        screen.line("\n%d job step(s) in query.\n", steps);
    screen.flush();
#if defined(QV_SANITIZE_BUILD)
    // The leak checker at exit sees every object given back.
    qv_free_objs(q);
    qv_deallocate(q);
#else
    // The process ends now and its memory with it: taking 50,000 jobs apart object by object
    // first would only delay the exit (a sixth of a large listing's time).
    (void)q;
#endif
    ApiProcess::destroy();
    return 0;
}
