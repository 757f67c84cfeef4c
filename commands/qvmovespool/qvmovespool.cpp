// qvmovespool: hands the job records of a schedd's spool directory over to another schedd.
//
//   qvmovespool { -? | -H | -v | [ -d directory ] -h hostname }
//
// One call of qv_move_spool (the directory defaults to the current one); the library reports
// each job through the callback qv_print_job_status and removes the transferred jobs from the
// old spool. The messages of the move carry no program name, and -q silences none of them.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "admin_usage.h"
#include "cmd_frame.h"
#include "qvapi/api.h"
#include "qvapi/base/helpers.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/base/version.h"
#include "qvapi/getopt.h"
#include "qvapi/move_spool.h"

namespace {

char** g_hosts = nullptr;
char* g_dir = nullptr;

void release()
{
    if (g_hosts != nullptr) {
        free(g_hosts[0]);
        free(g_hosts);
    }
    g_hosts = nullptr;
    free(g_dir);
    g_dir = nullptr;
}

[[noreturn]] void finish(int status)
{
    release();
    admin_end(status);
}

void usage(int status)
{
    admin_usage_head();
    admin_word(kWordOpen);
    admin_word(kWordDashD);
    admin_word(kWordDirectory);
    admin_word(kWordClose);
    admin_word(kWordDashH);
    admin_word(kWordHostname);
    admin_usage_tail();
    if (status >= 0)
        finish(status);
}

void extended_usage()
{
    usage(-1);
    admin_help_head();
    admin_word(kWordDashD);
    admin_word(kWordDirectory);
    admin_paragraph(1, 161, "\n\n     Specifies a directory name.");
    admin_word(kWordDashH);
    admin_word(kWordHostname);
    admin_paragraph(1, 162, "\n\n     Specifies a single hostname.");
    finish(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* name = "qvmovespool";
    cmd_frame_start(argc, argv, name, usage, extended_usage, CMD_OWN_HELP_SCAN | CMD_OWN_PROCESS);
    QvGetOpt opts(argc, argv, "?Hqvh:d:", ' ');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case '?':
            usage(0);
            break;
        case 'H':
            extended_usage();
            break;
        case 'v':
            qv_dprint_version(name);
            finish(0);
        case 'q':
            break;
        case 'd':
            if (opts.value() == nullptr)
                usage(1);
            free(g_dir);
            g_dir = strdup(opts.value());
            break;
        case 'h': {
            if (opts.value() == nullptr)
                usage(1);
            char** hosts = static_cast<char**>(calloc(2, sizeof(char*)));
            if (hosts == nullptr || (hosts[0] = strdup(opts.value())) == nullptr)
                OutOfMemory();
            if (g_hosts != nullptr) {
                free(g_hosts[0]);
                free(g_hosts);
            }
            g_hosts = hosts;
            break;
        }
        default:
            usage(1);
        }
    }
    if (g_hosts == nullptr)
        usage(1);
    if (g_dir == nullptr) {
        char* buf = static_cast<char*>(malloc(4096));
        if (buf == nullptr)
            OutOfMemory();
        if (getcwd(buf, 4096) == nullptr) {
            int e = errno;
            free(buf);
            char text[128];
            dprintfx(CMD_MSG, 2, 57, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n", name,
                     qv_linux_strerror_r(e, text, sizeof text));
            finish(1);
        }
        g_dir = buf;
    }
    dprintfx(CMD_MSG, 58, 1, "The job spool records in %1$s are being moved to %2$s.\n", g_dir, g_hosts[0]);

    QvMoveSpoolRecord record = {g_hosts, g_dir, 0};
    void* list[] = {&record, nullptr};
    QvError* error = nullptr;
    admin_select_error();
    int rc = qv_move_spool(340, list, qv_print_job_status, &error);
    admin_select_output();
    // Jobs that were not transferred have been reported one by one: the run itself went through.
    if (rc != 0 && rc != QV_MOVE_SPOOL_NOT_ALL) {
        qv_error(&error, 1);
        finish(1);
    }
    qv_error(&error, rc != 0 ? 1 : 0);
    dprintfx(CMD_MSG, 58, 3, "The transfer is complete.\n");
    finish(0);
}
