// The rows of the builder's sub-windows as their field tables spell them: a text row and
// its setter, a radio row and its toggles, each with its help number.
#ifndef XQ_BLD_ROWS_H
#define XQ_BLD_ROWS_H

#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include "xq_builder_window.h"
#include "xq_tk.h"

#define HELP_DATA(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

typedef void (*TextSetter)(const char*);
typedef void (*RadioSetter)(int);

inline WidgetClass* const kText = &xmTextFieldWidgetClass;
inline WidgetClass* const kToggle = &xmToggleButtonGadgetClass;
inline WidgetClass* const kRadio = &xmRowColumnWidgetClass;

// A radio row's entries: one toggle set at a time, one above the other.
inline Arg g_radio_args[] = {{const_cast<char*>(XmNradioBehavior), True},
                             {const_cast<char*>(XmNorientation), XmVERTICAL},
                             {nullptr, 0}};

// A text row whose setter takes the typed text; sub: the rows that go with it (nullptr: none).
#define TEXT_ROW_SUB(name, setter, var, sub, help)                                                              \
    {name,    nullptr, nullptr, kText, XmNactivateCallback, Build_Get_String,                                   \
     reinterpret_cast<XtPointer>(static_cast<TextSetter>(setter)), nullptr, &var, sub, help}
#define TEXT_ROW(name, setter, var, help) TEXT_ROW_SUB(name, setter, var, nullptr, help)
// A radio row whose setter takes the number of the toggle set among kids.
#define RADIO_ROW(name, setter, var, kids, help)                                                                    \
    {name,         nullptr, nullptr, kRadio, XmNentryCallback, Build_Get_Radio,                                     \
     reinterpret_cast<XtPointer>(static_cast<RadioSetter>(setter)), g_radio_args, &var, kids, help}
// A radio row's toggle standing for value; sub: the rows that go with it (nullptr: none).
#define TOGGLE_SUB(name, value, sub, help) \
    {name, nullptr, nullptr, kToggle, XmNvalueChangedCallback, Build_Booger, HELP_DATA(value), nullptr, nullptr, sub, help}
#define TOGGLE(name, value, help) TOGGLE_SUB(name, value, nullptr, help)
#define ROW_END {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}

#endif
