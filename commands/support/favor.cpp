// qvfavorjob and qvfavoruser: the central manager considers favored job steps, and all the
// steps of favored users, before the others; unfavoring puts them back in their order.
//
//   qvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>
//   qvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>
//
// Both are administrators' commands: the administrator pre-check runs before the options are
// read, and the central manager checks the caller again.
#include "favor.h"

#include <cstdio>
#include <cstdlib>

#include "admin_precheck.h"
#include "cmd_frame.h"
#include "cmd_lists.h"
#include "cmd_object.h"
#include "usage_text.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/commands.h"
#include "qvapi/getopt.h"
#include "qvapi/step_request_parms.h"

namespace {

// The kind and the name are globals because usage() and extended_usage() are handed to the command
// frame as callbacks and the object factory captures nothing. favor_main sets both before anything
// reads them.
FavorKind g_kind = CMD_QVFAVORJOB;
const char* MyName = "";
// The command object lives until the program ends.
QvAdminCommandObject* g_cmd = nullptr;

bool jobs() { return g_kind == CMD_QVFAVORJOB; }
int set() { return jobs() ? 10 : 11; }

// A negative status prints the line and returns, which lets extended_usage() add its text below
// it; 0 or more ends the command with that status.
void usage(int status)
{
    if (jobs())
        dprintfx(CMD_MSG, 10, 1, "%1$s: Usage: qvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", MyName);
    else
        dprintfx(CMD_MSG, 11, 1, "%1$s: Usage: qvfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", MyName);
    if (status >= 0)
        cmd_frame_end(status);
}

void extended_usage()
{
    usage(-1);
    const char* common = usage_quiet_options_head;
    if (jobs())
        dprintfx(CMD_MSG, 10, 2,
                 "%1$s"
                 "    -u  Unfavors the job steps favored before: they are considered again in the order of\n"
                 "        their priorities.\n"
                 "    joblist\n"
                 "        Blank-delimited job and step ids of the form host.jobid.stepid (host defaults to\n"
                 "        the local machine, the step id to every step of the job). Favored job steps are\n"
                 "        considered before every other job step.\n",
                 common);
    else
        dprintfx(CMD_MSG, 11, 2,
                 "%1$s"
                 "    -u  Unfavors the users favored before: their job steps are considered again in the\n"
                 "        order of their priorities.\n"
                 "    userlist\n"
                 "        Blank-delimited user names. The job steps of favored users are considered before\n"
                 "        every other job step.\n",
                 common);
    cmd_frame_end(0);
}

}  // namespace

// Control never comes back to the caller: every path ends in cmd_frame_end(), directly or through
// usage(). The exit status is 0 only when the transaction returns 1.
void favor_main(int argc, char** argv, FavorKind kind)
{
    g_kind = kind;
    MyName = jobs() ? "qvfavorjob" : "qvfavoruser";
    cmd_frame_start(argc, argv, MyName, usage, extended_usage, 0);
    if (argc < 2)
        usage(1);

    // The reference makes the new object land in g_cmd, while the rest of the function uses the
    // short name.
    QvAdminCommandObject*& cmd = g_cmd;
    cmd = cmd_make_object([]() -> QvAdminCommandObject* {
        if (jobs())
            return new QvFavorjobCommand(string(MyName));
        return new QvFavoruserCommand(string(MyName));
    });
    if (QvNetProcess::theConfig == nullptr) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        // The pre-check reads the client process's configuration: without one it stops here.
        if (cmd->process() == nullptr || !cmd->process()->configured())
            cmd_frame_end(1);
    }
    // The pre-check needs the command object, so it follows the creation; the group name is
    // fetched right after it and kept for the message of return code -1.
    adminSecurityPreCheck(MyName, cmd, jobs() ? PRECHECK_QVFAVORJOB : PRECHECK_QVFAVORUSER, nullptr);
    string group = adminPreCheckGroup();

    const char* local = qv_local_hostname();
    // This compares addresses, not texts. When both are the same buffer the copy is skipped, since
    // snprintf with overlapping source and target is undefined.
    if (local != OfficialHostname)
        snprintf(OfficialHostname, sizeof OfficialHostname, "%s", local);
    init_params();

    bool quiet = false;
    int type = 0;
    PROC_ID* ids = nullptr;
    char** users = nullptr;
    QvGetOpt opts(argc, argv, "qu", ' ');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case 'q':
            quiet = true;
            break;
        case 'u':
            type = 1;
            break;
        // The operands arrive under '@'. The list functions get the address of cursor and may move
        // it, so words keeps the head that freelist() needs.
        case '@': {
            char** words = opts.list();
            char** cursor = words;
            if (jobs()) {
                // A further operand list replaces the earlier one instead of adding to it; on the
                // first pass ids is still null.
                FreeProcIds(ids);
                ids = nullptr;
                int ok = GetProcs(&cursor, &ids);
                // The words are released before the result is tested, so the error exit does not
                // skip it.
                opts.freelist(&words);
                if (!ok)
                    cmd_frame_end(1);
            } else {
                // There is no status to test here: whatever GetStrings returns, null included,
                // goes on to the setter, which decides whether it is acceptable.
                FreeStrings(users);
                users = GetStrings(&cursor);
                opts.freelist(&words);
            }
            break;
        }
        default:
            usage(1);
        }
    }

    CmdParms* record = nullptr;
    int setter = 0;
    if (jobs()) {
        char** steps = nullptr;
        char** jobList = nullptr;
        // Without a joblist both lists stay null and the setter judges the request, so a missing
        // operand is handled in the same place as a rejected one.
        if (ids != nullptr)
            CreateSteplistJoblist(&steps, &jobList, ids);
        FreeProcIds(ids);
        QvFavorjobParms* p = new QvFavorjobParms();
        setter = p->setQvFavorjobParms(static_cast<QvFavorjobType>(type), steps, jobList);
        FreeStrings(steps);
        FreeStrings(jobList);
        record = p;
    } else {
        QvFavoruserParms* p = new QvFavoruserParms();
        setter = p->setQvFavoruserParms(static_cast<QvFavoruserType>(type), users);
        FreeStrings(users);
        record = p;
    }
    // The reference is taken before the setter's result is tested, so the rejected and the sent
    // record are both given up by one matching rel_ref.
    record->get_ref("favor_main");
    if (setter != 0) {
        record->rel_ref("favor_main");
        // usage(1) does not return, so the record released just above never reaches
        // sendTransaction.
        usage(1);
    }
    // The casts hold because g_kind also chose the classes of the command object and of the
    // record; it must not change after the start of favor_main.
    int rc = jobs() ? static_cast<QvFavorjobCommand*>(cmd)->sendTransaction(static_cast<QvFavorjobParms*>(record), 2)
                    : static_cast<QvFavoruserCommand*>(cmd)->sendTransaction(static_cast<QvFavoruserParms*>(record), 2);
    record->rel_ref("favor_main");
    if (rc == 1) {
        if (!quiet) {
            if (jobs())
                dprintfx(CMD_MSG, 10, 3, "%1$s: Favorjob command has been sent to the central manager.\n", MyName);
            else
                dprintfx(CMD_MSG, 11, 3, "%1$s: Favoruser command has been sent to the central manager.\n", MyName);
        }
        cmd_frame_end(0);
    }
    // This explanation is printed even with -q, because it tells the administrator why the request
    // was refused. Without -q the general "has not been sent" message follows it.
    if (rc == -1)
        dprintfx(CMD_MSG, 8, 36,
                 "%1$s: 2512-193 %2$s is enabled for this Quorvane cluster. Only members of the %3$s group %4$s "
                 "are permitted to issue this command.\n",
                 MyName, "NMSEC", "UNIX", group.data());
    if (!quiet) {
        if (jobs())
            dprintfx(CMD_MSG, 10, 4, "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n",
                     MyName);
        else
            dprintfx(CMD_MSG, 11, 4, "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n",
                     MyName);
    }
    cmd_frame_end(1);
}
