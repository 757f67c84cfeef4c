// Find Central Manager, Find Public Scheduler and Find Scheduler Type: where the central
// services run, from the configuration and a plain connect to each central manager.
#include <unistd.h>

#include <cstring>

#include "do_connect.h"
#include "xq_callbacks.h"
#include "xq_machines.h"
#include "xq_print.h"
#include "xquorv.h"

// Tries the manager already in use first, then the configured list in order, and reports from two
// results: fd, the open connection, and i, the position of the manager that answered. The
// connection serves only as a probe and is closed at the end.
void cmdFindCM()
{
    const unsigned int mask = XQ_D_ALWAYS | XQ_D_NLS;
    if (config_info.cm_count <= 0) {
        xquorv_dprintf(mask, 0, catd, 33, 185, "2539-077 Cannot find a central manager\n");
        return;
    }
    const char* active = CM_connected != nullptr ? CM_connected : "";
    xquorv_dprintf(XQ_D_FULLDEBUG, 0, "status: Attempting to connect with Central Manager at %s\n", active);
    int fd = do_connect(active, config_info.cm_port);
    // cm_count is one past the last valid index and stands for "no position known"; it makes both
    // location messages below be skipped.
    int i = config_info.cm_count;
    if (fd >= 0) {
        // The manager in use has answered, so only its place in the list is needed, to tell the
        // primary from an alternate.
        for (int k = 0; k < config_info.cm_count; k++)
            if (config_info.cm_names[k] != nullptr && strcmp(config_info.cm_names[k], active) == 0) {
                i = k;
                break;
            }
    } else {
        for (int k = 0; k < config_info.cm_count; k++) {
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "status: Attempting to connect with Central Manager at %s\n",
                           config_info.cm_names[k]);
            fd = do_connect(config_info.cm_names[k], config_info.cm_port);
            if (fd > 0) {
                i = k;
                break;
            }
            if (fd == 0)
                close(fd);
            fd = -1;
        }
    }
    const char* first = config_info.cm_names[0];
    // Entry 0 is the primary. With the list {a, b} and only b answering, i is 1: the first message
    // names a as unusable and the second names b as serving. If none answers, i stays 2 and only
    // the connection failure is printed.
    if (i == 0) {
        xquorv_dprintf(mask, 0, catd, 33, 103, "Central manager is running on %1$s.\n", first);
    } else if (i < config_info.cm_count) {
        xquorv_dprintf(mask, 0, catd, 33, 104, "The Central Manager is defined on %s, but is unusable\n", first);
        xquorv_dprintf(mask, 0, catd, 33, 105, "Alternate Central Manager is serving from %s\n",
                       config_info.cm_names[i]);
    }
    if (fd < 0)
        xquorv_dprintf(mask, 0, catd, 33, 184,
                       "XEMSG076 Central manager is defined on %s. Cannot connect to Quorvane Central Manager.\n",
                       first);
    else
        close(fd);
}

void cmdFindSchedd()
{
    const unsigned int mask = XQ_D_ALWAYS | XQ_D_NLS;
    if (config_info.schedd_count == 0) {
        xquorv_dprintf(mask, 0, catd, 33, 107, "Cannot find any machines running a Schedd host.\n");
        return;
    }
    xquorv_dprintf(mask, 0, catd, 33, 106, "Quorvane Schedd hosts are defined on\n");
    // The names follow the heading as plain indented lines, without a message header on each.
    for (int i = 0; i < config_info.schedd_count; i++)
        xquorv_dprintf(XQ_D_ALWAYS | XQ_D_NOHEADER, 0, "\t%s\n", config_info.schedd_hosts[i]);
}

void cmdFindScheduler()
{
    const unsigned int mask = XQ_D_ALWAYS | XQ_D_NLS;
    // A null type means the configuration gave no scheduler to name.
    if (config_info.scheduler_type == nullptr)
        xquorv_dprintf(mask, 0, catd, 33, 294, "Cannot determine which scheduler is in use.\n");
    else
        xquorv_dprintf(mask, 0, catd, 33, 293, "The %1$s scheduler is in use.\n", config_info.scheduler_type);
}

void HostFindCM(Widget, XtPointer, XtPointer)
{
    cmdFindCM();
}

void HostFindSchedd(Widget, XtPointer, XtPointer)
{
    cmdFindSchedd();
}

void HostFindScheduler(Widget, XtPointer, XtPointer)
{
    cmdFindScheduler();
}
