// The test probe of test builds: with XQUORV_PROBE naming a FIFO, the line "dump <file>"
// writes (by rename) one line per widget of the realised application shell and of all its
// pop-up shells (menus and dialogs not shown yet included), tab-separated:
//   full name, class, root x, y, width, height, managed, sensitive[, key=value ...]
// with window= (the X window of a realised widget, hex), then label=, text=, toggle=, items=
// (joined by "|"), selected= (1-based positions, comma-separated) or title= as the widget
// has them (the application shell adds pid=); "\" and new lines in values are
// written as "\\" and "\n". "timing <file>" writes the phase times of the last Jobs refresh
// (xq_job_timing.h). Product builds have no probe.
#ifndef XQ_PROBE_H
#define XQ_PROBE_H

#include <X11/Intrinsic.h>

#include <string>

void xq_probe_install(XtAppContext app);
// The dump text of the realised shells of the application (used by the probe).
std::string xq_probe_dump(Widget top);

#endif
