// qvrunscheduler: asks the central manager for a scheduling cycle now.
//
//   qvrunscheduler { -? | -H | -v | [ -q ] }
//
// One call of qv_run_scheduler; the central manager takes it from administrators only.
#include <unistd.h>

#include "admin_usage.h"
#include "cmd_frame.h"
#include "qvapi/admin_requests.h"
#include "qvapi/api.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/base/version.h"

namespace {

void usage(int status)
{
    admin_usage_head();
    admin_word(kWordOpen);
    admin_word(kWordDashQ);
    admin_word(kWordClose);
    admin_usage_tail();
    if (status >= 0)
        admin_end(status);
}

void extended_usage()
{
    usage(-1);
    admin_help_head();
    admin_quiet_paragraph();
    admin_end(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* name = "qvrunscheduler";
    cmd_frame_start(argc, argv, name, usage, extended_usage, CMD_OWN_HELP_SCAN | CMD_OWN_PROCESS);
    admin_question_scan(argc, argv, usage);
    bool quiet = false;
    opterr = 0;
    int c = 0;
    while ((c = getopt(argc, argv, "qv?Hx:c:m:W:C:a:p:")) != -1) {
        switch (c) {
        case 'q':
            quiet = true;
            break;
        case 'v':
            qv_dprint_version(name);
            admin_end(0);
        case 'H':
            extended_usage();
            break;
        default:
            // x, c, m, W, C, a and p are read with their values and refused.
            usage(1);
        }
    }
    QvError* error = nullptr;
    if (qv_run_scheduler(340, &error) != 0) {
        qv_error(&error, 1);
        dprintfx(CMD_MSG, 1, 79, "%1$s: request has not been sent to Quorvane.\n", name);
        admin_end(1);
    }
    qv_error(&error, 0);
    if (!quiet)
        dprintfx(CMD_MSG, 1, 78, "%1$s: request has been sent to Quorvane.\n", name);
    admin_end(0);
}
