// The window-manager part the X tests need, since no window manager runs:
//   qvtest_xwm list              one line per top-level window: id, WM_CLASS instance, class,
//                                "mapped" or "unmapped"
//   qvtest_xwm close INSTANCE    WM_DELETE_WINDOW to every top-level window of that instance
//   qvtest_xwm at X Y            the deepest mapped window at root position X Y (decimal id)
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2 || (strcmp(argv[1], "close") == 0 && argc < 3) || (strcmp(argv[1], "at") == 0 && argc < 4)) {
        fprintf(stderr, "usage: qvtest_xwm list | close INSTANCE | at X Y\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        fprintf(stderr, "qvtest_xwm: cannot open the display\n");
        return 1;
    }
    if (strcmp(argv[1], "at") == 0) {
        Window root = DefaultRootWindow(d), w = root, child = 0;
        int x = atoi(argv[2]), y = atoi(argv[3]), cx = 0, cy = 0;
        while (XTranslateCoordinates(d, root, w, x, y, &cx, &cy, &child) && child != 0)
            w = child;
        printf("%lu\n", w);
        XCloseDisplay(d);
        return 0;
    }
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(d, root, &root, &parent, &children, &n);
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    int sent = 0;
    for (unsigned int i = 0; i < n; i++) {
        XClassHint hint = {nullptr, nullptr};
        if (!XGetClassHint(d, children[i], &hint))
            continue;
        const char* inst = hint.res_name != nullptr ? hint.res_name : "";
        const char* cls = hint.res_class != nullptr ? hint.res_class : "";
        if (strcmp(argv[1], "list") == 0) {
            XWindowAttributes a;
            bool mapped = XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
            printf("0x%lx %s %s %s\n", children[i], inst, cls, mapped ? "mapped" : "unmapped");
        } else if (strcmp(inst, argv[2]) == 0) {
            XEvent e = {};
            e.xclient.type = ClientMessage;
            e.xclient.window = children[i];
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(del);
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, children[i], False, NoEventMask, &e);
            sent++;
        }
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    if (children != nullptr)
        XFree(children);
    XSync(d, False);
    XCloseDisplay(d);
    return strcmp(argv[1], "close") == 0 && sent == 0 ? 1 : 0;
}
