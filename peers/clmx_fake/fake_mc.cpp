// libnm_mc.so of the fake cluster technology layer: sessions and the select queries of the
// node and network interface resources, answered from the fixture.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clmx_layer.h"
#include "fixture.h"

// Answers the select queries with arrays built from the fixture. A query fills a Response,
// hand_out() links its items to their attributes and parks it in a map under the address of the
// first item, and that address is what the caller holds until mc_free_response_1. Requested
// failures take two forms: the call itself fails through fail(), which records the error in the
// other library, or the call returns 0 and its single item carries the error. Text values point
// into the fixture, which lives as long as the process.
struct mc_session {
    int scope;
};

namespace {

// What one response hands out, kept until mc_free_response_1.
struct Response {
    std::vector<mc_query_rsp_t> items;
    // attrs[i] belongs to items[i], so every push to one vector needs a push to the other;
    // hand_out() indexes both with the same i.
    std::vector<std::vector<mc_attribute_t>> attrs;
    std::vector<std::string> names;   // attribute names, stable storage
};

std::map<mc_query_rsp_t*, std::unique_ptr<Response>>& responses()
{
    static std::map<mc_query_rsp_t*, std::unique_ptr<Response>> r;
    return r;
}

int fail(int code, const std::string& call)
{
    // The error is recorded before the code goes back, so the caller can fetch the text as soon as
    // it sees the nonzero return.
    std::string text = "fake layer: " + call + " failed as asked";
    clmx_fake_set_error(code, text.c_str());
    return code;
}

// The node name of a selection "NodeNameList == \"<name>\"" ('\' escapes the next
// character); false when the text has another form.
bool selectedNode(const char* selection, std::string& node)
{
    const std::string prefix = "NodeNameList == \"";
    if (selection == nullptr)
        return false;
    std::string s(selection);
    if (s.compare(0, prefix.size(), prefix) != 0)
        return false;
    node.clear();
    // For NodeNameList == "a\"b" the loop takes a, then the backslash makes it copy the quote as
    // text, then b, and the last quote ends the name: a"b.
    for (size_t i = prefix.size(); i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            node += s[++i];
        } else if (s[i] == '"') {
            // The first unescaped quote must be the last character; a selection with a further
            // condition after the name is refused.
            return i + 1 == s.size();
        } else {
            node += s[i];
        }
    }
    return false;
}

mc_query_rsp_t* hand_out(std::unique_ptr<Response> r, uint32_t* count)
{
    // The pointers are set only now, when both vectors have their final size; set while the
    // vectors were still growing, they could be left pointing at freed storage.
    for (size_t i = 0; i < r->items.size(); i++) {
        r->items[i].mc_attrs = r->attrs[i].empty() ? nullptr : r->attrs[i].data();
        r->items[i].mc_attr_count = static_cast<uint32_t>(r->attrs[i].size());
    }
    *count = static_cast<uint32_t>(r->items.size());
    // With no items the caller gets null and a count of 0, and the Response is destroyed here, so
    // there is nothing to free later.
    if (r->items.empty())
        return nullptr;
    mc_query_rsp_t* first = r->items.data();
    // Moving the unique_ptr does not move the item array, so first stays valid as both key and
    // result.
    responses()[first] = std::move(r);
    return first;
}

mc_query_rsp_t* errorResponse(int code, const char* text, uint32_t* count)
{
    std::unique_ptr<Response> r(new Response);
    // The text is passed on as a pointer; the callers give string literals, which outlive the
    // response.
    r->items.push_back(mc_query_rsp_t{{code, text}, nullptr, 0});
    r->attrs.emplace_back();
    return hand_out(std::move(r), count);
}

bool asked(const char** attrs, uint32_t n, const std::string& name)
{
    for (uint32_t i = 0; i < n; i++)
        if (attrs[i] != nullptr && name == attrs[i])
            return true;
    return false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int mc_start_session_2(void*, void*, int scope, mc_sess_hndl_t* session)
{
    clmx_fake::log("mc_start_session scope=" + std::to_string(scope));
    if (clmx_fake::failing("mc_start_session"))
        return fail(11, "mc_start_session");
    *session = new mc_session{scope};
    return 0;
}

__attribute__((visibility("default"))) int mc_query_p_select_bp_1(mc_sess_hndl_t session, mc_query_rsp_t** response,
                                                                  uint32_t* count, const char* rclass,
                                                                  const char* selection, const char** attrs,
                                                                  uint32_t attrCount)
{
    std::string line = std::string("query ") + (rclass ? rclass : "(null)") + " selection=" +
                       (selection ? selection : "(null)") + " attrs=";
    for (uint32_t i = 0; i < attrCount; i++)
        line += std::string(i ? "," : "") + attrs[i];
    clmx_fake::log(line);
    *response = nullptr;
    *count = 0;
    if (session == nullptr)
        return fail(30, "mc_query_p_select_bp (no session)");
    const clmx_fake::Fixture& f = clmx_fake::fixture();
    std::string cls = rclass ? rclass : "";
    if (cls == "Brennix.PeerNode") {
        if (clmx_fake::failing("peernode_call"))
            return fail(21, "mc_query_p_select_bp");
        // Here the call succeeds and the error sits in the response, so a client has to check the
        // items as well as the return value.
        if (clmx_fake::failing("peernode_response")) {
            *response = errorResponse(0x30004, "fake layer: Brennix.PeerNode response error as asked", count);
            return 0;
        }
        std::unique_ptr<Response> r(new Response);
        // Every item's attribute name points into names[0], so the vector must not grow after the
        // loop has begun.
        r->names.reserve(1);
        r->names.push_back("Name");
        for (const std::string& n : f.nodes) {
            r->items.push_back(mc_query_rsp_t{{0, nullptr}, nullptr, 0});
            mc_attribute_t at;
            at.mc_at_name = r->names[0].c_str();
            at.mc_at_dtype = MC_TYPE_STRING;
            at.mc_at_value.ptr_char = n.c_str();
            r->attrs.push_back({at});
        }
        *response = hand_out(std::move(r), count);
        return 0;
    }
    if (cls != "Brennix.NetworkInterface")
        return fail(32, "mc_query_p_select_bp (unknown resource class)");
    std::string node;
    if (!selectedNode(selection, node))
        return fail(31, "mc_query_p_select_bp (selection not understood)");
    if (clmx_fake::failing("interface_call", node))
        return fail(22, "mc_query_p_select_bp");
    if (clmx_fake::failing("interface_response", node)) {
        *response = errorResponse(0x30008, "fake layer: Brennix.NetworkInterface response error as asked", count);
        return 0;
    }
    // Only a query that asks for DevicePathName gets this error, so a client that repeats the
    // query without that attribute is answered normally.
    if (asked(attrs, attrCount, "DevicePathName") && clmx_fake::failing("full_list", node)) {
        *response = errorResponse(MC_ERRNUM_UNKNOWN_ATTRIBUTE, "fake layer: unknown attribute DevicePathName", count);
        return 0;
    }
    std::unique_ptr<Response> r(new Response);
    for (const clmx_fake::Interface& i : f.interfaces) {
        if (i.node != node)
            continue;
        r->items.push_back(mc_query_rsp_t{{0, nullptr}, nullptr, 0});
        std::vector<mc_attribute_t> list;
        // Attributes come out in fixture order, not in the order asked, and one missing from the
        // fixture is simply absent.
        for (const clmx_fake::Attribute& a : i.attrs) {
            if (!asked(attrs, attrCount, a.name))
                continue;
            mc_attribute_t at;
            at.mc_at_name = a.name.c_str();
            at.mc_at_dtype = a.type;
            switch (a.type) {
            case MC_TYPE_STRING:
                at.mc_at_value.ptr_char = a.text.c_str();
                break;
            case MC_TYPE_UINT32:
                at.mc_at_value.val_uint32 = static_cast<uint32_t>(a.number);
                break;
            case MC_TYPE_INT32:
                // The fixture number is held as unsigned 64 bits: "-1" is read as all ones, cut to
                // 0xFFFFFFFF here and turned back into -1.
                at.mc_at_value.val_int32 = static_cast<int32_t>(static_cast<uint32_t>(a.number));
                break;
            default:
                at.mc_at_value.val_uint64 = a.number;
                break;
            }
            list.push_back(at);
        }
        // Pushed even when the list is empty, to keep the index in step with items; such an item
        // gets a null attribute pointer and a count of 0.
        r->attrs.push_back(list);
    }
    *response = hand_out(std::move(r), count);
    return 0;
}

__attribute__((visibility("default"))) int mc_free_response_1(mc_query_rsp_t* response)
{
    clmx_fake::log("mc_free_response");
    // Erasing the entry destroys the items and attribute arrays together; a pointer that is not a
    // key, null included, changes nothing.
    responses().erase(response);
    return 0;
}

__attribute__((visibility("default"))) int mc_end_session_1(mc_sess_hndl_t session)
{
    clmx_fake::log("mc_end_session");
    bool failed = clmx_fake::failing("mc_end_session");
    // The session is released even when the call is to report a failure, so the caller must not
    // use or end it again.
    delete session;
    return failed ? fail(13, "mc_end_session") : 0;
}

}  // extern "C"
