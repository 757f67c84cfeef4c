// qvuserproxy "-p": the owner's reparse of a job that came from another cluster.
//
// The mode text carries six values after "-p": the submit host, the job number, the schedd
// host, the step count the submitting cluster sent, the job's first executable and the route
// code; a seventh word, when present, is the mode that follows on the same pipes ("-w" or
// "-rw") for the job's cluster input files.
//
// After the ready flag: the command-file ready flag (1, or 0 and the explanation), the file's
// frame from the schedd, then the job flag: 1 and the job in a record of its own (route flag
// sender kind 8, receiver kind 2, the route code), 2 when the file cannot be parsed (the
// reason on standard error), 3 when the file makes another number of steps.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "jcf_parse.h"
#include "jcf_step.h"
#include "job_step.h"
#include "proxy.h"
#include "qvapi/piped_net_file.h"
#include "qvapi/step_parts.h"

namespace {

struct ReparseArgs {
    std::string submitHost, scheddHost, firstExecutable, followOn;
    long number = 0, steps = 0, route = 0;
};

bool number_of(const std::string& w, long& out)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtol(w.c_str(), &end, 10);
    return !w.empty() && errno == 0 && end != nullptr && *end == '\0';
}

// The job as the owner's file makes it; its ids are "<schedd host>.<number>[.<step>]".
Job* build_job(const JcfJob& jcf, const ReparseArgs& a)
{
    Job* job = new Job();
    job->get_ref("qvuserproxy -p");
    std::string id = a.scheddHost + "." + std::to_string(a.number);
    job->id = id.c_str();
    job->number = static_cast<int>(a.number);
    job->schedd_host = a.scheddHost.c_str();
    job->submit_host = a.submitHost.c_str();
    job->job_name = jcf.job_name.c_str();
    job->executables.insert(string(a.firstExecutable.c_str()));
    char cwd[4096];
    std::string home = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    int n = 0;
    for (const JcfStep& js : jcf.steps) {
        Step* s = Step::allocate();
        s->number = n;
        s->step_id = string((id + "." + std::to_string(n)).c_str());
        ++n;
        std::string dir = jcf_fill_step(s, js, home);
        StepVars& v = s->stepVars();
        v.group = js.value("group").c_str();
        v.cluster_option = js.value("cluster_option").c_str();
        if (jcf_lowered(js.value("cluster_option")) == "scale_across")
            v.sv_flags |= QV_SV_SCALE_ACROSS;

        // The executable is the one the submitting cluster sent (the schedd puts it back
        // into the tasks); the file's own name only stands in until then.
        std::string exe = js.has("executable") ? jcf_absolute_path(js.value("executable"), dir) : a.firstExecutable;
        bool parallel = js.job_type() != JcfJobType::Serial;
        int nodes = js.node() > 0 ? js.node() : 1;
        Node* node = new Node;
        node->index = 0;
        node->min_instances = nodes;
        node->max_instances = js.node_max() > 0 ? js.node_max() : nodes;
        Task* master = new Task;
        master->index = 0;
        master->type = 1;
        master->instance_count = 1;
        master->task_vars.executable = exe.c_str();
        master->task_vars.arguments = js.value("arguments").c_str();
        UiLink<Task>* tc = nullptr;
        node->tasks.insert_last(master, tc);
        if (parallel) {
            Task* t = new Task;
            t->index = 1;
            t->type = 2;
            int per = js.tasks_per_node() > 0 ? js.tasks_per_node() : 1;
            t->instance_count = js.total_tasks() > 0 ? js.total_tasks() : per * nodes;
            t->task_vars.executable = master->task_vars.executable;
            t->task_vars.arguments = master->task_vars.arguments;
            node->tasks.insert_last(t, tc);
        }
        UiLink<Node>* nc = nullptr;
        s->nodes.insert_last(node, nc);
        jcf_fill_resources(s, js);
        job->addStep(s);
    }
    return job;
}

// Receives the command file into a directory of the owner's own and reads it back.
bool receive_command_file(ProxyPipes& p, std::string& text, std::string& why)
{
    char dir[] = "/tmp/qvuserproxy.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        why = std::string("qvuserproxy: cannot make a directory for the job command file: ") + std::strerror(errno) +
              "\n";
        proxy_decline(p, string(why.c_str()));
        return false;
    }
    std::string path = std::string(dir) + "/job.cmd";
#ifdef QV_PROXY_DECLINES_COMMAND_FILE
    // Test builds only: the file is declined, so the schedd's handling of a ready flag 0 runs.
    ::rmdir(dir);
    why = "qvuserproxy: this test build declines the job command file.\n";
    proxy_decline(p, string(why.c_str()));
    return false;
#endif
    bool ok = proxy_send_flag(p, 1);
    if (ok) {
        try {
            p.in->decode();
            ok = p.in->skiprecord() != 0;
            if (ok)
                PipedNetFile::receiveLocal(*p.in, path.c_str());
        } catch (PipedFileError* e) {
            why = std::string("qvuserproxy: ") + e->text().data() + "\n";
            delete e;
            ok = false;
        }
    }
    if (ok) {
        std::ifstream in(path);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
    return ok;
}

}  // namespace

int proxy_reparse(ProxyPipes& p, const char* modeText)
{
    std::istringstream words(modeText);
    std::vector<std::string> w;
    for (std::string x; words >> x;)
        w.push_back(x);
    ReparseArgs a;
    // "-p" and six values, then at most the follow-on mode.
    bool valid = (w.size() == 7 || w.size() == 8) && number_of(w[2], a.number) && number_of(w[4], a.steps) &&
                 number_of(w[6], a.route);
    if (!valid) {
        std::fprintf(stderr, "qvuserproxy: bad reparse arguments \"%s\".\n", modeText);
        proxy_decline(p, string("qvuserproxy: bad reparse arguments.\n"));
        return 1;
    }
    a.submitHost = w[1];
    a.scheddHost = w[3];
    a.firstExecutable = w[5];
    if (w.size() == 8)
        a.followOn = w[7];
    if (!a.followOn.empty() && a.followOn != "-w" && a.followOn != "-rw") {
        std::fprintf(stderr, "qvuserproxy: unknown follow-on mode \"%s\".\n", a.followOn.c_str());
        proxy_decline(p, string("qvuserproxy: unknown follow-on mode.\n"));
        return 1;
    }

    std::string text, why;
    if (!receive_command_file(p, text, why)) {
        std::fputs(why.c_str(), stderr);
        return 1;
    }
#ifdef QV_PROXY_JOB_FLAG
    // Test builds only: a job flag the schedd does not know.
    proxy_send_flag(p, QV_PROXY_JOB_FLAG);
    return 1;
#endif
    JcfJob jcf;
    std::string error;
    if (!jcf_parse_text(text, "job command file", jcf, error)) {
        std::fprintf(stderr, "qvuserproxy: %s\n", error.c_str());
        std::fflush(stderr);
        proxy_send_flag(p, 2);
        return 1;
    }
    if (static_cast<long>(jcf.steps.size()) != a.steps) {
        std::fprintf(stderr, "qvuserproxy: the job command file makes %zu steps, the job has %ld.\n",
                     jcf.steps.size(), a.steps);
        proxy_send_flag(p, 3);
        return 1;
    }
    Job* job = build_job(jcf, a);
    bool sent = proxy_send_flag(p, 1);
    if (sent) {
        unsigned int saved = p.out->route_flag;
        p.out->setRouteFlag((8u << 28) | (2u << 24) | static_cast<unsigned int>(a.route));
        Element* e = job;
        p.out->encode();
        sent = p.out->route(e) && p.out->endofrecord(TRUE);
        p.out->setRouteFlag(saved);
    }
    job->rel_ref("qvuserproxy -p");
    if (!sent)
        return 1;
    if (a.followOn == "-w")
        return proxy_write_files(p);
    if (a.followOn == "-rw")
        return proxy_copy_files(p);
    return 0;
}
