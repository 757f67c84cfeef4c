/*
 * Builds a sort window the first time it is asked for and afterwards manages and raises the same
 * widgets, so the toggles keep the user's last choice. Each toggle is tied to a Choice record that
 * points back at the caller's XqSortWindow, and the shared callback uses it to call that window's
 * sort function with the toggle's key. The XqSortWindow and its toggle table must therefore stay
 * alive as long as the widgets do.
 */
#include "xq_sort_window.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <memory>
#include <string>
#include <vector>

#include "xq_tk.h"
#include "xquorv.h"

namespace {

// What a toggle's callback needs: its window, its key and its row. One per toggle of a
// window, made when the window is built (once) and kept with it.
struct Choice {
    const XqSortWindow* window;
    int code;
    bool secondary;
};

std::vector<std::unique_ptr<Choice[]>> g_choices;   // the callbacks' data, as long as the windows live

void chosen(Widget, XtPointer data, XtPointer call)
{
    auto* cb = static_cast<XmToggleButtonCallbackStruct*>(call);
    // A radio box reports both the toggle going off and the one coming on. Dropping the first
    // keeps one click from sorting twice, once by the old key.
    if (cb != nullptr && !cb->set)
        return;
    const Choice* c = static_cast<const Choice*>(data);
    if (c->secondary)
        c->window->sort2(c->code);
    else
        c->window->sort(c->code);
}

Widget radio_row(const XqSortWindow& w, Widget parent, const char* name, int current, bool secondary, Widget left)
{
    Widget box = XmCreateRadioBox(parent, const_cast<char*>(name), nullptr, 0);
    XtVaSetValues(box, XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment,
                  left != nullptr ? XmATTACH_WIDGET : XmATTACH_FORM, XmNleftWidget, left, nullptr);
    // Growing the vector moves the owning pointers, not the arrays, so the &choices[i] given to
    // earlier toggles stay valid.
    g_choices.emplace_back(new Choice[w.count]);
    Choice* choices = g_choices.back().get();
    for (int i = 0; i < w.count; i++) {
        const XqSortToggle& t = w.toggles[i];
        choices[i] = Choice{&w, t.code, secondary};
        Widget b = XtVaCreateManagedWidget(t.name, xmToggleButtonWidgetClass, box, XmNset,
                                           t.code == current ? XmSET : XmUNSET, nullptr);
        XtAddCallback(b, XmNvalueChangedCallback, chosen, &choices[i]);
    }
    XtManageChild(box);
    return box;
}

}  // namespace

void xq_show_sort_window(XqSortWindow& w, ActionAreaItem* actions, int current, int current2)
{
    // The current keys count in this branch only; a later call with other keys leaves the toggles
    // as they are.
    if (w.body == nullptr) {
        w.body = tkCreate_Custom_Dialogue(toplevel, w.shell, actions, 2, 1);
        const std::string p = w.prefix;
        Widget rows = XtVaCreateManagedWidget((p + "RadioButtons").c_str(), xmFormWidgetClass, w.body, nullptr);
        Widget primary = radio_row(w, rows, (p + "Primary").c_str(), current, false, nullptr);
        radio_row(w, rows, (p + "Secondary").c_str(), current2, true, primary);
    }
    XtManageChild(w.body);
    tkRaise(w.body, nullptr, nullptr);
}
