// qvpeer's fixture forms: job elements built from a job command file (mkjob), the element
// file a script line writes (elem-file), and the StarterStatus reader (read-status).
//
// An element file holds the XDR encoding of one element exactly as it travels inside a
// record (no record marks), so "elem-file F" writes it into the current record unchanged.
#include "fixtures.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <strings.h>
#include <vector>

#include "cluster_info_option.h"
#include "element.h"
#include "jcf_parse.h"
#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/credential.h"
#include "qvapi/step_parts.h"
#include "qvapi/xdr_stream.h"

// The bytes of an XDR record stream's buffer without its record marks.
std::string strip_record_marks(const char* data, unsigned size)
{
    std::string out;
    unsigned pos = 0;
    while (pos + 4 <= size) {
        unsigned char h[4];
        memcpy(h, data + pos, 4);
        unsigned len = ((h[0] & 0x7Fu) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        pos += 4;
        if (pos + len > size)
            break;
        out.append(data + pos, len);
        pos += len;
    }
    return out;
}

namespace {

bool parse_number(const std::string& s, long& v)
{
    char* end = nullptr;
    errno = 0;
    v = strtol(s.c_str(), &end, 0);
    return end != s.c_str() && *end == '\0' && errno == 0;
}

std::vector<std::string> split_list(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}


int usage_mkjob()
{
    fprintf(stderr,
            "Usage: qvpeer mkjob --owner USER --id HOST.N [--job-type N] [--step-flags F]\n"
            "                    [--machines M:STATE,...] [--tasks N] [--no-tasks]\n"
            "                    [--step-id TEXT] [--route FLAG] [--flags F] [--umask TEXT]\n"
            "                    [--cred-name NAME] [--ckpt-mode N] [--notification N] [--limit NAME=SOFT,HARD]\n"
            "                    [--local MACHINE] [--no-master] [--shell PATH] [--jobinfo FILE]\n"
            "                    [--cluster-info origin=C,user=U[,target=T][,moved=1]]\n"
            "                    [--fenwarp NETWORK,NETMASK,MASTER_ADDRESS] [--vip MACHINE=ADDRESS[,STANZA=ADDRESS]]\n"
            "                    JCF > FILE\n");
    return 1;
}

}  // namespace

int qvpeer_mkjob(int argc, char** argv)
{
    std::string owner, id, jcf, machines = "node1:1", stepId;
    long jobType = -1, stepFlags = -1, tasks = 1;
    long route = 0x45000080;
    long flags = 0, ckptMode = -1, notification = -1;
    std::string umaskText, credName, shell, jobInfo, clusterInfo;
    // Virtual addresses of a Fenwarp step: the step's network, netmask and master address;
    // per machine its instances' address and one adapter usage (stanza and address).
    std::vector<std::string> fenwarp;
    std::map<std::string, std::vector<std::string>> vips;
    std::vector<std::pair<std::string, std::pair<long, long>>> limits;
    bool stepIdGiven = false;
    // A parallel step: only the node of this machine (as its startd hands it to the
    // machine's starter); no master task at all.
    std::string local;
    bool noMaster = false;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--owner" && next(v)) {
            owner = v;
        } else if (a == "--id" && next(v)) {
            id = v;
        } else if (a == "--job-type" && next(v)) {
            if (!parse_number(v, jobType))
                return usage_mkjob();
        } else if (a == "--step-flags" && next(v)) {
            if (!parse_number(v, stepFlags))
                return usage_mkjob();
        } else if (a == "--machines" && next(v)) {
            machines = v;
        } else if (a == "--tasks" && next(v)) {
            if (!parse_number(v, tasks) || tasks < 0)
                return usage_mkjob();
        } else if (a == "--no-tasks") {
            tasks = 0;
        } else if (a == "--step-id" && next(v)) {
            stepId = v;
            stepIdGiven = true;
        } else if (a == "--route" && next(v)) {
            if (!parse_number(v, route))
                return usage_mkjob();
        } else if (a == "--flags" && next(v)) {
            if (!parse_number(v, flags))
                return usage_mkjob();
        } else if (a == "--ckpt-mode" && next(v)) {
            if (!parse_number(v, ckptMode))
                return usage_mkjob();
        } else if (a == "--notification" && next(v)) {
            if (!parse_number(v, notification))
                return usage_mkjob();
        } else if (a == "--cred-name" && next(v)) {
            credName = v;
        } else if (a == "--umask" && next(v)) {
            umaskText = v;
        } else if (a == "--shell" && next(v)) {
            shell = v;
        } else if (a == "--jobinfo" && next(v)) {
            jobInfo = v;   // also the job information file a starter writes for the step
        } else if (a == "--local" && next(v)) {
            local = v;
        } else if (a == "--cluster-info" && next(v)) {
            clusterInfo = v;
        } else if (a == "--fenwarp" && next(v)) {
            fenwarp = split_list(v);
            if (fenwarp.size() != 3)
                return usage_mkjob();
        } else if (a == "--vip" && next(v)) {
            size_t eq = v.find('=');
            if (eq == std::string::npos)
                return usage_mkjob();
            vips[v.substr(0, eq)] = split_list(v.substr(eq + 1));
        } else if (a == "--no-master") {
            noMaster = true;
        } else if (a == "--limit" && next(v)) {
            // NAME=SOFT,HARD with NAME one of cpu, data, core, file, stack, rss.
            size_t eq = v.find('='), comma = v.find(',');
            long soft = 0, hard = 0;
            if (eq == std::string::npos || comma == std::string::npos || comma < eq ||
                !parse_number(v.substr(eq + 1, comma - eq - 1), soft) || !parse_number(v.substr(comma + 1), hard))
                return usage_mkjob();
            limits.push_back({v.substr(0, eq), {soft, hard}});
        } else if (!a.empty() && a[0] != '-' && jcf.empty()) {
            jcf = a;
        } else {
            return usage_mkjob();
        }
    }
    size_t dot = id.rfind('.');
    long number = 0;
    if (owner.empty() || jcf.empty() || dot == std::string::npos ||
        !parse_number(id.substr(dot + 1), number))
        return usage_mkjob();
    JcfJob parsed;
    std::string error;
    if (!jcf_parse_file(jcf, parsed, error)) {
        fprintf(stderr, "qvpeer mkjob: %s\n", error.c_str());
        return 1;
    }
    if (parsed.steps.empty()) {
        fprintf(stderr, "qvpeer mkjob: %s has no queue statement\n", jcf.c_str());
        return 1;
    }
    struct passwd* pw = getpwnam(owner.c_str());
    if (pw == nullptr) {
        fprintf(stderr, "qvpeer mkjob: unknown user %s\n", owner.c_str());
        return 1;
    }
    ClusterInfo* info = nullptr;
    if (!clusterInfo.empty() && (info = qvpeer_parse_cluster_info(clusterInfo, error)) == nullptr) {
        fprintf(stderr, "qvpeer mkjob: %s\n", error.c_str());
        return 1;
    }

    Job* job = new Job();
    job->get_ref("qvpeer mkjob");
    job->id = id.c_str();
    job->number = static_cast<int>(number);
    job->owner = owner.c_str();
    job->job_name = parsed.job_name.c_str();
    job->schedd_host = id.substr(0, dot).c_str();
    Credential* cred = new Credential();
    cred->fromUid(static_cast<int>(pw->pw_uid));
    // A credential whose user name is not the owner's (the uid stays the owner's).
    if (!credName.empty())
        cred->user_name = credName.c_str();
    job->credential(*cred);
    if (info != nullptr)
        qvpeer_give_cluster_info(job, info);

    for (size_t n = 0; n < parsed.steps.size(); n++) {
        const JcfStep& js = parsed.steps[n];
        Step* step = Step::allocate();
        step->number = static_cast<int>(n);
        step->step_id = stepIdGiven ? string(stepId.c_str())
                                    : string((id + "." + std::to_string(n)).c_str());
        step->step_name = js.name.c_str();
        int type = js.job_type() == JcfJobType::Serial ? 0 : 1;
        step->job_type = jobType >= 0 ? static_cast<int>(jobType) : type;
        StepVars& sv = step->stepVars();
        sv.initial_dir = js.value("initialdir", pw->pw_dir).c_str();
        sv.std_in = js.value("input", "/dev/null").c_str();
        sv.std_out = js.value("output", "/dev/null").c_str();
        sv.std_err = js.value("error", "/dev/null").c_str();
        sv.step_class = js.value("class", "").c_str();
        sv.checkpoint_flags = js.job_type() == JcfJobType::Mpich ? 0x40 : 0;
        if (stepFlags >= 0)
            sv.checkpoint_flags = static_cast<int>(stepFlags);
        step->flags = static_cast<int>(flags);
        if (ckptMode >= 0)
            sv.ckpt_mode = static_cast<int>(ckptMode);
        if (notification >= 0)
            sv.notification = static_cast<int>(notification);
        sv.notify_user = js.value("notify_user", "").c_str();
        sv.environment = js.value("environment", "").c_str();
        sv.umask_text = umaskText.c_str();
        sv.shell = shell.c_str();
        step->ckpt_file = js.value("ckpt_file", "").c_str();
        if (!fenwarp.empty()) {
            step->fenwarp_network = fenwarp[0].c_str();
            step->virtual_netmask = fenwarp[1].c_str();
            step->trl_virtual_address = fenwarp[2].c_str();
        }
        for (const auto& l : limits) {
            QvLimit* target = l.first == "cpu"     ? &sv.cpu_limit
                              : l.first == "data"  ? &sv.data_limit
                              : l.first == "core"  ? &sv.core_limit
                              : l.first == "file"  ? &sv.file_limit
                              : l.first == "stack" ? &sv.stack_limit
                              : l.first == "rss"   ? &sv.rss_limit
                                                   : nullptr;
            if (target == nullptr)
                return usage_mkjob();
            target->soft = l.second.first;
            target->hard = l.second.second;
        }
        int index = 0;
        // A parallel step's task ids run across its nodes; its master task (one instance,
        // task id -1) is on the first node.
        int nextId = 0;
        bool parallel = step->job_type == 1;
        for (const std::string& m : split_list(machines)) {
            std::string name = m;
            long state = 1;
            size_t colon = m.find(':');
            if (colon != std::string::npos) {
                name = m.substr(0, colon);
                if (!parse_number(m.substr(colon + 1), state))
                    return usage_mkjob();
            }
            bool first = index == 0;
            if (parallel && !local.empty() && name != local) {
                nextId += static_cast<int>(tasks);
                index++;
                continue;
            }
            Element* key = Element::allocate_string(name.c_str());
            QvMachine* qm = QvMachine::allocate(*key);
            Element::discard(key);
            if (qm != nullptr)
                step->addMachine(qm, static_cast<int>(state));
            Node* node = new Node();
            node->index = index;
            node->name = name.c_str();
            if (parallel && first && !noMaster) {
                Task* master = new Task();
                master->index = 1;
                master->name = "master";
                master->type = 1;
                master->instance_count = 1;
                master->task_vars.executable = js.value("executable", "/bin/true").c_str();
                master->task_vars.arguments = js.value("arguments", "").c_str();
                TaskInstance* mi = new TaskInstance();
                mi->index = -1;
                mi->machine_name = name.c_str();
                UiLink<TaskInstance>* mc = nullptr;
                master->instances.insert_last(mi, mc);
                UiLink<Task>* mt = nullptr;
                node->tasks.insert_last(master, mt);
            }
            Task* task = new Task();
            task->index = 0;
            task->name = "task0";
            task->type = step->job_type == 1 ? 2 : 1;
            task->instance_count = static_cast<int>(tasks);
            task->task_vars.executable = js.value("executable", "/bin/true").c_str();
            task->task_vars.arguments = js.value("arguments", "").c_str();
            for (long t = 0; t < tasks; t++) {
                TaskInstance* ti = new TaskInstance();
                ti->index = parallel ? nextId++ : static_cast<int>(t);
                ti->machine_name = name.c_str();
                auto vip = vips.find(name);
                if (parallel && vip != vips.end() && !vip->second.empty()) {
                    ti->tavo_virtual_address = vip->second[0].c_str();
                    if (vip->second.size() > 1) {
                        const std::string& u = vip->second[1];
                        size_t eq = u.find('=');
                        QvAdapterUsage* au = new QvAdapterUsage();
                        au->adapter_stanza = u.substr(0, eq).c_str();
                        au->adapter_name = "eth0";
                        au->interface_netmask = "255.255.255.0";
                        au->virtual_address = eq == std::string::npos ? "" : u.substr(eq + 1).c_str();
                        AdapterUsageList::cursor_t ac = nullptr;
                        ti->adapter_usages.insert_last(au, ac);
                    }
                }
                UiLink<TaskInstance>* c = nullptr;
                task->instances.insert_last(ti, c);
            }
            UiLink<Task>* tcur = nullptr;
            node->tasks.insert_last(task, tcur);
            UiLink<Node>* ncur = nullptr;
            step->nodes.insert_last(node, ncur);
            index++;
        }
        job->addStep(step);
    }

    // A job of another cluster carries its executables (each step's, once) and its cluster
    // files, one entry per statement, as qvsubmit gives them.
    UiLink<Step>* scur = nullptr;
    Step* sstep = job->firstStep(scur);
    for (const JcfStep& js : job->cluster_info != nullptr ? parsed.steps : std::vector<JcfStep>()) {
        if (sstep != nullptr) {
            StepVars& sv = sstep->stepVars();
            sv.cluster_option = js.value("cluster_option").c_str();
            if (strcasecmp(js.value("cluster_option").c_str(), "scale_across") == 0)
                sv.sv_flags |= QV_SV_SCALE_ACROSS;
            sstep = job->nextStep(scur);
        }
        string exe = js.value("executable", "/bin/true").c_str();
        bool known = false;
        for (int i = 0; i < job->executables.size(); i++)
            known = known || job->executables[i] == exe;
        if (!known)
            job->executables.insert(exe);
        for (auto cf : {std::make_pair("cluster_input_file", &job->cluster_input_files),
                        std::make_pair("cluster_output_file", &job->cluster_output_files)}) {
            std::string entry = js.value(cf.first);
            for (char& c : entry)
                if (c == ',')
                    c = ' ';
            if (!entry.empty() && cf.second->size() == 0)
                cf.second->insert(string(entry.c_str()));
        }
    }

    QvMemoryStream ms;
    ms.setRouteFlag(static_cast<unsigned int>(route));
    Element* e = job;
    if (!ms.route(e) || !ms.endofrecord(TRUE)) {
        fprintf(stderr, "qvpeer mkjob: the job cannot be encoded\n");
        return 1;
    }
    if (!jobInfo.empty() && job->writeJobToFile(jobInfo.c_str()) != 1) {
        fprintf(stderr, "qvpeer mkjob: cannot write %s\n", jobInfo.c_str());
        return 1;
    }
    std::string bytes = strip_record_marks(ms.data(), ms.size());
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    fflush(stdout);
    job->rel_ref("qvpeer mkjob");
    QvMachine::clear_registry();
    return 0;
}

int qvpeer_write_element_file(QvStream& s, const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() % 4 != 0) {
        error = path + " is not an XDR element (its size is not a multiple of 4)";
        return 1;
    }
    s.encode();
    if (!bytes.empty() &&
        !xdr_opaque(s.xdr(), const_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()))) {
        error = "write failed";
        return 1;
    }
    return 0;
}

int qvpeer_read_status(QvStream& s, std::string& error)
{
    s.decode();
    string stepId;
    if (!s.route(stepId)) {
        error = "cannot read the step id";
        return 1;
    }
    datum d;
    d.dptr = nullptr;
    d.dsize = 0;
    if (!s.route(&d)) {
        error = "cannot read the step buffer";
        return 1;
    }
    s.skiprecord();
    std::string raw(d.dptr != nullptr ? d.dptr : "", d.dptr != nullptr ? d.dsize : 0);
    QvMemoryStream in(d);
    free(d.dptr);
    in.skiprecord();
    Step* step = nullptr;
    if (!Element::route_decode(in, step) || step == nullptr) {
        error = "the step buffer does not hold a step";
        return 1;
    }
    fprintf(stdout, "status step %s\n", stepId.data());
    // The local machine's status (the first machine when none is named after this host).
    const char* host = getenv("QUORV_HOSTNAME");
    Status* chosen = nullptr;
    UiLink<AttributedList<QvMachine, Status>::AttributedAssociation>* cur = nullptr;
    for (auto* a = step->machines.associations.next(cur); a != nullptr;
         a = step->machines.associations.next(cur)) {
        string name;
        Element* k = a->object != nullptr ? a->object->key() : nullptr;
        if (k != nullptr) {
            k->to_string(name);
            Element::discard(k);
        }
        if (chosen == nullptr || (host != nullptr && name == host))
            chosen = a->attribute;
    }
    if (chosen != nullptr) {
        fprintf(stdout, "status state %d %s\n", chosen->state, chosen->stateName());
        fprintf(stdout, "status message %s\n", chosen->message.data());
    }
    string msgs;
    step->getMessages(msgs);
    fprintf(stdout, "status step-messages %s\n", msgs.data());
    // The bytes as received, so that a test can compare attempts.
    fprintf(stdout, "status bytes %zu %08x\n", raw.size(), [&] {
        unsigned h = 2166136261u;
        for (unsigned char c : raw)
            h = (h ^ c) * 16777619u;
        return h;
    }());
    fflush(stdout);
    Element::discard(step);
    return 0;
}
