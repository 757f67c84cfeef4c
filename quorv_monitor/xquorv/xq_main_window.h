// The main window under the top-level shell ("main_window"); for now the Messages pane.
#ifndef XQ_MAIN_WINDOW_H
#define XQ_MAIN_WINDOW_H

#include <X11/Intrinsic.h>

Widget xq_build_main_window(Widget parent);

#endif
