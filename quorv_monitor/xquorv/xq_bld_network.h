// The builder's network window: an MPI and a DRAV protocol area, each with its toggle, the
// adapter or network type, the usage, mode and level rows and the instances and rCxt blocks
// inputs; and the question how an Adapter "znt_user" requirement is to be converted.
#ifndef XQ_BLD_NETWORK_H
#define XQ_BLD_NETWORK_H

#include <X11/Intrinsic.h>

#include "xq_tk.h"

extern BuildFieldDesc NetMpiRadioButtons[], NetDravRadioButtons[], NetMpiInput[], NetDravInput[];
extern BuildFieldDesc NetMpiUsage_Kids[], NetMpiMode_Kids[], NetMpiSClass_Kids[], NetDravUsage_Kids[],
    NetDravMode_Kids[], NetDravSClass_Kids[];

// The "Network" button's callback: the first press builds the window, later ones add the
// networks configured since to both lists and show it.
void Build_Network(Widget, XtPointer, XtPointer);
Widget bldCreate_Protocol(Widget frame, const char* protocol, BuildFieldDesc* radio, BuildFieldDesc* input, int help);
void bldProtocol_cb(Widget toggle, XtPointer protocol, XtPointer call);
void bldMPI_DRAV_cb(Widget toggle, XtPointer, XtPointer call);
void sensitize_protocol(Widget area, const char* protocol, int on);
void clear_protocol(Widget area, const char* protocol);
// Commits an active area into the step: 0, or 1 when its network type is missing (the
// error dialogue shown, found_errors set) or the protocol is unknown.
int set_get_net(const char* protocol);
// Non-zero when networks are configured, the step is parallel or MPICH and a protocol
// toggle is on.
int is_net_set();

// What the builder window does with the network window: commits the active areas (the
// number of areas without a network type), clears both areas, pops the window down.
int bld_network_commit();
void bld_network_clear();
void bld_network_popdown();
// Shows the step's network statements in the areas.
void bld_network_show_step();

// The window hooks of the model over the areas ("MPI" or "DRAV"); the window is built,
// unshown, when a hook needs it first.
bool bld_net_protocol_on(const char* protocol);
bool bld_net_listed(const char* protocol, const char* name);
void bld_net_show_adapter(const char* protocol, const char* name);
bool bld_net_area(const char* protocol);
void bld_net_show_type(const char* protocol, const char* type, bool listed);
void bld_net_option(const char* toggle, bool on);
void bld_net_value(const char* protocol, const char* field, const char* text);
void bld_net_level(const char* protocol, bool on);

// The "adapt2net" question over the builder window.
void build_confirm_znt_user();

#endif
