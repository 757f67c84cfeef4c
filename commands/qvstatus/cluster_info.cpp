// qvstatus -C: the multicluster configuration as the schedds that carry multicluster traffic
// report it, cluster by cluster. Without a host list only the first schedd that answers is
// used. In a single cluster it says so and lists nothing.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd_frame.h"
#include "machine.h"
#include "mcluster_lines.h"
#include "qv_machine.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/records.h"
#include "qvstatus.h"

namespace {

// Asks one schedd after another for the multicluster configuration and prints what each reports.
// ProcessClusterInfo first makes sure there is a multicluster, then settles the target cluster and
// the schedds, either the given hosts or those found by gatewaySchedds. A single query object
// serves all requests and is emptied before each one. A schedd that fails sets the return code and
// the loop moves on. Machine and multicluster objects obtained on the way are counted references,
// released once they have been used.
bool haveMulticluster()
{
    QvCluster* local = QvConfig::this_cluster;
    if (local == nullptr)
        return false;
    QvMCluster* mc = local->getMCluster();
    if (mc == nullptr)
        return false;
    mc->rel_ref("ProcessClusterInfo");
    return true;
}

// The schedds to ask without a host list, as names.
std::vector<string> gatewaySchedds(string& target, bool local)
{
    SimpleVector<QvMachine*> list;
    std::vector<string> out;
    if (local) {
        // A nonzero result means no usable list, and this machine itself then stands in as the
        // schedd to ask. The remote branch has no such substitute, so its list can stay empty.
        if (getLocalOutboundScheddList(target, list) != 0) {
            QvMachine* me = QvMachine::locate(qv_local_hostname());
            if (me != nullptr)
                list.insert(me);
        }
    } else {
        string why;
        getRemoteInboundScheddList(target, list, why);
    }
    for (int i = 0; i < list.size(); i++) {
        // The name is taken before the reference is released; after that the machine object must
        // not be touched, so only names leave this function.
        out.push_back(list[i]->name);
        list[i]->rel_ref("ProcessClusterInfo");
    }
    return out;
}

}  // namespace

void ProcessClusterInfo(char** hosts)
{
    if (!haveMulticluster()) {
        dprintfx(CMD_MSG, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
        return;
    }
    string localName = QvConfig::this_cluster->name;
    const char* env = getenv("QV_CLUSTER_LIST");
    // A non-empty QV_CLUSTER_LIST takes the place of the local cluster's name. The comparison with
    // localName further down then picks outbound schedds for the local cluster and inbound ones
    // for another.
    string target = (env != nullptr && *env) ? string(env) : localName;
    QV_element* q = qv_query(MCLUSTERS);
    if (q == nullptr)
        InternalErrors();

    std::vector<string> schedds;
    // A host list from the user is worked through to its end; without one, a single answer is
    // enough.
    bool firstOnly = hosts == nullptr;
    if (hosts != nullptr)
        for (char** h = hosts; *h != nullptr; h++)
            schedds.push_back(string(*h));
    else
        schedds = gatewaySchedds(target, target == localName);
    if (schedds.empty())
        dprintfx(CMD_MSG, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName, target.data());

    for (const string& schedd : schedds) {
        dprintfx(CMD_MSG, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n", MyName,
                 schedd.data(), target.data());
        // Drops the objects of the previous schedd, since q is used again for the next one.
        qv_free_objs(q);
        if (qv_set_request(q, QUERY_ALL, nullptr, 0) != 0)
            InternalErrors();
        int count = 0, err = 0;
        QV_element* obj = qv_get_objs(q, QV_SCHEDD, schedd.data(), &count, &err);
        // Getting no object is a failure only with a negative code other than QV_API_NO_OBJECTS. A
        // schedd with nothing to report counts as having answered.
        if (obj == nullptr && err < 0 && err != QV_API_NO_OBJECTS) {
            dprintfx(CMD_MSG, 15, 135,
                     "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster "
                     "\"%3$s\".\n",
                     MyName, schedd.data(), target.data());
            set_rc(1);
            qv_error(nullptr, 1);
            continue;
        }
        bool skip = false;
        if (obj != nullptr && !target.empty()) {
            char* name = nullptr;
            int local = 0;
            qv_get_data(obj, QV_MClusterName, &name);
            qv_get_data(obj, QV_MClusterLocal, &local);
            // Guards against printing another cluster's data under the target's name: if the
            // target is "east" and the first object says its local cluster is "west", the mismatch
            // is reported and nothing from this schedd is printed.
            if (local && name != nullptr && !(string(name) == target)) {
                dprintfx(CMD_MSG, 15, 157,
                         "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster \"%4$s\".\n\n",
                         MyName, schedd.data(), name, target.data());
                skip = true;
            }
            // qv_get_data hands over the name, so it is freed here; it is still null if none was
            // delivered.
            free(name);
        }
        for (; obj != nullptr && !skip; obj = qv_next_obj(q))
            PrintMClusterLines(obj);
        const char* version = qv_mcluster_version(q);
        if (!skip && !target.empty() && version != nullptr && *version) {
            dprintfx(CMD_MSG, 15, 233, "\n%1$s schedd gateway Version:\n", target.data());
            dprintfx(CMD_MSG, 15, 234, "%1$s:   %2$s\n", schedd.data(), version);
        }
        // Reached only by a schedd that answered, because the failure branch continues past it.
        // Without a host list the candidates are thus tried in turn until one replies.
        if (firstOnly)
            break;
    }
    qv_free_objs(q);
    qv_deallocate(q);
}
