// The cluster technology layer as qvextKND reaches it: its two client libraries, loaded only
// from their fixed paths, and the node and network interface queries.
#ifndef QV_COMMANDS_QVEXTKND_LAYER_CLIENT_H
#define QV_COMMANDS_QVEXTKND_LAYER_CLIENT_H

#include "clmx_layer.h"
#include "qvapi/base/string.h"

struct myMachine;

struct ClmxLayer {
    void* mc = nullptr;
    void* cu = nullptr;
    mc_start_session_fn start_session = nullptr;
    mc_query_p_select_bp_fn query = nullptr;
    mc_free_response_fn free_response = nullptr;
    mc_end_session_fn end_session = nullptr;
    cu_get_cluster_info_fn get_cluster_info = nullptr;
    cu_get_error_fn get_error = nullptr;
    cu_rel_error_fn rel_error = nullptr;
    cu_get_errmsg_fn get_errmsg = nullptr;
    cu_rel_errmsg_fn rel_errmsg = nullptr;

    ClmxLayer() = default;
    ClmxLayer(const ClmxLayer&) = delete;
    ClmxLayer& operator=(const ClmxLayer&) = delete;
    ~ClmxLayer();

    // Opens both libraries and looks up the nine calls: 0, or 20 (2512-690) or 21 (2512-691)
    // after the message.
    int load();
    // The text of the layer's last error (get error, get message, release both).
    string errorText();
};

// The selection text of a machine's network interfaces: NodeNameList == "<name>" with '"'
// and '\' of the name escaped.
string node_selection(const char* nodeName);

// Queries the network interfaces of m into its adapter chain (the full attribute list, the
// short list when the layer answers 0x30025). 0, or 5 (2512-682) or 6 (2512-683) after the
// message.
int query_adapters(ClmxLayer& layer, mc_sess_hndl_t session, myMachine* m);

#endif
