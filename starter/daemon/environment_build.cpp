// Building the job environment from the step: the system list, the thread and processor
// entries, the checkpoint and restart variables.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "environment.h"
#include "job_step.h"
#include "qv_config.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/version.h"
#include "qvapi/config_reader.h"
#include "qvapi/status_file.h"
#include "qvapi/step_parts.h"
#include "starter.h"

namespace {

// Turns a step, its job and the configuration into environment entries. initEnv points jobEnv at
// the step's own list and has to run before initPrologEnv, which rewrites thread settings in that
// list as well as filling prologVars. The checkpoint setters work on userVars and jobEnv through
// findUserVar and setVar and save nothing, while setRestartEnv writes similar values as text lines
// instead of list entries.
string commDir()
{
    if (Starter::theStarter != nullptr)
        return Starter::theStarter->commDir();
    return string(ConfigReader::process().get("COMM").data());
}

int startdPort()
{
    return ConfigReader::process().getInt("STARTD_STREAM_PORT", 9611);
}

// The nice value of the class stanza (0 without one).
int classNice(const string& cls)
{
    QvConfig* c = QvConfig::find_stanza(cls, QV_STANZA_CLASS);
    if (c == nullptr)
        return 0;
    const char* v = c->value("nice");
    // The text is converted before rel_ref, since the stanza it belongs to may be gone afterwards.
    // A missing value counts as 0.
    int nice = v != nullptr ? atoi(v) : 0;
    c->rel_ref(nullptr);
    return nice;
}

// The master task: the task of type 1, or for a serial step its (first) task.
Task* masterTask(Step* step)
{
    Task* first = nullptr;
    UiLink<Node>* nc = nullptr;
    while (Node* n = step->nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list.next(tc)) {
            if (t->type == 1)
                return t;
            if (first == nullptr)
                first = t;
        }
    }
    // A step of another job type without a type 1 task gives null, and initPrologEnv then leaves
    // out the command and argument entries.
    return step->job_type == 0 ? first : nullptr;
}

string joined(const SimpleVector<string>& v, const char* sep)
{
    string out;
    for (int i = 0; i < v.size(); i++) {
        if (i > 0)
            out += sep;
        out += v[i];
    }
    return out;
}

// Also into the starter's own environment, for library calls made inside the starter.
void putStarterEnv(const string& entry)
{
    // putenv keeps the pointer it is given instead of copying the text, so it needs a copy that
    // outlives entry and is not freed while it is in the environment.
    putenv(strdup(entry.data()));
}

// Callers include the '=' in the prefix; without it, longer names with the same start would match
// too.
int beginsWith(const string& e, const char* prefix)
{
    return strncmp(e.data(), prefix, strlen(prefix)) == 0;
}

} // namespace

const char* Environment::jobTypeName(Step* step)
{
    switch (step->job_type) {
    case 0: return "SERIAL";
    case 1: return (step->stepVars().checkpoint_flags & 0x40) ? "MPICH PARALLEL" : "PARALLEL";
    case 4: return "MESHVALE";
    default: return "SERIAL";
    }
}

string Environment::releaseNumber()
{
    string v(qv_product_version());
    int dots = 0;
    for (const char* p = v.data(); *p; p++)
        dots += *p == '.';
    for (; dots < 3; dots++)
        v += ".0";
    return v;
}

void Environment::initEnv(Step* step)
{
    if (step == nullptr) {
        jobEnv = nullptr;
        return;
    }
    StepVars& sv = step->stepVars();
    // The text is parsed only while the list is empty, so a second call neither doubles the
    // entries nor undoes changes made to them in the meantime.
    if (sv.env_list.size() == 0 && !sv.environment.empty()) {
        const char* p = sv.environment.data();
        while (*p) {
            // There is no quoting: each ';' ends an entry, even inside a value. From " A=1 ;
            // =x;B;C=2" the list gets "A=1" and "C=2"; "=x" has no name and "B" has no '=', so
            // both are dropped.
            size_t n = strcspn(p, ";");
            string item(p, static_cast<int>(n));
            const char* b = item.data() + strspn(item.data(), " \t");
            int len = static_cast<int>(strlen(b));
            while (len > 0 && (b[len - 1] == ' ' || b[len - 1] == '\t'))
                len--;
            string e(b, len);
            const char* eq = strchr(e.data(), '=');
            if (eq != nullptr && eq != e.data())
                sv.env_list.insert(e);
            p += n;
            if (*p == ';')
                p++;
        }
    }
    jobEnv = &sv.env_list;
}

void Environment::addPrologVar(const string& entry, int save, StatusFile* file)
{
    prologVars.insert(entry);
    // save is 0 for values tied to this run of the starter, such as its pid, which would be wrong
    // if reloaded by a later process.
    if (save && file != nullptr && file->save(103, entry) != 0)
        dprintfx(D_ALWAYS, "%s\n", file->error().data());
}

int Environment::initPrologEnv(Step* step, StatusFile* file, string& /*msg*/)
{
    StepVars& sv = step->stepVars();
    Job* job = step->job();
    Task* master = masterTask(step);
    int type = step->job_type;
    const string& cls = !sv.step_class.empty() ? sv.step_class : step->step_class;

    addPrologVar(string("QUORVBATCH=yes"), 0, file);
    addPrologVar(string("QUORV_ACTIVE=") + releaseNumber(), 0, file);
    addPrologVar(string("QUORV_COMM_DIR=") + commDir(), 0, file);
    addPrologVar(string("QUORV_STEP_ID=") + step->id(), 1, file);
    addPrologVar(string("QUORV_JOB_NAME=") + (job != nullptr ? job->job_name : string()), 1, file);
    addPrologVar(string("QUORV_STEP_NAME=") + step->step_name, 1, file);
    // Without a job or credential the owner entry is still added with nothing after '=', so
    // programs can count on finding the name.
    Credential* cred = job != nullptr ? job->credential() : nullptr;
    addPrologVar(string("QUORV_STEP_OWNER=") + (cred != nullptr ? cred->user_name : string()), 1, file);
    if (master != nullptr) {
        addPrologVar(string("QUORV_STEP_COMMAND=") + master->task_vars.executable, 1, file);
        addPrologVar(string("QUORV_STEP_ARGS=") + master->task_vars.arguments, 1, file);
    }
    addPrologVar(string("QUORV_STEP_IN=") + sv.std_in, 1, file);
    addPrologVar(string("QUORV_STEP_OUT=") + sv.std_out, 1, file);
    addPrologVar(string("QUORV_STEP_ERR=") + sv.std_err, 1, file);
    addPrologVar(string("QUORV_STEP_INITDIR=") + sv.initial_dir, 1, file);
    addPrologVar(string("QUORV_STEP_CLASS=") + cls, 1, file);
    addPrologVar(string("QUORV_STEP_ACCT=") + sv.account, 1, file);
    addPrologVar(string("QUORV_STEP_GROUP=") + sv.group, 1, file);
    addPrologVar(string("QUORV_STEP_TYPE=") + jobTypeName(step), 1, file);
    string e("QUORV_STARTD_PORT=");
    e += startdPort();
    addPrologVar(e, 0, file);
    e = "QUORV_STEP_NICE=";
    e += classNice(cls);
    addPrologVar(e, 0, file);
    e = "QUORV_PID=";
    e += static_cast<int>(getpid());
    addPrologVar(e, 0, file);

    ConfigReader& cfg = ConfigReader::process();
    int mode = cfg.getInt("PREEMPTION_MODE", 0);
    // An unset PREEMPTION_SUPPORT or PREEMPTION_MODE reads as 0, so preemption stays off unless
    // both are configured and the mode is something other than 0 or 1.
    if (sv.gang_value > 0 && cfg.getInt("PREEMPTION_SUPPORT", 0) != 0 && mode != 0 && mode != 1) {
        dprintfx(D_STARTER, "Setting environment variable to enable preemption in TRL.\n");
        addPrologVar(string("GANG_SCHEDULER=enabled"), 0, file);
    }
    if (sv.rset_req.needsMemAffinity()) {
        dprintfx(D_ALWAYS, "adding MEMORY_AFFINITY=MCM to prolog env list\n");
        addPrologVar(string("MEMORY_AFFINITY=MCM"), 0, file);
    }

    if (type == 4) {
        MvStepReq& mv = sv.mv_req;
        string part = string("QUORV_MV_PARTITION=") + mv.partition;
        addPrologVar(part, 1, file);
        // Partition, size and partition type also go into the starter's own environment; the other
        // entries of this block reach only the children.
        putStarterEnv(part);
        string size("QUORV_MV_SIZE=");
        size += mv.size;
        addPrologVar(size, 1, file);
        putStarterEnv(size);
        string shape("QUORV_MV_SHAPE=");
        shape += mv.shape[0];
        shape += "x";
        shape += mv.shape[1];
        shape += "x";
        shape += mv.shape[2];
        addPrologVar(shape, 1, file);
        addPrologVar(string("QUORV_MV_CONNECTION=") + enum_to_string(mv.connection), 1, file);
        addPrologVar(string("QUORV_MV_BPS=") + joined(mv.base_partitions, ","), 1, file);
        addPrologVar(string("QUORV_MV_IONODES=") + joined(mv.io_nodes, ","), 1, file);
        string ptype = string("QUORV_MV_PARTITION_TYPE=") + enum_to_env_string(mv.partition_type);
        addPrologVar(ptype, 1, file);
        putStarterEnv(ptype);
    }

    if (sv.dstg_in_flag && !sv.dstg_in_text.empty()) {
        e = "QV_DSTG_IN_EXIT_CODE=";
        // The cast to unsigned char limits the code to 0 to 255, so -1 is reported as 255; the
        // cast to int makes it append as a number, not a character.
        e += static_cast<int>(static_cast<unsigned char>(sv.dstg_in_exit_code));
        addPrologVar(e, 1, file);
    }

    int t = sv.rset_req.pcore.threads;
    if (t <= 0)
        return 0;
    string omp("OMP_NUM_THREADS=");
    omp += t;
    // A task's environment holds both jobEnv and prologVars, so the step's own value is
    // overwritten here to keep the two copies equal, whichever one a program picks up.
    if (jobEnv != nullptr)
        for (int i = 0; i < jobEnv->size(); i++)
            if (beginsWith((*jobEnv)[i], "OMP_NUM_THREADS="))
                (*jobEnv)[i] = omp;
    addPrologVar(omp, 1, file);

    string head("parthds=");
    head += t;
    head += ":procs=";
    // A serial step has a single entry for its first instance. Three threads on ids 0 to 3 give
    // "parthds=3:procs=0,2,1". Without processor ids only the thread count set above remains.
    if (type == 0) {
        TaskInstance* first = nullptr;
        if (master != nullptr) {
            UiLink<TaskInstance>* ic = nullptr;
            first = master->instances.list.next(ic);
        }
        if (first == nullptr || first->getProcIds().size() == 0)
            return 0;
        string value = head + processorList(t, first->getProcIds());
        string* user = nullptr;
        if (jobEnv != nullptr)
            for (int i = 0; i < jobEnv->size(); i++)
                if (beginsWith((*jobEnv)[i], "RVSMPOPTS="))
                    user = &(*jobEnv)[i];
        string var;
        // The user's options are kept and the computed ones are appended after ':'. The merged
        // text replaces the entry in jobEnv and also goes to prologVars, so both lists agree.
        if (user != nullptr) {
            var = *user + ":" + value;
            *user = var;
        } else {
            var = string("RVSMPOPTS=") + value;
        }
        addPrologVar(var, 1, file);
        return 0;
    }
    // k numbers the instances of all nodes in list order, leaving out master tasks. It advances
    // before the test for processor ids, so numbers can have gaps: if the second of three
    // instances has none, the entries are SMPOPTSTASK1 and SMPOPTSTASK3, and SMPOPTSCOUNT is 3.
    int k = 0;
    UiLink<Node>* nc = nullptr;
    while (Node* n = step->nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* task = n->tasks.list.next(tc)) {
            if (task->type == 1)
                continue;
            UiLink<TaskInstance>* ic = nullptr;
            while (TaskInstance* ti = task->instances.list.next(ic)) {
                k++;
                if (ti->getProcIds().size() == 0)
                    continue;
                string s("SMPOPTSTASK");
                s += k;
                s += "=";
                addPrologVar(s + head + processorList(t, ti->getProcIds()), 1, file);
            }
        }
    }
    string count("SMPOPTSCOUNT=");
    count += k;
    addPrologVar(count, 1, file);
    return 0;
}

// setVar replaces an earlier value, so calling this for each new checkpoint leaves one entry that
// names the latest file.
void Environment::setCkptFile(Step* step)
{
    const string& f = step->ckpt_file;
    if (f.data()[0] == '/')
        setVar(string("QUORV_CKPT_FILE"), f);
    else
        setVar(string("QUORV_CKPT_FILE"), step->stepVars().ckpt_dir + "/" + f);
}

void Environment::changeCkptFile(Step* step)
{
    setVar(string("MP_CKPTFILE"), step->ckpt_file);
    setVar(string("MP_CKPTDIR"), step->stepVars().ckpt_dir);
}

void Environment::setZobrPhysnet()
{
    // The search covers userVars and jobEnv, so a value the user chose wins over the configured
    // default.
    if (findUserVar(string("ZOBR_PHYSNET")) != nullptr)
        return;
    // No adapter of this build names a physical network: the configured default is used.
    string value = ConfigReader::process().get("DEFAULT_CKPT_NETWORK");
    if (value.empty())
        return;
    userVars.insert(string("ZOBR_PHYSNET=") + value);
}

void Environment::setZobrDebug()
{
    if (!dprintf_flag_is_set(D_CKPT))
        return;
    int full = dprintf_flag_is_set(D_FULLDEBUG);
    string dir = ConfigReader::process().get("LOG");
    string pid;
    pid += static_cast<int>(getpid());
    const char* priority = full ? "DEBUG" : "INFO";
    // The last field switches a row on: ZOBR_ZOBRS_LOG is set only under D_FULLDEBUG, the others
    // whenever D_CKPT is on.
    struct {
        const char* name;
        string value;
        int when;
    } vars[] = {
        {"QV_ZOBR_LOG", dir + "/qv_zobr_log." + pid, 1},
        {"ZOBR_LOG_FILE", dir + "/zobr-@jobid@.log", 1},
        {"ZOBR_KEL_LOG", dir + "/kel-@jobid@-@node@-@pid@.log", 1},
        {"ZOBR_ZOBRS_LOG", dir + "/zobrs-@jobid@-@node@-@pid@.log", full},
        {"ZOBR_LOG_PRIORITY", string(priority), 1},
        {"KEL_LOG_PRIORITY", string(priority), 1},
    };
    for (auto& v : vars)
        if (v.when && findUserVar(string(v.name)) == nullptr)
            userVars.insert(string(v.name) + "=" + v.value);
}

int Environment::setRestartEnv(Step* step, string& out)
{
    StepVars& sv = step->stepVars();
    Job* job = step->job();
    const string& cls = !sv.step_class.empty() ? sv.step_class : step->step_class;
    // Lines are appended, so text already in out is kept. The result is a fixed count of the lines
    // written here and must change with them.
    out += string("QUORV_STEP_ID=") + step->id() + "\n";
    out += string("QUORV_COMM_DIR=") + commDir() + "\n";
    out += string("QUORV_JOB_NAME=") + (job != nullptr ? job->job_name : string()) + "\n";
    out += string("QUORV_STEP_CLASS=") + cls + "\n";
    out += string("QUORV_STEP_ACCT=") + sv.account + "\n";
    out += string("QUORV_STEP_GROUP=") + sv.group + "\n";
    out += "QUORV_STARTD_PORT=";
    out += startdPort();
    // The leading newline ends the port line, because the number before it is appended without
    // one.
    out += "\nQUORV_PID=";
    out += static_cast<int>(getpid());
    out += "\n";
    return 8;
}
