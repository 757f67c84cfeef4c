// The fake cluster technology layer of the tests: the fixture it answers from and the switch
// that makes a named call fail.
//
// QV_CLMX_FIXTURE names the fixture file, one record a line ('#' starts a comment):
//   cluster <name> <id>
//   node <name>
//   interface <node> <Attribute>=<value> ...
// with the attributes Name, IPAddress, SubnetMask, DeviceName, DevicePathName (texts) and
// DeviceSubType, LogicalID, NetworkID, NetworkID64, PortID (numbers, decimal or 0x hex). An
// attribute left out is not reported.
//
// QV_CLMX_FAIL holds comma-separated failures: cu_get_cluster_info, mc_start_session,
// mc_end_session, peernode_call, peernode_response, interface_call:<node>,
// interface_response:<node>, and full_list or full_list:<node> (the full attribute list of
// the interface query is answered with 0x30025, as by an older layer).
//
// QV_CLMX_LOG, when set, names a file to which every call is appended as one line.
#ifndef QV_PEERS_CLMX_FAKE_FIXTURE_H
#define QV_PEERS_CLMX_FAKE_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace clmx_fake {

struct Attribute {
    std::string name;
    int type;          // mc_data_type_t
    std::string text;
    uint64_t number;
};

struct Interface {
    std::string node;
    std::vector<Attribute> attrs;
};

struct Fixture {
    bool loaded = false;
    std::string clusterName, clusterId;
    std::vector<std::string> nodes;
    std::vector<Interface> interfaces;
};

// The fixture of QV_CLMX_FIXTURE, read once.
const Fixture& fixture();
// True when QV_CLMX_FAIL names failure (exactly, or as "<failure>:<node>" with node given).
bool failing(const char* failure, const std::string& node = std::string());
// Appends a line to QV_CLMX_LOG.
void log(const std::string& line);

}  // namespace clmx_fake

// Exported by libnm_cu.so for libnm_mc.so: records the error that cu_get_error_1 reports next.
extern "C" void clmx_fake_set_error(int code, const char* text);

#endif
