// Loading the layer's client libraries and querying its network interface resources.
#include "layer_client.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "qvapi/paths.h"
#include "stanza_records.h"

namespace {

// Loads the two client libraries at run time, binds their calls to the members of ClmxLayer and
// turns query responses into a machine's chain of myAdapter records. load() must return 0 before
// any other member is used, because the calls are null until bound. query_adapters asks with the
// full attribute list and falls back to the short one; makeAdapter then picks out each value by
// name and type. Responses and error texts belong to the layer, so they are used first and
// released afterwards.
const char* const kFullList[] = {"IPAddress", "SubnetMask", "Name", "DeviceName", "DevicePathName",
                                 "DeviceSubType", "LogicalID", "NetworkID", "NetworkID64", "PortID"};
// The full list without DevicePathName, NetworkID64 and PortID. makeAdapter skips what is absent,
// so those fields keep their initial values.
const char* const kShortList[] = {"IPAddress", "SubnetMask", "Name", "DeviceName", "DeviceSubType",
                                  "LogicalID", "NetworkID"};

void* openLibrary(const char* path)
{
    void* h = dlopen(path, RTLD_LAZY);
    if (h == nullptr) {
        // dlerror clears its state when read, so the text is fetched once and kept.
        const char* why = dlerror();
        fprintf(stderr,
                ext_msg(40, 16,
                        "%1$s: 2512-690 Unable to open the file %2$s for processing: %3$s. Verify that CLMX is "
                        "installed.\n"),
                ext_name, path, why != nullptr ? why : "");
    }
    return h;
}

// The address of symbol in the library at path; NULL after 2512-691.
void* lookUp(void* library, const char* symbol, const char* path)
{
    // Clears an older error. dlsym may return NULL for a symbol that exists, so the dlerror call
    // after it decides whether the lookup failed.
    dlerror();
    void* address = dlsym(library, symbol);
    const char* why = dlerror();
    if (why == nullptr)
        return address;
    fprintf(stderr,
            ext_msg(40, 17, "%1$s: 2512-691 Unable to obtain address of \"%2$s\" symbol in CLMX library %3$s: %4$s.\n"),
            ext_name, symbol, path, why);
    return nullptr;
}

// Fn is deduced from the member, and the cast cannot check it: the typedef in clmx_layer.h must
// match the library's real call. A null address counts as failure, so after a successful load no
// bound pointer is null.
template <typename Fn>
bool bind(Fn& fn, void* library, const char* symbol, const char* path)
{
    void* address = lookUp(library, symbol, path);
    if (address == nullptr)
        return false;
    fn = reinterpret_cast<Fn>(address);
    return true;
}

// The type guards the union: the caller reads the member that belongs to the type it asked for. A
// LogicalID reported as MC_TYPE_UINT32 when MC_TYPE_INT32 is wanted therefore counts as absent.
// The first entry with the name decides.
const mc_attribute_t* attribute(const mc_query_rsp_t& item, const char* name, int type)
{
    for (uint32_t i = 0; i < item.mc_attr_count; i++) {
        const mc_attribute_t& at = item.mc_attrs[i];
        if (at.mc_at_name != nullptr && strcmp(at.mc_at_name, name) == 0)
            return at.mc_at_dtype == type ? &at : nullptr;
    }
    return nullptr;
}

// Leaves out unchanged when the attribute is absent, has another type or holds a null pointer.
void text(const mc_query_rsp_t& item, const char* name, string& out)
{
    const mc_attribute_t* at = attribute(item, name, MC_TYPE_STRING);
    if (at != nullptr && at->mc_at_value.ptr_char != nullptr)
        out = at->mc_at_value.ptr_char;
}

// The new record passes to the caller, who links it into the chain. The types asked for here must
// match the union members read.
myAdapter* makeAdapter(const mc_query_rsp_t& item)
{
    myAdapter* a = new myAdapter;
    text(item, "Name", a->Name);
    text(item, "IPAddress", a->IPAddress);
    text(item, "SubnetMask", a->SubnetMask);
    text(item, "DeviceName", a->DeviceName);
    text(item, "DevicePathName", a->DevicePathName);
    if (const mc_attribute_t* at = attribute(item, "DeviceSubType", MC_TYPE_UINT32))
        a->DeviceSubType = at->mc_at_value.val_uint32;
    if (const mc_attribute_t* at = attribute(item, "LogicalID", MC_TYPE_INT32))
        a->LogicalID = at->mc_at_value.val_int32;
    if (const mc_attribute_t* at = attribute(item, "NetworkID", MC_TYPE_UINT32))
        a->NetworkID = at->mc_at_value.val_uint32;
    if (const mc_attribute_t* at = attribute(item, "NetworkID64", MC_TYPE_UINT64))
        a->NetworkID64 = at->mc_at_value.val_uint64;
    if (const mc_attribute_t* at = attribute(item, "PortID", MC_TYPE_UINT32))
        a->PortID = at->mc_at_value.val_uint32;
    return a;
}

// Gives "" for a missing text, so that %s never receives a null pointer.
const char* errorMessage(const mc_query_rsp_t& item)
{
    return item.mc_errnum.mc_error_msg != nullptr ? item.mc_errnum.mc_error_msg : "";
}

}  // namespace

// Handles are null where load() stopped early. The bound calls are invalid afterwards, so the
// session has to be ended before the layer is destroyed.
ClmxLayer::~ClmxLayer()
{
    if (cu != nullptr)
        dlclose(cu);
    if (mc != nullptr)
        dlclose(mc);
}

int ClmxLayer::load()
{
    const char* mcPath = QV_PATH_CLMX_MC_LIB;
    const char* cuPath = QV_PATH_CLMX_CU_LIB;
    mc = openLibrary(mcPath);
    if (mc == nullptr)
        return 20;
    // The || chain stops at the first missing symbol, so one failure gives one message. The open
    // handle stays in mc for the destructor.
    if (!bind(start_session, mc, "mc_start_session_2", mcPath) || !bind(query, mc, "mc_query_p_select_bp_1", mcPath) ||
        !bind(free_response, mc, "mc_free_response_1", mcPath) || !bind(end_session, mc, "mc_end_session_1", mcPath))
        return 21;
    cu = openLibrary(cuPath);
    if (cu == nullptr)
        return 20;
    if (!bind(get_cluster_info, cu, "cu_get_cluster_info_1", cuPath) || !bind(get_error, cu, "cu_get_error_1", cuPath) ||
        !bind(rel_error, cu, "cu_rel_error_1", cuPath) || !bind(get_errmsg, cu, "cu_get_errmsg_1", cuPath) ||
        !bind(rel_errmsg, cu, "cu_rel_errmsg_1", cuPath))
        return 21;
    return 0;
}

string ClmxLayer::errorText()
{
    cu_error_t* error = nullptr;
    get_error(&error);
    char* message = nullptr;
    get_errmsg(error, &message);
    // The result is built before rel_errmsg, since message may not be used after its release.
    string result(message != nullptr ? message : "");
    rel_errmsg(message);
    rel_error(error);
    return result;
}

string node_selection(const char* nodeName)
{
    // A node named a"b gives NodeNameList == "a\"b"; unescaped, the quote would end the string
    // early.
    string s = "NodeNameList == \"";
    for (const char* p = nodeName; *p != '\0'; p++) {
        if (*p == '"' || *p == '\\')
            s += '\\';
        s += *p;
    }
    s += '"';
    return s;
}

int query_adapters(ClmxLayer& layer, mc_sess_hndl_t session, myMachine* m)
{
    string selection = node_selection(m->name.data());
    const char* const* attrs = kFullList;
    uint32_t attrCount = sizeof kFullList / sizeof kFullList[0];
    // At most two rounds: the retry needs attrs to be kFullList and sets it to kShortList, so a
    // second 0x30025 is reported as an error.
    for (;;) {
        mc_query_rsp_t* response = nullptr;
        uint32_t count = 0;
        int rc = layer.query(session, &response, &count, "Brennix.NetworkInterface", selection.data(),
                             const_cast<const char**>(attrs), attrCount);
        if (rc != 0) {
            string why = layer.errorText();
            fprintf(stderr,
                    ext_msg(40, 8,
                            "%1$s: 2512-682 Unable to query OSI \"%2$s\" for Brennix.NetworkInterface data. "
                            "mc_query_p_select_bp returned error code = %3$d and error message:\n%4$s\n"),
                    ext_name, m->name.data(), rc, why.data());
            return 5;
        }
        // Only the first item is tested for an error. A count of 0 is no failure and leaves the
        // machine without adapters.
        if (count > 0 && response[0].mc_errnum.mc_error != 0) {
            int code = response[0].mc_errnum.mc_error;
            if (code == MC_ERRNUM_UNKNOWN_ATTRIBUTE && attrs == kFullList) {
                layer.free_response(response);
                attrs = kShortList;
                attrCount = sizeof kShortList / sizeof kShortList[0];
                continue;
            }
            fprintf(stderr,
                    ext_msg(40, 9,
                            "%1$s: 2512-683 Unable to query OSI \"%2$s\" for Brennix.NetworkInterface data. "
                            "mc_query_p_select_bp returned successfully but retrieved data contains error code = "
                            "%3$d and error message:\n%4$s\n"),
                    ext_name, m->name.data(), code, errorMessage(response[0]));
            // Released only after the message, whose text lies in the response.
            layer.free_response(response);
            return 6;
        }
        // tail points at the link to fill next, which keeps the reported order without a special
        // case for the first adapter. The chain is expected to be empty here.
        myAdapter** tail = &m->adapters;
        for (uint32_t i = 0; i < count; i++) {
            *tail = makeAdapter(response[i]);
            tail = &(*tail)->next;
        }
        if (response != nullptr)
            layer.free_response(response);
        return 0;
    }
}
