// qvctl: the administrator's control of the daemons of this machine, of a named machine
// (-h) or of every machine of the cluster (-g).
//
//   qvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>
//
// Keywords: version, start [drained], stop, recycle, reconfig, dumplogs, flush, suspend,
// drain [schedd | startd [<classlist> | allclasses]], resume [...the same], purge
// <machinelist>, capture <eventname>. This file takes the command line, checks the caller and
// the configuration and makes the target list; ctl_machines.cpp does the work per machine.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "admin_precheck.h"
#include "cmd_frame.h"
#include "printer_to_file.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/base/version.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/commands.h"
#include "qvapi/config_reader.h"
#include "qv_config.h"
#include "net_process.h"
#include "qvctl.h"

// Fills one CtlRun from the command line and hands it to ctl_run_targets, whose result becomes the
// exit status. Options are read first, then the command object is built and checked, then the
// keyword's operands are parsed; class names, the target list and the remote shell are settled
// last. Each step uses what earlier ones left in run, parms or cmd, so the order matters. A
// refusal on the way leaves through cmd_frame_end, so no target is worked on before the checks
// here are over.
int silent = 0;

namespace {

const char* const MyName = "qvctl";
const qv_mask_t kMsg = CMD_MSG;
// The standard error printer (the default while the command object is built for "start").
Printer* errPrinter = nullptr;

void short_usage()
{
    dprintfx(kMsg, 8, 7, "%1$s: Usage: qvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", MyName);
}

// A negative status prints the short usage and returns to the caller; 0 or more also ends the
// command with that status.
void usage(int status)
{
    short_usage();
    if (status >= 0)
        cmd_frame_end(status);
}

// After -q this prints nothing, so a wrong keyword then shows only its error message. The short
// usage has no such test.
void long_usage()
{
    if (silent)
        return;
    dprintfx(kMsg, 8, 16,
             "%1$s: Usage: qvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
             "\nOptions:\n"
             "    -?  display usage\n"
             "    -H  display usage\n"
             "    -v  display command version\n"
             "    -q  display error messages only\n"
             "    -g  send command to all machines in the cluster\n"
             "    -h <hostname>\n"
             "        send command to <hostname>\n"
             "\nKeywords:\n"
             "    version\n"
             "    start [drained]\n"
             "    stop\n"
             "    recycle\n"
             "    reconfig\n"
             "    dumplogs\n"
             "    flush\n"
             "    suspend\n"
             "    drain [schedd | startd [<classlist> | allclasses]]\n"
             "    resume [schedd | startd [<classlist> | allclasses]]\n"
             "    purge <machinelist>\n"
             "    capture <eventname>\n",
             MyName);
}

void extended_usage()
{
    long_usage();
    cmd_frame_end(0);
}

// 2512-039 naming the option just read and the earlier one, the short usage, exit 1.
[[noreturn]] void incompatible(const char* option, const char* earlier)
{
    dprintfx(kMsg, 1, 36, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, option, earlier);
    usage(1);
    // usage(1) has already ended the command; this call keeps the [[noreturn]] promise visible,
    // since usage can return for a negative status.
    cmd_frame_end(1);
}

// The empty body is enough: a caught SIGINT no longer ends the process, and unlike SIG_IGN a
// handler is reset to the default by exec, so a program executed from here can still be
// interrupted.
void sigint_handler(int) {}

bool wantsSigintCaught(int op)
{
    return op != QV_CTL_PURGE && op != QV_CTL_VERSION && op != QV_CTL_START_DRAINED;
}

// Operation 3: when only the machines of MACHINE_LIST may run the daemons and this one is not
// among them, its configuration counts as not read.
void machineListTest(const string& localHost)
{
    ConfigReader& c = ConfigReader::process();
    if (!c.getBool("MACHINE_LIST_ONLY", false))
        return;
    for (const string& m : c.getList("MACHINE_LIST"))
        if (qv_hostname_compare(m.data(), localHost.data()) == 0)
            return;
    // The configuration object may not exist, hence the null test.
    if (QvNetProcess::theConfig != nullptr)
        QvNetProcess::theConfig->set_config_count(0);
}

}  // namespace

int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, MyName, usage, extended_usage, CMD_OWN_HELP_SCAN | CMD_OWN_PROCESS);
    errPrinter = new Printer(new PrinterToStderr, D_ALWAYS);
    errPrinter->catalog("quorv.cat", MyName, 0);
    errPrinter->get_ref("qvctl");

    // Runs ahead of getopt, so -? wins over a wrong option before it. Only two characters are
    // compared: "-?x" matches too, while "-q?" does not and ends in the default case below with
    // the short usage and status 1.
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "-?", 2) == 0)
            extended_usage();

    CtlRun run;
    run.argc = argc;
    run.argv = argv;
    bool gflag = false;
    bool haveHost = false;
    string host;
    // getopt's own messages are turned off; the usage texts here answer a wrong option.
    opterr = 0;
    int c;
    // '+': the options end at the keyword; what follows it is the keyword's.
    while ((c = getopt(argc, argv, "+h:avgqs?H")) != -1) {
        switch (c) {
        case 'H':
            extended_usage();
            break;
        case 'v':
            // No break follows: the case relies on cmd_frame_end not returning, or -v would run on
            // into -q.
            qv_dprint_version(MyName);
            cmd_frame_end(0);
        case 'q':
            silent = 1;
            run.quiet = "-q";
            break;
        case 'g':
            if (haveHost)
                incompatible("-g", "-h");
            gflag = true;
            break;
        case 'h':
            if (gflag)
                incompatible("-h", "-g");
            haveHost = true;
            host = optarg;
            break;
        case 'a':
        case 's':
            long_usage();
            cmd_frame_end(1);
        default:
            usage(1);
        }
    }
    if (optind >= argc) {
        long_usage();
        cmd_frame_end(1);
    }
    // getopt stopped at the keyword, so a late option would pass for an operand. In "qvctl stop
    // -g" optind is 1 and argv[2] is "-g", which is refused instead of stopping the local machine
    // only.
    for (int i = optind + 1; i < argc; i++)
        if (argv[i][0] == '-') {
            long_usage();
            cmd_frame_end(1);
        }
    run.keyword = argv[optind];

    // The command object; what the library prints while it is built goes to standard error
    // for "start".
    Printer::setDefPrinter(strcmp(argv[optind], "start") == 0 ? errPrinter : cmd_output_printer());
    ControlCommand* cmd = nullptr;
    try {
        cmd = new ControlCommand(string(MyName));
    } catch (QvError* e) {
        // The normal printer is restored on the failure path as well, before the error explains
        // itself. The error is thrown as a pointer, so it is deleted here.
        Printer::setDefPrinter(cmd_output_printer());
        e->explain(1);
        delete e;
        cmd_frame_end(1);
    }
    Printer::setDefPrinter(cmd_output_printer());
    run.cmd = cmd;
    adminSecurityPreCheck(MyName, cmd, PRECHECK_QVCTL, run.keyword.data());

    run.localHost = qv_local_hostname();
    string target = run.localHost;
    if (haveHost) {
        // The full name replaces the local host as target and is also stored in the command
        // object, where the class check for resume takes it back.
        target = formFullHostname(host.data());
        cmd->set_ptp_hostlist(target);
    }

    CtlParms* parms = new CtlParms();
    parms->get_ref("qvctl");
    run.parms = parms;
    // Operands are read from the keyword at optind onward. The three negative codes end the
    // command; after any other result parms->operation selects the work below.
    switch (parms->setCtlParms(argc, argv, optind)) {
    case -1:
        dprintfx(kMsg, 8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n", MyName);
        long_usage();
        cmd_frame_end(1);
    case -2:
        dprintfx(kMsg, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", MyName, run.keyword.data());
        long_usage();
        cmd_frame_end(1);
    case -3:
        dprintfx(kMsg, 8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", MyName);
        long_usage();
        cmd_frame_end(1);
    default:
        break;
    }
    const int op = parms->operation;
    bool starting = op == QV_CTL_START || op == QV_CTL_START_DRAINED;
    if (adminLateCredentialCheck(MyName, cmd, starting) != 0)
        cmd_frame_end(1);

    // The size test must come first, because words[0] is read next. The word "allclasses" names no
    // single class and skips the check.
    if ((op == QV_CTL_DRAIN_STARTD_CLASSES || op == QV_CTL_RESUME_STARTD_CLASSES) && parms->words.size() > 0 &&
        !(parms->words[0] == "allclasses")) {
        int rc;
        // Resume with -h checks against the list held by the command object, which is deleted here
        // after use. Otherwise -g passes no list, and the remaining cases pass a list of the one
        // target.
        if (op == QV_CTL_RESUME_STARTD_CLASSES && haveHost) {
            Vector<string>* list = cmd->take_ptp_hostlist();
            rc = cmd->verifyClasses(parms, 1, list);
            delete list;
        } else if (gflag) {
            rc = cmd->verifyClasses(parms, 0, nullptr);
        } else {
            Vector<string> one;
            one.insert(target);
            rc = cmd->verifyClasses(parms, 0, &one);
        }
        // Results 0, -1 and -2 end the command with status 22; any other value goes on.
        if (rc == 0 || rc == -1 || rc == -2)
            cmd_frame_end(22);
    }

    if (op == QV_CTL_RECYCLE)
        machineListTest(run.localHost);

    if (gflag) {
        Vector<string> second, third;
        int n;
        // A start asks with 0 at once. Other operations ask with 1 and fall back to 0 when that
        // gives no names; only a negative count is an error.
        if (starting) {
            n = getClusterMachineNames(run.targets, second, third, 0);
        } else {
            n = getClusterMachineNames(run.targets, second, third, 1);
            if (n == 0)
                n = getClusterMachineNames(run.targets, second, third, 0);
        }
        if (n < 0) {
            dprintfx(kMsg, 1, 22, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", MyName);
            cmd_frame_end(1);
        }
    } else {
        run.targets.insert(target);
    }

    if (op == QV_CTL_START_DRAINED)
        run.drained = "-d";
    // Installed just before the targets are worked on; with sa_flags 0 a blocking call hit by
    // SIGINT may fail with EINTR instead of restarting.
    if (wantsSigintCaught(op)) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = sigint_handler;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGINT, &sa, nullptr);
    }

    run.remoteShell = "/usr/bin/rsh";
    string rsh = ConfigReader::process().get("QV_RSH_COMMAND", "default");
    // An unset keyword or the word "default" keeps rsh. The whole value is looked up as one path,
    // so "/usr/bin/ssh -x" is refused unless a file has exactly that name; an empty value is
    // refused too.
    if (!(rsh == "default")) {
        struct stat st;
        if (rsh.empty() || stat(rsh.data(), &st) != 0) {
            dprintfx(kMsg, 26, 181,
                     "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not "
                     "found on the system.  Please verify that the full path name of the executable is specified.\n",
                     MyName, "QV_RSH_COMMAND", rsh.data(), rsh.data());
            cmd_frame_end(1);
        }
        run.remoteShell = rsh;
    }

    int rc = ctl_run_targets(run);
    // The releases come before cmd_frame_end, which does not come back; rel_ref pairs with the
    // get_ref made under the same name.
    parms->rel_ref("qvctl");
    delete cmd;
    errPrinter->rel_ref("qvctl");
    cmd_frame_end(rc);
}
