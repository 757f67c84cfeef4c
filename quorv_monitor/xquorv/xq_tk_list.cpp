// The list panes (a title, a menubar, a heading line that scrolls with the list, the list),
// list refresh keeping the user's selection, the selected items, and the Messages pane.
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/ScrollBar.h>
#include <Xm/ScrolledW.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xq_menus.h"
#include "xq_messages.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

// Builds the list panes and the message pane, and moves data between text lines and Motif lists. A
// status pane keeps its headings in a separate scrolled window with hidden bars, and the list's
// horizontal bar drives it through header_syncCB. The heading bars are kept in two globals, which
// tkHeaderReset can move back to the start. On a refresh the selection is carried over by the
// first word of a line, whereas tkGetSelectedItems matches whole lines, so it needs the line array
// the list was filled from.
Widget job_header = nullptr;
Widget machine_header = nullptr;
// Zero-based indexes into the line array, owned here and replaced by tkGetSelectedItems. A pointer
// kept across that call is left dangling.
int* cmd_SelectedItems = nullptr;
int cmd_N_SelectedItems = 0;

namespace {

XtPointer help_data(int help)
{
    return reinterpret_cast<XtPointer>(static_cast<long>(help));
}

Widget pane_title(Widget form, int pane_help)
{
    Widget title = XtVaCreateManagedWidget("title", xmLabelWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                           nullptr);
    XtAddCallback(title, XmNhelpCallback, tkHelpCb, help_data(pane_help));
    return title;
}

// Both widgets must be children of the same form, since form attachments refer to siblings.
void below(Widget w, Widget above)
{
    XtVaSetValues(w, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, XmNleftAttachment, XmATTACH_FORM,
                  XmNrightAttachment, XmATTACH_FORM, nullptr);
}

// XmStringUnparse returns allocated memory, which is copied and released here. A failed conversion
// gives an empty string, and XtFree accepts null.
std::string item_text(XmString s)
{
    char* t = static_cast<char*>(XmStringUnparse(s, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string out = t != nullptr ? t : "";
    XtFree(t);
    return out;
}

std::string first_word(const std::string& line)
{
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos)
        return std::string();
    // For "  node1  idle" b is 2 and the next blank is at 7, so five characters are taken. Without
    // a later blank, find returns npos and substr stops at the end of the line.
    return line.substr(b, line.find(' ', b) - b);
}

}  // namespace

// Returns the list, while the pane's form is left unmanaged for the caller. The form is two
// parents up from the list, because the scrolled list has a scrolled window of its own in between.
Widget tkBuildStatusWindow(const char* name, const char* title, const char* headings, Widget parent,
                           MenubarEntry* menubar, int headings_help, int pane_help, int menubar_help)
{
    Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, nullptr);
    Widget label = pane_title(form, pane_help);
    Widget bar = tkBuildMenubar(form, menubar, menubar_help);
    below(bar, label);
    Widget sw = XtVaCreateManagedWidget("scrheadings", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy,
                                        XmAUTOMATIC, XmNscrollBarDisplayPolicy, XmSTATIC, XmNshadowThickness, 0,
                                        nullptr);
    below(sw, bar);
    const char* h = headings != nullptr ? headings : "";
    // A read-only text field one column wider than the heading text, so a heading of 78 characters
    // gets 79 columns and fits without scrolling inside the field.
    Widget head = XtVaCreateManagedWidget(
        "headings", xmTextFieldWidgetClass, sw, XmNvalue, h, XmNeditable, False, XmNcursorPositionVisible, False,
        XmNmarginWidth, 0, XmNmarginHeight, 0, XmNshadowThickness, 0, XmNcolumns,
        static_cast<short>(strlen(h) + 1), nullptr);
    XtAddCallback(head, XmNhelpCallback, tkHelpCb, help_data(headings_help));
    Widget hsb = nullptr, vsb = nullptr;
    XtVaGetValues(sw, XmNhorizontalScrollBar, &hsb, XmNverticalScrollBar, &vsb, nullptr);
    // The bars are taken off the screen but not destroyed: the horizontal one still moves the
    // heading when its values are set.
    if (hsb != nullptr)
        XtUnmanageChild(hsb);
    if (vsb != nullptr)
        XtUnmanageChild(vsb);
    // The title prefix picks the global, so "Jobs" and longer titles starting with it go to
    // job_header, and other titles or null to machine_header. A later pane of the same kind
    // replaces the earlier bar.
    if (title != nullptr && strncmp(title, "Jobs", 4) == 0)
        job_header = hsb;
    else
        machine_header = hsb;

    Arg args[8];
    int n = 0;
    XtSetArg(args[n], XmNselectionPolicy, XmEXTENDED_SELECT);
    n++;
    // The list keeps its width when items are wider, so long lines are reached through the
    // horizontal bar that the heading follows.
    XtSetArg(args[n], XmNlistSizePolicy, XmCONSTANT);
    n++;
    XtSetArg(args[n], XmNscrollBarDisplayPolicy, XmSTATIC);
    n++;
    Widget list = XmCreateScrolledList(form, const_cast<char*>("list"), args, static_cast<Cardinal>(n));
    // The attachments go on the scrolled window, as that is the form's child; the list itself is
    // not.
    XtVaSetValues(XtParent(list), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, sw, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    XtAddCallback(list, XmNhelpCallback, tkHelpCb, help_data(pane_help));
    Widget lsb = nullptr;
    XtVaGetValues(XtParent(list), XmNhorizontalScrollBar, &lsb, nullptr);
    if (lsb != nullptr && hsb != nullptr) {
        // Motif reports bar movements under separate reasons, so the sync is added to all of
        // these. The drag reason keeps the heading moving while the slider is still held.
        const char* reasons[] = {XmNdecrementCallback,     XmNdragCallback,         XmNincrementCallback,
                                 XmNpageDecrementCallback, XmNpageIncrementCallback, XmNtoBottomCallback,
                                 XmNtoTopCallback,         XmNvalueChangedCallback};
        for (const char* r : reasons)
            XtAddCallback(lsb, r, header_syncCB, hsb);
    }
    XtManageChild(list);
    return list;
}

// Copies the position of the list's bar to the heading's bar given as client data. The slider is
// limited first, because the limit for the value depends on it. With a list value of 40, a slider
// of 60 and a heading range of 0 to 90, the value becomes 30.
void header_syncCB(Widget scrollbar, XtPointer heading, XtPointer)
{
    Widget to = static_cast<Widget>(heading);
    int value = 0, slider = 0, inc = 0, page = 0, max = 0, hmax = 0, hmin = 0;
    XtVaGetValues(scrollbar, XmNvalue, &value, XmNsliderSize, &slider, XmNincrement, &inc, XmNpageIncrement, &page,
                  XmNmaximum, &max, nullptr);
    XtVaGetValues(to, XmNmaximum, &hmax, XmNminimum, &hmin, nullptr);
    // The heading may be narrower than the list: keep the copied values inside its range.
    if (slider > hmax - hmin)
        slider = hmax - hmin;
    if (slider < 1)
        slider = 1;
    if (value + slider > hmax)
        value = hmax - slider;
    if (value < hmin)
        value = hmin;
    // The final True notifies the scrolled window, which then moves the heading; without it only
    // the hidden bar would change. Increments are raised to at least 1 because Motif does not
    // accept zero.
    XmScrollBarSetValues(to, value, slider, inc > 0 ? inc : 1, page > 0 ? page : 1, True);
}

void tkHeaderReset(Widget scrollbar)
{
    // The bar is null until a pane has been built.
    if (scrollbar == nullptr)
        return;
    int slider = 0, inc = 0, page = 0, min = 0;
    XtVaGetValues(scrollbar, XmNsliderSize, &slider, XmNincrement, &inc, XmNpageIncrement, &page, XmNminimum, &min,
                  nullptr);
    XmScrollBarSetValues(scrollbar, min, slider, inc, page, True);
}

// Replaces all items while keeping the selection and the scroll position where possible. Lines are
// recognised by their first word, so a job or machine stays selected when its other columns
// change. Selected entries with no matching new line drop out.
void tkListRefresh(Widget list, char** lines, int count)
{
    XmStringTable selected = nullptr;
    int nsel = 0, top = 1, visible = 1;
    XtVaGetValues(list, XmNselectedItems, &selected, XmNselectedItemCount, &nsel, XmNtopItemPosition, &top,
                  XmNvisibleItemCount, &visible, nullptr);
    // The selected table belongs to the widget and goes away when the items are replaced, so the
    // words are copied out first.
    std::vector<std::string> keys;
    for (int i = 0; i < nsel; i++)
        keys.push_back(first_word(item_text(selected[i])));

    std::vector<XmString> items;
    std::vector<XmString> chosen;
    // A key can select one line only. Two selected entries with the same first word therefore
    // select the first two new lines with that word, not all of them.
    std::vector<bool> used(keys.size(), false);
    for (int i = 0; i < count && lines != nullptr && lines[i] != nullptr; i++) {
        items.push_back(XmStringCreateLocalized(lines[i]));
        std::string w = first_word(lines[i]);
        for (size_t k = 0; k < keys.size(); k++)
            if (!used[k] && !keys[k].empty() && keys[k] == w) {
                used[k] = true;
                // This is the same string as in items, not a copy, so it is released once through
                // items below.
                chosen.push_back(items.back());
                break;
            }
    }
    XtVaSetValues(list, XmNitems, items.empty() ? nullptr : items.data(), XmNitemCount,
                  static_cast<int>(items.size()), XmNselectedItems, chosen.empty() ? nullptr : chosen.data(),
                  XmNselectedItemCount, static_cast<int>(chosen.size()), nullptr);
    for (XmString s : items)
        XmStringFree(s);
    int n = static_cast<int>(items.size());
    if (n > 0) {
        // With top 30, 20 visible rows and 40 items, the view would need row 49, so the last item
        // goes to the bottom and rows 21 to 40 show. An empty list is skipped, as it has no valid
        // position.
        if (top + visible - 1 > n)
            XmListSetBottomPos(list, n);
        else
            XmListSetPos(list, top);
    }
}

void tkListSelectAll(Widget list)
{
    XmStringTable items = nullptr;
    int n = 0;
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &n, nullptr);
    // The widget copies the table, so its own item array can be passed back. Setting the resource
    // does not run the selection callbacks.
    XtVaSetValues(list, XmNselectedItems, items, XmNselectedItemCount, n, nullptr);
}

void tkListDeselectAll(Widget list)
{
    XmListDeselectAllItems(list);
}

// Turns the selection into indexes of lines by comparing whole item texts. Call it after the list
// and lines were last brought in step, since a changed line would no longer be found.
void tkGetSelectedItems(Widget list, char** lines)
{
    XmStringTable selected = nullptr;
    int nsel = 0;
    XtVaGetValues(list, XmNselectedItems, &selected, XmNselectedItemCount, &nsel, nullptr);
    free(cmd_SelectedItems);
    // The extra element gives a valid array even when nothing is selected.
    cmd_SelectedItems = static_cast<int*>(calloc(static_cast<size_t>(nsel) + 1, sizeof(int)));
    cmd_N_SelectedItems = 0;
    for (int i = 0; i < nsel; i++) {
        std::string t = item_text(selected[i]);
        int at = -1;
        for (int j = 0; lines != nullptr && lines[j] != nullptr; j++)
            if (t == lines[j]) {
                at = j;
                break;
            }
        // The search ends at the first unknown item; the count then covers just the indexes stored
        // before it.
        if (at < 0) {
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 117, "2539-001 Cannot not find the selected items\n");
            return;
        }
        cmd_SelectedItems[cmd_N_SelectedItems++] = at;
    }
}

// Returns the text widget and leaves the form unmanaged, like the status pane. The text is not
// editable by the user, but the program can still add to it.
Widget tkBuildMessageArea(const char* name, const char*, Widget parent, MenubarEntry* menubar, int pane_help,
                          int menubar_help)
{
    Widget form = XtVaCreateWidget(name, xmFormWidgetClass, parent, nullptr);
    Widget label = pane_title(form, pane_help);
    Widget bar = tkBuildMenubar(form, menubar, menubar_help);
    // The debug menus are added to the finished menubar when debugging is on as the pane is built;
    // switching it on later does not add them here.
    if (app_data.debug) {
        tkBuildPulldownMenu(bar, "Debug1", '1', debug1_menu_items, 0);
        tkBuildPulldownMenu(bar, "Debug2", '2', debug2_menu_items, 0);
    }
    below(bar, label);
    Arg args[12];
    int n = 0;
    XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT);
    n++;
    XtSetArg(args[n], XmNeditable, False);
    n++;
    XtSetArg(args[n], XmNcursorPositionVisible, False);
    n++;
    XtSetArg(args[n], XmNrows, 20);
    n++;
    XtSetArg(args[n], XmNcolumns, 80);
    n++;
    Widget text = XmCreateScrolledText(form, const_cast<char*>("text"), args, static_cast<Cardinal>(n));
    // As with the list, the scrolled window around the text is the form's child and carries the
    // attachments.
    XtVaSetValues(XtParent(text), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, bar, XmNleftAttachment,
                  XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    XtAddCallback(text, XmNhelpCallback, tkHelpCb, help_data(pane_help));
    XtManageChild(text);
    return text;
}
