// qvclusterauth: creates the local cluster's multicluster key pair, certificate and
// authorized-keys directory.
//
//   qvclusterauth { -? | -H | -v |-k }
//
// One call of qv_cluster_auth with operation 0; nothing that exists is overwritten.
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
    // The separator and -k stand together.
    dprintfx(CMD_MSG, 1, 134, "%s", "-k");
    admin_usage_tail();
    if (status >= 0)
        admin_end(status);
}

void extended_usage()
{
    usage(-1);
    admin_help_head();
    dprintfx(CMD_MSG, 1, 134, "%s", " -k");
    admin_paragraph(54, 5,
                    "  Creates a public and private key, a security certificate,\n"
                    "     and a directory for authorized keys.");
    admin_end(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* name = "qvclusterauth";
    cmd_frame_start(argc, argv, name, usage, extended_usage, CMD_OWN_HELP_SCAN | CMD_OWN_PROCESS);
    admin_question_scan(argc, argv, usage);
    int k = 0;
    opterr = 0;
    int c = 0;
    while ((c = getopt(argc, argv, "v?Hk")) != -1) {
        switch (c) {
        case 'k':
            k++;
            break;
        case 'v':
            qv_dprint_version(name);
            admin_end(0);
        case 'H':
            extended_usage();
            break;
        default:
            usage(1);
        }
    }
    if (k != 1 || optind != argc)
        usage(1);
    QvClusterAuthRecord record = {0};
    void* list[] = {&record, nullptr};
    QvError* error = nullptr;
    admin_select_error();
    int rc = qv_cluster_auth(340, &error, list);
    admin_select_output();
    qv_error(&error, 1);
    admin_end(rc == 0 ? 0 : 1);
}
