// qvckpt: checkpoints one running job step and, unless -r, waits for the outcome.
//
//   qvckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }
//
// After a successful checkpoint the step runs on, is terminated (-k) or put on user hold
// (-u). On Linux the command needs FENWARP_ENABLEMENT = true and has no remote form (-X).
// Refusals end with status 255; a successful checkpoint (or, with -r, a taken order) with 0;
// a checkpoint without status information with 1.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmd_frame.h"
#include "qvapi/api.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/base/version.h"
#include "qvapi/ckpt_api.h"
#include "qvapi/config_reader.h"
#include "qvapi/records.h"

namespace {

// Runs one checkpoint request from the command line to an exit status. main fills a single heap
// record from the options, brings up the API process, checks that the cluster and platform allow
// the request, calls qv_ckpt once and turns its return code and the record's result into a message
// and a status. Once the record exists, main ends only through finish, directly or by way of usage
// and extended_usage, so the record is released on each of those paths. The environment variable
// for -X must be set before the API process is created and is emptied after the call.
const char kName[] = "qvckpt";
const char kUsage[] = "Usage: qvckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n";

// "QV_CLUSTER_LIST=" and the -X cluster, handed to putenv (kept for the process's life).
string clusterName;

// At file scope because usage and extended_usage are handed to cmd_frame_start as callbacks and
// can end the process without access to main's locals. Null until main allocates it, which release
// accepts.
QvCkptRecord* g_record = nullptr;

// Frees the members before the structures that hold them. Everything reachable from the record
// must come from the malloc family, which is why step_id is a strdup copy. A partly filled record
// is fine, since free ignores null, and clearing the pointer turns a second call into a no-op.
void release()
{
    if (g_record == nullptr)
        return;
    free(g_record->step_id);
    if (g_record->error != nullptr)
        free(g_record->error->error_msg);
    free(g_record->error);
    free(g_record);
    g_record = nullptr;
}

// Callers rely on this not returning: case 'v' has no break after it, and the null checks in main
// have no else branch. Pointers into the record, such as msg, are dead once it is called.
[[noreturn]] void finish(int status)
{
    release();
    cmd_frame_end(status);
}

// A negative status prints the line and returns to the caller; zero or more ends the process with
// that status. main passes only 0 and 255, so its calls do not come back.
void usage(int status)
{
    dprintfx(CMD_MSG, 6, 23, "%s", kUsage);
    if (status >= 0)
        finish(status);
}

void extended_usage()
{
    dprintfx(CMD_MSG, 6, 24,
             "%1$s"
             "Options:\n"
             "\t        -?  Provides a short usage message.\n"
             "\t        -H  Provides extended help information.\n"
             "\t        -v  Outputs the name of the command, release number, service level, service\n"
             "\t            level date, and operating system used to build the command.\n"
             "\t        -k  Terminates the job step after a successful checkpoint.\n"
             "\t        -u  Puts the job step on user hold after a successful checkpoint.\n"
             "\t        -r  Returns without waiting for the checkpoint to complete; no success or\n"
             "\t            failure information is then available.\n"
             "\t        -q  Quiet: no message is printed but the error messages.\n"
             "\t        -X cluster_name\n"
             "\t            The remote cluster that performs the request.\n"
             "\t        <jobstep>\n"
             "\t            The job step to checkpoint, of the form host.jobid.stepid. host defaults\n"
             "\t            to the local machine; jobid and stepid are required.\n",
             kUsage);
    finish(0);
}

// A missing keyword counts as "false". Case is ignored, so "TRUE" and "True" enable the command,
// while "yes" or "1" do not.
bool fenwarp_enabled()
{
    string v = ConfigReader::process().get("FENWARP_ENABLEMENT", "false");
    return strcasecmp(v.data(), "true") == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* name = kName;
    cmd_frame_start(argc, argv, name, usage, extended_usage, CMD_REFUSE_255 | CMD_OWN_HELP_SCAN | CMD_OWN_PROCESS);

    // calloc matters: step_id and error_msg start as null, so an exit before they are set still
    // releases correctly.
    g_record = static_cast<QvCkptRecord*>(calloc(1, sizeof(QvCkptRecord)));
    QvCkptError* err = static_cast<QvCkptError*>(calloc(1, sizeof(QvCkptError)));
    if (g_record == nullptr || err == nullptr) {
        // err is not yet attached to the record, so release would not reach it.
        free(err);
        dprintfx(CMD_MSG, 1, 11, "%1$s: 2512-010 Unable to allocate memory.\n", name);
        finish(255);
    }
    QvCkptRecord& rec = *g_record;
    rec.version = QV_CKPT_VERSION;
    rec.action = QV_CKPT_CONTINUE;
    rec.wait = 1;
    rec.reserved_mode = 2;
    rec.error = err;

    // getopt returns '?' both for a real -? and for an unknown option, and the switch ends both
    // with 255. This earlier scan lets a requested help text end with 0. It matches by prefix and
    // at any position, so "-?x" counts too.
    for (int i = 0; i < argc; i++)
        if (argv[i] != nullptr && strncmp(argv[i], "-?", 2) == 0)
            usage(0);

    bool kill = false, hold = false, quiet = false, remote = false;
    opterr = 0;
    int c = 0;
    while ((c = getopt(argc, argv, "kurvq?HX:")) != -1) {
        switch (c) {
        case 'k':
        case 'u':
            // Repeating the same option is accepted; only the mix is refused. For "-k -u" the
            // clash is seen at 'u', so the message names -u first and -k second.
            if ((c == 'k' && hold) || (c == 'u' && kill)) {
                dprintfx(CMD_MSG, 1, 35, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
                         name, c == 'k' ? "-k" : "-u", c == 'k' ? "-u" : "-k");
                usage(255);
            }
            (c == 'k' ? kill : hold) = true;
            rec.action = c == 'k' ? QV_CKPT_TERMINATE : QV_CKPT_USER_HOLD;
            break;
        case 'r':
            rec.wait = 0;
            break;
        case 'q':
            quiet = true;
            break;
        case 'X':
            // Catches an explicitly empty value, as in -X "". A missing value makes getopt return
            // '?' and ends in the default case.
            if (optarg == nullptr || *optarg == '\0') {
                dprintfx(CMD_MSG, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", name);
                usage(255);
            }
            if (strcmp(optarg, "all") == 0 || strcmp(optarg, "any") == 0) {
                dprintfx(CMD_MSG, 1, 141, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                         name, optarg);
                usage(255);
            }
            clusterName = string("QV_CLUSTER_LIST=") + optarg;
            putenv(const_cast<char*>(clusterName.data()));
            remote = true;
            break;
        case 'H':
            extended_usage();
            break;
        case 'v':
            qv_dprint_version(name);
            finish(0);
        default:
            usage(255);
        }
    }
    // Exactly one operand must remain after the options; none or several give the usage line and
    // 255.
    if (argc - optind != 1)
        usage(255);
    rec.step_id = strdup(argv[optind]);
    if (rec.step_id == nullptr) {
        dprintfx(CMD_MSG, 1, 11, "%1$s: 2512-010 Unable to allocate memory.\n", name);
        finish(255);
    }

    ApiProcess* p = nullptr;
    try {
        // Failure has two forms: a thrown QvError, explained and deleted here, ends with 1, while
        // a null process or missing configuration ends with 255.
        p = ApiProcess::create(1);
    } catch (QvError* e) {
        e->explain(static_cast<int>(D_ALWAYS));
        delete e;
        finish(1);
    }
    if (p == nullptr || QvNetProcess::theConfig == nullptr) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", name);
        finish(255);
    }
    QvCluster* local = QvConfig::this_cluster;
    if (!remote) {
        if (local != nullptr && local->isScaleAcrossMain()) {
            dprintfx(CMD_MSG, 1, 169,
                     "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                     "command.\n",
                     name);
            finish(255);
        }
    } else {
        // Only the existence of a multicluster is tested; the reference is given back at once
        // under the same label. No local cluster counts as no multicluster.
        QvMCluster* mc = local != nullptr ? local->getMCluster() : nullptr;
        if (mc == nullptr) {
            dprintfx(CMD_MSG, 15, 137, "%1$s: No multicluster environment found.\n", name);
            finish(255);
        }
        mc->rel_ref("qvckpt");
    }
    // The client process of this build has no start-up validator.
    Printer::setDefPrinter(cmd_output_printer());

    // Read before the platform test because it also selects the failure message further down.
    // Where qv_is_KPO() is false, only an enabled command gets that far, so the form with numeric
    // codes appears only where it is true.
    const bool enabled = fenwarp_enabled();
    if (!qv_is_KPO()) {
        if (!enabled) {
            dprintfx(CMD_MSG, 26, 173,
                     "%1$s: 2512-622 This command is not available since the value of the FENWARP_ENABLEMENT "
                     "configuration keyword is FALSE.\n",
                     name);
            finish(255);
        }
        if (remote) {
            dprintfx(CMD_MSG, 29, 50, "%1$s: 2539-779 The -X option is unavailable when using checkpoint on Linux.\n",
                     name);
            finish(255);
        }
    }

    if (!quiet) {
        if (rec.wait)
            dprintfx(CMD_MSG, 6, 26,
                     "%1$s: The %2$s command will wait for the results of the checkpoint operation on job step %3$s "
                     "before returning.\n",
                     name, name, rec.step_id);
        else
            dprintfx(CMD_MSG, 6, 25,
                     "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s to complete before "
                     "returning.\n",
                     name, name, rec.step_id);
    }

    int rc = qv_ckpt(&rec);
    // The variable is emptied whether or not -X was given.
    char* empty = strdup("QV_CLUSTER_LIST=");
    // putenv keeps the pointer itself, so this copy must not be freed. It replaces the entry that
    // pointed into clusterName.
    if (empty != nullptr)
        putenv(empty);

    // Borrowed from the record, so it has to be printed before finish.
    const char* msg = err->error_msg != nullptr ? err->error_msg : "";
    if (remote) {
        QvError* none = nullptr;
        qv_error(&none, 1);
    }
    if (rec.wait) {
        // Both values must be zero. With rc 0 and result 5, for example, control falls through to
        // the failure message and 255. -q drops the success text but leaves the status and the
        // failure messages as they are.
        if (rc == 0 && rec.result == 0) {
            if (!quiet)
                dprintfx(CMD_MSG, 6, 28, "%1$s: Checkpoint of job step %2$s completed successfully.\n", name,
                         rec.step_id);
            finish(0);
        }
        if (rc == 1) {
            if (!quiet)
                dprintfx(CMD_MSG, 6, 29, "Checkpoint of job step %2$s completed. No status information is available.\n",
                         name, rec.step_id);
            finish(1);
        }
        if (enabled)
            dprintfx(CMD_MSG, 6, 31, "%1$s: 2512-754 Checkpoint FAILED for job step %2$s, with the following error:\n%3$s\n",
                     name, rec.step_id, msg);
        else
            dprintfx(CMD_MSG, 6, 18,
                     "%1$s: 2512-843 Checkpoint FAILED for job step %2$s, with the following error: primary error "
                     "code = %3$d, secondary error code = %4$08x/%5$08x, error msg len = %6$d, error msg =\n%7$s\n",
                     name, rec.step_id, err->primary_error, err->secondary_error[0], err->secondary_error[1],
                     err->error_msg_len, msg);
        finish(255);
    }
    // Without waiting, rc 0 means only that the order was taken, and result is not looked at. Any
    // other rc, including 1, is a failure here and ends with 255.
    if (rc == 0) {
        if (!quiet)
            dprintfx(CMD_MSG, 6, 27, "%1$s: Sending request for checkpoint of job step %2$s to the schedd machine.\n",
                     name, rec.step_id);
        finish(0);
    }
    dprintfx(CMD_MSG, 6, 19, "%1$s: Initialization of checkpoint for job step %2$s has been unsuccessful. \n %3$s \n",
             name, rec.step_id, msg);
    finish(255);
}
