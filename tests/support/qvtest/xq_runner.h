// What the monitor tests of commands share (monitor tests only: needs the client's
// globals): the texts of the client's pop-up windows, the runs the recorder
// (tests/gui/fakes/qvrecord) logged, and a crafted job record.
#ifndef QVTEST_XQ_RUNNER_H
#define QVTEST_XQ_RUNNER_H

#include <X11/IntrinsicP.h>
#include <X11/Shell.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvtest/support.h"
#include "xq_jobs.h"
#include "xquorv.h"

namespace qvtest {

// Every text field's text under w (its pop-ups included), in widget order.
inline std::string xqTextUnder(Widget w)
{
    if (XmIsText(w)) {
        char* t = XmTextGetString(w);
        std::string s = t != nullptr ? t : "";
        XtFree(t);
        return s;
    }
    std::string s;
    if (XtIsComposite(w)) {
        CompositeWidget c = reinterpret_cast<CompositeWidget>(w);
        for (Cardinal i = 0; i < c->composite.num_children; i++)
            s += xqTextUnder(c->composite.children[i]);
    }
    for (Cardinal i = 0; i < w->core.num_popups; i++)
        s += xqTextUnder(w->core.popup_list[i]);
    return s;
}

// The texts of toplevel's pop-up shells of that name, in creation order.
inline std::vector<std::string> popupTexts(const char* name)
{
    std::vector<std::string> out;
    for (Cardinal i = 0; i < toplevel->core.num_popups; i++)
        if (strcmp(XtName(toplevel->core.popup_list[i]), name) == 0)
            out.push_back(xqTextUnder(toplevel->core.popup_list[i]));
    return out;
}

// Each recorded run: its words (the command's name first, QV_CLUSTER_LIST=... last).
inline std::vector<std::vector<std::string>> recordedRuns(const std::string& log)
{
    std::vector<std::vector<std::string>> out;
    std::string all = readFile(log);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find("\0\n", at, 2);
        if (end == std::string::npos)
            break;
        std::vector<std::string> run;
        size_t w = at;
        while (w <= end) {
            size_t z = all.find('\0', w);
            run.push_back(all.substr(w, z - w));
            w = z + 1;
        }
        out.push_back(run);
        at = end + 2;
    }
    return out;
}

// A job step record of qvtest (free with freeProc and free).
inline ProcRecord* xqStep(const char* host, int job, int stepno)
{
    ProcRecord* p = newProc();
    p->schedd_host = strdup(host);
    p->job_no = job;
    p->step_no = stepno;
    p->owner = strdup("qvtest");
    return p;
}

}  // namespace qvtest

#endif
