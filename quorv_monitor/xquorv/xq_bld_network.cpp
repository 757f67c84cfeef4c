// The builder's network window: the MPI area over the DRAV area, their toggles and the
// MPI_DRAV toggle, committing the areas into the step, and the znt_user question.
#include <X11/Shell.h>
#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "bld_model.h"
#include "bld_parse.h"
#include "xq_bld_network.h"
#include "xq_bld_rows.h"
#include "xq_bld_subwindows.h"
#include "xq_builder_window.h"
#include "xq_print.h"
#include "xquorv.h"

namespace {

// Edits the network settings of a step for two protocols, MPI and DRAV, in one window with two
// areas of the same build. Clicking a protocol's toggle opens its area or clears its network in
// the step; bld_network_commit later reads the areas that are on and passes adapter, options and
// numbers to the model. bld_network_show_step goes the other way, and the bld_net_ functions let
// the model ask about and fill the areas, building the window unshown if need be. Parts are looked
// up by names made from the protocol, such as "MPICB", so bldCreate_Protocol and the lookup paths
// have to agree.
BuildFieldDesc *BuildNetMpiUsage, *BuildNetMpiMode, *BuildNetMpiSClass, *BuildNetDravUsage, *BuildNetDravMode,
    *BuildNetDravSClass;
BuildFieldDesc *BuildNetMpiInstances, *BuildNetMpiRcxtBlocks, *BuildNetDravInstances, *BuildNetDravRcxtBlocks;

// Null until build_window sets all three. The lookups below pass null along as "not there", so
// most callers need no test of their own.
Widget g_net_shell = nullptr;
Widget mpi = nullptr;
Widget drav = nullptr;

ActionAreaItem net_Actions[] = {{"Close", 1, tkClose, &g_net_shell, 105}, {"Help", 0, tkHelpCb, HELP_DATA(182), 182}};

// Padded to eight characters, the length of "MPI_DRAV", which show_mpi_drav may put in its place.
const char kMpiLabel[] = "MPI     ";

// The match is exact: "mpi" or null is no protocol here, and area_of then gives null.
bool is_mpi(const char* protocol)
{
    return protocol != nullptr && strcmp(protocol, "MPI") == 0;
}
bool is_drav(const char* protocol)
{
    return protocol != nullptr && strcmp(protocol, "DRAV") == 0;
}

Widget area_of(const char* protocol)
{
    return is_mpi(protocol) ? mpi : is_drav(protocol) ? drav : nullptr;
}

// A widget of an area by its path with the protocol filled in ("*%sCB").
Widget part(Widget area, const char* format, const char* protocol)
{
    // The format takes the protocol once: "*%sCB" with "MPI" becomes "*MPICB". The leading star
    // lets the part lie at any depth below the area.
    if (area == nullptr)
        return nullptr;
    char path[64];
    snprintf(path, sizeof path, format, protocol);
    return XtNameToWidget(area, path);
}

// The area's protocol toggle (the MPI area holds the MPI_DRAV toggle of that name too).
Widget protocol_toggle(Widget area)
{
    // There is no star in this path, so the row must be a direct child of the area. The area's
    // widget name is its protocol, which gives "MPICK.button_0" and cannot reach the toggle under
    // "MPICKmpi_drav".
    return area != nullptr ? part(area, "%sCK.button_0", XtName(area)) : nullptr;
}

Widget mpi_drav_toggle()
{
    return mpi != nullptr ? XtNameToWidget(mpi, "*MPICKmpi_drav.button_0") : nullptr;
}

bool toggle_on(Widget toggle)
{
    return toggle != nullptr && XmToggleButtonGadgetGetState(toggle);
}

Widget combo_of(const char* protocol)
{
    return part(area_of(protocol), "*%sCB", protocol);
}

Widget combo_list(Widget combo)
{
    // The list belongs to the combo box, so callers use it but do not destroy it; the same holds
    // for the text field below.
    Widget list = nullptr;
    if (combo != nullptr)
        XtVaGetValues(combo, XmNlist, &list, nullptr);
    return list;
}

Widget combo_text(Widget combo)
{
    Widget text = nullptr;
    if (combo != nullptr)
        XtVaGetValues(combo, XmNtextField, &text, nullptr);
    return text;
}

void attach(Widget w, int top, XtPointer tv, int right, XtPointer rv, int bottom, XtPointer bv, int left, XtPointer lv)
{
    tkSetAttachment(w, top, tv, right, rv, bottom, bv, left, lv);
}

// Null for an unknown protocol and also before the window is built, because bldCreate_Protocol
// fills these row variables.
BuildFieldDesc* input_row(const char* protocol, bool instances)
{
    if (is_mpi(protocol))
        return instances ? BuildNetMpiInstances : BuildNetMpiRcxtBlocks;
    if (is_drav(protocol))
        return instances ? BuildNetDravInstances : BuildNetDravRcxtBlocks;
    return nullptr;
}

void row_sensitive(BuildFieldDesc* row, bool on)
{
    if (row != nullptr && row->widget != nullptr)
        XtSetSensitive(XtParent(row->widget), on ? True : False);
}

// Adds every configured network the list does not hold yet.
void add_networks(Widget combo)
{
    Widget list = combo_list(combo);
    if (list == nullptr)
        return;
    for (int i = 0; i < builder_info.network_count; i++) {
        if (builder_info.networks == nullptr || builder_info.networks[i] == nullptr)
            continue;
        // The item is tested for first and then appended, position 0 meaning the end. The combo
        // box keeps its own copy, so the string is freed either way. Names that have left the
        // configuration stay in the list.
        XmString s = XmStringCreateLocalized(builder_info.networks[i]);
        if (!XmListItemExists(list, s))
            XmComboBoxAddItem(combo, s, 0, False);
        XmStringFree(s);
    }
}

void build_window(bool show)
{
    // Placed by its geometry resource.
    g_net_shell = XtVaCreatePopupShell("network", transientShellWidgetClass, bld_dialog_parent(), XmNtransientFor,
                                       bld_dialog_parent(), nullptr);
    tkSetCloseCallback(&g_net_shell, tkClose);
    Widget work = tkCreate_Custom_Dialogue(g_net_shell, "network", net_Actions, 2, 0);
    XtVaSetValues(work, XmNfractionBase, 100, nullptr);
    // The MPI frame takes the upper half and has to exist first, since the DRAV frame hangs from
    // it.
    Widget mpifrm = XtVaCreateManagedWidget("mpifrm", xmFrameWidgetClass, work, nullptr);
    attach(mpifrm, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_POSITION, HELP_DATA(50), XmATTACH_FORM,
           nullptr);
    mpi = bldCreate_Protocol(mpifrm, "MPI", NetMpiRadioButtons, NetMpiInput, 187);
    Widget dravfrm = XtVaCreateManagedWidget("dravfrm", xmFrameWidgetClass, work, nullptr);
    attach(dravfrm, XmATTACH_WIDGET, mpifrm, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr);
    drav = bldCreate_Protocol(dravfrm, "DRAV", NetDravRadioButtons, NetDravInput, 188);
    XtVaSetValues(work, XmNwidth, 600, XmNheight, 620, nullptr);
    XtManageChild(work);
    // The unshown window is realized but not popped up, so the model can read and set its widgets
    // without anything appearing on screen.
    if (show)
        bld_show_window(g_net_shell);
    else
        XtRealizeWidget(g_net_shell);
}

// The window's areas, built unshown when the model needs them first.
bool ensure_window()
{
    // Without a builder window nothing is built, and the hooks that call this then report false or
    // do nothing.
    if (g_net_shell == nullptr && job_build_window != nullptr)
        build_window(false);
    return g_net_shell != nullptr;
}

void refuse_for_adapter()
{
    // The requirements window opens before the message, so that the user has the conflicting
    // Adapter entry at hand.
    bld_hooks()->openWindow(BLD_WIN_REQUIREMENTS);
    bld_hooks()->dialog(BLD_DLG_ERROR, "2539-154 Cannot set both Adapter Requirement and Network.", 198);
}

bool toggle_set(XtPointer call)
{
    XmToggleButtonCallbackStruct* cb = static_cast<XmToggleButtonCallbackStruct*>(call);
    // Missing call data counts as off.
    return cb != nullptr && cb->set != 0;
}

// The MPI toggle's label and the DRAV area as the MPI_DRAV toggle has them.
void show_mpi_drav(bool on)
{
    xq_set_label(protocol_toggle(mpi), on ? "MPI_DRAV" : "MPI");
    if (drav == nullptr)
        return;
    if (on) {
        sensitize_protocol(drav, "DRAV", 0);
        XtSetSensitive(drav, False);
    } else {
        // The area as a whole comes back, but its parts only if DRAV's own toggle is on. With it
        // off they stay grey and just the toggle can be used.
        XtSetSensitive(drav, True);
        if (toggle_on(protocol_toggle(drav)))
            sensitize_protocol(drav, "DRAV", 1);
    }
}

void commit_rows(BuildFieldDesc* radio, BuildFieldDesc* input)
{
    for (BuildFieldDesc* t : {radio, input})
        for (BuildFieldDesc* row = t; row->name != nullptr; row++)
            call_callback(row, 0);
}

}  // namespace

// The values run on from MPI to DRAV because both share a setter: usage 0 and 1 are MPI's, 2 and 3
// DRAV's. The mode toggles are numbered the same way.
BuildFieldDesc NetMpiUsage_Kids[] = {TOGGLE("MPI_Shared", 0, 191), TOGGLE("MPI_Not_Shared", 1, 191), ROW_END};
BuildFieldDesc NetMpiMode_Kids[] = {TOGGLE("MPI_IP", 0, 192), TOGGLE("MPI_US", 1, 192), ROW_END};
BuildFieldDesc NetMpiSClass_Kids[] = {TOGGLE("MPI_Low", 0, 192), TOGGLE("MPI_Average", 1, 192),
                                      TOGGLE("MPI_High", 2, 192), ROW_END};
BuildFieldDesc NetDravUsage_Kids[] = {TOGGLE("DRAV_Shared", 2, 191), TOGGLE("DRAV_Not_Shared", 3, 191), ROW_END};
BuildFieldDesc NetDravMode_Kids[] = {TOGGLE("DRAV_IP", 2, 192), TOGGLE("DRAV_US", 3, 192), ROW_END};
// With three levels per protocol DRAV starts at 3, so DRAV_High is 5.
BuildFieldDesc NetDravSClass_Kids[] = {TOGGLE("DRAV_Low", 3, 192), TOGGLE("DRAV_Average", 4, 192),
                                       TOGGLE("DRAV_High", 5, 192), ROW_END};

// The level row has to stay third: bldCreate_Protocol and clear_protocol reach it as radio[2]. The
// same goes for the DRAV table.
BuildFieldDesc NetMpiRadioButtons[] = {
    RADIO_ROW("MPI_Usage", static_cast<RadioSetter>(cmdSetNetUsage1), BuildNetMpiUsage, NetMpiUsage_Kids, 191),
    RADIO_ROW("MPI_Mode", static_cast<RadioSetter>(cmdSetNetMode1), BuildNetMpiMode, NetMpiMode_Kids, 192),
    RADIO_ROW("MPI_Level", static_cast<RadioSetter>(cmdSetNetSClass1), BuildNetMpiSClass, NetMpiSClass_Kids, 215),
    ROW_END};
BuildFieldDesc NetDravRadioButtons[] = {
    RADIO_ROW("DRAV_Usage", static_cast<RadioSetter>(cmdSetNetUsage1), BuildNetDravUsage, NetDravUsage_Kids, 191),
    RADIO_ROW("DRAV_Mode", static_cast<RadioSetter>(cmdSetNetMode1), BuildNetDravMode, NetDravMode_Kids, 192),
    RADIO_ROW("DRAV_Level", static_cast<RadioSetter>(cmdSetNetSClass1), BuildNetDravSClass, NetDravSClass_Kids, 215),
    ROW_END};
// The first row has to be the instances row, because bldCreate_Protocol gives the first input a
// digit filter of its own.
BuildFieldDesc NetMpiInput[] = {
    TEXT_ROW("MPI_Instances", static_cast<TextSetter>(cmdSetMpiInstances), BuildNetMpiInstances, 249),
    TEXT_ROW("MPI_RcxtBlocks", static_cast<TextSetter>(cmdSetMpiRcxtBlocks), BuildNetMpiRcxtBlocks, 277), ROW_END};
BuildFieldDesc NetDravInput[] = {
    TEXT_ROW("DRAV_Instances", static_cast<TextSetter>(cmdSetDravInstances), BuildNetDravInstances, 249),
    TEXT_ROW("DRAV_RcxtBlocks", static_cast<TextSetter>(cmdSetDravRcxtBlocks), BuildNetDravRcxtBlocks, 277),
    ROW_END};

void Build_Network(Widget, XtPointer, XtPointer call)
{
    // The button column's creation calls this without call data: nothing is built then.
    if (call == nullptr)
        return;
    bld_ensure_job();
    // A new window takes its networks from builder_info while it is built. One that exists,
    // perhaps built unshown for the model, has the configuration fetched again and the missing
    // names added.
    if (g_net_shell == nullptr) {
        build_window(true);
        return;
    }
    xq_get_builder_config(MyUserName.c_str());
    add_networks(combo_of("MPI"));
    add_networks(combo_of("DRAV"));
    bld_show_window(g_net_shell);
}

// Builds one area top down and names each part with the protocol in front: "DRAVCK" for the toggle
// row, "DRAVCB" for the combo box, "DRAVradio" and "DRAVtext" for the two forms. The area is
// managed last, and the caller keeps the widget returned, since area_of finds the areas through
// mpi and drav.
Widget bldCreate_Protocol(Widget frame, const char* protocol, BuildFieldDesc* radio, BuildFieldDesc* input, int help)
{
    const std::string p = protocol;
    Widget area = XtVaCreateWidget(protocol, xmFormWidgetClass, frame, XmNfractionBase, 100, nullptr);
    XtAddCallback(area, XmNhelpCallback, tkHelpCb, HELP_DATA(help));

    Widget ck = XtVaCreateManagedWidget((p + "CK").c_str(), xmRowColumnWidgetClass, area, XmNorientation, XmHORIZONTAL,
                                        nullptr);
    attach(ck, XmATTACH_FORM, nullptr, -1, nullptr, -1, nullptr, XmATTACH_FORM, nullptr);
    Widget toggle = XtVaCreateManagedWidget("button_0", xmToggleButtonGadgetClass, ck, nullptr);
    xq_set_label(toggle, is_mpi(protocol) ? kMpiLabel : protocol);
    // The pointer itself is kept as client data, so a protocol name passed in has to outlive the
    // toggle; build_window passes literals.
    XtAddCallback(toggle, XmNvalueChangedCallback, bldProtocol_cb, const_cast<char*>(is_mpi(protocol) ? "MPI" : protocol));
    XtAddCallback(ck, XmNhelpCallback, tkHelpCb, HELP_DATA(189));
    if (is_mpi(protocol)) {
        Widget both = XtVaCreateManagedWidget((p + "CKmpi_drav").c_str(), xmRowColumnWidgetClass, area, XmNorientation,
                                              XmHORIZONTAL, nullptr);
        // Stands to the right of the protocol toggle. Both toggles are called "button_0" and
        // differ only in the row that holds them.
        attach(both, XmATTACH_FORM, nullptr, -1, nullptr, -1, nullptr, XmATTACH_WIDGET, ck);
        Widget t = XtVaCreateManagedWidget("button_0", xmToggleButtonGadgetClass, both, nullptr);
        xq_set_label(t, "Share windows between MPI and DRAV");
        XtAddCallback(t, XmNvalueChangedCallback, bldMPI_DRAV_cb, nullptr);
        XtAddCallback(both, XmNhelpCallback, tkHelpCb, HELP_DATA(248));
    }

    Widget label = XtVaCreateManagedWidget((p + "CBlabel").c_str(), xmLabelWidgetClass, area, nullptr);
    xq_set_label(label, "Adapter/Network");
    attach(label, XmATTACH_WIDGET, ck, XmATTACH_POSITION, HELP_DATA(30), -1, nullptr, XmATTACH_POSITION, HELP_DATA(3));
    XtAddCallback(label, XmNhelpCallback, tkHelpCb, HELP_DATA(190));

    std::vector<XmString> items;
    // The networks array and any entry in it may be null; null entries are left out, so the item
    // count can be below network_count.
    for (int i = 0; i < builder_info.network_count && builder_info.networks != nullptr; i++)
        if (builder_info.networks[i] != nullptr)
            items.push_back(XmStringCreateLocalized(builder_info.networks[i]));
    // The drop-down shows as many names as there are, at most 8 and at least 1: three networks
    // give 3, twenty give 8, none gives 1.
    Widget combo = XtVaCreateManagedWidget(
        (p + "CB").c_str(), xmComboBoxWidgetClass, area, XmNcomboBoxType, XmDROP_DOWN_COMBO_BOX, XmNitems,
        items.empty() ? nullptr : items.data(), XmNitemCount, static_cast<int>(items.size()), XmNvisibleItemCount,
        items.empty() ? 1 : static_cast<int>(items.size() < 8 ? items.size() : 8), nullptr);
    // The combo box has copied the items by now.
    for (XmString s : items)
        XmStringFree(s);
    attach(combo, XmATTACH_WIDGET, label, XmATTACH_POSITION, HELP_DATA(33), -1, nullptr, XmATTACH_POSITION,
           HELP_DATA(3));
    XtAddCallback(combo, XmNhelpCallback, tkHelpCb, HELP_DATA(190));
    // Nothing is chosen before the user chooses.
    if (Widget list = combo_list(combo))
        XmListDeselectAllItems(list);
    // The text is emptied before the name filter is attached, so this first change does not pass
    // through it.
    if (Widget text = combo_text(combo)) {
        XmTextFieldSetString(text, const_cast<char*>(""));
        XtAddCallback(text, XmNmodifyVerifyCallback, tkName, nullptr);
    }

    Widget rlabel = XtVaCreateManagedWidget((p + "radiolabel").c_str(), xmLabelWidgetClass, area, nullptr);
    xq_set_label(rlabel, "Optional Settings");
    attach(rlabel, XmATTACH_WIDGET, ck, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_POSITION, HELP_DATA(35));
    Widget rform = XtVaCreateWidget((p + "radio").c_str(), xmFormWidgetClass, area, XmNfractionBase, 100, nullptr);
    attach(rform, XmATTACH_WIDGET, rlabel, XmATTACH_FORM, nullptr, -1, nullptr, XmATTACH_POSITION, HELP_DATA(35));
    for (BuildFieldDesc* row = radio; row->name != nullptr; row++) {
        bldCreate_Field(rform, row, row == radio ? rform : nullptr, 0, 0);
        // Records the row, so that input_row and bld_net_level can find it without searching the
        // table.
        if (row->row_var != nullptr)
            *row->row_var = row;
    }
    XtManageChild(rform);
    // The level counts only with the US mode.
    row_sensitive(&radio[2], false);

    Widget tform = XtVaCreateWidget((p + "text").c_str(), xmFormWidgetClass, area, nullptr);
    attach(tform, XmATTACH_WIDGET, rform, XmATTACH_FORM, nullptr, XmATTACH_FORM, nullptr, XmATTACH_POSITION,
           HELP_DATA(35));
    for (BuildFieldDesc* row = input; row->name != nullptr; row++) {
        Widget in = bldCreate_Field(tform, row, row == input ? tform : nullptr, 1, 1);
        if (row->row_var != nullptr)
            *row->row_var = row;
        if (in != nullptr)
            XtAddCallback(in, XmNmodifyVerifyCallback, row == input ? tkDgtMaxo : tkDgto, nullptr);
    }
    XtManageChild(tform);
    // Works by name, so it has to follow the creation of all the parts. The area starts shut, with
    // its toggle still usable.
    sensitize_protocol(area, protocol, 0);
    XtManageChild(area);
    return area;
}

// Turning a protocol on opens its parts; turning it off shuts them and has the step drop that
// network. The parts keep what was entered, as nothing here empties them.
void bldProtocol_cb(Widget toggle, XtPointer client, XtPointer call)
{
    const char* protocol = static_cast<const char*>(client);
    bool on = toggle_set(call);
    // An Adapter requirement excludes a network unless the "znt_user" conversion is under way. The
    // toggle is put back and the step left alone: found_adapter 1 with conv_znt_user 0 is refused,
    // with conv_znt_user 1 it goes through.
    if (on && found_adapter == 1 && conv_znt_user == 0) {
        tkToggleSet(toggle, 0, 0);
        refuse_for_adapter();
        return;
    }
    sensitize_protocol(area_of(protocol), protocol, on ? 1 : 0);
    if (!on)
        cmdClearNet(protocol);
}

void bldMPI_DRAV_cb(Widget toggle, XtPointer, XtPointer call)
{
    bool on = toggle_set(call);
    // The same exclusion as for the protocol toggles, tested before the step is changed.
    if (on && found_adapter == 1 && conv_znt_user == 0) {
        tkToggleSet(toggle, 0, 0);
        refuse_for_adapter();
        return;
    }
    cmdSetNetMPI_DRAV(on ? 1 : 0);
    show_mpi_drav(on);
}

void sensitize_protocol(Widget area, const char* protocol, int on)
{
    // The toggle row "CK" is not in the list, because the user needs it to open the area again.
    // Names match as a whole, so "*MPICB" does not find "MPICBlabel".
    for (const char* format : {"*%sCBlabel", "*%sCB", "*%sradiolabel", "*%sradio", "*%stext"})
        if (Widget w = part(area, format, protocol))
            XtSetSensitive(w, on != 0 ? True : False);
}

// Resets an area's widgets and calls no step setter itself. Without configured networks it does
// nothing.
void clear_protocol(Widget area, const char* protocol)
{
    if (builder_info.network_count == 0 || area == nullptr)
        return;
    tkToggleSet(protocol_toggle(area), 0, 0);
    sensitize_protocol(area, protocol, 0);
    Widget combo = part(area, "*%sCB", protocol);
    if (Widget list = combo_list(combo))
        XmListDeselectAllItems(list);
    if (Widget text = combo_text(combo))
        XmTextFieldSetString(text, const_cast<char*>(""));
    // The toggle and the combo box are already cleared here; an unknown protocol merely has no
    // rows to go on with.
    if (!is_mpi(protocol) && !is_drav(protocol)) {
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "Cannot clear radio buttons for unknown protocol %s", protocol);
        return;
    }
    bld_set_text(input_row(protocol, true), "");
    bld_set_text(input_row(protocol, false), "");
    BuildFieldDesc* radio = is_mpi(protocol) ? NetMpiRadioButtons : NetDravRadioButtons;
    // Goes through the toggles of each radio row; a row without a sub table, or a toggle without a
    // widget, is passed over.
    for (BuildFieldDesc* row = radio; row->name != nullptr; row++)
        for (BuildFieldDesc* k = row->sub; k != nullptr && k->name != nullptr; k++)
            if (k->widget != nullptr)
                tkToggleSet(k->widget, 0, 0);
    // With no mode chosen the level cannot count, which is also how a new area starts.
    row_sensitive(&radio[2], false);
}

// Passes one protocol's adapter and instances to the step. Returns 1 if the protocol is unknown or
// no adapter is given, otherwise 0; only the missing adapter also sets found_errors.
int set_get_net(const char* protocol)
{
    if (!is_mpi(protocol) && !is_drav(protocol)) {
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "An unknown network protocol %s was used.\n",
                       protocol != nullptr ? protocol : "");
        return 1;
    }
    // Comes before the adapter is read, so the step has been told of the protocol even when the
    // type turns out to be empty.
    cmdSetNet(protocol);
    std::string type;
    if (Widget text = combo_text(combo_of(protocol))) {
        char* t = XmTextFieldGetString(text);
        type = t != nullptr ? t : "";
        XtFree(t);
    }
    // Only a truly empty field counts as missing, since blanks are not stripped. The window is
    // shown first, so that the dialogue appears over the field it complains about.
    if (type.empty()) {
        bld_show_window(g_net_shell);
        XtCallbackProc gone = [](Widget w, XtPointer, XtPointer) { XtDestroyWidget(XtParent(w)); };
        tkErrorDialogue(g_net_shell, "error", "Error",
                        "You must select or enter a value for the Adapter/Network Selection Box.", gone, nullptr,
                        nullptr, nullptr, 190);
        found_errors = 1;
        return 1;
    }
    if (is_mpi(protocol))
        cmdSetMPINetType(type.c_str());
    else
        cmdSetDRAVNetType(type.c_str());
    call_callback(input_row(protocol, true), 0);
    return 0;
}

// Answers 1 only for a parallel or MPICH step with at least one protocol on. Before the window is
// built both toggles are absent and count as off.
int is_net_set()
{
    if (builder_info.network_count == 0 || BuilderProcs == nullptr)
        return 0;
    if (BuilderProcs->job_type_code != BLD_PARALLEL && BuilderProcs->job_type_code != BLD_MPICH)
        return 0;
    return toggle_on(protocol_toggle(mpi)) || toggle_on(protocol_toggle(drav)) ? 1 : 0;
}

// Returns how many protocols lack an adapter, from 0 to 2. A missing adapter does not stop the
// work: the area's rows are still committed, and so is the other protocol.
int bld_network_commit()
{
    int missing = 0;
    bool mpiOn = toggle_on(protocol_toggle(mpi));
    if (mpiOn) {
        missing += set_get_net("MPI");
        commit_rows(NetMpiRadioButtons, NetMpiInput);
    }
    if (toggle_on(protocol_toggle(drav))) {
        // An unset scheduler type counts as the default one. With both protocols on, that
        // scheduler brings a message and found_errors, but DRAV is still committed and the return
        // value does not count it.
        const char* scheduler = config_info.scheduler_type != nullptr ? config_info.scheduler_type : "QV_DEFAULT";
        if (mpiOn && strcasecmp(scheduler, "QV_DEFAULT") == 0) {
            xquorv_dprintf(XQ_PLAIN, 0, "%s: 2544-853 The default scheduler does not support multiple adapter "
                                        "requirements.\n", MyName);
            found_errors = 1;
        }
        missing += set_get_net("DRAV");
        commit_rows(NetDravRadioButtons, NetDravInput);
    }
    return missing;
}

// Has no effect before the window is built, as the toggle is then not found and clear_protocol
// returns on a null area.
void bld_network_clear()
{
    // The step keeps its setting: clearing precedes showing a step.
    if (Widget both = mpi_drav_toggle()) {
        tkToggleSet(both, 0, 0);
        show_mpi_drav(false);
    }
    clear_protocol(mpi, "MPI");
    clear_protocol(drav, "DRAV");
}

void bld_network_popdown()
{
    if (g_net_shell != nullptr && builder_info.network_count != 0)
        XtPopdown(g_net_shell);
}

void bld_network_show_step()
{
    const BuildStepRecord* s = BuilderProcs;
    if (s == nullptr || g_net_shell == nullptr)
        return;
    auto statement = [](const char* type, const char* usage, const char* mode, const char* level) {
        std::string text = type != nullptr ? type : "";
        // Unset options leave no empty place: network "en0" with only the mode "US" gives
        // "en0,US". A missing network leaves the text starting with a comma.
        for (const char* v : {usage, mode, level})
            if (v != nullptr)
                text += std::string(",") + v;
        return text;
    };
    if (s->mpi_protocol != nullptr) {
        std::string text = statement(s->mpi_network, s->mpi_usage, s->mpi_mode, s->mpi_level);
        build_set_network("MPI", 0, text.c_str(), "file", 1);
    }
    // Read afresh, in case build_set_network has made another record current.
    s = BuilderProcs;
    if (s->drav_protocol != nullptr) {
        std::string text = statement(s->drav_network, s->drav_usage, s->drav_mode, s->drav_level);
        build_set_network("DRAV", 1, text.c_str(), "file", 1);
    }
    // Comes last, because show_mpi_drav looks at the DRAV toggle, which the statements above may
    // have changed.
    if (Widget both = mpi_drav_toggle()) {
        tkToggleSet(both, s->mpi_drav != 0, 0);
        show_mpi_drav(s->mpi_drav != 0);
    }
}

// ---- the model's hooks ---------------------------------------------------------------------

bool bld_net_protocol_on(const char* protocol)
{
    // Merely asking can build the window, since the state is kept in its widgets.
    return ensure_window() && toggle_on(protocol_toggle(area_of(protocol)));
}

bool bld_net_listed(const char* protocol, const char* name)
{
    if (!ensure_window() || name == nullptr)
        return false;
    Widget list = combo_list(combo_of(protocol));
    if (list == nullptr)
        return false;
    XmString s = XmStringCreateLocalized(const_cast<char*>(name));
    bool found = XmListItemExists(list, s);
    XmStringFree(s);
    return found;
}

// Turns the protocol on, picks the adapter and chooses IP mode, in that order. The name has to be
// in the list already, which bld_net_listed can tell, because it is selected there and not typed.
void bld_net_show_adapter(const char* protocol, const char* name)
{
    if (!ensure_window())
        return;
    Widget area = area_of(protocol);
    tkToggleSet(protocol_toggle(area), 1, 1);
    bld_net_show_type(protocol, name, true);
    if (Widget ip = part(area, "*%s_IP", protocol))
        tkToggleSet(ip, 1, 1);
}

bool bld_net_area(const char* protocol)
{
    return ensure_window() && protocol_toggle(area_of(protocol)) != nullptr && combo_of(protocol) != nullptr;
}

// A listed name is selected in the list; any other goes into the text field and so passes the name
// filter. The protocol is turned on in both cases, but not when the combo box or the type is
// missing.
void bld_net_show_type(const char* protocol, const char* type, bool listed)
{
    Widget combo = combo_of(protocol);
    if (combo == nullptr || type == nullptr)
        return;
    if (listed) {
        XmString s = XmStringCreateLocalized(const_cast<char*>(type));
        XmComboBoxSelectItem(combo, s);
        XmStringFree(s);
    } else if (Widget text = combo_text(combo)) {
        XmTextFieldSetString(text, const_cast<char*>(type));
    }
    tkToggleSet(protocol_toggle(area_of(protocol)), 1, 1);
}

void bld_net_option(const char* toggle, bool on)
{
    if (!ensure_window() || toggle == nullptr)
        return;
    Widget w = nullptr;
    // The path is tried in the MPI area first and in DRAV only if nothing was found, so a name
    // present in both would reach MPI's toggle.
    for (Widget area : {mpi, drav})
        if (w == nullptr && area != nullptr)
            w = XtNameToWidget(area, toggle);
    if (w != nullptr)
        tkToggleSet(w, on ? 1 : 0, 0);
}

void bld_net_value(const char* protocol, const char* field, const char* text)
{
    if (!ensure_window() || field == nullptr)
        return;
    // Any field other than "instances" is taken to be the receive-context row, RcxtBlocks.
    bld_set_text(input_row(protocol, strcmp(field, "instances") == 0), text);
}

void bld_net_level(const char* protocol, bool on)
{
    if (!ensure_window())
        return;
    // The level and RcxtBlocks rows open and shut together; an unknown protocol gives null rows,
    // which are ignored.
    row_sensitive(is_mpi(protocol) ? BuildNetMpiSClass : is_drav(protocol) ? BuildNetDravSClass : nullptr, on);
    row_sensitive(input_row(protocol, false), on);
}

// ---- converting Adapter "znt_user" ------------------------------------------------------------
namespace {

void adapt2net_chosen(Widget w, XtPointer, XtPointer call)
{
    XmSelectionBoxCallbackStruct* cb = static_cast<XmSelectionBoxCallbackStruct*>(call);
    std::string choice;
    char* text = nullptr;
    // XmStringGetLtoR allocates the text, so it is freed once copied. If it cannot be read, the
    // choice stays empty and adapt2net_cb gets an empty string.
    if (cb != nullptr && cb->value != nullptr && XmStringGetLtoR(cb->value, XmFONTLIST_DEFAULT_TAG, &text) &&
        text != nullptr) {
        choice = text;
        XtFree(text);
    }
    // The choice has been copied out by now, since cb->value may go with the box. The box is
    // dismissed before the conversion starts.
    XtDestroyWidget(XtParent(w));
    adapt2net_cb(choice.c_str());
}

}  // namespace

void build_confirm_znt_user()
{
    const char* items[] = {"network.MPI", "network.DRAV", "Nothing; Ignore it"};
    Widget box = tkCreateChoicesBox(bld_dialog_parent(), "Convert Adapter=='znt_user' to:", "adapt2net",
                                    "Conversion Instructions", 3, const_cast<char**>(items), adapt2net_chosen,
                                    adapt2net_chosen, 202, 1, nullptr, 0, nullptr);
    xq_set_label(XmSelectionBoxGetChild(box, XmDIALOG_SELECTION_LABEL), "Select one.");
    // Without the text field and Cancel the answer comes from the three list items, not from typed
    // text.
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_TEXT));
    XtUnmanageChild(XmSelectionBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
    Widget list = XmSelectionBoxGetChild(box, XmDIALOG_LIST);
    // The first item is selected with notification, so the box takes it as its value and OK
    // without a click means "network.MPI".
    XmListSelectPos(list, 1, True);
    XtManageChild(box);
}
