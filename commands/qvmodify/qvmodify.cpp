// qvmodify: changes one attribute of one queued job step.
//
//   qvmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus |
//              -m consumable_real_memory | -W wclimit_add_min | -C job_class | -a account_no |
//              -s q_sysprio | -p {preempt|nopreempt} | -k keyword=value } jobstep }
//
// The value is tested here (modify_values.cpp) and sent with qv_modify, once for the local
// cluster or once per cluster of -X with QV_CLUSTER_LIST naming it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_frame.h"
#include "cmd_lists.h"
#include "modify_values.h"
#include "qvapi/api.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/base/version.h"
#include "qvapi/step_request_api.h"
#include "records.h"

namespace {

const char* const MyName = "qvmodify";
// Handed to flagIncompatibility when a second modification letter turns up.
const char* const kExcluded = "-x, -c, -m, -W, -C, -a, -s, -p";

// The status also decides whether the call returns: zero or more ends the command, while the -1
// from extended_usage only prints, so that the option help can follow.
void usage(int status)
{
    struct Piece {
        int set, number;
        const char* text;
    };
    // The pieces are printed one after the other to build the synopsis, so array order is output
    // order. Brackets and bars are entries of their own, and a new option needs its separator
    // beside it.
    static const Piece pieces[] = {
        {1, 49, " {"}, {1, 53, " -?"}, {1, 52, " |"}, {1, 51, " -H"}, {1, 52, " |"}, {1, 54, " -v"},
        {1, 52, " |"}, {1, 47, " ["}, {1, 70, " -q"}, {1, 48, " ]"}, {1, 47, " ["}, {38, 30, " -X cluster_name"},
        {1, 48, " ]"}, {1, 49, " {"}, {38, 14, " -c consumable_cpus"}, {1, 52, " |"},
        {38, 15, " -m consumable_real_memory"}, {1, 52, " |"}, {38, 20, " -W wclimit_add_min"}, {1, 52, " |"},
        {38, 21, " -C job_class"}, {1, 52, " |"}, {38, 22, " -a account_no"}, {1, 52, " |"},
        {38, 28, " -s q_sysprio"}, {1, 52, " |"}, {38, 26, " -p {preempt|nopreempt}"}, {1, 52, " |"},
        {38, 32, " -k keyword=value"}, {1, 50, " }"}, {1, 74, " jobstep"}, {1, 50, " }"},
    };
    dprintfx(CMD_MSG, 1, 46, "Usage: %1$s", MyName);
    for (const Piece& p : pieces)
        dprintfx(CMD_MSG, p.set, p.number, p.text);
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    if (status >= 0)
        cmd_frame_end(status);
}

// Ends the command with status 0 and does not come back; the 'H' case in main has no break and
// relies on this.
void extended_usage()
{
    usage(-1);
    struct Help {
        int set, number;
        const char* text;
    };
    static const Help help[] = {
        {1, 66, "Options:\n"},
        {1, 68, "    -?  Provides a short usage message.\n"},
        {1, 67, "    -H  Provides extended help information.\n"},
        {1, 124, "    -v  Outputs the name of the command, release number, service level, service level date,\n"
                 "        and operating system used to build the command.\n"},
        {1, 71, "    -q  Quiet: no message after a request was sent but the warnings and errors.\n"},
        {38, 31, "    -X cluster_name\n        Sends the request to the named cluster; may be given several times "
                 "(\"all\": every cluster).\n"},
        {38, 17, "    -c consumable_cpus\n        The new ConsumableCpus requirement of each task.\n"},
        {38, 18, "    -m consumable_real_memory\n        The new ConsumableMemory requirement of each task, in "
                 "megabytes.\n"},
        {38, 23, "    -W wclimit_add_min\n        Minutes added to the hard and soft wall clock limits "
                 "(administrators only).\n"},
        {38, 24, "    -C job_class\n        The new class of the job step.\n"},
        {38, 25, "    -a account_no\n        The new account number of the job step.\n"},
        {38, 29, "    -s q_sysprio\n        The new system priority of the job step (administrators only).\n"},
        {38, 27, "    -p {preempt|nopreempt}\n        Whether the job step may be preempted.\n"},
        {38, 50, "    -k keyword=value\n        One job command file keyword and its new value. Keywords: "
                 "account_no, mv_connection,\n        mv_partition, mv_rotate, mv_shape, mv_size, "
                 "mv_requirements, class, cluster_option,\n        consumableCpus, consumableMemory, "
                 "node_resources, preemptable, resources, sysprio,\n        wclimit_add, dstg_resources, "
                 "wall_clock_limit and startdate.\n"},
        {38, 19, "    jobstep\n        The job step to change, of the form host.jobid.stepid.\n"},
    };
    for (const Help& h : help)
        dprintfx(CMD_MSG, h.set, h.number, h.text);
    cmd_frame_end(0);
}

// The common exit with status 1 for a refused value or keyword and for a failed qv_modify call.
[[noreturn]] void notSent()
{
    dprintfx(CMD_MSG, 1, 79, "%1$s: request has not been sent to Quorvane.\n", MyName);
    cmd_frame_end(1);
}

// Reports the value together with the option label or the keyword as typed, then leaves through
// notSent. Callers depend on its not returning, as no break follows the calls in main.
[[noreturn]] void badValue(const char* value, const char* label)
{
    dprintfx(CMD_MSG, 1, 37, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", MyName,
             value, label);
    notSent();
}

// Keeps a cluster named twice with -X from being added, and so sent to, twice. The casts drop
// const to call size() and operator[]; the elements are only read.
bool holds(const SimpleVector<string>& v, const char* name)
{
    for (int i = 0; i < const_cast<SimpleVector<string>&>(v).size(); i++)
        if (const_cast<SimpleVector<string>&>(v)[i] == name)
            return true;
    return false;
}

}  // namespace

// Works in two stages: the option loop checks everything and fills mod and clusters, then the loop
// at the end sends the request. A bad option or value therefore stops the command before anything
// is sent.
int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, MyName, usage, extended_usage, CMD_NEEDS_CONFIG);

    bool quiet = false, remote = false;
    int count = 0;
    ModifyValue mod;
    SimpleVector<string> clusters(0, 5);
    // Silences getopt's own messages; an unknown letter or a missing argument comes back as '?'
    // and reaches the default case.
    opterr = 0;
    int c = 0;
    while ((c = getopt(argc, argv, "qv?Hc:m:W:C:a:s:X:p:k:")) != -1) {
        switch (c) {
        case 'q':
            quiet = true;
            break;
        case 'v':
            qv_dprint_version(MyName);
            // Does not return, so control never runs on into the 'H' case.
            cmd_frame_end(0);
        case 'H':
            extended_usage();
        case 'X': {
            if (strcmp(optarg, "any") == 0) {
                dprintfx(CMD_MSG, 1, 141, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                         MyName, optarg);
                usage(1);
            }
            // A missing local cluster and a local cluster without a multicluster are treated
            // alike: both leave mc null and end with the same message.
            QvCluster* local = QvConfig::this_cluster;
            QvMCluster* mc = local != nullptr ? local->getMCluster() : nullptr;
            if (mc == nullptr) {
                dprintfx(CMD_MSG, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                cmd_frame_end(1);
            }
            // mc was needed only to learn that a multicluster exists, so its reference is given
            // back at once. Do not use mc below this line.
            mc->rel_ref("qvmodify");
            remote = true;
            if (strcmp(optarg, "all") == 0) {
                // GetClusters takes a null-terminated word list through a cursor, so the single
                // word "all" is wrapped in one. Its results go into the same vector as the
                // clusters named singly.
                char* words[] = {optarg, nullptr};
                char** cursor = words;
                GetClusters(&cursor, local, clusters);
            } else if (!holds(clusters, optarg)) {
                clusters.insert(string(optarg));
            }
            break;
        }
        case 'c':
        case 'm':
        case 'W':
        case 'C':
        case 'a':
        case 's':
        case 'p':
        case 'k': {
            // mod has room for one modification, so a second letter is rejected before its value
            // is looked at. Repeating the same letter counts too: "-c 2 -c 4" stops at the second
            // -c.
            if (++count > 1) {
                flagIncompatibility(static_cast<char>(c), kExcluded);
                cmd_frame_end(1);
            }
            if (c != 'k') {
                // Starts as an empty string so that badValue has a valid string to print in every
                // case.
                const char* label = "";
                if (modify_option_value(static_cast<char>(c), optarg, &mod, &label) != MODIFY_OK)
                    badValue(optarg, label);
                break;
            }
            std::string keyword, value;
            // Only MODIFY_OK leaves this switch. The other cases end the command through badValue,
            // notSent or usage(1), which is why they carry no break.
            switch (modify_keyword_value(optarg, &mod, &keyword, &value)) {
            case MODIFY_OK: break;
            case MODIFY_BAD_VALUE: badValue(value.c_str(), keyword.c_str());
            case MODIFY_BAD_KEYWORD:
                dprintfx(CMD_MSG, 1, 150, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, optarg);
                notSent();
            case MODIFY_NOT_A_PAIR:
                dprintfx(CMD_MSG, 1, 150, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, optarg);
                usage(1);
            }
            break;
        }
        default:   // -? (answered before), -x and every letter not in the option string
            usage(1);
        }
    }
    // Exactly one job step, and one modification for it.
    if (optind != argc - 1 || count == 0)
        usage(1);

    // The pointer must match the kind: an int for INT, a long long for INT64, characters
    // otherwise. For "-m 2048" it is the address of mod.i64. It points into mod, which must stay
    // alive and unchanged until the last qv_modify call. NONE cannot arrive here, since a count of
    // 0 has already ended in usage.
    void* data = mod.kind == ModifyValue::INT ? static_cast<void*>(&mod.i32)
                 : mod.kind == ModifyValue::INT64 ? static_cast<void*>(&mod.i64)
                                                  : static_cast<void*>(const_cast<char*>(mod.text.c_str()));
    QvModifyParam param = {mod.code, data};
    // Both lists end with a null pointer and hold a single entry: one modification for one job
    // step.
    QvModifyParam* mods[] = {&param, nullptr};
    char* steps[] = {argv[optind], nullptr};
    // Without -X there is one call, and QV_CLUSTER_LIST is left as the environment had it.
    int calls = remote ? clusters.size() : 1;
    for (int i = 0; i < calls; i++) {
        if (remote)
            setenv("QV_CLUSTER_LIST", clusters[i].data(), 1);
        QvError* error = nullptr;
        int rc = qv_modify(340, &error, mods, steps);
        // Emptied right after the call and before the result is examined, so the cluster name is
        // gone on every path below, including the one that exits.
        if (remote)
            setenv("QV_CLUSTER_LIST", "", 1);
        if (rc == 0) {
            qv_error(&error, 0);
            if (!quiet)
                dprintfx(CMD_MSG, 1, 78, "%1$s: request has been sent to Quorvane.\n", MyName);
            continue;
        }
        // Counts as sent: the loop goes on to the next cluster and the exit status can still be 0.
        // Unlike plain success, the message appears even with -q.
        if (rc == QV_MODIFY_NOT_IDLE) {
            dprintfx(CMD_MSG, 1, 78, "%1$s: request has been sent to Quorvane.\n", MyName);
            qv_error(&error, 1);
            continue;
        }
        // Any other result ends the command with status 1. With clusters A, B and C and a failure
        // at B, A already has the request and C is not tried.
        qv_error(&error, 1);
        notSent();
    }
    cmd_frame_end(0);
}
