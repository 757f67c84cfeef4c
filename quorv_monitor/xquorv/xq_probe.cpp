// The test probe: the widget tree written to a file on request.
#include "xq_probe.h"

#include <X11/IntrinsicP.h>
#include <X11/CompositeP.h>
#include <X11/Shell.h>
#include <Xm/LabelG.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xq_job_timing.h"
#include "xquorv.h"

namespace {

// Turns the live widget tree into tab-separated text, one line per widget, and in test builds
// serves it on request through a FIFO. The Xt event loop calls the reader, which collects bytes
// into complete lines; each known command builds its text and writes it to the file named. The
// walk goes depth first through children and then pop-ups, appending to one string. Values pass
// through an escape step, so a tab or new line inside a label cannot break the line format.
std::string escape(const char* s)
{
    std::string out;
    for (; s != nullptr && *s != '\0'; s++) {
        if (*s == '\\')
            out += "\\\\";
        else if (*s == '\n')
            out += "\\n";
        else if (*s == '\t')
            out += "\\t";
        else
            out += *s;
    }
    return out;
}

// Unparses to plain text, copies the result and frees the toolkit's buffer; a null string gives an
// empty text.
std::string xmstring_text(XmString x)
{
    if (x == nullptr)
        return std::string();
    char* t = static_cast<char*>(XmStringUnparse(x, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
    std::string s = t != nullptr ? t : "";
    XtFree(t);
    return s;
}

// Builds the dotted path by putting each parent's name in front, so a button "ok" in form "f"
// under shell "app" becomes "app.f.ok".
std::string full_name(Widget w)
{
    std::string n = XtName(w);
    for (Widget p = XtParent(w); p != nullptr; p = XtParent(p))
        n = std::string(XtName(p)) + "." + n;
    return n;
}

void describe(Widget w, std::string& out)
{
    Position x = 0, y = 0;
    Dimension wd = 0, ht = 0;
    XtVaGetValues(w, XtNwidth, &wd, XtNheight, &ht, nullptr);
    if (XtIsRealized(w) || XtIsRectObj(w))
        XtTranslateCoords(w, 0, 0, &x, &y);
    char head[256];
    snprintf(head, sizeof head, "\t%s\t%d\t%d\t%u\t%u\t%d\t%d", XtClass(w)->core_class.class_name, x, y, wd, ht,
             XtIsManaged(w) ? 1 : 0, XtIsSensitive(w) ? 1 : 0);
    out += full_name(w) + head;
    // Gadgets draw in their parent's window and have none of their own, so only realised widgets
    // get this field.
    if (XtIsWidget(w) && XtIsRealized(w)) {
        char id[32];
        snprintf(id, sizeof id, "\twindow=0x%lx", static_cast<unsigned long>(XtWindow(w)));
        out += id;
    }
    if (XmIsText(w)) {
        char* t = XmTextGetString(w);
        out += "\ttext=" + escape(t);
        XtFree(t);
    } else if (XmIsTextField(w)) {
        char* t = XmTextFieldGetString(w);
        out += "\ttext=" + escape(t);
        XtFree(t);
    } else if (XmIsList(w)) {
        XmStringTable items = nullptr;
        int count = 0;
        // XmNitems returns the list's own table, not a copy, so neither the table nor its strings
        // may be freed here.
        XtVaGetValues(w, XmNitems, &items, XmNitemCount, &count, nullptr);
        std::string joined;
        for (int i = 0; i < count; i++)
            joined += (i ? "|" : "") + escape(xmstring_text(items[i]).c_str());
        out += "\titems=" + joined;
        int* pos = nullptr;
        int npos = 0;
        std::string sel;
        // False means nothing is selected and no array was allocated; the line then carries an
        // empty selected=.
        if (XmListGetSelectedPos(w, &pos, &npos)) {
            for (int i = 0; i < npos; i++)
                sel += (i ? "," : "") + std::to_string(pos[i]);
            XtFree(reinterpret_cast<char*>(pos));
        }
        out += "\tselected=" + sel;
    } else if (XmIsLabel(w) || XmIsLabelGadget(w)) {
        XmString label = nullptr;
        XtVaGetValues(w, XmNlabelString, &label, nullptr);
        out += "\tlabel=" + escape(xmstring_text(label).c_str());
        // Unlike the list items, the label string is a copy made by the toolkit and must be freed.
        XmStringFree(label);
        // Toggles are subclasses of labels, so they reach this branch and add their state after
        // the label.
        if (XmIsToggleButton(w) || XmIsToggleButtonGadget(w))
            out += std::string("\ttoggle=") + (XmToggleButtonGetState(w) ? "1" : "0");
    } else if (XtIsWMShell(w)) {
        char* title = nullptr;
        XtVaGetValues(w, XtNtitle, &title, nullptr);
        out += "\ttitle=" + escape(title);
        if (XtParent(w) == nullptr)
            out += "\tpid=" + std::to_string(getpid());
    }
    out += "\n";
}

void walk(Widget w, std::string& out)
{
    // A widget marked for destruction can still sit in its parent's list until the second destroy
    // phase; it is skipped with its whole subtree.
    if (w == nullptr || w->core.being_destroyed)
        return;
    describe(w, out);
    if (XtIsComposite(w)) {
        CompositeWidget c = reinterpret_cast<CompositeWidget>(w);
        for (Cardinal i = 0; i < c->composite.num_children; i++)
            walk(c->composite.children[i], out);
    }
    // Pop-up shells are held in a separate list, not among the composite's children, so without
    // this loop menus and dialogs would be lost. Gadgets have no core part and therefore no such
    // list.
    if (XtIsWidget(w))
        for (Cardinal i = 0; i < w->core.num_popups; i++)
            walk(w->core.popup_list[i], out);
}

#ifdef QV_TEST_PATHS
int g_fd = -1;
std::string g_pending;

// The text written by rename, so a reader never sees half of it.
void write_file(const std::string& file, const std::string& text)
{
    std::string tmp = file + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose runs first so that the file is closed even after a short write; its result counts
    // because buffered data may fail only then.
    ok = fclose(f) == 0 && ok;
    if (ok)
        rename(tmp.c_str(), file.c_str());
    else
        unlink(tmp.c_str());
}

void write_dump(const std::string& file)
{
    write_file(file, xq_probe_dump(toplevel));
}

void probe_input(XtPointer, int* fd, XtInputId*)
{
    char buf[1024];
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n <= 0)
        return;
    // One read may end in the middle of a line or hold several. After "dump /tmp/a" with its new
    // line and then "tim", the dump is written and "tim" waits for the next read.
    g_pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = g_pending.find('\n')) != std::string::npos) {
        std::string line = g_pending.substr(0, nl);
        g_pending.erase(0, nl + 1);
        if (line.compare(0, 5, "dump ") == 0)
            write_dump(line.substr(5));
        else if (line.compare(0, 7, "timing ") == 0)
            write_file(line.substr(7), xq_timing_report());
    }
}
#endif

}  // namespace

// An unrealised or null shell gives an empty text, so no widget is visited before the windows
// exist.
std::string xq_probe_dump(Widget top)
{
    std::string out;
    if (top != nullptr && XtIsRealized(top))
        walk(top, out);
    return out;
}

void xq_probe_install(XtAppContext app)
{
#ifdef QV_TEST_PATHS
    const char* fifo = getenv("XQUORV_PROBE");
    // An open descriptor makes a second call do nothing, so the reader is never registered twice.
    if (fifo == nullptr || *fifo == '\0' || g_fd >= 0)
        return;
    // Read and write, so the FIFO never reads as ended between two writers.
    g_fd = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (g_fd >= 0)
        XtAppAddInput(app, g_fd, reinterpret_cast<XtPointer>(XtInputReadMask), probe_input, nullptr);
#else
    (void)app;
#endif
}
