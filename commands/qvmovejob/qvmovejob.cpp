// qvmovejob: moves a job to another cluster of the multicluster.
//
//   qvmovejob { -? | -H | -v | -C cluster_name -j job_id }
//
// One call of qv_move_job; the library's report of the move is printed whatever the result.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "admin_usage.h"
#include "cmd_frame.h"
#include "qvapi/api.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/base/version.h"
#include "qvapi/move_job.h"

namespace {

// Kept at file scope so that finish can free them when it is reached from usage or extended_usage,
// which receive no such arguments.
char* g_cluster = nullptr;
char* g_job = nullptr;

// Every exit made in this file after option parsing begins goes through here, possibly with one or
// both strings still null, which free accepts.
[[noreturn]] void finish(int status)
{
    free(g_cluster);
    free(g_job);
    g_cluster = g_job = nullptr;
    admin_end(status);
}

// A negative status prints the synopsis and returns, as extended_usage needs; otherwise the
// command ends here.
void usage(int status)
{
    admin_usage_head();
    admin_word(kWordDashC);
    admin_word(kWordClusterName);
    admin_word(kWordDashJ);
    admin_word(kWordJobId);
    admin_usage_tail();
    if (status >= 0)
        finish(status);
}

void extended_usage()
{
    usage(-1);
    admin_help_head();
    admin_quiet_paragraph();
    admin_word(kWordDashC);
    admin_word(kWordClusterName);
    admin_paragraph(54, 1, "\n\n     Specifies a single cluster name that the job will be moved to.");
    admin_word(kWordDashJ);
    admin_word(kWordJobId);
    admin_paragraph(54, 2, "\n\n     Specifies a job id to be moved.\n.");
    finish(0);
}

// Frees the earlier value first, so a repeated -C or -j leaks nothing and the last one wins.
void keep(char*& slot, const char* value)
{
    free(slot);
    slot = strdup(value);
    if (slot == nullptr)
        OutOfMemory();
}

}  // namespace

int main(int argc, char** argv)
{
    const char* name = "qvmovejob";
    cmd_frame_start(argc, argv, name, usage, extended_usage, CMD_OWN_HELP_SCAN | CMD_OWN_PROCESS);
    admin_question_scan(argc, argv, usage);
    opterr = 0;
    int c = 0;
    while ((c = getopt(argc, argv, "v?HC:j:")) != -1) {
        switch (c) {
        case 'C':
            keep(g_cluster, optarg);
            break;
        case 'j':
            keep(g_job, optarg);
            break;
        case 'v':
            qv_dprint_version(name);
            finish(0);
        case 'H':
            extended_usage();
            break;
        default:
            // -q included: the help lists it, the command takes it not.
            usage(1);
        }
    }
    // Both options are required and no operand may follow them.
    if (g_cluster == nullptr || g_job == nullptr || optind != argc)
        usage(1);
    QvError* error = nullptr;
    admin_select_error();
    // The record borrows both strings, so finish, which frees them, must come after qv_move_job.
    QvMoveJobRecord record = {g_cluster, g_job};
    void* list[] = {&record, nullptr};
    int rc = qv_move_job(340, &error, list);
    // Undoes admin_select_error before qv_error reports, so that selection spans only the move
    // itself.
    admin_select_output();
    qv_error(&error, 1);
    // Every nonzero result becomes exit status 1.
    finish(rc == 0 ? 0 : 1);
}
