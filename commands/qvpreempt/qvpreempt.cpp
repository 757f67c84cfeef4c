// qvpreempt: preempts job steps with a method, or resumes steps preempted by suspension.
//
//   qvpreempt -? | -H | -v | [-q] [-r | -m method] { [-u userlist] [-h hostlist] | [joblist] }
//
// One request through qv_preempt_jobs; the central manager takes it from administrators only.
// Refusals of the command line end with status 255, -? with 1; after the call the status is
// the call's return code.
#include <cstdlib>

#include "cmd_frame.h"
#include "cmd_lists.h"
#include "qvapi/api.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/getopt.h"
#include "qvapi/step_request_api.h"
#include "records.h"

namespace {

// Serves both help texts: usage passes it as the format itself, extended_usage as the argument of
// %1$s. It must stay free of percent signs, or the first use would read them as conversions.
const char* const kUsage =
    "Usage: qvpreempt -? | -H | -v | [-q] [-r | -m method]\n"
    "        { [-u userlist] [-h hostlist] | [joblist] }\n";

// Ends the command for a status of 0 or more, so callers put no return after it: usage(1) leaves
// with 255. A negative status only prints.
void usage(int status)
{
    dprintfx(CMD_MSG, 39, 2, kUsage);
    // -? (asked for with status 0) ends with 1; the refusals with 255.
    if (status >= 0)
        cmd_frame_end(status == 0 ? 1 : 255);
}

void extended_usage()
{
    dprintfx(CMD_MSG, 39, 3,
             "%1$s"
             "Options:\n"
             "\t        -?  Provides a short usage message.\n"
             "\t        -H  Provides extended help information.\n"
             "\t        -v  Outputs the name of the command, release number, service level, service\n"
             "\t            level date, and operating system used to build the command.\n"
             "\t        -q  Quiet: no message is printed but the error messages.\n"
             "\t        -r  Resumes the job steps (only steps preempted with the su method).\n"
             "\t        -m method\n"
             "\t            The preemption method: su suspend (the default), vc vacate, rm remove,\n"
             "\t            sh system hold, uh user hold.\n"
             "\t        -u userlist\n"
             "\t            Blank-delimited user names: alone, their job steps monitored by the local\n"
             "\t            machine; with -h, their job steps on the listed machines.\n"
             "\t        -h hostlist\n"
             "\t            Blank-delimited machine names whose job steps are selected: all job steps\n"
             "\t            submitted by the invoking user on those machines, unless -u is given too.\n"
             "\t        joblist\n"
             "\t            Blank-delimited job and step ids of the form host.jobid.stepid (host defaults\n"
             "\t            to the local machine, the step id to every step of the job).\n",
             kUsage);
    cmd_frame_end(0);
}

// A null list and a list whose first entry is null count as the same thing.
bool empty(char** list) { return list == nullptr || list[0] == nullptr; }

}  // namespace

int main(int argc, char** argv)
{
    const char* name = "qvpreempt";
    cmd_frame_start(argc, argv, name, usage, extended_usage, CMD_REFUSE_255);
    if (QvNetProcess::theConfig == nullptr) {
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", name);
        cmd_frame_end(255);
    }
    // A null cluster pointer skips the test, so a machine without one goes on to the options.
    QvCluster* local = QvConfig::this_cluster;
    if (local != nullptr && local->isScaleAcrossMain()) {
        dprintfx(CMD_MSG, 1, 169,
                 "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this "
                 "command.\n",
                 name);
        cmd_frame_end(255);
    }

    // The three list pointers start as null, so an option that is never given reaches the call as
    // a null list.
    QvPreemptParam request = {0, -1, nullptr, nullptr, nullptr};
    // Counts the options that ask for something. -q does not raise it, so "qvpreempt -q" alone
    // still ends in the usage message.
    int count = 0;
    bool quiet = false;
    QvGetOpt opts(argc, argv, "qrm:h^u^", ' ');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case 'q':
            quiet = true;
            break;
        case 'r':
            count++;
            request.type = 1;
            break;
        case 'm':
            count++;
            // A negative number marks a method word that was not recognised; it is refused before
            // any request is made.
            request.method = preemptMethodEnum(opts.value());
            if (request.method < 0)
                usage(1);
            break;
        case 'h':
        case 'u': {
            count++;
            // A reference to the field, so that the freeing and the assignment below change the
            // request itself and not a copy of the pointer.
            char**& list = c == 'h' ? request.host_list : request.user_list;
            char** words = opts.list();
            if (!empty(words)) {
                // GetStrings gets the address of a copy, which leaves words at the head of the
                // list for freelist.
                char** cursor = words;
                // A repeated option replaces its earlier list: "-u ann -u bob" selects bob alone.
                FreeStrings(list);
                list = GetStrings(&cursor);
            }
            opts.freelist(&words);
            // Tests the field and not words, which has been handed back by now.
            if (empty(list))
                usage(1);
            break;
        }
        // The words that belong to no option arrive here and become the job list.
        case '@': {
            count++;
            char** words = opts.list();
            char** cursor = words;
            FreeStrings(request.job_list);
            request.job_list = GetStrings(&cursor);
            opts.freelist(&words);
            break;
        }
        default:
            usage(1);
        }
    }
    if (count == 0)
        usage(1);

    // The call takes a list of requests closed by a null pointer; this one holds a single request.
    QvPreemptParam* list[] = {&request, nullptr};
    QvError* error = nullptr;
    int rc = qv_preempt_jobs(340, &error, list);
    // The lists are freed only after the call, which reads them through request.
    FreeStrings(request.user_list);
    FreeStrings(request.host_list);
    FreeStrings(request.job_list);
    if (rc != 0) {
        // Stands outside the quiet test, so -q suppresses only the closing line.
        qv_error(&error, 1);
        if (!quiet)
            dprintfx(CMD_MSG, 1, 79, "%1$s: request has not been sent to Quorvane.\n", name);
    } else {
        // Called on success too, with 0 in place of 1.
        qv_error(&error, 0);
        if (!quiet)
            dprintfx(CMD_MSG, 1, 78, "%1$s: request has been sent to Quorvane.\n", name);
    }
    cmd_frame_end(rc);
}
