// libnm_cu.so of the fake cluster technology layer: the cluster information from the fixture
// and the error objects of the last failed call.
#include <cstdlib>
#include <cstring>
#include <string>

#include "clmx_layer.h"
#include "fixture.h"

// Keeps one process-wide error code and text and answers the cluster query from the fixture.
// Callers receive heap copies of that state: the error object and the message text are separate
// allocations, each with its own release call, so a message outlives the error it was taken from.
struct cu_error_t {
    int code;
    std::string text;
};

namespace {
int g_code = 0;
std::string g_text;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void clmx_fake_set_error(int code, const char* text)
{
    g_code = code;
    g_text = text != nullptr ? text : "";
}

__attribute__((visibility("default"))) int cu_get_cluster_info_1(cu_cluster_info_t* info)
{
    clmx_fake::log("cu_get_cluster_info");
    const clmx_fake::Fixture& f = clmx_fake::fixture();
    if (!f.loaded)
        return 2;
    if (clmx_fake::failing("cu_get_cluster_info"))
        return 7;
    memset(info, 0, sizeof *info);
    // The record was zeroed above and the copy stops one byte short of the field, so an ID that is
    // too long is cut but still ends in a null byte.
    strncpy(info->cu_cluster_ID, f.clusterId.c_str(), sizeof info->cu_cluster_ID - 1);
    strncpy(info->cu_cluster_name, f.clusterName.c_str(), sizeof info->cu_cluster_name - 1);
    info->cu_node_number = 1;
    return 0;
}

__attribute__((visibility("default"))) void cu_get_error_1(cu_error_t** error)
{
    *error = new cu_error_t{g_code, g_text};
}

__attribute__((visibility("default"))) void cu_rel_error_1(cu_error_t* error)
{
    delete error;
}

__attribute__((visibility("default"))) void cu_get_errmsg_1(cu_error_t* error, char** text)
{
    *text = strdup(error != nullptr ? error->text.c_str() : "");
}

#ifndef CLMX_FAKE_WITHOUT_REL_ERRMSG
__attribute__((visibility("default"))) void cu_rel_errmsg_1(char* text)
{
    free(text);
}
#endif

}  // extern "C"
