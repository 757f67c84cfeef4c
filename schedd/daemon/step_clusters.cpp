// The cluster list of a scale-across step: its operations and what the step adds to its own
// encoding and decoding (the spool, the central manager, querying clients).
#include <cstring>

#include "qm_job.h"
#include "qv/context_list.h"
#include "qv/list_route_common.h"
#include "qv_config.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/node_machine_usage.h"
#include "qvapi/records.h"
#include "qvapi/step_parts.h"

namespace {

// Keeps the clusters of a step as a list of associations, each pairing a cluster with an attribute
// object, and routes that list with the step. The list is created on first use by getStepClusters,
// and the other methods treat a missing list as an empty one. A spool encode writes the whole list
// and decode reads it back, dropping clusters that cannot be resolved or have no job map. The
// central manager and query routes send just the clusters whose attribute holds a job map,
// followed by machine and initiator totals for the former or by the attributes for the latter.
enum {
    SPEC_MC_CLUSTER_LIST = 40120,
    SPEC_SA_CLUSTERS = 40121,
    SPEC_SA_MACHINE_COUNT = 40123,
    SPEC_SA_INITIATORS = 40124,
    SPEC_MC_CLUSTER_ATTRIBUTES = 40126
};

const unsigned int kRouteToCM = 0x23000000u | 25u;

const char* const kEncode = "virtual int QmStep::encode(QvStream&)";

// The code, traced as the step's scale-across additions trace it.
int route_code(QvStream& s, int code)
{
    if (dprintf_flag_is_set(D_XDR))
        dprintfx(D_XDR, "SDO encode var: %s(%d)\n", specification_name(code), code);
    int c = code;
    return s.route(c);
}

// Routes the code first and the value after it; if the code fails, the value is not sent and 0 is
// returned.
int route_int_item(QvStream& s, int code, int value)
{
    if (!route_code(s, code))
        return 0;
    return qv_list_route_int_element(s, value);
}

// The initiators of one instance of the node: its tasks' instances (a parallel step's master
// task is not an initiator).
int initiator_count(Node* n)
{
    int count = 0;
    UiLink<Task>* tc = nullptr;
    // A node with one type 1 task of 1 instance and another task of 4 instances gives 4.
    while (Task* t = n->tasks.list.next(tc))
        if (t->type != 1)
            count += t->instance_count;
    return count;
}

// Releasing an association: its attribute and its cluster lose the references it held.
void release(QmStepClusterList::AttributedAssociation* a)
{
    delete a;
}

}  // namespace

// Resolves each item's key to an association before its contents are read, so that they land in
// the right cluster and attribute.
int QmStepClusterList::decode(QV_Specification code, QvStream& s)
{
    if (code != QV_ALIST_ITEMS)
        return AttributedList<QvMCluster, QmClusterAttribute>::decode(code, s);
    return qv_list_decode_items(s, ".end of attributed list.", [&](Element* key, int mode) {
        cursor_t cur = nullptr;
        AttributedAssociation* found = nullptr;
        // Modes 1 and 2 look for an entry already in the list. Mode 2 stops there, while mode 1
        // falls through to the registry; other modes go to the registry at once.
        if (mode == 1 || mode == 2)
            found = find_match(key, cur);
        if (found == nullptr && mode != 2)
            found = registry_step(key, cur, 0);
        if (found == nullptr && mode != 2) {
            // Not configured (any more): read past it.
            string name;
            if (key != nullptr && key->type() == QV_STRING)
                key->to_string(name);
            // A key that is not a string is recorded too, with no name. QmStep::decode reports
            // these entries, as the step's id is known there and not here.
            skipped.push_back(name);
        }
        QvMCluster* obj = found != nullptr ? found->object : nullptr;
        QmClusterAttribute* attr = found != nullptr ? found->attribute : nullptr;
        // Both halves are decoded even when nothing was found, because the next item begins only
        // after them. The attribute is left unread if the object did not decode.
        int result = decode_target(s, obj, found != nullptr);
        if (result == 1)
            result &= decode_target(s, attr, found != nullptr);
        return result;
    });
}

bool QmStep::isScaleAcross()
{
    return step_vars != nullptr && (step_vars->sv_flags & QV_SV_SCALE_ACROSS) != 0;
}

QmStepClusterList* QmStep::getStepClusters()
{
    // Adding and decoding come through here and so cannot meet a null list. The reading methods
    // test cluster_list themselves, so that a mere look does not create one.
    if (cluster_list == nullptr)
        cluster_list = new QmStepClusterList();
    return cluster_list;
}

QvMCluster* QmStep::firstStepCluster(QmStepClusterCursor& pos)
{
    if (cluster_list == nullptr)
        return nullptr;
    // Whatever the caller's cursor held is discarded, so the walk starts at the front of the list.
    pos = nullptr;
    return nextStepCluster(pos);
}

QvMCluster* QmStep::nextStepCluster(QmStepClusterCursor& pos)
{
    if (cluster_list == nullptr)
        return nullptr;
    QmStepClusterList::AttributedAssociation* a = cluster_list->associations.next(pos);
    return a != nullptr ? a->object : nullptr;
}

QmClusterAttribute* QmStep::clusterAttribute(QmStepClusterCursor& pos)
{
    // The cursor must stand on an entry, as it does after firstStepCluster, nextStepCluster or
    // stepCluster has returned a cluster.
    if (cluster_list == nullptr || pos == nullptr || pos->element == nullptr)
        return nullptr;
    return pos->element->attribute;
}

// On a match the cursor is left on the entry found; removeStepCluster by name relies on this to
// reach the association.
QvMCluster* QmStep::stepCluster(const string& name, QmStepClusterCursor& pos)
{
    for (QvMCluster* c = firstStepCluster(pos); c != nullptr; c = nextStepCluster(pos))
        if (c->id() == name)
            return c;
    return nullptr;
}

void QmStep::addStepCluster(QvMCluster* cluster)
{
    if (cluster == nullptr)
        return;
    QmStepClusterList* list = getStepClusters();
    QmStepClusterCursor cur = nullptr;
    // Duplicates are recognised by pointer, not by name: adding the same object twice leaves one
    // entry.
    while (QmStepClusterList::AttributedAssociation* a = list->associations.next(cur))
        if (a->object == cluster)
            return;
    QmClusterAttribute* attr = new QmClusterAttribute();
    // Until the new attribute holds a job map, the entry is left out of the central manager and
    // query routes, and prepareStepClusters would remove it.
    list->associations.insert_last(new QmStepClusterList::AttributedAssociation(*cluster, attr), cur);
}

void QmStep::addStepClusters(const std::vector<QvMCluster*>& clusters)
{
    for (QvMCluster* c : clusters)
        addStepCluster(c);
}

void QmStep::addStepCluster(const string& name)
{
    static const char* const fn = "void QmStep::addStepCluster(string&)";
    QvCluster* local = QvConfig::this_cluster;
    QvMCluster* view = local != nullptr ? local->getMCluster() : nullptr;
    if (view == nullptr)
        return;
    // Names are resolved through the local cluster's view; a name it does not know adds nothing
    // and is not reported.
    QvMCluster* c = view->getRemoteCluster(name);
    if (c != nullptr) {
        addStepCluster(c);
        // The lookup's own reference is given back once the association has been made, since the
        // association holds one of its own.
        c->rel_ref(fn);
    }
    view->rel_ref(fn);
}

void QmStep::addStepClusters(const std::vector<string>& names)
{
    for (const string& n : names)
        addStepCluster(n);
}

void QmStep::removeStepCluster(QvMCluster* cluster)
{
    if (cluster_list == nullptr)
        return;
    QmStepClusterCursor cur = nullptr;
    while (QmStepClusterList::AttributedAssociation* a = cluster_list->associations.next(cur))
        if (a->object == cluster) {
            cluster_list->associations.delete_next(cur);
            // The association is unlinked before it is deleted, so the list does not keep a
            // pointer to a deleted object.
            release(a);
            return;
        }
}

void QmStep::removeStepClusters(const std::vector<QvMCluster*>& clusters)
{
    if (cluster_list == nullptr)
        return;
    for (QvMCluster* c : clusters)
        removeStepCluster(c);
}

void QmStep::removeStepCluster(const string& name)
{
    QmStepClusterCursor cur = nullptr;
    if (stepCluster(name, cur) == nullptr)
        return;
    // The association is read from the cursor's link while that link is still in the list.
    QmStepClusterList::AttributedAssociation* a = cur->element;
    cluster_list->associations.delete_next(cur);
    release(a);
}

void QmStep::removeStepClusters(const std::vector<string>& names)
{
    if (cluster_list == nullptr)
        return;
    for (const string& n : names)
        removeStepCluster(n);
}

void QmStep::removeAllStepClusters()
{
    if (cluster_list == nullptr)
        return;
    // The associations go but the list object stays, so a later spool encode of a scale-across
    // step still writes a list, now empty.
    while (cluster_list->associations.count > 0)
        release(cluster_list->associations.delete_first());
}

void QmStep::prepareStepClusters()
{
    if (cluster_list == nullptr)
        return;
    QmStepClusterCursor cur = nullptr;
    while (QmStepClusterList::AttributedAssociation* a = cluster_list->associations.next(cur))
        if (a->attribute == nullptr || !a->attribute->hasJobMap()) {
            // The walk goes on with the same cursor after the removal, so it depends on
            // delete_next leaving the cursor usable.
            cluster_list->associations.delete_next(cur);
            release(a);
        }
}

void QmStep::markClusterStates(int st)
{
    if (cluster_list == nullptr)
        return;
    QmStepClusterCursor cur = nullptr;
    while (QmStepClusterList::AttributedAssociation* a = cluster_list->associations.next(cur))
        if (a->attribute != nullptr)
            a->attribute->state = st;
}

int QmStep::encode(QvStream& s)
{
    // The base step's data comes first; if it fails, none of the additions below are written.
    int rc = Step::encode(s);
    if (rc == 0)
        return rc;
    unsigned int flag = s.route_flag;
    if (flag == QV_ROUTE_FLAG_SPOOL) {
        // The spool form takes the list as it is, including clusters with no job map; those are
        // removed when it is read back.
        if (!isScaleAcross() || cluster_list == nullptr)
            return rc;
        rc &= route_code(s, SPEC_SA_CLUSTERS);
        if (rc)
            rc &= s.route(static_cast<Element*>(cluster_list));
        qv_list_trace_variable(rc, SPEC_SA_CLUSTERS, kEncode);
        return rc;
    }
    if (flag != kRouteToCM && flag != QM_ROUTE_QUERY_ANSWER)
        return rc;

    // The clusters that sent their job map, in list order, with their attributes.
    ContextList<QvMCluster> clusters;
    ContextList<QmClusterAttribute> attrs;
    // Both local lists borrow their pointers from the associations, so they must not own them when
    // they go out of scope.
    clusters.ownsElements = 0;
    attrs.ownsElements = 0;
    if (cluster_list != nullptr) {
        QmStepClusterCursor cur = nullptr;
        typename ContextList<QvMCluster>::cursor_t cc = nullptr;
        typename ContextList<QmClusterAttribute>::cursor_t ac = nullptr;
        while (QmStepClusterList::AttributedAssociation* a = cluster_list->associations.next(cur)) {
            if (a->attribute == nullptr || !a->attribute->hasJobMap())
                continue;
            // The two lists grow in step, so the attribute at a given position belongs to the
            // cluster at the same position.
            clusters.insert_last(a->object, cc);
            attrs.insert_last(a->attribute, ac);
        }
    }
    // With no qualifying cluster no code is written at all, not even for an empty list.
    if (clusters.list.count == 0)
        return rc;
    rc &= route_code(s, SPEC_MC_CLUSTER_LIST);
    if (rc)
        rc &= s.route(static_cast<Element*>(&clusters));
    if (rc == 0)
        return rc;
    if (flag == QM_ROUTE_QUERY_ANSWER) {
        rc &= route_code(s, SPEC_MC_CLUSTER_ATTRIBUTES);
        if (rc)
            rc &= s.route(static_cast<Element*>(&attrs));
        return rc;
    }
    int machineCount = 0;
    int initiators = 0;
    UiLink<Node>* nc = nullptr;
    while (Node* n = nodes.list.next(nc)) {
        int perInstance = initiator_count(n);
        AttributedList<QvMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machines.associations.next(mc)) {
            machineCount++;
            // A node with 4 initiators per instance, on two machines with counts 1 and 2, adds 2
            // machines and 4 + 8 = 12 initiators. A machine used by two nodes is counted twice,
            // and one with no attribute adds no initiators.
            if (a->attribute != nullptr)
                initiators += a->attribute->count * perInstance;
        }
    }
    // Totals of zero are left out of the stream.
    if (machineCount > 0)
        rc &= route_int_item(s, SPEC_SA_MACHINE_COUNT, machineCount);
    if (rc && initiators > 0)
        rc &= route_int_item(s, SPEC_SA_INITIATORS, initiators);
    return rc;
}

int QmStep::decode(QV_Specification code, QvStream& s)
{
    if (code != SPEC_SA_CLUSTERS)
        return Step::decode(code, s);
    QmStepClusterList* list = getStepClusters();
    Element* e = list;
    // The decoder is given the step's own list, so the items are read into it and not into a new
    // one.
    int ok = Element::route_decode(s, e);
    for (const string& name : list->skipped)
        dprintfx(D_ALWAYS, "SA: Step %s names the cluster %s, which is not configured; the cluster is dropped "
                           "from the step.\n",
                 step_id.data(), name.data());
    // Cleared once reported, so that a further decode into this list does not log the same names
    // again.
    list->skipped.clear();
    // Runs after a successful spool read only; a list from another route keeps its clusters
    // without a job map.
    if (ok && s.route_flag == QV_ROUTE_FLAG_SPOOL)
        prepareStepClusters();
    return ok;
}
