// The builder's MCM options window, opened from the button beside the Rset row: one radio
// row each for the memory, adapter and task affinity of the step.
#include <X11/Shell.h>
#include <Xm/Form.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include "bld_model.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xquorv.h"

// Shows and changes a step's three MCM choices in a window that is built at its first opening and
// then kept. Static tables describe the radio rows and their toggles, and bldCreate_Field makes
// the widgets from them. A user's choice goes out through the callbacks named in the tables, with
// cmdSetMcm as the rows' setter; the step's codes come back through bld_mcm_show_step and
// set_group. One run of codes, 0 to 7, spans the three groups.
#define HELP_DATA(n) reinterpret_cast<XtPointer>(static_cast<long>(n))

namespace {

// The cast to this type fixes the setter's signature before it is stored as an untyped pointer;
// whoever calls it has to cast back to the same type.
typedef void (*RadioSetter)(int);

// The address of the toolkit's class variable, which is a constant, where the class pointer itself
// is not one.
WidgetClass* const kToggle = &xmToggleButtonGadgetClass;
WidgetClass* const kRadio = &xmRowColumnWidgetClass;

Arg g_radio_args[] = {{const_cast<char*>(XmNradioBehavior), True},
                      {const_cast<char*>(XmNorientation), XmVERTICAL},
                      {nullptr, 0}};

#define RADIO_ROW(name, kids, help)                                                                        \
    {name,         nullptr, nullptr, kRadio, XmNentryCallback, Build_Get_Radio,                           \
     reinterpret_cast<XtPointer>(static_cast<RadioSetter>(cmdSetMcm)), g_radio_args, nullptr, kids, help}
#define TOGGLE(name, value, help) \
    {name, nullptr, nullptr, kToggle, XmNvalueChangedCallback, Build_Booger, HELP_DATA(value), nullptr, nullptr, nullptr, help}
// A null name ends a table. The loops over rows and toggles stop there and nowhere else, so a
// table without it would be read past its end.
#define ROW_END {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}

// The codes do not restart in the next group, because the rows share one setter: 4 can only be
// MCM_SNI_PREF.
BuildFieldDesc MCM_Mem_Kids[] = {TOGGLE("MCM_MEM_REQ", 0, 274), TOGGLE("MCM_MEM_PREF", 1, 274),
                                 TOGGLE("MCM_MEM_NONE", 2, 274), ROW_END};
BuildFieldDesc MCM_Sni_Kids[] = {TOGGLE("MCM_SNI_REQ", 3, 275), TOGGLE("MCM_SNI_PREF", 4, 275),
                                 TOGGLE("MCM_SNI_NONE", 5, 275), ROW_END};
BuildFieldDesc MCM_Alloc_Kids[] = {TOGGLE("MCM_DISTRIBUTE", 6, 276), TOGGLE("MCM_ACCUMULATE", 7, 276), ROW_END};

BuildFieldDesc MCMOptsRadioButtons[] = {RADIO_ROW("MCM_MEM", MCM_Mem_Kids, 274),
                                        RADIO_ROW("MCM_SNI", MCM_Sni_Kids, 275),
                                        RADIO_ROW("MCM_ALLOC", MCM_Alloc_Kids, 276), ROW_END};

Widget g_mcm_shell = nullptr;
// Close gets the address of g_mcm_shell, which is still null when this table is initialised.
ActionAreaItem mcm_Actions[] = {{"Close", 1, tkClose, &g_mcm_shell, 105},
                                {"Help", 0, tkHelpCb, HELP_DATA(273), 273}};

// The toggle of the code on, the others of its group off (no code of the group: all off).
void set_group(BuildFieldDesc* kids, int code)
{
    // With code 4 the adapter group sets 3 off, 4 on and 5 off. Toggles without a widget are
    // skipped, so a call before the window is built changes nothing.
    for (BuildFieldDesc* k = kids; k->name != nullptr; k++)
        if (k->widget != nullptr)
            tkToggleSet(k->widget, reinterpret_cast<long>(k->client_data) == code, 0);
}

void build_mcm_window()
{
    Widget parent = bld_dialog_parent();
    g_mcm_shell = XtVaCreatePopupShell("mcmopts", transientShellWidgetClass, parent, XmNtransientFor, parent, XmNx, 0,
                                       XmNy, 24, nullptr);
    tkSetCloseCallback(&g_mcm_shell, tkClose);
    Widget work = tkCreate_Custom_Dialogue(g_mcm_shell, "mcmopts", mcm_Actions, 2, 0);
    Widget form = XtVaCreateWidget("mcmopts", xmFormWidgetClass, work, XmNfractionBase, 100, nullptr);
    tkSetAttachment(form, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM,
                    nullptr);
    // The rows stand side by side, each as tall as its label and toggles need.
    for (BuildFieldDesc* row = MCMOptsRadioButtons; row->name != nullptr; row++) {
        Widget input = bldCreate_Field(form, row, row == MCMOptsRadioButtons ? form : nullptr, 0, 0);
        // The size goes to the parent, the container that holds the row's label and its toggles.
        if (input != nullptr)
            XtVaSetValues(XtParent(input), XmNheight, 200, XmNwidth, 170, nullptr);
    }
    XtManageChild(form);
    XtManageChild(work);
}

}  // namespace

void Build_MCMopts(Widget, XtPointer, XtPointer call)
{
    if (call == nullptr)
        return;
    // Comes before bld_mcm_show_step, which shows nothing when BuilderProcs is null.
    bld_ensure_job();
    if (g_mcm_shell == nullptr)
        build_mcm_window();
    sensitize_MCMbtn(1);
    // Done at each opening, not just the first: the window is kept, and the step may have changed
    // since.
    bld_mcm_show_step();
    XtPopup(g_mcm_shell, XtGrabNone);
    if (XtIsRealized(g_mcm_shell))
        XRaiseWindow(XtDisplay(g_mcm_shell), XtWindow(g_mcm_shell));
}

void set_mcm_mem_toggles(int code)
{
    set_group(MCM_Mem_Kids, code);
}

void set_mcm_sni_toggles(int code)
{
    set_group(MCM_Sni_Kids, code);
}

void set_mcm_alloc_toggles(int code)
{
    set_group(MCM_Alloc_Kids, code);
}

void bld_mcm_show_step()
{
    if (BuilderProcs == nullptr)
        return;
    set_mcm_mem_toggles(BuilderProcs->p.mcm_mem_affinity);
    set_mcm_sni_toggles(BuilderProcs->p.mcm_sni_affinity);
    set_mcm_alloc_toggles(BuilderProcs->p.mcm_task_affinity);
}
