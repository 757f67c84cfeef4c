// qvpeer's spool fixtures: records written into the spool of a stopped schedd.
//
//   qvpeer spool-job --spool DIR --key N --owner U --states S,S... [--host H]
//                    [--submit-time T] [--bound RES_ID] [--machines M,...]
//                    [--cluster-output F]... [--output-file SUBMIT:EXEC]...
//                    [--cluster-info origin=C,user=U[,target=T][,moved=1]] [--env-bytes N] [--bind-flag]
//                    [--api-port P] [--step-flags N] [--list-executables]
//       job H.N (default host node1) with one step per state, owned by U, into the job
//       queue, and its job command file job%06d.jcf and one executable job%06d.ickpt.i per
//       step. --bind-flag flags the first step as bound (for a reservation made from it).
//       --bound binds every step to the reservation; --machines gives every step those
//       machines (with the step's state); --cluster-output adds a cluster output file (one
//       path for both sides), --output-file one with its submitting-side and executing-side
//       paths; --cluster-info makes it a job that came from cluster C, submitted there by
//       U; --env-bytes gives every
//       step an environment of that many bytes; --api-port makes it an interactive job whose
//       launcher listens on port P; --step-flags sets every step's flag word;
//       --list-executables names the step executables in the job (as a submission does).
//   qvpeer spool-reservation --spool DIR --id ID [--recurring "crontab"] [--end T|-1]
//                    [--owner U] [--start T] [--duration S] [--machines M,..] [--jobs STEP,..]
//       the reservation into the reservation queue (one-time without --recurring; end of
//       the recurrence -1, no end, by default; start 1700000000 and 600 seconds unless
//       given; the bound job steps as named).
// Exit status 0, or 1 with a message on standard error.
#include <fcntl.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cluster_info_option.h"
#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/job_queue.h"
#include "qvapi/records.h"
#include "qvapi/reservation.h"
#include "qvapi/step_parts.h"

namespace {

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t at = s.find(sep, pos);
        std::string w = s.substr(pos, at == std::string::npos ? std::string::npos : at - pos);
        if (!w.empty())
            out.push_back(w);
        if (at == std::string::npos)
            break;
        pos = at + 1;
    }
    return out;
}

bool number(const std::string& s, long long& v)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    v = strtoll(s.c_str(), &end, 10);
    return end != nullptr && *end == '\0';
}

int bad(const char* what)
{
    fprintf(stderr, "qvpeer: %s\n", what);
    return 1;
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int spool_job(int argc, char** argv)
{
    std::string spool, owner, host = "node1", bound, clusterInfo;
    bool bindFlag = false, listExecutables = false;
    std::vector<std::string> states, machines, outputs;
    long long key = 0, submit = 1700000000, envBytes = 0, apiPort = 0, stepFlags = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--bind-flag") {
            bindFlag = true;
            continue;
        }
        if (a == "--list-executables") {
            listExecutables = true;
            continue;
        }
        if (i + 1 >= argc)
            return bad("spool-job: an option without its value");
        std::string v = argv[++i];
        if (a == "--spool") spool = v;
        else if (a == "--key") { if (!number(v, key) || key <= 0) return bad("spool-job: --key N (N > 0)"); }
        else if (a == "--owner") owner = v;
        else if (a == "--states") states = split(v, ',');
        else if (a == "--host") host = v;
        else if (a == "--submit-time") { if (!number(v, submit)) return bad("spool-job: --submit-time T"); }
        else if (a == "--bound") bound = v;
        else if (a == "--machines") machines = split(v, ',');
        else if (a == "--cluster-output") outputs.push_back(v);
        else if (a == "--output-file") {
            std::string entry, error;
            if (!qvpeer_parse_file_pair(v, entry, error))
                return bad(("spool-job: " + error).c_str());
            outputs.push_back(entry);
        }
        else if (a == "--cluster-info") clusterInfo = v;
        else if (a == "--api-port") { if (!number(v, apiPort) || apiPort <= 0 || apiPort > 65535) return bad("spool-job: --api-port P"); }
        else if (a == "--step-flags") { if (!number(v, stepFlags) || stepFlags < 0) return bad("spool-job: --step-flags N"); }
        else if (a == "--env-bytes") { if (!number(v, envBytes) || envBytes < 0) return bad("spool-job: --env-bytes N"); }
        else return bad(("spool-job: unknown option " + a).c_str());
    }
    if (spool.empty() || owner.empty() || states.empty())
        return bad("spool-job needs --spool, --key, --owner and --states");
    ClusterInfo* info = nullptr;
    if (!clusterInfo.empty()) {
        std::string error;
        if ((info = qvpeer_parse_cluster_info(clusterInfo, error)) == nullptr)
            return bad(("spool-job: " + error).c_str());
    }

    Job* j = Job::allocate();
    j->get_ref("spool-job");
    std::string id = host + "." + std::to_string(key);
    j->id = id.c_str();
    j->number = j->queue_key = static_cast<int>(key);
    j->schedd_host = host.c_str();
    j->submit_host = host.c_str();
    j->job_name = ("job" + std::to_string(key)).c_str();
    j->submit_time = static_cast<int>(submit);
    j->owner = owner.c_str();
    if (apiPort > 0) {
        j->job_type = 1;
        j->api_port = static_cast<int>(apiPort);
    }
    Credential* c = new Credential();
    c->user_name = owner.c_str();
    if (struct passwd* pw = getpwnam(owner.c_str())) {
        c->uid = static_cast<int>(pw->pw_uid);
        c->gid = static_cast<int>(pw->pw_gid);
    }
    c->submitting_host = host.c_str();
    j->credential(*c);
    j->submittingCredential(*c);
    for (const std::string& f : outputs)
        j->cluster_output_files.insert(string(f.c_str()));
    if (info != nullptr)
        qvpeer_give_cluster_info(j, info);
    for (size_t i = 0; i < states.size(); i++) {
        long long st = 0;
        if (!number(states[i], st) || st < 0 || st > 22) {
            j->rel_ref("spool-job");
            return bad("spool-job: --states takes step state numbers 0-22");
        }
        Step* s = Step::allocate();
        s->step_id = (id + "." + std::to_string(i)).c_str();
        s->number = static_cast<int>(i);
        s->state = s->recorded_state = static_cast<int>(st);
        s->step_name = std::to_string(i).c_str();
        s->step_class = "small";
        s->flags = static_cast<int>(stepFlags);
        if (!bound.empty()) {
            s->reservation_id = bound.c_str();
            s->reservation_binding = 1;
        }
        if (bindFlag && i == 0)
            s->reservation_binding = 1;
        if (envBytes > 0)
            s->stepVars().environment = std::string(static_cast<size_t>(envBytes), 'e').c_str();
        for (const std::string& m : machines) {
            Element* k = Element::allocate_string(string(m.c_str()));
            QvMachine* qm = QvMachine::allocate(*k);
            Element::discard(k);
            if (qm != nullptr)
                s->addMachine(qm, s->state);
        }
        j->addStep(s);
        if (listExecutables)
            j->executables.insert(string(("/bin/true." + std::to_string(i)).c_str()));
    }
    int rc;
    try {
        JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660,
                   static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        rc = q.store(j, 1);
    } catch (QvError* e) {
        delete e;
        rc = -1;
    }
    j->rel_ref("spool-job");
    if (rc != 0)
        return bad(("spool-job: cannot store the job: " + std::string(JobQueue::err.text().data())).c_str());
    char name[64];
    snprintf(name, sizeof name, "/job%06lld.jcf", key);
    bool ok = write_file(spool + name, "# @ executable = /bin/true\n# @ queue\n");
    for (size_t i = 0; i < states.size(); i++) {
        snprintf(name, sizeof name, "/job%06lld.ickpt.%zu", key, i);
        ok = write_file(spool + name, "#!/bin/sh\nexit 0\n") && ok;
    }
    return ok ? 0 : bad("spool-job: cannot write the job files");
}

int spool_reservation(int argc, char** argv)
{
    std::string spool, id, recurring, owner = "root", jobs, machines;
    long long end = -1, start = 1700000000, duration = 600;
    bool isRecurring = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return bad("spool-reservation: an option without its value");
        std::string v = argv[++i];
        if (a == "--spool") spool = v;
        else if (a == "--id") id = v;
        else if (a == "--recurring") { recurring = v; isRecurring = true; }
        else if (a == "--end") { if (!number(v, end)) return bad("spool-reservation: --end T|-1"); }
        else if (a == "--owner") owner = v;
        else if (a == "--jobs") jobs = v;
        else if (a == "--machines") machines = v;
        else if (a == "--start") { if (!number(v, start)) return bad("spool-reservation: --start T"); }
        else if (a == "--duration") { if (!number(v, duration)) return bad("spool-reservation: --duration S"); }
        else return bad(("spool-reservation: unknown option " + a).c_str());
    }
    if (spool.empty() || id.empty())
        return bad("spool-reservation needs --spool and --id");
    Reservation* r = new Reservation();
    r->get_ref("spool-reservation");
    r->id = id.c_str();
    r->owner = owner.c_str();
    r->recurring = isRecurring ? 1 : 0;
    r->schedule = recurring.c_str();
    r->expiration = static_cast<int>(end);
    r->start_time = static_cast<int>(start);
    r->duration = static_cast<int>(duration);
    auto names = [](const std::string& list, Vector<string>& out) {
        for (size_t a = 0; a < list.size();) {
            size_t b = list.find(',', a);
            if (b == std::string::npos)
                b = list.size();
            if (b > a)
                out.insert(string(list.substr(a, b - a).c_str()));
            a = b + 1;
        }
    };
    names(jobs, r->jobs);
    names(machines, r->machines);
    if (isRecurring && !r->recurringSchedule().valid()) {
        r->rel_ref("spool-reservation");
        return bad("spool-reservation: --recurring takes a crontab schedule (five fields)");
    }
    std::string body;
    int rc = -1;
    if (r->toSpoolBody(body)) {
        try {
            ReservationQueue q((spool + "/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660,
                               static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
            rc = q.store(id.c_str(), body);
        } catch (QvError* e) {
            delete e;
            rc = -1;
        }
    }
    r->rel_ref("spool-reservation");
    return rc == 0 ? 0 : bad("spool-reservation: cannot store the reservation");
}

}  // namespace

// 0/1 for a spool fixture command, -1 when argv[1] is none.
int qvpeer_spool_command(int argc, char** argv)
{
    if (argc < 2)
        return -1;
    std::string cmd = argv[1];
    if (cmd == "spool-job")
        return spool_job(argc - 1, argv + 1);
    if (cmd == "spool-reservation")
        return spool_reservation(argc - 1, argv + 1);
    return -1;
}
