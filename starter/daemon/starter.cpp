// The starter process: options, start-up checks, the step and the way out.
#include "starter.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "job_mgr.h"
#include "mpich_mgr.h"
#include "parallel_mgr.h"
#include "serial_mgr.h"
#include "job_step.h"
#include "printer_to_file.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/version.h"
#include "qvapi/config_reader.h"
#include "qvapi/credential.h"
#include "qvapi/dispatcher.h"
#include "qvapi/identity.h"
#include "qvapi/mailers.h"
#include "qvapi/starter_config.h"
#include "starter_outbound.h"
#include "starter_step.h"

// Ends the process. A starter that runs with the daemon account as effective identity takes
// root back first (its real and saved uid are root's): the end of a process runs as the
// process's owner. Sanitizer builds also make the process traceable again, because the leak
// check at the end attaches to it; a process whose effective uid changed is not.
[[noreturn]] static void leave(int status)
{
    if (getuid() == 0 && geteuid() != 0) {
        int rc = seteuid(0);
        rc = setegid(0);
        (void)rc;
#ifdef QV_SANITIZE_BUILD
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
    }
    ::exit(status);
}

// The task instances of every task of every node of the step.
static int starter_task_instance_count(Step* step)
{
    int n = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* node = step->nodes.list.next(nc); node != nullptr; node = step->nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = node->tasks.list.next(tc); t != nullptr; t = node->tasks.list.next(tc))
            n += t->instances.list.count;
    }
    return n;
}

Starter* Starter::theStarter = nullptr;
const char* Starter::step_id = "<Uninitialized Job>";
const int Starter::core_signals[3] = {11, 6, 4};

Starter::Starter(int type)
    : QvSingleNetProcess(type), orphan_timer(), orphan_event(this), job_manager(nullptr),
      job(nullptr), protocol_version(), step_id_text(), log_file_name(), recovery(0),
      child_listener(), pos_listener(), child_socket_path(), startd_socket_path(),
      transmitStatus(0), reconfig_adapters(0), dynamic_adapters(0)
{
    theStarter = this;
}

Starter::~Starter()
{
    orphan_timer.cancel();
    if (job != nullptr) {
        job->rel_ref("Starter::~Starter()");
        job = nullptr;
    }
    if (theStarter == this)
        theStarter = nullptr;
}

const char* Starter::myName()
{
    return starterName;
}

const char* Starter::myDCEName()
{
    return starterName_DCE;
}

const char* Starter::netprocessUnixPath()
{
    return startd_socket_path.data();
}

QvConfig* Starter::allocateConfig()
{
    return new QvConfigStart();
}

// The daemons encode a throw-away credential at start-up to warn early of a munged that
// cannot be reached. A starter lives for one job: a connection that needs a credential
// reports the failure when it is made, and the extra round trip to munged would only delay
// every job's start.
void Starter::do_sec_setup() {}

// ---------------------------------------------------------------------------------------
// Start-up

void Starter::initialize(int argc, char** argv)
{
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
        program_path = argv[0];
        const char* slash = strrchr(argv[0], '/');
        program_name = slash != nullptr ? slash + 1 : argv[0];
    }
    // Away from the startd's session; every file and socket the starter makes is given its
    // mode explicitly.
    setsid();
    umask(0);

    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (a == nullptr || a[0] != '-')
            continue;
        if (strlen(a) > 2)
            usage();
        char opt = a[1];
        if (opt == 'C' || opt == 'c' || opt == 'p' || opt == 's') {
            if (i + 1 >= argc)
                break;
            const char* value = argv[++i];
            if (opt == 'C')
                core_dir = value;
            else if (opt == 'c')
                passed_comm_dir = value;
            else if (opt == 'p')
                protocol_version = value;
            else
                step_id_text = value;
        } else if (opt == 'r') {
            recovery = 1;
        } else if (opt == 'v') {
            Printer::setDefPrinter(new QvPrinter(new PrinterToStdout(), D_ALWAYS));
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, QV_VERSION_MSG_SET, QV_VERSION_MSG_NUM,
                     QV_VERSION_FORMAT, program_name, qv_product_version(), qv_build_name(),
                     qv_build_date(), qv_os_level(), (int)STARTER_VERSION_LEVEL);
            dprintf_clear();
            leave(1);
        } else {
            usage();
        }
    }

    QvNetProcess::initialize(argc, argv);
    initCommandTableEntries();
}

void Starter::config()
{
    Step::_allocFcn = StarterStep::createStarterStep;
    init_params();
    setCoreDumpHandlers();

    if (protocol_version.empty()) {
        dprintfx(D_ALWAYS, "Startd protocol version was not passed. Exiting\n");
        leave(2);
    }
    dprintfx(D_STARTER, "Startd protocol version \"%s\" passed.\n", protocol_version.data());
    char* end = nullptr;
    errno = 0;
    long level = strtol(protocol_version.data(), &end, 10);
    if (end == protocol_version.data() || *end != '\0' || errno == ERANGE) {
        dprintfx(D_ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n",
                 protocol_version.data());
        leave(3);
    }
    if (level != STARTER_PROTOCOL_LEVEL) {
        dprintfx(D_ALWAYS,
                 "Startd protocol version \"%s\" does not match starter protocol version "
                 "\"%d\". Exiting\n",
                 protocol_version.data(), (int)STARTER_PROTOCOL_LEVEL);
        leave(4);
    }

    if (!passed_comm_dir.empty()) {
        dprintfx(D_STARTER, "Startd communication directory \"%s\" passed.\n",
                 passed_comm_dir.data());
        string configured = qv_machine_starter_settings(local_machine).comm;
        if (!(passed_comm_dir == configured)) {
            reportCommDirError();
            dprintfx(D_ALWAYS, "Starter exiting\n");
            leave(9);
        }
    }

    afs_SetPag();
    if (step_id_text.empty())
        enableOrphanTimer();
    dprintfx(D_ALWAYS, "%s ********** STARTER starting up ***********\n", step_id);
}

void Starter::reportCommDirError()
{
    dprintfx(D_STARTER, "Reporting communication directory inconsistency to administrators.\n");
    QvStarterSettings s = qv_machine_starter_settings(local_machine);
    string to;
    for (const string& admin : s.admins) {
        to += admin;
        to += " ";
    }
    string machine = host_name;
    LocalMailer mailer;
    mailer.initialize(to, string(""), string("Quorvane Problem\n"));
    string line;
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER,
                 "The communication directory, \"%s\",  in use by startd on \"%s\", is "
                 "inconsistent with the communication directory, \"%s\", specified by the "
                 "\"COMM\" keyword in the configuration file.\n",
                 passed_comm_dir.data(), machine.data(), s.comm.data());
    dprintfx(D_ALWAYS, "%s", line.data());
    mailer.append_line("%s", line.data());
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER,
                 "Starter processes cannot run on %s with this inconsistency.\n", machine.data());
    dprintfx(D_ALWAYS, "%s", line.data());
    mailer.append_line("%s", line.data());
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER,
                 "Either the \"COMM\" keyword in the configuration file must be changed, or "
                 "Quorvane must be recycled on %s\n",
                 machine.data());
    dprintfx(D_ALWAYS, "%s", line.data());
    mailer.append_line("%s", line.data());
    mailer.send();
}

void Starter::startThreads()
{
    string comm = qv_machine_starter_settings(local_machine).comm;
    string why;
    if (comm.empty()) {
        dprintfx(D_ALWAYS, "%s: No communication directory (COMM) is configured; the startd "
                           "command socket is not opened.\n",
                 myName());
    } else if (!commDirIsSafe(&why)) {
        dprintfx(D_ALWAYS, "%s: The startd command socket is not opened: %s.\n", myName(),
                 why.data());
    } else {
        startd_socket_path = comm + "/." + string((int)getpid()) + "_startd_sun";
        enableUnixConnection();
    }

    if (!step_id_text.empty()) {
        job = new Job();
        job->get_ref("Starter::startThreads()");
        transmitStatus = 0;
        enqueueToStartd(new SendJobStepOutboundTransaction(job, &step_id_text, ROUTE_KIND_STARTD));
        if (transmitStatus == 1) {
            dprintfx(D_ALWAYS, "Cannot receive job data from Startd. Exiting\n");
            exit(7);
            return;
        }
        processJob();
    } else {
        transmitStatus = 0;
        enqueueToStartd(new AvailableStarterOutboundTransaction());
        if (transmitStatus == 1) {
            dprintfx(D_ALWAYS, "Cannot send starter available to Startd. Exiting\n");
            exit(8);
            return;
        }
        // The job comes when the startd has one: until then the modules that the owner's
        // group look-up needs are loaded, so that the look-up is short when the job is here.
        qv_load_group_modules();
    }
    SingleThread::dispatcher();
}

// ---------------------------------------------------------------------------------------
// The step

void Starter::assignJob(Job* j)
{
    if (j == nullptr) {
        dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
        exit(7);
        return;
    }
    if (job != j) {
        j->get_ref("Starter::assignJob(Job*)");
        if (job != nullptr)
            job->rel_ref("Starter::assignJob(Job*)");
        job = j;
    }
    UiLink<Step>* cur = nullptr;
    Step* step = job->firstStep(cur);
    if (step != nullptr && step->stepVars().ckpt_mode == 2)
        setenv("CHECKPOINT", "", 1);
    step_id_text = step != nullptr ? step->id() : string("");
    if (step_id_text.empty()) {
        dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
        exit(6);
        return;
    }
    reconfigIfChanged();
    orphan_timer.cancel();
    processJob();
}

void Starter::processJob()
{
    if (job == nullptr)
        return;
    UiLink<Step>* cur = nullptr;
    Step* step = job->firstStep(cur);
    string prefix = job->id;
    prefix.strcut('.', 1);
    prefix += ".";
    prefix += string(job->number);
    prefix += ".";
    prefix += string(step != nullptr ? step->number : 0);
    // Kept for the life of the process.
    step_id = strdup(prefix.data());

    if (recovery) {
        // A step taken over after a restart gets the MPICH manager, whatever its type.
        dprintfx(D_STARTER | D_FULLDEBUG, "Launching MPICH job manager during recovery.\n");
        job_manager = new MpichMgr(job);
        job_manager->jobRecovery();
        return;
    }
    // A dispatched step carries its run data: at least one task instance.
    if (step == nullptr || starter_task_instance_count(step) < 1) {
        dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
        exit(7);
        return;
    }
    switch (step->job_type) {
    case 1:
        if (step->stepVars().checkpoint_flags & 0x40) {
            dprintfx(D_STARTER | D_FULLDEBUG, "Launching MPICH job manager\n");
            job_manager = new MpichMgr(job);
            job_manager->runJob();
        } else {
            dprintfx(D_STARTER | D_FULLDEBUG, "Launching PARALLEL job manager\n");
            job_manager = new ParallelMgr(job);
            job_manager->runJob();
        }
        return;
    case 0:
    case 4:
        dprintfx(D_STARTER | D_FULLDEBUG, "Launching SERIAL job manager\n");
        job_manager = new SerialMgr(job);
        job_manager->runJob();
        return;
    default:
        // No job manager for this type: the starter stays in its dispatcher.
        return;
    }
}

void Starter::jobLimitExceeded(int type)
{
    if (job_manager == nullptr)
        return;
    switch (type) {
    case 1:
    case 3:
    case 5:
        job_manager->softLimitExceeded(type);
        break;
    case 0:
    case 2:
    case 4:
        job_manager->hardLimitExceeded(type);
        break;
    default:
        break;
    }
}

void Starter::reconfigIfChanged()
{
    QvConfig* c = QvNetProcess::theConfig;
    if (c == nullptr || c->isUptoDate())
        return;
    if (::config(myName(), 0) == 0)
        init_params();
    dprintfx(D_ALWAYS, "%s ***STARTER reconfig due to config files modification****\n",
             step_id);
}

// ---------------------------------------------------------------------------------------
// The way out

void Starter::shutdown()
{
    NetProcess::shutdown(0);
}

void Starter::exit(int status)
{
    child_listener.close();
    pos_listener.close();
    shutdown();
    // The socket files belong to this process; a forked child leaves them to its parent.
    if (getpid() == start_pid) {
        if (!startd_socket_path.empty())
            unlink(startd_socket_path.data());
        if (child_listener.socket != nullptr && !child_listener.path.empty())
            unlink(child_listener.path.data());
        if (pos_listener.socket != nullptr && !pos_listener.path.empty())
            unlink(pos_listener.path.data());
    }
    dprintfx(D_ALWAYS, "%s ********** STARTER exiting ***************\n", step_id);
    Printer* p = Printer::defPrinter();
    if (p != nullptr)
        p->flushPrint();
    leave(status);
}

void Starter::usage()
{
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-p int] [-v] [-c <directory>]\n", program_name);
    leave(5);
}
