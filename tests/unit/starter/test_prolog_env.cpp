// The system list built from a step: its entries in order, which are saved, the thread and
// processor entries, Meshvale entries in the starter's own environment, the restart text
// and the checkpoint variables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "environment.h"
#include "job_step.h"
#include "net_process.h"
#include "qv_config.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/status_file.h"
#include "qvapi/step_parts.h"
#include "qvtest/forked_child.h"
#include "qvtest/temp_tree.h"

namespace {

using qvtest::waitChild;

// A step of job "job7" owned by qvtest: one node with the given tasks (type, instance
// count); every instance has processors 0 1 2 3.
Step* fixtureStep(Job* job, int jobType, const std::vector<std::pair<int, int>>& tasks)
{
    Step* step = Step::allocate();
    // This reference is the caller's; each test gives it back with rel_ref(nullptr) when it has
    // finished with the step.
    step->get_ref(nullptr);
    step->step_id = "node1.7.0";
    step->step_name = "step0";
    step->job_type = jobType;
    step->setJob(job);
    StepVars& v = step->stepVars();
    v.std_in = "/dev/null";
    v.std_out = "/tmp/out";
    v.std_err = "/tmp/err";
    v.initial_dir = "/tmp";
    v.step_class = "small";
    v.account = "";
    v.group = "grp";
    // The default for the tests; the parallel and Meshvale steps overwrite it before they build
    // their environment.
    v.rset_req.pcore.threads = 3;
    Node* node = new Node();
    int index = 0;
    for (auto& t : tasks) {
        Task* task = new Task();
        task->type = t.first;
        task->task_vars.executable = "/bin/exe";
        task->task_vars.arguments = "a b";
        for (int i = 0; i < t.second; i++) {
            TaskInstance* ti = new TaskInstance();
            // The index runs on across the tasks of the node and doesn't restart for each one:
            // tasks {1,1} and {2,2} give instance 0 to the first and 1 and 2 to the second.
            ti->index = index++;
            for (int p = 0; p < 4; p++)
                ti->proc_ids.insert(p);
            UiLink<TaskInstance>* c = nullptr;
            task->instances.insert_last(ti, c);
        }
        UiLink<Task>* tc = nullptr;
        node->tasks.insert_last(task, tc);
    }
    UiLink<Node>* nc = nullptr;
    step->nodes.insert_last(node, nc);
    return step;
}

// Joins the entries one to a line, so a single text search checks their content, their order and
// that nothing stands between them.
std::string lines(const SimpleVector<string>& v)
{
    std::string s;
    for (int i = 0; i < v.size(); i++)
        s += std::string(v[i].data()) + "\n";
    return s;
}

// The fixture writes a small configuration and runs each test body in a forked child, since
// loading it, setting the global ids and exporting variables all change the process. The child can
// report only through its log and exit status, so bodies print what they find and the parent
// compares the text.
class PrologEnvUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        comm_ = tree_.mkdir("comm");
        exec_ = tree_.mkdir("execute");
        // The class is the one fixtureStep gives its steps; its nice value is expected back as
        // QUORV_STEP_NICE=5.
        std::string admin = tree_.writeFile("etc/admin", "small: type = class\n  nice = 5\n");
        // Several of these values are looked for in the results: COMM in QUORV_COMM_DIR, port 9700
        // in QUORV_STARTD_PORT, LOG in the log file names and net9 in ZOBR_PHYSNET.
        config_ = tree_.writeFile("etc/Quorv_config",
                                  "COMM = " + comm_ + "\nEXECUTE = " + exec_ + "\nLOG = /var/qvlog\n" +
                                      "STARTD_STREAM_PORT = 9700\nPREEMPTION_SUPPORT = 1\nPREEMPTION_MODE = 2\n" +
                                      "DEFAULT_CKPT_NETWORK = net9\nADMIN_FILE = " + admin + "\n");
    }
    // Runs body in a child with the configuration loaded; what it prints goes to the log.
    std::string run(qv_mask_t mask, const std::function<void(Job*)>& body)
    {
        pid_t pid = qvtest::forkLoggedChild(tree_.sub("log"), config_, mask, [&] {
            QvConfig::load(ConfigReader::process());
            GyrfalUid = geteuid();
            GyrfalGid = getegid();
            Job* job = Job::allocate();
            // Held until the body returns, so the job is there for as long as the body's steps
            // refer to it.
            job->get_ref(nullptr);
            job->job_name = "job7";
            Credential* c = new Credential();
            c->user_name = "qvtest";
            job->credential(*c);
            body(job);
            job->rel_ref(nullptr);
            return 0;
        });
        // The child must have ended before the log is read, or the text could be incomplete. A
        // failed status doesn't stop the test here, so the log still reaches the caller's
        // messages.
        EXPECT_EQ(waitChild(pid), 0);
        return qvtest::readFile(tree_.sub("log"));
    }
    qvtest::TempTree tree_{"prolog-env-unit"};
    std::string comm_, exec_, config_;
};

// A serial step: every entry in order; the saved ones come back from the status file in
// the same order; the user's OMP_NUM_THREADS and RVSMPOPTS are rewritten in place.
TEST_F(PrologEnvUnit, SerialStepEntries)
{
    std::string out = run(D_ALWAYS | D_STARTER, [&](Job* job) {
        Step* step = fixtureStep(job, 0, {{2, 1}});
        // Entries are split at ";" and the blanks around them dropped. The thread count 8 gives
        // way to the step's 3, RVSMPOPTS keeps its stack part and gains threads and processors,
        // and X stays as it is.
        step->stepVars().environment = "OMP_NUM_THREADS=8; RVSMPOPTS=stack=4000 ;X=1";
        step->stepVars().gang_value = 1;
        step->stepVars().rset_req.mem_affinity = 1;
        step->stepVars().dstg_in_flag = 1;
        step->stepVars().dstg_in_text = "/bin/stage";
        // Expected in the list as 255, the low eight bits of -1.
        step->stepVars().dstg_in_exit_code = -1;
        StatusFile f(string(exec_.c_str()), string("node1.7.0"), geteuid(), getegid());
        Environment env;
        // The job's own list has to be there first, because initPrologEnv rewrites OMP_NUM_THREADS
        // and RVSMPOPTS inside it as well as adding them to prologVars.
        env.initEnv(step);
        string msg;
        int rc = env.initPrologEnv(step, &f, msg);
        dprintfx(D_ALWAYS | D_NOHEADER, "RC %d\nPROLOG\n%sJOBENV\n%s", rc, lines(env.prologVars).c_str(),
                 lines(*env.jobEnv).c_str());
        // Read back into a fresh vector, so it shows just what initPrologEnv put into the status
        // file.
        SimpleVector<string> saved;
        f.restore(103, saved);
        dprintfx(D_ALWAYS | D_NOHEADER, "SAVED\n%sEND\n", lines(saved).c_str());
        step->rel_ref(nullptr);
    });
    std::string pid = std::to_string(0);
    // The process number is known only in the child, so it is cut out of the output, after the 10
    // characters of "QUORV_PID=", and set into the expected text.
    size_t at = out.find("QUORV_PID=");
    ASSERT_NE(at, std::string::npos) << out;
    pid = out.substr(at + 10, out.find('\n', at) - at - 10);
    // This block and tail are kept apart because they are what the status file must hold. The
    // entries around them, such as the port, the nice value and QUORV_PID, are expected in the
    // prolog list but not among the saved ones.
    const std::string system =
        "QUORV_STEP_ID=node1.7.0\nQUORV_JOB_NAME=job7\nQUORV_STEP_NAME=step0\nQUORV_STEP_OWNER=qvtest\n"
        "QUORV_STEP_COMMAND=/bin/exe\nQUORV_STEP_ARGS=a b\nQUORV_STEP_IN=/dev/null\nQUORV_STEP_OUT=/tmp/out\n"
        "QUORV_STEP_ERR=/tmp/err\nQUORV_STEP_INITDIR=/tmp\nQUORV_STEP_CLASS=small\nQUORV_STEP_ACCT=\n"
        "QUORV_STEP_GROUP=grp\nQUORV_STEP_TYPE=SERIAL\n";
    // With 3 threads on processors 0 1 2 3 the processor list is 0,2,1: every second one first,
    // then back to those passed over.
    const std::string tail = "QV_DSTG_IN_EXIT_CODE=255\nOMP_NUM_THREADS=3\n"
                             "RVSMPOPTS=stack=4000:parthds=3:procs=0,2,1\n";
    const std::string want = "RC 0\nPROLOG\nQUORVBATCH=yes\nQUORV_ACTIVE=1.0.0.0\nQUORV_COMM_DIR=" + comm_ + "\n" +
                             system + "QUORV_STARTD_PORT=9700\nQUORV_STEP_NICE=5\nQUORV_PID=" + pid +
                             "\nGANG_SCHEDULER=enabled\nMEMORY_AFFINITY=MCM\n" + tail +
                             "JOBENV\nOMP_NUM_THREADS=3\nRVSMPOPTS=stack=4000:parthds=3:procs=0,2,1\nX=1\n" +
                             "SAVED\n" + system + tail + "END\n";
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(out.find("Setting environment variable to enable preemption in TRL."), std::string::npos);
    EXPECT_NE(out.find("adding MEMORY_AFFINITY=MCM to prolog env list"), std::string::npos);
}

// Parallel steps count every instance of the tasks that are not the master; Meshvale steps
// get the partition, and three of its entries reach the starter's own environment.
TEST_F(PrologEnvUnit, ParallelAndMeshvaleEntries)
{
    std::string out = run(D_ALWAYS, [&](Job* job) {
        // One master instance and two others. The master gets no SMPOPTSTASK entry, and numbering
        // starts at 1 with the first instance after it.
        Step* par = fixtureStep(job, 1, {{1, 1}, {2, 2}});
        par->stepVars().rset_req.pcore.threads = 2;
        TaskInstance* none = new TaskInstance();   // the third task instance has no processors
        UiLink<Node>* nc = nullptr;
        Node* n = par->nodes.list.next(nc);
        UiLink<Task>* tc = nullptr;
        // The first call steps onto the master task, the second onto the task of type 2. Dropping
        // this line would add the empty instance to the master, where it isn't counted.
        n->tasks.list.next(tc);
        Task* t = n->tasks.list.next(tc);
        UiLink<TaskInstance>* ic = nullptr;
        t->instances.insert_last(none, ic);
        Environment a;
        string msg;
        a.initPrologEnv(par, nullptr, msg);
        Step* mv = fixtureStep(job, 4, {{2, 1}});
        // With no threads asked for, no OMP_NUM_THREADS entry may follow QUORV_MV_PARTITION_TYPE
        // at the end of the list.
        mv->stepVars().rset_req.pcore.threads = 0;
        MvStepReq& r = mv->stepVars().mv_req;
        r.partition = "P1";
        r.size = 512;
        // The three extents are joined by "x" to 8x8x8; the base partitions below are joined by
        // commas to R00,R01.
        r.shape[0] = 8;
        r.shape[1] = 8;
        r.shape[2] = 8;
        r.connection = MV_TORUS;
        r.base_partitions.insert(string("R00"));
        r.base_partitions.insert(string("R01"));
        r.io_nodes.insert(string("io0"));
        r.partition_type = MV_HTC_VN;
        Environment b;
        b.initPrologEnv(mv, nullptr, msg);
        std::string own;
        // QUORV_MV_SHAPE is the counter-example: it is in the prolog list but must not be
        // exported, so "(none)" is expected for it.
        for (const char* name : {"QUORV_MV_PARTITION", "QUORV_MV_SIZE", "QUORV_MV_PARTITION_TYPE", "QUORV_MV_SHAPE"})
            own += std::string(name) + "=" + (getenv(name) != nullptr ? getenv(name) : "(none)") + "\n";
        dprintfx(D_ALWAYS | D_NOHEADER, "PAR\n%sMV\n%sOWN\n%sEND\n", lines(a.prologVars).c_str(),
                 lines(b.prologVars).c_str(), own.c_str());
        par->rel_ref(nullptr);
        mv->rel_ref(nullptr);
    });
    EXPECT_NE(out.find("QUORV_STEP_TYPE=PARALLEL\n"), std::string::npos) << out;
    // SMPOPTSCOUNT is 3 although there are just two SMPOPTSTASK entries: the instance without
    // processors is counted but gets no entry of its own. The "MV" line straight after shows that
    // the count closes the list.
    EXPECT_NE(out.find("OMP_NUM_THREADS=2\nSMPOPTSTASK1=parthds=2:procs=0,2\nSMPOPTSTASK2=parthds=2:procs=0,2\n"
                       "SMPOPTSCOUNT=3\nMV\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("QUORV_STEP_TYPE=MESHVALE\n"), std::string::npos) << out;
    EXPECT_NE(out.find("QUORV_MV_PARTITION=P1\nQUORV_MV_SIZE=512\nQUORV_MV_SHAPE=8x8x8\nQUORV_MV_CONNECTION=TORUS\n"
                       "QUORV_MV_BPS=R00,R01\nQUORV_MV_IONODES=io0\nQUORV_MV_PARTITION_TYPE=VN\nOWN\n"
                       "QUORV_MV_PARTITION=P1\nQUORV_MV_SIZE=512\nQUORV_MV_PARTITION_TYPE=VN\nQUORV_MV_SHAPE=(none)\n"),
              std::string::npos)
        << out;
}

// The restart text, the checkpoint file variables and the checkpoint library's settings.
TEST_F(PrologEnvUnit, RestartAndCheckpointVariables)
{
    std::string out = run(D_ALWAYS | D_CKPT | D_FULLDEBUG, [&](Job* job) {
        Step* step = fixtureStep(job, 0, {{2, 1}});
        step->stepVars().ckpt_dir = "/ckpt";
        step->ckpt_file = "file.ck";
        Environment env;
        string text;
        // The return value is the number of entries in the text, here 8, one to a line.
        int n = env.setRestartEnv(step, text);
        env.setCkptFile(step);
        env.changeCkptFile(step);
        step->ckpt_file = "/abs/file.ck";
        // Setting the file again replaces the value in place: QUORV_CKPT_FILE is expected once,
        // still first, now with the absolute path, while MP_CKPTDIR stays at /ckpt.
        env.setCkptFile(step);
        // Put in before setZobrDebug to show that a priority chosen by the user is kept;
        // KEL_LOG_PRIORITY, which the user didn't set, becomes DEBUG.
        env.userVars.insert(string("ZOBR_LOG_PRIORITY=WARN"));
        env.setZobrDebug();
        env.setZobrPhysnet();
        // The repeated call must not add a second entry: the expected text has one ZOBR_PHYSNET
        // line, directly before END.
        env.setZobrPhysnet();
        dprintfx(D_ALWAYS | D_NOHEADER, "N %d\n%sUSER\n%sEND\n", n, text.data(), lines(env.userVars).c_str());
        step->rel_ref(nullptr);
    });
    size_t at = out.find("QUORV_PID=");
    ASSERT_NE(at, std::string::npos) << out;
    std::string pid = out.substr(at + 10, out.find('\n', at) - at - 10);
    // The process number is used twice, in QUORV_PID and at the end of the qv_zobr_log name. Marks
    // such as @jobid@ must come through literally, not filled in.
    std::string want = "N 8\nQUORV_STEP_ID=node1.7.0\nQUORV_COMM_DIR=" + comm_ +
                       "\nQUORV_JOB_NAME=job7\nQUORV_STEP_CLASS=small\nQUORV_STEP_ACCT=\nQUORV_STEP_GROUP=grp\n"
                       "QUORV_STARTD_PORT=9700\nQUORV_PID=" + pid +
                       "\nUSER\nQUORV_CKPT_FILE=/abs/file.ck\nMP_CKPTFILE=file.ck\nMP_CKPTDIR=/ckpt\n"
                       "ZOBR_LOG_PRIORITY=WARN\nQV_ZOBR_LOG=/var/qvlog/qv_zobr_log." + pid +
                       "\nZOBR_LOG_FILE=/var/qvlog/zobr-@jobid@.log\nZOBR_KEL_LOG=/var/qvlog/kel-@jobid@-@node@-@pid@.log\n"
                       "ZOBR_ZOBRS_LOG=/var/qvlog/zobrs-@jobid@-@node@-@pid@.log\nKEL_LOG_PRIORITY=DEBUG\n"
                       "ZOBR_PHYSNET=net9\nEND\n";
    EXPECT_NE(out.find(want), std::string::npos) << out;
}

}  // namespace
