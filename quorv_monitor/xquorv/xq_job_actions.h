// The Actions and Admin entries of the Jobs pane that act on the selected steps: one data
// row per entry (confirmation, value prompt and its check, command text, sender, access
// mode); the list refreshes 1000 ms after a command was handed over.
#ifndef XQ_JOB_ACTIONS_H
#define XQ_JOB_ACTIONS_H

#include <X11/Intrinsic.h>

#include <string>

// The command text of a priority value: "qvprio " and a relative value (first character
// "+" or "-"), else "qvprio -p " and the value; the value is one quoted word.
std::string xq_priority_command(const char* value);

// The entry whose value prompt is open takes this value (what the prompt's OK does).
void xq_job_action_value(const char* value);

// OK and no-match of the "Res_ID_selection" box, and OK of the "cluster_select" box
// (xq_job_bind.cpp).
void JobBindCb(Widget w, XtPointer client_data, XtPointer call_data);
void JobMoveCb(Widget w, XtPointer client_data, XtPointer call_data);

#endif
