// qvbind: binds job steps to an existing reservation, or unbinds them.
//
//   qvbind { -? | -H | -v | [ -q ] [ -m soft|firm ] { -r | -R reservation_id } jobsteplist }
//
// One request through the library's qv_bind, to the central manager.
#include <cstdlib>
#include <cstring>

#include "cmd_frame.h"
#include "cmd_lists.h"
#include "qvapi/api.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/bind_api.h"
#include "qvapi/getopt.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_api.h"
#include "reservation.h"
#include "usage_text.h"

namespace {

// Turns the command line into one QV_bind_param record, hands it to qv_bind and translates the
// result into messages and an exit status. main first gathers the options into local variables,
// then checks that the direction and the job step list are settled, and fills the record last, so
// a command line that fails a check sends no request. The error branches have no exit of their own
// after usage(1), so main depends on that call not returning.
char cmdName[] = "qvbind";

// Puts the synopsis together from short pieces in print order. The first " }" closes the choice
// between -r and -R, the second one the brace around the whole option list. What follows the
// printing is left to usage_finish, which gets the status unchanged.
void usage(int status)
{
    const qv_mask_t m = CMD_MSG;
    usage_help_options(cmdName, true);
    usage_optional({1, 70, " -q"});
    usage_optional({1, 94, " -m soft|firm"});
    dprintfx(m, 1, 49, " {");
    dprintfx(m, 1, 97, " -r");
    dprintfx(m, 1, 52, " |");
    dprintfx(m, 1, 102, " -R");
    dprintfx(m, 42, 1, " reservation_id");
    dprintfx(m, 1, 50, " }");
    dprintfx(m, 1, 109, " jobsteplist");
    dprintfx(m, 1, 50, " }");
    usage_finish(status);
}

// Prints the synopsis, then the options with their explanations, and ends with status 0, since
// help that was asked for is no error. It passes 2 to usage because it needs control back after
// the synopsis.
void extended_usage()
{
    const qv_mask_t m = CMD_MSG;
    usage(2);
    usage_options_head();
    usage_option_text(1, 71, " -q  Specifies quiet mode: print no messages other than error messages.");
    usage_option_text(1, 77, " -m  Specifies binding method: soft or firm.");
    dprintfx(m, 1, 97, " -r");
    usage_option_text(46, 3,
                      "  Specifies that the job steps are to be unbound from the\n"
                      "     reservations to which they are bound or requested to be bound.");
    dprintfx(m, 1, 102, " -R");
    dprintfx(m, 42, 1, " reservation_id");
    dprintfx(m, 46, 7,
             "\n     Specifies the ID of the reservation to which the job steps are to be bound.\n"
             "     The reservation ID takes the form [host.]rid[.r[.oid]] where:\n");
    usage_option_text(42, 19,
                      "     host - Is the name of the schedd machine to which the reservation\n"
                      "            was submitted. The default is the local machine.\n"
                      "     rid  - Is the ID assigned to the reservation when it was created.\n"
                      "            A reservation ID is required.\n"
                      "     r    - Indicates that this is a reservation ID. Optional.\n"
                      "     oid  - Is the ID of one occurrence of a recurring reservation. Optional.");
    dprintfx(m, 1, 109, " jobsteplist");
    dprintfx(m, 46, 5,
             "\n     Specifies a blank-delimited list of job steps to be bound or unbound.\n"
             "     Each job step takes the form [host.]jobid[.stepid] where:\n");
    dprintfx(m, 42, 7,
             "     host   - The name of the schedd machine to which the job was\n"
             "              submitted. The default is the local machine.\n"
             "     jobid  - The job ID assigned to the job when it was submitted. The\n"
             "              jobid is required.\n"
             "     stepid - The step ID assigned to the job step when it was submitted.\n");
    usage_option_text(46, 6,
                      "              The default is that all steps of the job will be bound\n"
                      "              or unbound.");
    cmd_frame_end(0);
}

}  // namespace

int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, cmdName, usage, extended_usage, CMD_NEEDS_CONFIG);

    // Two flags, bind and unbind, let the test after the loop tell "neither given" and "both
    // given" from a valid choice. A method of 0 means that no binding method was named.
    int quiet = 0, unbind = 0, bind = 0, method = 0;
    char* rid = nullptr;
    char** steps = nullptr;
    int stepCount = 0;
    char* methodText = nullptr;
    QvGetOpt opts(argc, argv, "qm:rR:", ' ');
    opts.check_valid_optlist();
    char c = 0;
    while (opts.next(&c) != -1) {
        switch (c) {
        case 'q':
            quiet = 1;
            break;
        case 'm':
            // A -m without a value is passed over and leaves the method as it was.
            if (opts.listsize() == 0)
                break;
            // A repeated -m replaces the earlier one: after "-m soft -m firm" the first copy is
            // freed and the method of firm is sent.
            free(methodText);
            methodText = strdup(opts.value());
            method = reservation_binding_method(methodText);
            if (method == 0) {
                reservation_msg_bad_binding();
                usage(1);
            }
            break;
        case 'r':
            unbind = 1;
            break;
        case 'R':
            if (opts.listsize() == 0) {
                dprintfx(CMD_MSG, 47, 2,
                         "%1$s: 2512-881 The ID of an existing reservation must be provided when binding job steps "
                         "to a reservation.\n",
                         cmdName);
                usage(1);
            }
            // The last -R counts; the copy is needed after the loop for the record and the
            // messages.
            free(rid);
            rid = strdup(opts.value());
            if (rid == nullptr)
                OutOfMemory();
            if (parseReservationIdType(rid) == QV_RID_INVALID) {
                reservation_msg_bad_bound_id();
                usage(1);
            }
            bind = 1;
            break;
        case '@': {
            // GetStrings2 gets the address of a second pointer, so raw still holds the start of
            // the list when freelist needs it. Without a raw list steps becomes null while
            // stepCount keeps its old value, so the test after the loop looks at both.
            char** raw = opts.list();
            char** cursor = raw;
            FreeStrings(steps);
            steps = raw != nullptr ? GetStrings2(&cursor, &stepCount) : nullptr;
            opts.freelist(&raw);
            break;
        }
        default:
            usage(1);
        }
    }
    // 3.
    if ((unbind && bind) || (!unbind && !bind))
        usage(1);
    // 4.
    if (steps == nullptr || stepCount == 0) {
        dprintfx(CMD_MSG, 47, 1,
                 "%1$s: 2512-880 A list of job steps must be specified when binding to or unbinding from a "
                 "reservation.\n",
                 cmdName);
        usage(1);
    }
    // 5.
    QV_bind_param record;
    // The record borrows steps and rid, so both are freed only after qv_bind has returned and the
    // messages that name rid are out. An unbind sends a null ID.
    record.jobsteplist = steps;
    record.ID = unbind ? nullptr : rid;
    record.unbind = unbind;
    record.binding_method = method;
    QvError* error = nullptr;
    int rc = qv_bind(340, &error, &record);
    // 6-7.
    if (rc == 0) {
        // -q silences this confirmation alone; the error branch does not look at it.
        if (!quiet) {
            if (unbind)
                dprintfx(CMD_MSG, 46, 2,
                         "%1$s: Request to unbind job steps from their respective reservations has been sent to "
                         "Quorvane.\n",
                         cmdName);
            else
                dprintfx(CMD_MSG, 46, 1, "%1$s: Request to bind job steps to reservation %2$s has been sent to Quorvane.\n",
                         cmdName, rid);
        }
    } else {
        qv_error(&error, 1);
        // With -5 the outcome is open, so the user is told to look it up with qvq instead of
        // reading that the request failed. The exit status is still 1, as for other negative
        // results.
        if (rc == -5) {
            dprintfx(CMD_MSG, 45, 29,
                     "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been "
                     "granted.\n",
                     cmdName, "qv_bind()", reservation_rc(-5), "qvq");
        } else {
            dprintfx(CMD_MSG, 45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n", cmdName,
                     "qv_bind()", reservation_rc(rc));
            if (unbind)
                dprintfx(CMD_MSG, 47, 4,
                         "%1$s: 2512-883 Unbind request failed. The job steps have not been unbound from their "
                         "respective reservations.\n",
                         cmdName);
            else
                dprintfx(CMD_MSG, 47, 3,
                         "%1$s: 2512-882 Bind request failed. The job steps are not bound to reservation %2$s.\n",
                         cmdName, rid);
        }
    }
    // 8.
    FreeStrings(steps);
    free(methodText);
    free(rid);
    cmd_frame_end(rc < 0 ? 1 : 0);
}
