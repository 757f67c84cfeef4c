// Bodies of the named records and the cluster records.
#include <map>
#include <mutex>
#include <string>

#include "qvapi/base/dprintf.h"
#include "qvapi/records.h"
#include "record_codec.h"

namespace {

// Implements records known by a single id, a process-wide table of QvMCluster objects by name, and
// the codecs of QvCluster and ClusterInfo. The named records route their id by hand as a code and
// a string element, while the two cluster records leave encode, insert and fetch to the shared
// field-table templates. QvCluster::getMCluster links both halves by looking its name up in the
// table. One mutex guards that table, and each entry in it holds a reference until clear_registry
// runs.
bool text_of(Element* key, string& out)
{
    if (key == nullptr || key->type() != QV_STRING)
        return false;
    key->to_string(out);
    return true;
}

int route_pair(QvStream& s, int code, Element* e)
{
    // The code is a by-value parameter, so the stream can take it by reference without touching
    // the caller's id_code_. A null element yields 0 with nothing written.
    int ok = e != nullptr && s.route(code) && e->route(s);
    if (e != nullptr)
        e->deallocate();
    return ok;
}

Context* new_mcluster() { return new QvMCluster(); }
Context* new_cluster() { return new QvCluster(); }
Context* new_cluster_info() { return new ClusterInfo(); }

// The constructor of the static object below registers the allocators during static
// initialization, before main, so that contexts of these sub types can be created by number.
struct RegisterRecords {
    RegisterRecords()
    {
        context_factory()->add_context_allocator(QV_SUBTYPE_CLUSTER, new_cluster);
        context_factory()->add_context_allocator(QV_SUBTYPE_CLUSTER_INFO, new_cluster_info);
        context_factory()->add_context_allocator(QV_SUBTYPE_MCLUSTER, new_mcluster);
    }
} registerRecords;

struct ClusterTable {
    std::mutex lock;
    std::map<std::string, QvMCluster*> byName;
};

ClusterTable& cluster_table()
{
    // Made on first use and not destroyed at exit, so code running in other static constructors or
    // destructors can still reach the table.
    static ClusterTable* t = new ClusterTable;
    return *t;
}

}  // namespace

Element* QvNamedRecord::key() { return Element::allocate_string(id_); }

// A key that is null or not a string matches no record.
int QvNamedRecord::matches(Element* key)
{
    string text;
    return text_of(key, text) && text == id_;
}

int QvNamedRecord::encode(QvStream& s)
{
    return route_pair(s, id_code_, Element::allocate_string(id_));
}

int QvNamedRecord::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    // A different code or a value that is not a string leaves id_ unchanged, yet the element is
    // still consumed and 1 returned.
    if (code == id_code_ && e->type() == QV_STRING)
        e->to_string(id_);
    Element::discard(e);
    return 1;
}

Element* QvNamedRecord::fetch(QV_Specification code)
{
    return code == id_code_ ? Element::allocate_string(id_) : nullptr;
}

// Routes the bare id without a code or type tag, so both ends must agree to use this form.
int QvNamedRecord::routeFastPath(QvStream& s) { return s.route(id_); }

QvMCluster* QvMCluster::locate(Element& key)
{
    string text;
    if (!text_of(&key, text))
        return nullptr;
    std::lock_guard<std::mutex> g(cluster_table().lock);
    auto it = cluster_table().byName.find(text.data());
    if (it == cluster_table().byName.end())
        return nullptr;
    // Taken while the lock is held: otherwise clear_registry could drop the table's reference
    // between the find and this call. The caller owes one rel_ref.
    it->second->get_ref("static QvMCluster* QvMCluster::locate(Element&)");
    return it->second;
}

// Returns the entry of that name, making it when there is none. Unlike locate, it takes no
// reference for the caller; the pointer relies on the table's own.
QvMCluster* QvMCluster::add(const string& name)
{
    std::lock_guard<std::mutex> g(cluster_table().lock);
    auto it = cluster_table().byName.find(name.data());
    if (it != cluster_table().byName.end())
        return it->second;
    QvMCluster* c = new QvMCluster();
    c->id_ = name;
    // This reference belongs to the table and is the one clear_registry gives back.
    c->get_ref("static QvMCluster* QvMCluster::add(const string&)");
    cluster_table().byName[name.data()] = c;
    return c;
}

void QvMCluster::clear_registry()
{
    std::map<std::string, QvMCluster*> held;
    {
        std::lock_guard<std::mutex> g(cluster_table().lock);
        // The entries are moved out under the lock and released after it, so a destructor set off
        // by rel_ref does not run with the mutex held.
        held.swap(cluster_table().byName);
    }
    for (auto& kv : held)
        kv.second->rel_ref("static void QvMCluster::clear_registry()");
}

// ---------------------------------------------------------------------------------------
// Cluster stanzas and cluster information

namespace {

typedef QvField<QvCluster> CF;
// Encode writes the attributes in the order of these rows, and insert and fetch search them by
// code.
const CF kClusterFields[] = {
    qf<QvCluster>(2802, &QvCluster::name),
    qf<QvCluster>(2803, &QvCluster::local),
    qf<QvCluster>(2804, &QvCluster::scale_across),
    qf<QvCluster>(2805, &QvCluster::inbound_hosts),
    qf<QvCluster>(2806, &QvCluster::outbound_hosts),
    qf<QvCluster>(2807, &QvCluster::inbound_schedd_port),
};

typedef QvField<ClusterInfo> IF;
const IF kInfoFields[] = {
    qf<ClusterInfo>(2701, &ClusterInfo::scheduling_cluster),
    qf<ClusterInfo>(2702, &ClusterInfo::submitting_cluster),
    qf<ClusterInfo>(2703, &ClusterInfo::sending_cluster),
    qf<ClusterInfo>(2704, &ClusterInfo::requested_clusters),
    qf<ClusterInfo>(2705, &ClusterInfo::submitting_user),
    qf<ClusterInfo>(2706, &ClusterInfo::moved),
    qf<ClusterInfo>(2707, &ClusterInfo::metric_request),
    qf<ClusterInfo>(2708, &ClusterInfo::outbound_schedd_host),
    qf<ClusterInfo>(2709, &ClusterInfo::target_clusters),
    qf<ClusterInfo>(2710, &ClusterInfo::outbound_schedds),
    qf<ClusterInfo>(2711, &ClusterInfo::inbound_schedds),
    qf<ClusterInfo>(2712, &ClusterInfo::command_host),
    qf<ClusterInfo>(2713, &ClusterInfo::destination_cluster),
    qf<ClusterInfo>(2714, &ClusterInfo::source_cluster),
};

}  // namespace

int QvCluster::encode(QvStream& s)
{
    return qv_encode_fields(this, "QvCluster", kClusterFields, s, "virtual int QvCluster::encode(QvStream&)");
}

int QvCluster::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    // A negative result means the code has no row and e was not consumed, so it is dropped here.
    // In both cases the caller has lost e.
    if (qv_insert_fields(this, kClusterFields, code, e) < 0)
        Element::discard(e);
    return 1;
}

Element* QvCluster::fetch(QV_Specification code) { return qv_fetch_fields(this, kClusterFields, code); }

// Returns null when no cluster of this name was added; otherwise the result carries the reference
// taken by locate, which the caller must release.
QvMCluster* QvCluster::getMCluster()
{
    Element* key = Element::allocate_string(name);
    QvMCluster* mc = QvMCluster::locate(*key);
    key->deallocate();
    return mc;
}

int ClusterInfo::encode(QvStream& s)
{
    return qv_encode_fields(this, "ClusterInfo", kInfoFields, s, "virtual int ClusterInfo::encode(QvStream&)");
}

int ClusterInfo::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (qv_insert_fields(this, kInfoFields, code, e) < 0)
        Element::discard(e);
    return 1;
}

Element* ClusterInfo::fetch(QV_Specification code) { return qv_fetch_fields(this, kInfoFields, code); }
// Reads a bound value straight from the stream into its member, without the element that insert
// needs. The -1 for an unbound code means nothing was read.
int ClusterInfo::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kInfoFields, code, s); }
