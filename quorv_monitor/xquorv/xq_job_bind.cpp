// Binding the selected steps to a reservation, and moving them to another cluster: both
// choose a target in a choice box before the command runs.
#include <Xm/SelectioB.h>
#include <Xm/Xm.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvapi/api.h"
#include "xq_callbacks.h"
#include "xq_commands.h"
#include "xq_job_actions.h"
#include "xq_jobs.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_shell_quote.h"
#include "xq_tk.h"
#include "xquorv.h"

namespace {

// The reservations offered by the open "Res_ID_selection" box: shown and full ids.
std::vector<std::string> g_shown, g_full;

// Timer callback that drops the Xt arguments and calls JobRefresh().
void refresh(XtPointer, XtIntervalId*)
{
    JobRefresh(nullptr, nullptr, nullptr);
}

void refresh_later()
{
    if (AppContext != nullptr)
        XtAppAddTimeOut(AppContext, 1000, refresh, nullptr);
}

Widget parent_widget()
{
    return main_window != nullptr ? main_window : toplevel;
}

// Fetches the selection and then tests its count, so that neither choice box opens without a job
// to act on.
bool picked_jobs()
{
    if (job_status != nullptr)
        tkGetSelectedItems(job_status, cmd_ProcStrings);
    if (cmd_N_SelectedItems > 0)
        return true;
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 125, "2539-009 No jobs are selected.\n");
    return false;
}

// Turns the box's compound string into plain text. A missing call structure or value gives an
// empty string, which JobBindCb() treats as no match.
std::string chosen_text(XtPointer call)
{
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    std::string out;
    if (cb == nullptr || cb->value == nullptr)
        return out;
    char* t = static_cast<char*>(XmStringUnparse(cb->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                                  XmOUTPUT_ALL));
    if (t != nullptr)
        out = t;
    // XmStringUnparse() returns allocated text that the caller frees with XtFree(), which accepts
    // null.
    XtFree(t);
    return out;
}

// Builds a null-terminated char* array without copying the texts. The pointers lead into the
// strings of v, so v must neither change nor go away while the array is in use.
char** as_list(std::vector<std::string>& v, std::vector<char*>& ptrs)
{
    ptrs.clear();
    for (std::string& s : v)
        ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
    return ptrs.data();
}

void reservation_error()
{
    xquorv_dprintf(XQ_MSG, 0, catd, 33, 307, "2539-124 Error receiving reservation data.\n");
}

}  // namespace

// Serves both OK and no-match. Either error returns before the box is unmanaged, so it stays open
// for another try.
void JobBindCb(Widget w, XtPointer, XtPointer call)
{
    auto* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    if (cb != nullptr && cb->reason == XmCR_NO_MATCH) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 305,
                       "2539-122 The value entered does not match an existing reservation ID.\n");
        return;
    }
    std::string text = chosen_text(call);
    std::string full;
    // The box shows ids cut by xq_trunc_reservation_id(), but the command needs the full one,
    // found at the same index in g_full. If two shown ids are equal, the later entry wins, as the
    // loop does not stop at a match.
    for (size_t i = 0; i < g_shown.size(); i++)
        if (g_shown[i] == text)
            full = g_full[i];
    // Also reached on OK with an empty or unreadable text.
    if (full.empty()) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 305,
                       "2539-122 The value entered does not match an existing reservation ID.\n");
        return;
    }
    if (w != nullptr)
        XtUnmanageChild(w);
    std::string line = "qvbind -R ";
    line += xq_shell_quote(full.c_str());
    cmdSendJobCommand(line.c_str(), 1, 1, 0, 1);
    refresh_later();
}

// Asks the central manager for the reservations, keeps the usable ones in g_shown and g_full, and
// opens the box. The command itself waits for JobBindCb().
void JobBind(Widget, XtPointer, XtPointer)
{
    if (!picked_jobs())
        return;
    QV_element* q = qv_query(RESERVATIONS);
    if (q == nullptr) {
        reservation_error();
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_query(RESERVATIONS) did not return an object.\n ");
        return;
    }
    if (int rc = qv_set_request(q, QUERY_ALL, nullptr, 0); rc == -1) {
        reservation_error();
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_set_request for RESERVATIONS error is %1$ld.\n", static_cast<long>(rc));
        qv_deallocate(q);
        return;
    }
    int count = 0, err = 0;
    QV_element* r = qv_get_objs(q, QV_CM, nullptr, &count, &err);
    // QV_API_NO_OBJECTS is not a failure; it passes on to the "no reservations" message below.
    if (err != 0 && err != QV_API_NO_OBJECTS) {
        reservation_error();
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "qv_get_objs error is %1$ld.\n", static_cast<long>(err));
        // The objects are freed before the query they came from, here and on the later ways out.
        qv_free_objs(q);
        qv_deallocate(q);
        return;
    }
    if (r == nullptr || count == 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 308, "There are no reservations to bind jobs to.\n");
        qv_free_objs(q);
        qv_deallocate(q);
        return;
    }
    // The two vectors are parallel and outlive this call because JobBindCb() reads them. They are
    // emptied before the refill so that an earlier box leaves nothing behind.
    g_shown.clear();
    g_full.clear();
    for (; r != nullptr; r = qv_next_obj(q)) {
        int status = 0;
        // A reservation whose status or id cannot be read is skipped with a debug message; the
        // others are still offered.
        if (int rc = qv_get_data(r, 3807, &status)) {
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "JobBind: rc = %ld trying to get reservation status.\n",
                           static_cast<long>(rc));
            continue;
        }
        // Reservations in status 4 or 5 are not offered for binding.
        if (status == 4 || status == 5)
            continue;
        char* id = nullptr;
        if (int rc = qv_get_data(r, 3800, &id); rc != 0 || id == nullptr) {
            xquorv_dprintf(XQ_D_FULLDEBUG, 0, "JobBind: rc = %ld trying to get reservation ID.\n",
                           static_cast<long>(rc));
            continue;
        }
        // The full id must be copied first, because the next call shortens the text in place. Both
        // vectors grow together here, after the last continue, which keeps their indices equal.
        g_full.push_back(id);
        xq_trunc_reservation_id(id, 24);
        g_shown.push_back(id);
        // The id text belongs to the caller; both vectors hold their own copies by now.
        free(id);
    }
    qv_free_objs(q);
    qv_deallocate(q);
    std::vector<char*> ptrs;
    char** items = as_list(g_shown, ptrs);
    // JobBindCb is passed twice, for OK and for no-match, and tells them apart by the reason in
    // the call data.
    XtManageChild(tkCreateChoicesBox(parent_widget(), xq_catgets(catd, 34, 133, "Select a Reservation ID"),
                                     "Res_ID_selection", xq_catgets(catd, 34, 134, "Bind to Reservation"),
                                     static_cast<int>(g_shown.size()), items, JobBindCb, JobBindCb, 258, 1, nullptr, 0,
                                     nullptr));
}

// Takes the chosen name as it is, with no lookup like the one in JobBindCb(), and closes the box
// before the command is sent.
void JobMoveCb(Widget w, XtPointer, XtPointer call)
{
    std::string cluster = chosen_text(call);
    if (w != nullptr)
        XtUnmanageChild(w);
    // The text ends in "-j" because the sender adds the job id after it, so the cluster has to
    // come first.
    std::string text = "qvmovejob -C ";
    text += xq_shell_quote(cluster.c_str());
    text += " -j";
    // One command per step that passes the administrator check, with the job id only.
    cmdSendJob1by1(text.c_str(), 1, 1, 0, 2);
    refresh_later();
}

void JobMove(Widget, XtPointer, XtPointer)
{
    if (!picked_jobs())
        return;
    // With a single cluster there is no other target, so no box is opened.
    if (config_info.cluster_count == 1) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 315, "Only one cluster is configured.\n");
        return;
    }
    std::vector<std::string> names;
    // Reads at most the first 10 configured names. The local cluster is left out, compared without
    // regard to case; when it is unknown, every non-null name is offered.
    for (int i = 0; i < config_info.cluster_count && i < 10; i++)
        if (config_info.cluster_names[i] != nullptr &&
            (config_info.local_cluster == nullptr ||
             strcasecmp(config_info.cluster_names[i], config_info.local_cluster) != 0))
            names.push_back(config_info.cluster_names[i]);
    std::vector<char*> ptrs;
    char** items = as_list(names, ptrs);
    // No callback is given for no-match here, unlike the box in JobBind().
    XtManageChild(tkCreateChoicesBox(parent_widget(), xq_catgets(catd, 34, 145, "Select Target Cluster"),
                                     "cluster_select", xq_catgets(catd, 34, 144, "Move Job to Another Cluster"),
                                     static_cast<int>(names.size()), items, JobMoveCb, nullptr, 267, 0, nullptr, 0,
                                     nullptr));
}
