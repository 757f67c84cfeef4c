// qvprio: changes the user priority of job steps at the central manager, to a value or by an
// adjustment.
//
//   qvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] <joblist> }
//
// The arguments are read in order by the command itself (an adjustment word starts with '+'
// or '-'); the job list is the last thing on the line and takes every word after its first.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd_frame.h"
#include "cmd_object.h"
#include "cmd_lists.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/number_text.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/base/version.h"
#include "qvapi/commands.h"
#include "qvapi/step_request_parms.h"

namespace {

// Prefix of the messages, and the name given to the command object.
const char* MyName = "qvprio";
// The command object lives until the program ends.
QvPrioCommand* g_cmd = nullptr;

// Does not come back for a status of 0 or more; the argument checks in main rely on that.
// extended_usage passes -1 to print the text and go on.
void usage(int status)
{
    dprintfx(CMD_MSG, 13, 1,
             "%1$s: Usage: qvprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
             "<joblist> }\n",
             MyName);
    if (status >= 0)
        cmd_frame_end(status);
}

void extended_usage()
{
    usage(-1);
    dprintfx(CMD_MSG, 13, 2,
             "\nOptions:\n"
             "    -?  Provides a short usage message.\n"
             "    -H  Provides extended help information.\n"
             "    -v  Outputs the name of the command, release number, service level, service level date,\n"
             "        and operating system used to build the command.\n"
             "    -q  Quiet: no message is printed but the error messages.\n"
             "    -X cluster_name\n"
             "        Sends the request to the named remote cluster.\n"
             "    +integer\n"
             "        Raises the user priority of the job steps by the amount (no blank after the sign).\n"
             "    -integer\n"
             "        Lowers the user priority of the job steps by the amount (no blank after the sign).\n"
             "    -p priority\n"
             "        Sets the user priority of the job steps: 0 (lowest) to 100 (highest).\n"
             "    joblist\n"
             "        Blank-delimited job and step ids of the form host.jobid.stepid (host defaults to\n"
             "        the local machine, the step id to every step of the job); the last thing on the line.\n");
    cmd_frame_end(0);
}

// Skips the sign and tests the rest: for "+15" it looks at "15". The word must have at least one
// character; main refuses a lone sign before it gets here.
bool digits_after(const char* word)
{
    return IsStringOfDigits(word + 1) != 0;
}

}  // namespace

int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, MyName, usage, extended_usage, CMD_OWN_HELP_SCAN);
    if (argc < 2)
        usage(1);
    // Only the first argument is looked at before the command object is made.
    if (argv[1][0] == '-') {
        // These three are answered before the configuration is checked, so as a first argument
        // they work without one. After another option, as in "-q -v", they are reached only in the
        // loop below.
        if (argv[1][1] == '?')
            usage(0);
        if (argv[1][1] == 'H')
            extended_usage();
        if (argv[1][1] == 'v') {
            qv_dprint_version(MyName);
            cmd_frame_end(0);
        }
    }

    // An alias of the global pointer: the assignment that follows sets g_cmd.
    QvPrioCommand*& cmd = g_cmd;
    cmd = cmd_make_object([] { return new QvPrioCommand(string(MyName)); });
    cmd->verifyConfig();
    // Checked after verifyConfig and before the host name and parameters are set up, so nothing
    // below runs without a configuration.
    if (QvNetProcess::theConfig == nullptr) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        cmd_frame_end(1);
    }
    // The pointers are compared, not the texts: if the function returned this very buffer,
    // snprintf would copy it onto itself, which is undefined.
    const char* local = qv_local_hostname();
    if (local != OfficialHostname)
        snprintf(OfficialHostname, sizeof OfficialHostname, "%s", local);
    init_params();

    // given records that a priority or an adjustment has been read, so that a second one is
    // refused: "+5 -p 10" ends in usage.
    bool quiet = false, remote = false, given = false;
    string cluster;
    int type = 0, value = 0;
    PROC_ID* ids = nullptr;
    // A job list ends the loop by setting ids, which is how it takes the rest of the line.
    for (int i = 1; i < argc && ids == nullptr; i++) {
        const char* w = argv[i];
        if (w[0] == '-') {
            switch (w[1]) {
            case '?':
                // No break is needed: usage(0), extended_usage and cmd_frame_end end the process.
                usage(0);
            case 'H':
                extended_usage();
            case 'v':
                qv_dprint_version(MyName);
                cmd_frame_end(0);
            case 'q':
                quiet = true;
                continue;
            case 'X': {
                // The cluster name is the next word. A missing one, or one that starts with '-',
                // means that the name was left out.
                const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
                if (v == nullptr || v[0] == '-') {
                    dprintfx(CMD_MSG, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n",
                             MyName);
                    usage(1);
                }
                if (strcmp(v, "all") == 0 || strcmp(v, "any") == 0) {
                    dprintfx(CMD_MSG, 1, 141,
                             "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n", MyName,
                             v);
                    usage(1);
                }
                remote = true;
                cluster = v;
                // Steps over the name, which would otherwise be taken for the start of the job
                // list.
                i++;
                continue;
            }
            case 'o':
                usage(1);
            case 'p': {
                const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
                int err = 0;
                // Only digits pass, so a signed value such as "-p -5" is refused here.
                if (given || v == nullptr || !IsStringOfDigits(v))
                    usage(1);
                value = atoi32x(v, &err);
                if (err)
                    usage(1);
                // Type 0 sets the priority to value; type 1, used below, adjusts it by value.
                type = 0;
                given = true;
                i++;
                continue;
            }
            // Leaves the switch but not the loop pass, so a word such as "-5" falls through to the
            // adjustment code. The handled options use continue to avoid that.
            default:
                break;
            }
        }
        if (w[0] == '-' || w[0] == '+') {
            if (given)
                usage(1);
            // Tested ahead of the digits so that "+ 5" gets its own message.
            if (w[1] == '\0') {
                dprintfx(CMD_MSG, 13, 5,
                         "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                         "specification.\n",
                         MyName);
                usage(1);
            }
            int err = 0;
            if (!digits_after(w))
                usage(1);
            // Takes the whole word, sign included, so "-5" gives -5, although the digit test
            // skipped the sign.
            value = atoi32x(w, &err);
            if (err)
                usage(1);
            type = 1;
            given = true;
            continue;
        }
        // The job list: this word and every one after it.
        char** cursor = argv + i;
        if (!GetProcs(&cursor, &ids))
            cmd_frame_end(1);
    }
    // The null test must come first, as ids[0] is read next. A list whose first entry has job 0
    // counts as empty.
    if (ids == nullptr || ids[0].job == 0 || !given)
        usage(1);

    char** steps = nullptr;
    char** jobs = nullptr;
    // Sorts the ids into step names and job names; ids is not needed after this.
    CreateSteplistJoblist(&steps, &jobs, ids);
    FreeProcIds(ids);
    QvPrioParms* record = new QvPrioParms();
    // Pairs with a rel_ref on each path below, the refusal included.
    record->get_ref("qvprio");
    int setter = record->setQvPrioParms(static_cast<QvPrioType>(type), value, steps, jobs);
    // Both lists are freed whether or not the setter accepted the values.
    FreeStrings(steps);
    FreeStrings(jobs);
    if (setter != 0) {
        // Released before usage, which does not return.
        record->rel_ref("qvprio");
        usage(1);
    }
    int rc = 0;
    // Both ways of sending share one reading of the result: 1 is sent, -1 is not authorized, and
    // other values are failures.
    if (remote) {
        rc = cmd_send_remote(record, cluster);
    } else {
        rc = cmd->sendTransaction(record, 2, nullptr);
    }
    record->rel_ref("qvprio");
    // Success is 1 here, not 0, and is turned into exit status 0.
    if (rc == 1) {
        if (!quiet)
            dprintfx(CMD_MSG, 13, 3, "%1$s: Priority command has been sent to the central manager.\n", MyName);
        cmd_frame_end(0);
    }
    // Printed even with -q. Without -q the "not sent" line follows it, so a refused user sees two
    // messages.
    if (rc == -1)
        dprintfx(CMD_MSG, 1, 43,
                 "%1$s: You are not authorized to issue this command. Only the owner of the job or the Quorvane "
                 "administrator may issue the %2$s command.\n",
                 MyName, MyName);
    if (!quiet)
        dprintfx(CMD_MSG, 13, 4, "%1$s: 2512-243 Priority command has not been sent to the central manager.\n",
                 MyName);
    cmd_frame_end(1);
}
