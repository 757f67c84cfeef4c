// The monitor tests' application shell (monitor tests only: needs the client's globals): made
// once per test program on a private Xvfb, with a managed form "work", realised, and set as
// the client's `toplevel` and `AppContext`. NULL, with the reason in *why, when no X server
// can be had.
#ifndef QVTEST_XQ_TEST_SHELL_H
#define QVTEST_XQ_TEST_SHELL_H

#include <X11/Shell.h>
#include <Xm/Form.h>
#include <Xm/Xm.h>

#include <string>

#include "qvtest/x_display.h"
#include "xquorv.h"

namespace qvtest {

inline Widget xqTestShell(std::string* why)
{
    static Widget top = nullptr;
    static XDisplay* display = nullptr;
    if (top != nullptr)
        return top;
    std::string need = needXvfb();
    if (!need.empty()) {
        *why = need;
        return nullptr;
    }
    display = new XDisplay;
    if (!display->start(why))
        return nullptr;
    XtToolkitInitialize();
    AppContext = XtCreateApplicationContext();
    int argc = 1;
    char name[] = "xquorv";
    char* argv[] = {name, nullptr};
    Display* d = XtOpenDisplay(AppContext, display->name().c_str(), "xquorv", "Xquorv", nullptr, 0, &argc, argv);
    if (d == nullptr) {
        *why = "cannot open " + display->name();
        return nullptr;
    }
    top = XtVaAppCreateShell("xquorv", "Xquorv", applicationShellWidgetClass, d, XmNwidth, 300, XmNheight, 200,
                             nullptr);
    XtVaCreateManagedWidget("work", xmFormWidgetClass, top, nullptr);
    XtRealizeWidget(top);
    toplevel = top;
    return top;
}

}  // namespace qvtest

#endif
