// qvsubmit: submits a job command file to a schedd.
//
//   qvsubmit [-s SCHEDD] [-i [-p PORT]] [-r] FILE
//
// The job command file holds "# @ keyword = value" lines; each "# @ queue" closes a step and
// every other line is the job script. The job is built from it (one step per queue statement,
// owner credential from the caller's uid and gid), then:
//   GetJobid (30)   reads the schedd host and the job number ("Drained" and -1: drained);
//   JobArrived (34) the job element in the first record, reads an int (0: refused); each
//                   executable in a record of its own; for a schedd of protocol level 100 or
//                   later the job-command-file flag 1 in a record of its own, then the file;
//                   reads the second acknowledgement: 1 submitted, 0 refused, 2 an error text.
// SCHEDD is a machine name (default: this machine); its address comes from the
// administration file, the port from SCHEDD_STREAM_PORT (9605). -i submits an interactive job
// (job kind 1: no files are sent); -p gives it the API port its launcher listens on (the
// submission time is then printed as well).
// -r submits the job for a reservation that is about to be made for its first step (qvmkres
// -f): every step carries the reservation request "MAKERES" and the bound-to-reservation
// flag, and is not scheduled before the reservation binds it.
// "tracker" names the program the schedd runs as the owner at each step's start and end,
// "tracker_arg" its argument.
// "cluster_list" naming one other cluster sends the job there through this cluster's
// outbound schedd: the job carries its cluster information and the port of a listener of
// this process, which prints every message the schedds send about the job; the exit status
// is then the final message's: 0 success, 1 failure, 2 none within QV_SUBMIT_WAIT seconds
// (600).
// Exit status: 0 submitted, 1 refused or failed.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "jcf_parse.h"
#include "jcf_step.h"
#include "remote_submit.h"
#include "step_keywords.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/credential.h"
#include "qvapi/net_file.h"
#include "qvapi/net_framework.h"
#include "qvapi/step_parts.h"
#include "stream.h"

namespace {

const unsigned int kFlagToSchedd = (1u << 28) | (2u << 24);

void usage()
{
    fprintf(stderr, "usage: qvsubmit [-s schedd] [-i [-p api_port]] [-r] job_command_file\n");
}

int fail(const char* fmt, const char* arg = "")
{
    fprintf(stderr, "qvsubmit: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
    return 1;
}

std::string currentDir()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

// Index of path in the job's executables, adding it when new.
int executableIndex(Job& job, std::vector<std::string>& seen, const std::string& path)
{
    for (size_t i = 0; i < seen.size(); i++)
        if (seen[i] == path)
            return static_cast<int>(i);
    seen.push_back(path);
    job.executables.insert(string(path.c_str()));
    return static_cast<int>(seen.size() - 1);
}

// Builds the steps and the executables list from the parsed file. False with error set.
bool buildSteps(Job& job, const JcfJob& jcf, const std::string& jcfPath, bool interactive,
                std::vector<std::string>& files, std::string& error)
{
    const bool administrator = qvsubmit_caller_is_administrator();
    std::string cwd = currentDir();
    int n = 0;
    for (const JcfStep& js : jcf.steps) {
        Step* s = Step::allocate();
        s->number = n++;
        // The step's job type picks its job manager on the execution machine; whether the
        // job is interactive is the job's own mark.
        std::string dir = jcf_fill_step(s, js, cwd);
        StepVars& v = s->stepVars();
        v.tracker = js.value("tracker").c_str();
        v.tracker_arg = js.value("tracker_arg").c_str();
        // "checkpoint = no" turns checkpointing off (mode 2); "yes" or "interval" turn it on,
        // with the zobr method (0x100) when FENWARP_ENABLEMENT is true. "ckpt_file" and
        // "ckpt_dir" name where the checkpoint goes.
        std::string ckpt = jcf_lowered(js.value("checkpoint", ""));
        if (ckpt == "no") {
            v.ckpt_mode = 2;
        } else if (ckpt == "yes" || ckpt == "interval") {
            v.ckpt_mode = ckpt == "yes" ? 1 : 3;
            if (jcf_lowered(ConfigReader::process().get("FENWARP_ENABLEMENT", "false").data()) == "true")
                v.checkpoint_flags |= 0x100;
        }
        // A parallel zobr step's Fenwarp network: the first word of "network.MPI", else
        // DEFAULT_CKPT_NETWORK.
        if ((v.checkpoint_flags & 0x100) != 0 && s->job_type == 1) {
            std::string words = js.value("network.mpi", "");
            std::string first = words.substr(0, words.find_first_of(" \t,"));
            if (first.empty())
                s->fenwarp_network = ConfigReader::process().get("DEFAULT_CKPT_NETWORK");
            else
                s->fenwarp_network = first.c_str();
        }
        qvsubmit_apply_step_keywords(s, js, administrator);

        std::string exe = js.has("executable") ? jcf_absolute_path(js.value("executable"), dir) : jcfPath;
        struct stat st;
        if (!interactive && (stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
            error = "Step " + js.name + ": cannot read executable " + exe + ": " +
                    (errno != 0 ? strerror(errno) : "not a regular file");
            job.addStep(s);
            return false;
        }
        int index = executableIndex(job, files, exe);

        // One node; a parallel or MPICH step has a master task (type 1) and its parallel
        // tasks (type 2), a serial step one task.
        bool parallel = js.job_type() != JcfJobType::Serial;
        int nodes = js.node() > 0 ? js.node() : 1;
        Node* node = new Node;
        node->index = 0;
        node->min_instances = nodes;
        node->max_instances = js.node_max() > 0 ? js.node_max() : nodes;
        Task* master = new Task;
        master->index = 0;
        master->type = parallel ? 1 : 2;
        master->instance_count = 1;
        master->task_vars.executable = exe.c_str();
        master->task_vars.arguments = js.value("arguments").c_str();
        master->task_vars.executable_index = index;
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
            t->task_vars.executable_index = index;
            node->tasks.insert_last(t, tc);
        }
        UiLink<Node>* nc = nullptr;
        s->nodes.insert_last(node, nc);
        job.addStep(s);

        // Files copied between clusters: each statement is one entry, the submitting-side
        // path and the executing-side path separated by one blank; once per job.
        struct {
            const char* keyword;
            Vector<string>* list;
        } clusterFiles[] = {{"cluster_input_file", &job.cluster_input_files},
                            {"cluster_output_file", &job.cluster_output_files}};
        for (auto& cf : clusterFiles) {
            string entry;
            for (const string& f : ConfigReader::splitList(js.value(cf.keyword).c_str()))
                entry = entry.empty() ? f : entry + string(" ") + f;
            if (entry.empty())
                continue;
            bool known = false;
            for (int i = 0; i < cf.list->size(); i++)
                known = known || (*cf.list)[i] == entry;
            if (!known)
                cf.list->insert(entry);
        }
    }
    return true;
}

// Reads one int from the start of the next unread record. False on failure.
bool readReply(QvStream& s, int& value)
{
    s.decode();
    value = -1;
    if (!xdr_int(s.xdr(), &value))
        return false;
    s.skiprecord();
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string scheddName, file;
    bool interactive = false;
    bool forReservation = false;
    int apiPort = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-s" && i + 1 < argc) {
            scheddName = argv[++i];
        } else if (a == "-i") {
            interactive = true;
        } else if (a == "-r") {
            forReservation = true;
        } else if (a == "-X") {
            // Submitting to another cluster needs the multicluster submission path.
            return fail("%s", "-X is not supported by this build.");
        } else if (a == "-p" && i + 1 < argc) {
            char* end = nullptr;
            long p = strtol(argv[++i], &end, 10);
            if (*end != '\0' || p <= 0 || p > 65535) {
                usage();
                return 1;
            }
            apiPort = static_cast<int>(p);
        } else if (!a.empty() && a[0] != '-' && file.empty()) {
            file = a;
        } else {
            usage();
            return 1;
        }
    }
    if (file.empty() || (apiPort != 0 && !interactive) || (forReservation && interactive)) {
        usage();
        return 1;
    }
    dprintf_set_command("qvsubmit");

    JcfJob jcf;
    std::string error;
    if (!jcf_parse_file(file, jcf, error))
        return fail("%s", error.c_str());
    if (jcf.steps.empty())
        return fail("%s: no queue statement, no job step to submit.", file.c_str());
    std::string jcfPath = jcf_absolute_path(file, currentDir());

    // The configuration names the machines, their addresses and the schedd's port.
    int port = 9605;
    ConfigReader& c = ConfigReader::process();
    if (c.load()) {
        for (const string& n : c.stanzaNames("machine")) {
            const ConfigStanza* st = c.findStanza("machine", n.data());
            if (st != nullptr)
                qv_names_register(n.data(), st->own("address"), st->own("alias"));
        }
        port = c.getInt("SCHEDD_STREAM_PORT", 9605);
    }
    const char* local = qv_local_hostname();
    if (scheddName.empty())
        scheddName = local;
    string official, address;
    qv_names_resolve(scheddName.c_str(), official, address);
    std::string dest = address.empty() ? scheddName : std::string(address.data());
    string receiver = official.empty() ? string(scheddName.c_str()) : official;

    QvSenderIdentity id = qv_sender_identity();
    id.kind = 1;
    qv_set_sender_identity(id);

    // The job, owned by the caller.
    Job* job = Job::allocate();
    job->get_ref("qvsubmit");
    Credential* cred = new Credential;
    if (!cred->fromUid(static_cast<int>(getuid()))) {
        delete cred;
        job->rel_ref("qvsubmit");
        return fail("%s", "cannot find the password entry of the caller.");
    }
    cred->gid = static_cast<int>(getgid());
    cred->submitting_host = local;
    job->credential(*cred);
    job->job_name = jcf.job_name.c_str();
    job->job_type = interactive ? 1 : 0;
    job->api_port = apiPort;
    job->submit_time = static_cast<int>(time(nullptr));
    job->submit_host = local;
    std::vector<std::string> files;
    if (!buildSteps(*job, jcf, jcfPath, interactive, files, error)) {
        job->rel_ref("qvsubmit");
        return fail("%s", error.c_str());
    }
    // A job for another cluster: its answers come to a listener of this process.
    const int remote = qvsubmit_cluster_info(*job, jcf, error);
    if (remote < 0 || (remote > 0 && (interactive || forReservation))) {
        job->rel_ref("qvsubmit");
        return fail("%s", remote < 0 ? error.c_str() : "cluster_list: an interactive job or one for a reservation "
                                                       "cannot go to another cluster.");
    }
    RemoteSubmitListener listener;
    if (remote > 0) {
        int answerPort = listener.open(error);
        if (answerPort <= 0) {
            job->rel_ref("qvsubmit");
            return fail("%s", error.c_str());
        }
        job->api_port = answerPort;
    }
    if (forReservation) {
        UiLink<Step>* cur = nullptr;
        for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
            st->requested_reservation_id = "MAKERES";
            st->reservation_binding = 1;
        }
    }

    QvConnection conn;
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{receiver, PEER_KIND_SCHEDD}, 5, id)) {
        job->rel_ref("qvsubmit");
        return fail("cannot connect to the schedd: %s", conn.error().data());
    }
    QvStream& s = *conn.stream();
    s.timeout_interval(60);
    int rc = 1;
    do {
        // GetJobid.
        if (!conn.writeHeader(30, kFlagToSchedd | 30) || !s.endofrecord(1)) {
            fail("%s", "cannot send the job number request to the schedd.");
            break;
        }
        string host;
        int number = -1;
        s.decode();
        if (!s.route(host) || !xdr_int(s.xdr(), &number)) {
            fail("%s", "no job number from the schedd.");
            break;
        }
        s.skiprecord();
        if (number < 0) {
            fail("%s", host == "Drained" ? "the schedd is drained" : "the schedd returned no job number.");
            break;
        }
        job->schedd_host = host;
        job->number = number;
        job->queue_key = number;
        job->id = host + string::format(".%d", number);
        if (job->job_name.empty())
            job->job_name = job->id;
        listener.expect(job->id.data());
        UiLink<Step>* cur = nullptr;
        for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur))
            st->createId();

        // JobArrived: the job, then its files.
        if (!conn.writeHeader(34, kFlagToSchedd | 34)) {
            fail("%s", "cannot send the job to the schedd.");
            break;
        }
        s.setRouteFlag(kFlagToSchedd | 34);
        Element* e = job;
        if (!s.route(e) || !s.endofrecord(1)) {
            fail("%s", "cannot send the job to the schedd.");
            break;
        }
        int reply = -1;
        if (!readReply(s, reply) || reply != 1) {
            fail("The job \"%s\" was refused by the schedd.", job->id.data());
            break;
        }
        if (!interactive) {
            bool sent = true;
            for (const std::string& f : files) {
                s.encode();
                if (NetFile::send_file(s, f.c_str()) < 0) {
                    fail("cannot send the executable %s to the schedd.", f.c_str());
                    sent = false;
                    break;
                }
            }
            if (!sent)
                break;
            if (conn.stream()->peer_version() >= 100) {
                int flag = 1;
                s.encode();
                if (!xdr_int(s.xdr(), &flag) || !s.endofrecord(1) || NetFile::send_file(s, jcfPath.c_str()) < 0) {
                    fail("cannot send the job command file %s to the schedd.", jcfPath.c_str());
                    break;
                }
            }
        }
        s.decode();
        reply = -1;
        if (!xdr_int(s.xdr(), &reply)) {
            fail("The job \"%s\" was not acknowledged by the schedd.", job->id.data());
            break;
        }
        if (reply == 2) {
            string text;
            s.route(text);
            fprintf(stderr, "%s", text.data());
            break;
        }
        s.skiprecord();
        if (reply != 1) {
            fail("The job \"%s\" was refused by the schedd.", job->id.data());
            break;
        }
        printf("qvsubmit: The job \"%s\" has been submitted.\n", job->id.data());
        if (apiPort != 0)
            printf("qvsubmit: The job \"%s\" was submitted at %d for API port %d.\n", job->id.data(),
                   job->submit_time, apiPort);
        rc = remote > 0 ? 3 : 0;
    } while (false);

    // End of transmission.
    if (conn.connected() && conn.writeHeader(0, kFlagToSchedd))
        s.endofrecord(1);
    conn.close();
    if (rc == 3)
        rc = listener.waitFinal(qvsubmit_wait_seconds());
    job->rel_ref("qvsubmit");
    return rc;
}
