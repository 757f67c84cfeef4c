// qvfs: shows the central manager's fair share data, saves a snapshot of the historic CPU
// data into a directory of the central manager, or resets fair share scheduling (clearing
// the historic data, or restoring a saved snapshot).
//
//   qvfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cmd_frame.h"
#include "cmd_lists.h"
#include "qvapi/api.h"
#include "qvapi/base/helpers.h"
#include "qvapi/getopt.h"
#include "usage_text.h"

namespace {

// Reads the options into one of three modes and sends the matching request to the central manager.
// main makes -s, -r and the -u and -g lists exclude one another in whatever order they are given,
// then calls saveOrReset for the two changing modes or display for the query. Both return 0 or 1,
// which main passes to cmd_frame_end. display releases the user and group lists itself, while main
// keeps and frees the two path strings.
char cmdName[] = "qvfs";

// Prints the synopsis piece by piece, so the order of the calls is the order of the words. The "
// ]" near the end closes a bracket that is not opened here; usage_help_options has to supply it.
void usage(int status)
{
    const qv_mask_t m = CMD_MSG;
    usage_help_options(cmdName, false);
    dprintfx(m, 1, 56, " -s");
    dprintfx(m, 1, 75, " savedir");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 97, " -r");
    dprintfx(m, 1, 76, " [savedfile]");
    dprintfx(m, 1, 52, " |");
    usage_optional({1, 99, " -u"}, {1, 111, " userlist"});
    usage_optional({1, 90, " -g"}, {1, 112, " grouplist"});
    dprintfx(m, 1, 48, " ]");
    usage_finish(status);
}

void extended_usage()
{
    const qv_mask_t m = CMD_MSG;
    // The status -1 asks for the synopsis alone: this call has to return so that the option texts
    // can follow, whereas the callers in main pass 1 for a wrong command line.
    usage(-1);
    dprintfx(m, 1, 66, "\nOptions:\n");
    dprintfx(m, 1, 68, "    -?  Provides a short usage message.\n");
    dprintfx(m, 1, 67, "    -H  Provides extended help information.\n");
    dprintfx(m, 1, 124,
             "    -v  Outputs the name of the command, release number, service level, service level date,\n"
             "        and operating system used to build the command.\n");
    dprintfx(m, 57, 1,
             "    -s savedir\n"
             "     Saves a snapshot of the historic CPU data in the specified directory.\n"
             "     The central manager must be able to write to the directory; the directory need not\n"
             "     be reachable from the node where the command is issued.\n");
    dprintfx(m, 57, 2,
             "    -r [savedfile]\n"
             "     Resets fair share scheduling: without savedfile the historic CPU data is cleared,\n"
             "     with savedfile the data saved in it by -s is restored. The central manager must be\n"
             "     able to read the file, which should be given as a full path name.\n");
    dprintfx(m, 57, 3,
             "    -u userlist\n"
             "     Shows the fair share data of the users in the blank-delimited list.\n");
    dprintfx(m, 57, 4,
             "    -g grouplist\n"
             "     Shows the fair share data of the groups in the blank-delimited list.\n");
    cmd_frame_end(0);
}

int saveOrReset(int operation, char* savedir, char* savedfile)
{
    // Serves both changing operations, with the path that does not apply passed as nullptr. For a
    // reset, a null savedfile means that the historic data is cleared rather than restored. The
    // operation goes into the parameters and is also passed as an argument, so the two must agree.
    QvFairShareParms parms;
    parms.operation = operation;
    parms.savedir = savedir;
    parms.savedfile = savedfile;
    QvError* error = nullptr;
    int rc = qv_fair_share(340, &error, &parms, operation);
    if (rc == 0) {
        if (operation == QV_FAIR_SHARE_SAVE) {
            qv_error(&error, 1);
        } else {
            qv_error(&error, 0);
            // The wording says "sent", not "done": a zero result is reported here as a request
            // handed over.
            dprintfx(CMD_MSG, 1, 78, "%1$s: request has been sent to Quorvane.\n", cmdName);
        }
        return 0;
    }
    qv_error(&error, 1);
    // These three results concern the directory or file as the central manager sees it, so the
    // user is pointed to the log there in addition to the error already printed.
    if (rc == QV_FAIR_SHARE_BAD_FILE || rc == QV_FAIR_SHARE_UNREADABLE || rc == QV_FAIR_SHARE_CANNOT_WRITE)
        dprintfx(CMD_MSG, 1, 155, "%1$s: Check the %2$s log for more information.\n", cmdName, "central manager");
    return 1;
}

void freeArray(void* a)
{
    free(a);
}

int display(char** users, char** groups)
{
    // The result goes through three stages: a query object, one returned record, and arrays taken
    // out of that record. Each exit below has to give back what exists at that stage.
    QV_element* q = qv_query(FAIRSHARE);
    if (q == nullptr)
        InternalErrors();
    int rc = 0;
    if (users != nullptr)
        rc = qv_set_request(q, QUERY_USER, users, ALL_DATA);
    if (groups != nullptr)
        rc = qv_set_request(q, QUERY_GROUP, groups, ALL_DATA);
    // With no list given, everything is requested; otherwise the query would be left without any
    // request.
    if (users == nullptr && groups == nullptr)
        rc = qv_set_request(q, QUERY_ALL, nullptr, ALL_DATA);
    if (rc != 0) {
        qv_error(nullptr, 1);
        InternalErrors();
    }
    int count = 0, err = 0;
    QV_element* obj = qv_get_objs(q, QV_CM, nullptr, &count, &err);
    // The lists are needed until the objects have been fetched. They are released here, before the
    // result is examined, so that the error, empty and normal paths need no cleanup of their own
    // for them.
    FreeStrings(users);
    FreeStrings(groups);
    // Known reasons get their own message, and whatever else comes back is reported as a failed
    // connection. The status is 1 in each case.
    if (err != 0) {
        switch (err) {
        case QV_FAIR_SHARE_OFF:
            dprintfx(CMD_MSG, 1, 153, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", cmdName);
            break;
        case QV_FAIR_SHARE_NOT_BACKFILL:
            dprintfx(CMD_MSG, 1, 80,
                     "%1$s: The scheduler in use does not support this function. This function is only "
                     "available under the \"%2$s\" scheduler.\n",
                     cmdName, "BACKFILL");
            break;
        case QV_FAIR_SHARE_NOT_ADMIN:
            dprintfx(CMD_MSG, 1, 23, "%1$s: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n",
                     cmdName);
            break;
        default:
            dprintfx(CMD_MSG, 1, 38, "%1$s: 2512-041 Failed to connect to Quorvane.\n", cmdName);
            break;
        }
        qv_deallocate(q);
        return 1;
    }
    // No error but no single record either: nothing is printed and the command still ends with
    // status 0.
    if (count != 1 || obj == nullptr) {
        qv_deallocate(q);
        return 0;
    }
    time_t now = 0;
    int total = 0, interval = 0, n = 0;
    char** names = nullptr;
    int *types = nullptr, *alloc = nullptr, *used = nullptr, *mvUsed = nullptr;
    // The chain stops at the first failing call, and the pointers not reached keep their initial
    // nullptr. A call that succeeds but yields no array counts as a failure too, since the table
    // loop indexes the arrays without testing them.
    if (qv_get_data(obj, QV_FairShareCurrentTime, &now) != 0 || qv_get_data(obj, QV_FairShareTotalShares, &total) != 0 ||
        qv_get_data(obj, QV_FairShareInterval, &interval) != 0 || qv_get_data(obj, QV_FairShareNumEntries, &n) != 0 ||
        qv_get_data(obj, QV_FairShareEntryNames, &names) != 0 || qv_get_data(obj, QV_FairShareEntryTypes, &types) != 0 ||
        qv_get_data(obj, QV_FairShareAllocShares, &alloc) != 0 || qv_get_data(obj, QV_FairShareUsedShares, &used) != 0 ||
        qv_get_data(obj, QV_FairShareMvUsedShares, &mvUsed) != 0 || names == nullptr || types == nullptr ||
        alloc == nullptr || used == nullptr || mvUsed == nullptr) {
        // Some arrays may have been filled before the failure, so all five are released; free
        // accepts those that are still nullptr.
        qv_free_list(names);
        freeArray(types);
        freeArray(alloc);
        freeArray(used);
        freeArray(mvUsed);
        qv_deallocate(q);
        InternalErrors();
    }
    char when[128];
    NLS_Time_r(when, static_cast<int>(sizeof when), now);
    const qv_mask_t out = D_ALWAYS | D_NOHEADER;
    dprintfx(out, "Current Time: %s\n", when);
    dprintfx(out, "FAIR_SHARE_TOTAL_SHARES = %d\n", total);
    dprintfx(out, "FAIR_SHARE_INTERVAL = %d hours\n", interval);
    // This build has no scheduler with Meshvale support: the table without its column.
    int meshvale = 0;
    if (meshvale == 0) {
        dprintfx(out, "%s", "\nName                 Type  Allocated Shares Used Shares\n");
        dprintfx(out, "%s", "-------------------- ----- ---------------- -----------\n");
        // Entry i of each array describes the same row, so each must hold at least n entries. A
        // type of 0 prints "user", and other values print "group". The name is padded to 20
        // columns but not cut, so a longer one pushes its row to the right.
        for (int i = 0; i < n; i++)
            dprintfx(out, "%-20s %-5s %16d %11d\n", names[i], types[i] == 0 ? "user" : "group", alloc[i], used[i]);
    } else if (meshvale == 1) {
        dprintfx(out, "%s", "\nName                 Type  Allocated Shares Used Shares MV Used Shares\n");
        dprintfx(out, "%s", "-------------------- ----- ---------------- ----------- --------------\n");
        for (int i = 0; i < n; i++)
            dprintfx(out, "%-20s %-5s %16d %11d %14d\n", names[i], types[i] == 0 ? "user" : "group", alloc[i],
                     used[i], mvUsed[i]);
    }
    qv_free_list(names);
    freeArray(types);
    freeArray(alloc);
    freeArray(used);
    freeArray(mvUsed);
    // qv_free_objs works through q, so the query itself goes last.
    qv_free_objs(q);
    qv_deallocate(q);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, cmdName, usage, extended_usage, CMD_NEEDS_CONFIG);

    // The mode starts as DISPLAY and changes with -s or -r, so a command without options shows the
    // data of all users and groups.
    enum { DISPLAY, SAVE, RESET } mode = DISPLAY;
    char* savedir = nullptr;
    char* savedfile = nullptr;
    char** users = nullptr;
    char** groups = nullptr;
    // The ' ' separator lets a quoted value such as "ann bob" count as two names. Options with ':'
    // are read through value(), those with '^' as lists.
    QvGetOpt opts(argc, argv, "?Hvs:r:u^g^", ' ');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case 's':
            // The test looks both ways: -r earlier shows in mode, -u or -g earlier shows in the
            // list pointers. A repeated -s is accepted, and the last directory counts.
            if (mode == RESET || users != nullptr || groups != nullptr || opts.listsize() == 0)
                usage(1);
            free(savedir);
            savedir = strdup(opts.value());
            mode = SAVE;
            break;
        case 'r':
            if (mode == SAVE || users != nullptr || groups != nullptr)
                usage(1);
            free(savedfile);
            // Unlike -s, a missing value is no mistake here. It leaves savedfile null, which
            // selects clearing.
            savedfile = opts.listsize() > 0 ? strdup(opts.value()) : nullptr;
            mode = RESET;
            break;
        case 'u': {
            // Catches -s or -r given before this option; the opposite order is caught in their own
            // cases.
            if (mode != DISPLAY)
                usage(1);
            if (opts.listsize() == 0) {
                dprintfx(CMD_MSG, 14, 329, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                         cmdName);
                usage(1);
            }
            int n = 0;
            // A repeated -u replaces the earlier list instead of adding to it, so the old one is
            // released first.
            FreeStrings(users);
            users = GetOptionStrings(opts, &n);
            // A value was given but yielded no names. That ends the command with an error and no
            // synopsis, as the syntax itself was right.
            if (users == nullptr || n == 0) {
                dprintfx(CMD_MSG, 14, 334,
                         "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                         cmdName);
                cmd_frame_end(1);
            }
            break;
        }
        case 'g': {
            if (mode != DISPLAY)
                usage(1);
            if (opts.listsize() == 0) {
                dprintfx(CMD_MSG, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                         cmdName, "grouplist", "grouplist", "-g");
                usage(1);
            }
            int n = 0;
            // As with -u, the last -g counts.
            FreeStrings(groups);
            groups = GetOptionStrings(opts, &n);
            if (groups == nullptr || n == 0) {
                dprintfx(CMD_MSG, 43, 4,
                         "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n",
                         cmdName);
                cmd_frame_end(1);
            }
            break;
        }
        default:
            usage(1);
        }
    }

    // The paths not used by the chosen mode are passed as nullptr. users and groups must not be
    // touched after display, which has released them.
    int status = 0;
    if (mode == SAVE)
        status = saveOrReset(QV_FAIR_SHARE_SAVE, savedir, nullptr);
    else if (mode == RESET)
        status = saveOrReset(QV_FAIR_SHARE_RESET, nullptr, savedfile);
    else
        status = display(users, groups);
    free(savedir);
    free(savedfile);
    cmd_frame_end(status);
}
