// qvacctmrg: collects the job (or, with -R, the reservation) history files of the schedds
// into one global history file.
//
//   qvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]
//
// Each machine is asked in turn and reported on; the command ends with status 0 once every
// machine has been tried.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "admin_precheck.h"
#include "cmd_frame.h"
#include "cmd_object.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/base/version.h"
#include "qvapi/commands.h"

namespace {

const char* const MyName = "qvacctmrg";
const qv_mask_t kMsg = CMD_MSG;

void usage(int status)
{
    dprintfx(kMsg, 3, 1, "%1$s: Usage: qvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n", MyName);
    if (status >= 0)
        cmd_frame_end(status);
}

void extended_usage()
{
    dprintfx(kMsg, 3, 8,
             "%1$s: Usage: qvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n"
             "\nOptions:\n"
             "    -?  Provides a short usage message.\n"
             "    -H  Provides extended help information.\n"
             "    -v  Outputs the name of the command, release number, service level, service level date,\n"
             "        and operating system used to build the command.\n"
             "    -R  Collect reservation history rather than job history.\n"
             "    -h hostlist\n"
             "        Specifies a blank delimited list of machines from which to collect data.\n"
             "        The default is all machines in the Quorvane cluster.\n"
             "    -d directory\n"
             "        The directory to hold the new global history file. Without it the directory\n"
             "        given by the GLOBAL_HISTORY keyword of the configuration is used.\n"
             "\nThe merged file is named globalhist.YYYYMMDDHHmm or, with -R,\n"
             "reservation_globalhist.YYYYMMDDHHmm. By default the data of all the machines of the\n"
             "administration file is collected.\n",
             MyName);
    cmd_frame_end(0);
}

// The message of one machine's transfer status.
void report(AcctMrgCommand* cmd, const char* host)
{
    switch (cmd->status) {
    case 1:
        dprintfx(kMsg, 3, 9, "%1$s: History transferred successfully from %2$s (%3$llu bytes)\n", MyName, host,
                 cmd->byteCount);
        break;
    case -1:
        dprintfx(kMsg, 1, 17, "%1$s: 2512-017 Command transmission to Quorv_schedd on host %2$s failed.\n", MyName,
                 host);
        break;
    case -2:
        dprintfx(kMsg, 3, 5,
                 "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n",
                 MyName, cmd->fileName.data(), host);
        break;
    case -3:
        dprintfx(kMsg, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", MyName, host);
        break;
    case -4:
        dprintfx(kMsg, 3, 2, "%1$s: No history file is available on host %2$s.\n", MyName, host);
        break;
    case -5:
        dprintfx(kMsg, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host);
        break;
    case -6:
        dprintfx(kMsg, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host);
        adminRefusalMessage(MyName, PRECHECK_QVACCTMRG);
        break;
    default:   // 0 and every value the library does not give
        dprintfx(kMsg, 1, 20, "%1$s: 2512-021 Cannot connect to Quorv_schedd on host %2$s.\n", MyName, host);
        break;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, MyName, usage, extended_usage, 0);
    // A file size limit fails the write into the global file (EFBIG, reported as no room and
    // undone) instead of ending the command with part of a transfer in the file.
    signal(SIGXFSZ, SIG_IGN);

    bool reservation = false;
    bool haveDir = false;
    string dir;
    Vector<string> typed;
    bool haveHosts = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "H?vRh:d:")) != -1) {
        switch (c) {
        case 'H':
            extended_usage();
            break;
        case 'v':
            qv_dprint_version(MyName);
            cmd_frame_end(0);
        case 'R':
            reservation = true;
            break;
        case 'h':
            haveHosts = true;
            typed.insert(string(optarg));
            // The words after the first, up to one that begins with '-' or is empty.
            while (optind < argc && argv[optind][0] != '-' && argv[optind][0] != '\0')
                typed.insert(string(argv[optind++]));
            break;
        case 'd':
            haveDir = true;
            dir = optarg;
            break;
        default:   // -? given to getopt, and every other option
            usage(1);
        }
    }
    if (optind < argc)
        usage(1);

    // The command object, with the library's own output during construction discarded.
    AcctMrgCommand* cmd =
        cmd_make_object([reservation] { return new AcctMrgCommand(string(MyName), reservation ? 1 : 0); });
    // The client process of this build has no start-up validator.
    adminSecurityPreCheck(MyName, cmd, PRECHECK_QVACCTMRG, nullptr);

    if (haveDir)
        cmd->outputDir = dir;
    if (cmd->outputDir.empty()) {
        dprintfx(kMsg, 3, 7,
                 "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
                 "directory.\n",
                 MyName);
        cmd_frame_end(1);
    }

    Vector<string> hosts;
    if (!haveHosts) {
        Vector<string> second, third;
        if (getClusterMachineNames(hosts, second, third, 1) < 0) {
            dprintfx(kMsg, 1, 22, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", MyName);
            cmd_frame_end(1);
        }
    } else {
        for (int i = 0; i < typed.size(); i++)
            hosts.insert(formFullHostname(typed[i].data()));
    }

    cmd->buildFileName();
    for (int i = 0; i < hosts.size(); i++) {
        cmd->sendTransaction(QV_DAEMON_SCHEDD, hosts[i]);
        report(cmd, hosts[i].data());
    }
    delete cmd;
    cmd_frame_end(0);
}
