// The builder's Meshvale window: how a Meshvale step asks for its partition (by size, by
// shape or by name), which decides the rows that can be typed into.
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include <cstdio>

#include "bld_model.h"
#include "xq_bld_rows.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xquorv.h"

namespace {

// Lets a step ask for its Meshvale partition in one of three ways and keeps just the rows that go
// with that way open for input. A choice in the first row reaches Build_MV_Select, which stores
// the request and then sets the rows' sensitivity. In the other direction, show_request copies the
// step's values into a newly built window. The request codes are 1 for size, 2 for shape and 3 for
// partition, and 0 stands for no request.
BuildFieldDesc *BuildMVSelect, *BuildMVSize, *BuildMVShape, *BuildMVPartition, *BuildMVConnection, *BuildMVRotate,
    *BuildMVMemory, *BuildMVRequirement;

// The values are the codes request_rows compares with, so the two have to change together.
BuildFieldDesc MVSelect_Kids[] = {TOGGLE("MV_BySize", 1, 295), TOGGLE("MV_ByShape", 2, 295),
                                  TOGGLE("MV_ByPartition", 3, 295), ROW_END};
BuildFieldDesc MVConnection_Kids[] = {TOGGLE("Torus", 1, 301), TOGGLE("Mesh", 2, 301), TOGGLE("Prefer_Torus", 3, 301),
                                      ROW_END};
BuildFieldDesc MVRotate_Kids[] = {TOGGLE("True", 1, 302), TOGGLE("False", 2, 302), ROW_END};

Widget g_mv_shell = nullptr;
ActionAreaItem mv_Actions[] = {{"Close", 1, tkClose, &g_mv_shell, 105}, {"Help", 0, tkHelpCb, HELP_DATA(295), 295}};

// Works on the parent, so that the whole row follows. Rows are null before the window is built,
// and bld_mv_mcm_defaults may come here that early.
void row_on(BuildFieldDesc* row, bool on)
{
    if (row != nullptr && row->widget != nullptr)
        XtSetSensitive(XtParent(row->widget), on ? True : False);
}

// Which rows a request leaves available.
void request_rows(int request)
{
    // Request 2, for example, opens shape, connection, rotate, memory and requirement and shuts
    // size and partition; 3 leaves partition alone open; 0 shuts all seven.
    row_on(BuildMVSize, request == 1);
    row_on(BuildMVShape, request == 2);
    row_on(BuildMVPartition, request == 3);
    row_on(BuildMVConnection, request == 1 || request == 2);
    row_on(BuildMVRotate, request == 2);
    row_on(BuildMVMemory, request == 1 || request == 2);
    row_on(BuildMVRequirement, request == 1 || request == 2);
}

void all_off(BuildFieldDesc* kids)
{
    for (BuildFieldDesc* k = kids; k->name != nullptr; k++)
        if (k->widget != nullptr)
            tkToggleSet(k->widget, 0, 0);
}

void set_kids(BuildFieldDesc* kids, int value)
{
    // The toggles' values start at 1, so a stored 0 turns the whole group off.
    for (BuildFieldDesc* k = kids; k->name != nullptr; k++)
        if (k->widget != nullptr)
            tkToggleSet(k->widget, reinterpret_cast<long>(k->client_data) == value, 0);
}

// A window built after the step got its request shows that request, so that its rows commit
// what the step holds.
void show_request(const BuildStepRecord* s)
{
    if (s == nullptr)
        return;
    set_kids(MVSelect_Kids, s->mv_request);
    set_kids(MVConnection_Kids, s->p.mv_connection);
    set_kids(MVRotate_Kids, s->p.mv_rotate);
    request_rows(s->mv_request);
    char text[48];
    if (s->mv_request == 1 && s->p.mv_size > 0) {
        snprintf(text, sizeof text, "%d", s->p.mv_size);
        bld_set_text(BuildMVSize, text);
    }
    // An x of 0 means that no shape is held. Otherwise 4, 4 and 2 are shown as "4x4x2"; three ints
    // of any size fit the buffer.
    if (s->p.mv_shape_x != 0) {
        snprintf(text, sizeof text, "%dx%dx%d", s->p.mv_shape_x, s->p.mv_shape_y, s->p.mv_shape_z);
        bld_set_text(BuildMVShape, text);
    }
    if (s->p.mv_partition != nullptr)
        bld_set_text(BuildMVPartition, s->p.mv_partition);
}

}  // namespace

BuildFieldDesc Meshvale[] = {RADIO_ROW("mv_select", Build_MV_Select, BuildMVSelect, MVSelect_Kids, 295),
                             TEXT_ROW("size", cmdSetMVSize, BuildMVSize, 304),
                             TEXT_ROW("shape", cmdSetMVShape, BuildMVShape, 305),
                             TEXT_ROW("partition", cmdSetMVPartition, BuildMVPartition, 306),
                             RADIO_ROW("connection", cmdSetMVConnection, BuildMVConnection, MVConnection_Kids, 301),
                             RADIO_ROW("rotate", cmdSetMVRotate, BuildMVRotate, MVRotate_Kids, 302),
                             TEXT_ROW("MVmemory", cmdSetMVReqMemory, BuildMVMemory, 308),
                             TEXT_ROW("MVrequirement", cmdSetMVRequirement, BuildMVRequirement, 307),
                             ROW_END};

void Build_MV(Widget, XtPointer, XtPointer call)
{
    if (call == nullptr)
        return;
    bld_ensure_job();
    // A window already built is only shown again; the filters and the first filling below belong
    // to its creation.
    if (g_mv_shell != nullptr) {
        bld_show_window(g_mv_shell);
        return;
    }
    bld_table_window("mv", Meshvale, 1, mv_Actions, 2, &g_mv_shell);
    // The input filters can be added only now, once the table's widgets exist.
    if (BuildMVSize != nullptr && BuildMVSize->widget != nullptr)
        XtAddCallback(BuildMVSize->widget, XmNmodifyVerifyCallback, tkDgto, nullptr);
    if (BuildMVShape != nullptr && BuildMVShape->widget != nullptr)
        XtAddCallback(BuildMVShape->widget, XmNmodifyVerifyCallback, tkDgtxo, nullptr);
    // Nothing but the request is chosen before a request is.
    request_rows(0);
    // With a step at hand this replaces the state set just above; without one it returns at once
    // and the rows stay shut.
    show_request(BuilderProcs);
    bld_show_table(Meshvale);
}

void Build_MV_Select(int request)
{
    cmdSetMVRequest(request);
    request_rows(request);
}

void bld_mv_mcm_defaults()
{
    for (BuildFieldDesc* kids : {MVSelect_Kids, MVConnection_Kids, MVRotate_Kids})
        all_off(kids);
    request_rows(0);
    // The MCM groups need -1 to go dark, because 0 is a real code there and would turn MCM_MEM_REQ
    // on.
    set_mcm_mem_toggles(-1);
    set_mcm_sni_toggles(-1);
    set_mcm_alloc_toggles(-1);
}
