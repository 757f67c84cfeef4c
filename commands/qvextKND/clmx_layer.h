// The client interface of the cluster technology layer (CLMX) as qvextKND uses it: the
// records the layer's two client libraries hand out and the nine calls the command looks up
// at run time in libnm_mc.so (the resource monitoring and control client, QDX) and
// libnm_cu.so (cluster utilities and error objects).
//
// The layer owns these layouts; the command relies only on what is written here. The fake
// layer of the tests (peers/clmx_fake) is built against this header too.
#ifndef QV_COMMANDS_CLMX_LAYER_H
#define QV_COMMANDS_CLMX_LAYER_H

#include <cstdint>

extern "C" {

// Cluster information: the identifier at the start, the name 64 bytes further on.
struct cu_cluster_info_t {
    char cu_cluster_ID[64];
    char cu_cluster_name[64];
    uint32_t cu_node_number;
};

// The name of the cluster information of a machine in no started peer domain.
#define CU_INDEPENDENT_WORKSTATION "IW"

// Session scopes.
#define MC_SESSION_SCOPE_LOCAL 1
#define MC_SESSION_SCOPE_DOMAIN 16

// The response error of a layer that does not know one of the asked attributes.
#define MC_ERRNUM_UNKNOWN_ATTRIBUTE 0x30025

typedef struct mc_session* mc_sess_hndl_t;

enum mc_data_type_t {
    MC_TYPE_STRING = 1,
    MC_TYPE_UINT32 = 2,
    MC_TYPE_INT32 = 3,
    MC_TYPE_UINT64 = 4
};

struct mc_attribute_t {
    const char* mc_at_name;
    int mc_at_dtype;   // mc_data_type_t
    union {
        const char* ptr_char;
        uint32_t val_uint32;
        int32_t val_int32;
        uint64_t val_uint64;
    } mc_at_value;
};

struct mc_errnum_t {
    int mc_error;        // 0: the item is good
    const char* mc_error_msg;
};

struct mc_query_rsp_t {
    mc_errnum_t mc_errnum;
    mc_attribute_t* mc_attrs;
    uint32_t mc_attr_count;
};

struct cu_error_t;

// libnm_mc.so
typedef int (*mc_start_session_fn)(void* contact, void* options, int scope, mc_sess_hndl_t* session);
typedef int (*mc_query_p_select_bp_fn)(mc_sess_hndl_t session, mc_query_rsp_t** response, uint32_t* count,
                                       const char* resource_class, const char* selection, const char** attrs,
                                       uint32_t attr_count);
typedef int (*mc_free_response_fn)(mc_query_rsp_t* response);
typedef int (*mc_end_session_fn)(mc_sess_hndl_t session);

// libnm_cu.so
typedef int (*cu_get_cluster_info_fn)(cu_cluster_info_t* info);
typedef void (*cu_get_error_fn)(cu_error_t** error);
typedef void (*cu_rel_error_fn)(cu_error_t* error);
typedef void (*cu_get_errmsg_fn)(cu_error_t* error, char** text);
typedef void (*cu_rel_errmsg_fn)(char* text);

}  // extern "C"

#endif
