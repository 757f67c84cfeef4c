// qvcancel and qvhold: cancel job steps, or put them on hold and release them.
//
//   qvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>]
//              [-h <hostlist>] [<joblist>] }
//   qvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>]
//            [-h <hostlist>] [<joblist>] }
//
// Both fill one request record (QvCancelParms, QvHoldParms) and send it to the central
// manager, which decides per step against the authenticated caller; the command reports only
// whether the request was sent.
#include "cancel_hold.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "admin_precheck.h"
#include "cmd_frame.h"
#include "cmd_object.h"
#include "usage_text.h"
#include "cmd_lists.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/cancel_parms.h"
#include "qvapi/commands.h"
#include "qvapi/getopt.h"
#include "qvapi/hold_parms.h"

// Set at the start of cancel_hold_main and changed once more by forceBranch, so every message
// names the command as it was run.
const char* MyName = "";

namespace {

// Decides texts, options and request type throughout. It is global because usage, extended_usage
// and the object maker are plain functions that cannot be passed it.
CancelHoldKind g_kind = CMD_QVCANCEL;

bool cancel() { return g_kind == CMD_QVCANCEL; }

const qv_mask_t kMsg = CMD_MSG;

void usage(int status)
{
    if (cancel())
        dprintfx(kMsg, 5, 1,
                 "%1$s: Usage: qvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
                 "[-h <hostlist>] [<joblist>] }\n",
                 MyName);
    else
        dprintfx(kMsg, 12, 1,
                 "%1$s: Usage: qvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] "
                 "[-h <hostlist>] [<joblist>] }\n",
                 MyName);
    if (status >= 0)
        cmd_frame_end(status);
}

void extended_usage()
{
    usage(-1);
    // Put in as %1$s at the head of either help text, so both commands share the same opening
    // options.
    const char* common = usage_quiet_options_head;
    if (cancel())
        dprintfx(kMsg, 5, 2,
                 "%1$s"
                 "    -f hostlist\n"
                 "        Administrators only: every job step running on the machines of the blank-delimited\n"
                 "        list is vacated and the machines are marked down (the clean-up after a machine\n"
                 "        crashed).\n"
                 "    -X cluster_name\n"
                 "        Sends the request to the named remote cluster.\n"
                 "    -u userlist\n"
                 "        Cancels the jobs of the users in the blank-delimited list: alone their jobs on the\n"
                 "        local machine, with -h their jobs on the listed machines.\n"
                 "    -h hostlist\n"
                 "        Cancels the jobs of the machines in the blank-delimited list.\n"
                 "    joblist\n"
                 "        Blank-delimited job and step ids of the form host.jobid.stepid (host defaults to\n"
                 "        the local machine, the step id to every step of the job).\n",
                 common);
    else
        dprintfx(kMsg, 12, 2,
                 "%1$s"
                 "    -s  System hold: puts the job steps on system hold (administrators only).\n"
                 "    -r  Release: takes the job steps out of hold. A job step in both system and user\n"
                 "        hold needs two releases; only an administrator may release a system hold.\n"
                 "    -X cluster_name\n"
                 "        Sends the request to the named remote cluster.\n"
                 "    -u userlist\n"
                 "        Holds or releases the jobs of the users in the blank-delimited list: alone their\n"
                 "        jobs on the local machine, with -h their jobs on the listed machines.\n"
                 "    -h hostlist\n"
                 "        Holds or releases the jobs of the machines in the blank-delimited list.\n"
                 "    joblist\n"
                 "        Blank-delimited job and step ids of the form host.jobid.stepid (host defaults to\n"
                 "        the local machine, the step id to every step of the job).\n",
                 common);
    cmd_frame_end(0);
}

const char* notSentText()
{
    return cancel() ? "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n"
                    : "%1$s: 2512-231 Hold command has not been sent to the central manager.\n";
}

// The end of every request that did not go out. Quiet mode drops the text but the status is still
// 1.
[[noreturn]] void notSent(bool quiet)
{
    if (!quiet)
        dprintfx(kMsg, cancel() ? 5 : 12, cancel() ? 5 : 6, notSentText(), MyName);
    cmd_frame_end(1);
}

[[noreturn]] void sent(bool quiet)
{
    if (!quiet) {
        // The success line goes to the output printer, whatever printer is the default at this
        // point.
        Printer::setDefPrinter(cmd_output_printer());
        if (cancel())
            dprintfx(kMsg, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n", MyName);
        else
            dprintfx(kMsg, 12, 3, "%1$s: Hold command has been sent to the central manager.\n", MyName);
    }
    cmd_frame_end(0);
}

void msg025()
{
    dprintfx(kMsg, 1, 23, "%1$s: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n",
             MyName);
}

// The host words of -h or -f, completed (1) or as typed (0).
char** hostsOf(char** words, int flag)
{
    // Works on a copy of the pointer because GetHosts takes its address; the caller reads the same
    // words twice and then frees them.
    char** cursor = words;
    return GetHosts(&cursor, flag);
}

// Turns a list without entries into null, so the code below needs one test for "not given" and
// "given but empty". The list is freed here in that case and must not be used again.
char** dropEmpty(char** list)
{
    if (list != nullptr && list[0] == nullptr) {
        FreeStrings(list);
        return nullptr;
    }
    return list;
}

// One-entry array of a text.
char** single(const char* text)
{
    // Two zeroed slots: the text and the null that ends the list. The caller frees it with
    // FreeStrings like a parsed list.
    char** a = static_cast<char**>(calloc(2, sizeof(char*)));
    if (a == nullptr || (a[0] = strdup(text)) == nullptr)
        OutOfMemory();
    return a;
}

// The invoking user's login name (2512-230 and exit 1 when there is no password entry).
char* invokingUser()
{
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(1024));
    if (buf == nullptr)
        OutOfMemory();
    if (getpwuid_qv(getuid(), &pw, &buf, 1024) != 0) {
        free(buf);
        dprintfx(kMsg, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName,
                 static_cast<int>(getuid()));
        cmd_frame_end(1);
    }
    // pw_name points into buf, so the name must be copied before buf is freed. The caller frees
    // the copy.
    char* name = strdup(pw.pw_name);
    free(buf);
    if (name == nullptr)
        OutOfMemory();
    return name;
}

// qvhold's share of the pre-check: the administrator groups of DCE and NMSEC, then
// verifyConfig (its result not used).
void holdPreCheck(QvHoldCommand* cmd)
{
    adminSecurityPreCheck(MyName, cmd, PRECHECK_QVHOLD, nullptr);
}

// Handles -f, which marks machines down instead of cancelling chosen jobs. It takes over hosts and
// does not return: result 1 is success, -1 a refusal with its own message, and anything else only
// the "not sent" text.
[[noreturn]] void forceBranch(QvCancelCommand* cmd, char** hosts, bool quiet)
{
    // From here on the messages name the option too, as in "qvcancel -f: ...".
    MyName = "qvcancel -f";
    // Asked before anything is sent; the manager can still refuse with -1 below.
    if (!user_is_qv_administrator(cmd->process())) {
        msg025();
        cmd_frame_end(1);
    }
    Vector<string> v;
    for (char** h = hosts; h != nullptr && *h != nullptr; h++)
        v.insert(string(*h));
    // Can go once the loop has made a string of each name; the request is built from v.
    FreeStrings(hosts);
    int rc = cmd->sendTransaction(&v);
    if (rc == 1)
        sent(quiet);
    if (rc == -1)
        msg025();
    notSent(quiet);
}

}  // namespace

// Runs in fixed stages: make the command object, parse the options, fill in missing lists, build
// the request record, send it and report. Each list belongs to this function until it is freed or
// handed to forceBranch, and all ways out end the program.
void cancel_hold_main(int argc, char** argv, CancelHoldKind kind)
{
    // Must come before cmd_frame_start, which is given usage and extended_usage; both choose their
    // text by it.
    g_kind = kind;
    MyName = kind == CMD_QVCANCEL ? "qvcancel" : "qvhold";
    cmd_frame_start(argc, argv, MyName, usage, extended_usage, 0);
    if (argc < 2)
        usage(1);

    // The command object, with the library's own output during construction discarded.
    QvCommandObject* object = cmd_make_object([]() -> QvCommandObject* {
        if (cancel())
            return new QvCancelCommand(string(MyName));
        return new QvHoldCommand(string(MyName));
    });
    if (cancel() && QvNetProcess::theConfig == nullptr)
        dprintfx(kMsg, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
    // The cast holds because the maker above chose the class by the same cancel() test.
    if (!cancel())
        holdPreCheck(static_cast<QvHoldCommand*>(object));

    const char* local = qv_local_hostname();   // fills OfficialHostname on first use
    // Compares addresses, not texts: when the result is the buffer itself, copying it onto itself
    // would be an overlapping snprintf.
    if (local != OfficialHostname)
        snprintf(OfficialHostname, sizeof OfficialHostname, "%s", local);
    init_params();

    bool quiet = false, remote = false, force = false, listSeen = false;
    string cluster;
    int holdType = QV_HOLD_USER;
    char** users = nullptr;
    char** hosts = nullptr;
    char** typedHosts = nullptr;
    // One zeroed entry is an empty job list; job 0 is what the test after the loop takes as "no
    // job ids". It also lets ids[0] be read when no job list was given.
    PROC_ID* ids = static_cast<PROC_ID*>(calloc(1, sizeof(PROC_ID)));
    if (ids == nullptr)
        OutOfMemory();

    // -s and -r are in qvhold's string only, and -f in qvcancel's only.
    QvGetOpt opts(argc, argv, cancel() ? "qf^h^u^o:X:" : "qsrh^u^o:X:", ' ');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case '@': {
            // Refuses job ids only when -u, -h or -f came earlier. Ids that come first are kept
            // and sent along with the later lists.
            if (listSeen) {
                dprintfx(kMsg, 1, 18,
                         "%1$s: 2512-019 Job ids must not be specified when host or user names are also specified.\n",
                         MyName);
                cmd_frame_end(1);
            }
            char** words = opts.list();
            // GetProcs gets a second pointer to move, so that words still holds the start for
            // freelist. The same pattern is used for the user list.
            char** cursor = words;
            // A later job list replaces the earlier one; the pointer is cleared so GetProcs starts
            // without the freed array.
            FreeProcIds(ids);
            ids = nullptr;
            int ok = GetProcs(&cursor, &ids);
            opts.freelist(&words);
            if (!ok)
                cmd_frame_end(1);
            break;
        }
        case 'q':
            quiet = true;
            break;
        case 'u': {
            char** words = opts.list();
            char** cursor = words;
            // A repeated -u replaces the earlier users instead of adding to them.
            FreeStrings(users);
            users = GetStrings(&cursor);
            opts.freelist(&words);
            listSeen = true;
            break;
        }
        case 'f':
        case 'h': {
            char** words = opts.list();
            FreeStrings(hosts);
            FreeStrings(typedHosts);
            // Both forms are kept because -X may still follow: completed names serve a local
            // request, names as typed a remote one.
            hosts = hostsOf(words, 1);
            typedHosts = hostsOf(words, 0);
            opts.freelist(&words);
            listSeen = true;
            // Once set it stays, so "-f n1 -h n2" is still a -f request, but for n2, the last
            // list.
            force = force || c == 'f';
            break;
        }
        case 'X': {
            if (opts.listsize() == 0) {
                dprintfx(kMsg, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n",
                         MyName);
                usage(1);
            }
            const char* v = opts.value();
            // Only the exact lower-case words are reserved.
            if (strcmp(v, "all") == 0 || strcmp(v, "any") == 0) {
                dprintfx(kMsg, 1, 141, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                         MyName, v);
                usage(1);
            }
            remote = true;
            cluster = v;
            break;
        }
        case 's':
            if (cancel())
                usage(1);
            // -s and -r set the same variable, so the last one given decides. Without either it is
            // a user hold.
            holdType = QV_HOLD_SYSTEM;
            // Tested while parsing, so a refused -s ends the command even if -r would follow.
            if (!user_is_qv_administrator(object->process())) {
                dprintfx(kMsg, 12, 4,
                         "%1$s: 2512-229 Only a Quorvane administrator is permitted to use the -s option of this "
                         "command.\n",
                         MyName);
                cmd_frame_end(1);
            }
            break;
        case 'r':
            if (cancel())
                usage(1);
            holdType = QV_HOLD_RELEASE;
            break;
        default:   // -o and every letter not in the option string
            usage(1);
        }
    }

    if (remote) {
        FreeStrings(hosts);
        // Names completed on this machine may not suit the other cluster, so the typed ones take
        // their place. Clearing typedHosts keeps the free below from releasing the list now in
        // hosts.
        hosts = typedHosts;
        typedHosts = nullptr;
    }
    FreeStrings(typedHosts);
    users = dropEmpty(users);
    hosts = dropEmpty(hosts);

    // A user list alone normally means the local machine, which has no meaning in another cluster.
    // Naming the local cluster with -X is let through and gets that default.
    if (remote && users != nullptr && hosts == nullptr && !isThisMyLocalCluster(cluster)) {
        if (cancel())
            dprintfx(D_ALWAYS, "%1$s: The hostlist must be specified when the cluster name and the userlist are "
                               "specified.\n",
                     MyName);
        else
            dprintfx(D_ALWAYS, "%1$s: The hostlist is not specified when the cluster name and the userlist are "
                               "specified.\n",
                     MyName);
        usage(1);
    }

    // Fills in what was left out when there are no job ids. "-u u1" gets the local machine as
    // host; "qvcancel -h n1" gets the invoking user, so it cancels that user's jobs on n1.
    if (ids[0].job == 0) {
        if (!listSeen) {
            dprintfx(cancel() ? (D_ALWAYS | D_NLS) : kMsg, 5, 4,
                     "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n", MyName);
            usage(1);
        }
        if (users == nullptr) {
            // A list option was given but held no names; qvcancel does not fall back to all of the
            // caller's jobs on this machine.
            if (cancel() && hosts == nullptr)
                usage(1);
            // For qvhold the name is looked up and dropped: users stays null, but a caller without
            // a password entry is still stopped with 2512-230.
            char* me = invokingUser();
            if (cancel())
                users = single(me);
            free(me);
        }
        if (hosts == nullptr)
            hosts = single(OfficialHostname);
    } else if (force && hosts == nullptr) {
        // A job list before a -f without machines: nothing to clear.
        usage(1);
    }

    // Comes after the defaults and checks above. Users and job ids have no part in a -f request,
    // so they are freed, while hosts passes to forceBranch.
    if (cancel() && force) {
        FreeStrings(users);
        FreeProcIds(ids);
        forceBranch(static_cast<QvCancelCommand*>(object), hosts, quiet);
    }

    // Splits the ids into two lists, steps and whole jobs, because the request record takes them
    // separately. Either may turn out empty and then becomes null.
    char** steps = nullptr;
    char** jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, ids);
    FreeProcIds(ids);
    steps = dropEmpty(steps);
    jobs = dropEmpty(jobs);

    CmdParms* record = nullptr;
    int setter = 0;
    if (cancel()) {
        QvCancelParms* p = new QvCancelParms();
        setter = p->setQvCancelParms(users, hosts, steps, jobs);
        record = p;
    } else {
        QvHoldParms* p = new QvHoldParms();
        setter = p->setQvHoldParms(holdType, users, hosts, steps, jobs);
        record = p;
    }
    // Holds the record through the send; it is given back once on each path, after a failed setter
    // or after the send.
    record->get_ref("cancel_hold_main");
    // All four lists are freed before the setter's result is examined, so the failure path has
    // only the record left to release.
    FreeStrings(users);
    FreeStrings(hosts);
    FreeStrings(steps);
    FreeStrings(jobs);
    if (setter != 0) {
        record->rel_ref("cancel_hold_main");
        usage(1);
    }

    // 1 means sent and -1 refused; any other value ends as "not sent" without a reason.
    int rc = 0;
    if (remote) {
        rc = cmd_send_remote(record, cluster);
    } else if (cancel()) {
        rc = static_cast<QvCancelCommand*>(object)->sendTransaction(static_cast<QvCancelParms*>(record), 2, nullptr);
    } else {
        rc = static_cast<QvHoldCommand*>(object)->sendTransaction(static_cast<QvHoldParms*>(record), 2, nullptr);
    }
    record->rel_ref("cancel_hold_main");
    if (rc == 1)
        sent(quiet);
    // Printed even with -q, which silences only the closing line. The name appears twice, as
    // message prefix and as the command refused.
    if (rc == -1 && cancel())
        dprintfx(kMsg, 1, 43,
                 "%1$s: You are not authorized to issue this command. Only the owner of the job or the Quorvane "
                 "administrator may issue the %2$s command.\n",
                 MyName, MyName);
    // Left out for a remote request: the text names the administrator group of this cluster's
    // pre-check, which says nothing about the other cluster.
    if (rc == -1 && !cancel() && !remote)
        adminRefusalMessage(MyName, PRECHECK_QVHOLD);
    notSent(quiet);
}
