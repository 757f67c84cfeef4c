// The cluster records of the multicluster configuration, built from the cluster stanzas.
#include <strings.h>

#include <cstring>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "mcluster_internal.h"
#include "qvapi/records.h"

namespace {

// Builds the cluster records from the configuration stanzas and answers look-ups on them.
// qv_mcluster_load makes one record per cluster stanza, links them through the clusters list of
// the local record, works out their flags and publishes the result in one process-wide state.
// Look-ups read that state under its mutex and return plain values or a record with a reference
// that the caller must release. A record can also be routed whole over a stream or read field by
// field through fetch.
struct McState {
    std::mutex mu;
    QvMCluster* local = nullptr;                     // one reference
    std::map<std::string, std::string> machineCluster;   // lower-case machine -> cluster
    // True only while the local cluster's security is SSL and qv_multicluster_disable has not been
    // called since the load.
    bool enabled = false;
    int timeout = 300;
};

McState& state()
{
    // Made on first use and not deleted, so it stays usable while static objects are destroyed at
    // exit.
    static McState* s = new McState;
    return *s;
}

// Changes only A to Z, independent of the locale. Null gives an empty string.
std::string lower(const char* s)
{
    std::string out(s != nullptr ? s : "");
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void fillList(Vector<string>& v, const std::vector<string>& words)
{
    // Cleared first, so that the list is replaced and not added to.
    v.clear();
    for (const string& w : words)
        v.insert(w);
}

// Entries "a" and "b" give "a b", with no blank at either end; an empty list gives an empty
// string.
string joined(const Vector<string>& v)
{
    string out;
    for (int i = 0; i < v.size(); i++) {
        if (i > 0)
            out += " ";
        out += v[i];
    }
    return out;
}

void fromStanza(QvMCluster* c, const ConfigStanza* st)
{
    // The port defaults here repeat those of the constructor, so change both together. The flag
    // word is not set here, since it depends on the other clusters as well.
    c->local = st->getBool("local", false) ? 1 : 0;
    c->inbound_schedd_port = st->getInt("inbound_schedd_port", 0);
    c->secure_schedd_port = st->getInt("secure_schedd_port", 9617);
    c->secure_cm_port = st->getInt("secure_cm_port", 9618);
    c->secure_startd_port = st->getInt("secure_startd_port", 9619);
    c->main_scale_across = st->getBool("main_scale_across_cluster", false) ? 1 : 0;
    c->allow_scale_across_jobs = st->getBool("allow_scale_across_jobs", false) ? 1 : 0;
    c->allow_remote_root = st->getBool("allow_remote_root", false) ? 1 : 0;
    c->cluster_user_mapper = st->get("cluster_user_mapper", "");
    c->security = st->get("multicluster_security", "");
    c->ssl_cipher_list = st->get("ssl_cipher_list", "");
    c->ssl_certificate_file = st->get("ssl_certificate_file", "");
    c->ssl_key_file = st->get("ssl_key_file", "");
    c->ssl_ca_file = st->get("ssl_ca_file", "");
    fillList(c->inbound_hosts, st->getList("inbound_hosts"));
    fillList(c->outbound_hosts, st->getList("outbound_hosts"));
    fillList(c->include_users, st->getList("include_users"));
    fillList(c->exclude_users, st->getList("exclude_users"));
    fillList(c->include_groups, st->getList("include_groups"));
    fillList(c->exclude_groups, st->getList("exclude_groups"));
    fillList(c->include_classes, st->getList("include_classes"));
    fillList(c->exclude_classes, st->getList("exclude_classes"));
}

int routeList(QvStream& s, Vector<string>& v)
{
    // The cast selects the stream's overload for generic vectors.
    return s.route(static_cast<GenericVector&>(v));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The record

QvMCluster::QvMCluster()
    : QvNamedRecord(QV_MCLUSTER_NAME_CODE), flags(0), cluster_cm_lock(1, 0, 0), local(0),
      inbound_schedd_port(0), secure_schedd_port(9617), secure_cm_port(9618),
      secure_startd_port(9619), main_scale_across(0), allow_scale_across_jobs(0),
      allow_remote_root(0), cm_queue(nullptr)
{
}

QvMCluster::~QvMCluster()
{
    // The local record stands in its own list without a reference. Releasing it here would give
    // back one that was never taken; the other entries each hold one.
    for (int i = 0; i < clusters.size(); i++)
        if (clusters[i] != this)
            clusters[i]->rel_ref("virtual QvMCluster::~QvMCluster()");
    clusters.clear();
    qv_mcluster_drop_cm_queue(this);
}

int QvMCluster::flagIsSet(int bit)
{
    QV_READ_LOCK(cluster_cm_lock, "cluster_cm_lock");
    // Reduced to 0 or 1, so that callers do not see the value of the bit.
    int set = (flags & bit) != 0;
    QV_RELEASE_LOCK(cluster_cm_lock, "cluster_cm_lock");
    return set;
}

// Returns whether the state changed, not what it is: from down to up gives 1, a second up gives 0.
// Reading and changing the bit share one write lock, so of two threads reporting the same change
// only one gets 1.
int QvMCluster::set_cluster_up(int up)
{
    const char* fn = "bool_t QvMCluster::set_cluster_up(Boolean)";
    qv_write_lock(cluster_cm_lock, fn, "cluster_cm_lock");
    int was = (flags & CM_UP) != 0;
    if (up && !was)
        flags |= CM_UP;
    else if (!up && was)
        flags &= ~CM_UP;
    qv_release_lock(cluster_cm_lock, fn, "cluster_cm_lock");
    return (up != 0) != (was != 0);
}

// The whole record, in this order both ways: name, local, the four ports, security, cipher
// list, the eight lists, the two scale-across flags and the flag word.
int QvMCluster::routeFastPath(QvStream& s)
{
    // A failed field skips the rest, so a failed decode can leave the record partly filled. A new
    // field has to be added on both ends of the connection at the same place.
    int ok = s.route(id_) && s.route(local) && s.route(inbound_schedd_port) &&
             s.route(secure_schedd_port) && s.route(secure_cm_port) &&
             s.route(secure_startd_port) && s.route(security) && s.route(ssl_cipher_list);
    Vector<string>* lists[] = {&inbound_hosts,  &outbound_hosts, &include_users,
                               &exclude_users,  &include_groups, &exclude_groups,
                               &include_classes, &exclude_classes};
    for (Vector<string>* v : lists)
        ok = ok && routeList(s, *v);
    // The flag word travels through a copy that is stored only after a complete decode; encoding
    // leaves the record's own flags alone.
    int f = flags;
    ok = ok && s.route(main_scale_across) && s.route(allow_scale_across_jobs) && s.route(f);
    if (ok && s.xdrs != nullptr && s.xdrs->x_op == XDR_DECODE)
        flags = f;
    return ok;
}

Element* QvMCluster::fetch(QV_Specification code)
{
    // Lists come back as one string with blanks between the entries, and codes not listed go to
    // the base class.
    switch (static_cast<int>(code)) {
    case 3900: return Element::allocate_string(id_);
    case 3901: return Element::allocate_int(inbound_schedd_port);
    case 3902: return Element::allocate_int(local);
    case 3903: return Element::allocate_string(joined(inbound_hosts));
    case 3904: return Element::allocate_string(joined(outbound_hosts));
    case 3905: return Element::allocate_string(joined(include_users));
    case 3906: return Element::allocate_string(joined(exclude_users));
    case 3907: return Element::allocate_string(joined(include_groups));
    case 3908: return Element::allocate_string(joined(exclude_groups));
    case 3909: return Element::allocate_string(joined(include_classes));
    case 3910: return Element::allocate_string(joined(exclude_classes));
    case 3911: return Element::allocate_int(secure_schedd_port);
    case 3912: return Element::allocate_string(security);
    case 3913: return Element::allocate_string(ssl_cipher_list);
    case 3914: return Element::allocate_int(allow_scale_across_jobs);
    case 3915: return Element::allocate_int(main_scale_across);
    default: return QvNamedRecord::fetch(code);
    }
}

QvMCluster* QvMCluster::getRemoteCluster(const string& name)
{
    for (int i = 0; i < clusters.size(); i++) {
        QvMCluster* c = clusters[i];
        // Names compare without regard to case. The local record is in its own list too, so its
        // own name finds it. The reference added here belongs to the caller.
        if (strcasecmp(c->id_.data(), name.data()) == 0) {
            c->get_ref("QvMCluster* QvMCluster::getRemoteCluster(const string&)");
            return c;
        }
    }
    return nullptr;
}

QvMCluster* QvMCluster::getRemoteClusterOfMachine(const string& machine)
{
    // Empty for a machine that is unknown or belongs to the local cluster, so both give null here.
    string cl = qv_machine_cluster(machine);
    if (cl.empty())
        return nullptr;
    return getRemoteCluster(cl);
}

// ---------------------------------------------------------------------------------------
// The local cluster's look-ups

QvMCluster* QvCluster::getRemoteCluster(const string& cluster)
{
    QvMCluster* mc = getMCluster();
    if (mc == nullptr)
        return nullptr;
    // The result carries its own reference and therefore outlives the release of mc.
    QvMCluster* c = mc->getRemoteCluster(cluster);
    mc->rel_ref("QvMCluster* QvCluster::getRemoteCluster(const string&)");
    return c;
}

QvMCluster* QvCluster::getMainCluster()
{
    QvMCluster* mc = getMCluster();
    if (mc == nullptr)
        return nullptr;
    QvMCluster* found = nullptr;
    // Stops at the first main cluster. Its reference is taken while mc is still held, because mc's
    // list keeps the record alive until then.
    for (int i = 0; i < mc->clusters.size() && found == nullptr; i++)
        if (mc->clusters[i]->main_scale_across) {
            found = mc->clusters[i];
            found->get_ref("QvMCluster* QvCluster::getMainCluster()");
        }
    mc->rel_ref("QvMCluster* QvCluster::getMainCluster()");
    return found;
}

int QvCluster::isScaleAcrossLocal()
{
    QvMCluster* mc = getMCluster();
    if (mc == nullptr)
        return 0;
    // Either taking scale-across jobs or being the main cluster is enough; without a local record
    // the answer is 0.
    int partner = mc->flagIsSet(QvMCluster::ALLOWS_SCALE_ACROSS) ||
                  mc->flagIsSet(QvMCluster::SCALE_ACROSS_MAIN);
    mc->rel_ref("Boolean QvCluster::isScaleAcrossLocal()");
    return partner;
}

// ---------------------------------------------------------------------------------------
// Loading

void qv_mcluster_clear()
{
    McState& st = state();
    QvMCluster* old = nullptr;
    {
        // The state is emptied under the lock, but the old record is released after it, as that
        // may run its destructor, which takes the lock of the central-manager queues.
        std::lock_guard<std::mutex> g(st.mu);
        old = st.local;
        st.local = nullptr;
        st.machineCluster.clear();
        st.enabled = false;
    }
    if (old != nullptr)
        old->rel_ref("void qv_mcluster_clear()");
    QvMCluster::clear_registry();
}

void qv_mcluster_load(const ConfigReader& reader)
{
    // Old records must go first, or they would mix with the new ones. Until the new state is
    // published below, look-ups find no local cluster.
    qv_mcluster_clear();
    McState& st = state();
    std::map<std::string, std::string> machines;
    std::vector<QvMCluster*> all;   // registry entries (no extra reference)
    QvMCluster* local = nullptr;
    for (int i = 0; i < reader.stanzaCount(); i++) {
        const ConfigStanza* s = reader.stanza(i);
        if (s == nullptr || s->isDefault())
            continue;
        if (strcmp(s->type(), "machine") == 0) {
            // A machine without a cluster gets no entry, and qv_machine_cluster then treats it
            // like a local one.
            const char* cl = s->own("cluster");
            if (cl != nullptr && *cl)
                machines[lower(s->name())] = cl;
            continue;
        }
        if (strcmp(s->type(), "cluster") != 0)
            continue;
        QvMCluster* c = QvMCluster::add(string(s->name()));
        fromStanza(c, s);
        all.push_back(c);
        // The first stanza marked local wins; later ones are handled as remote clusters.
        if (c->local && local == nullptr)
            local = c;
    }
    int timeout = reader.getInt("MULTICLUSTER_TIMEOUT", 300);
    bool enabled = false;
    // Without a local cluster no flags are worked out and processing stays disabled, though the
    // machine map is still published.
    if (local != nullptr) {
        // Flags: the main cluster, the clusters that take scale-across jobs, the partners of
        // the local one (same main cluster), the local entry. Only the local central
        // manager counts as up until a contact answers.
        QvMCluster* main = nullptr;
        for (QvMCluster* c : all)
            if (c->main_scale_across && main == nullptr)
                main = c;
        local->get_ref("void qv_mcluster_load(const ConfigReader&)");
        local->clusters.insert(local);   // no reference of its own: it is the holder
        for (QvMCluster* c : all)
            if (c != local) {
                // Each remote entry holds a reference, which the destructor of the local record
                // gives back.
                c->get_ref("void qv_mcluster_load(const ConfigReader&)");
                local->clusters.insert(c);
            }
        // Partners exist only if there is a main cluster and the local one takes part, as the main
        // cluster itself or by allowing scale-across jobs.
        bool localPart = main != nullptr && (local == main || local->allow_scale_across_jobs);
        for (QvMCluster* c : all) {
            int f = 0;
            if (c == main)
                f |= QvMCluster::SCALE_ACROSS_MAIN;
            if (c->allow_scale_across_jobs)
                f |= QvMCluster::ALLOWS_SCALE_ACROSS;
            bool part = main != nullptr && (c == main || c->allow_scale_across_jobs);
            // Say A is main, B allows scale-across jobs and C does neither. With B local, A
            // becomes a partner and C does not; with C local, localPart is false and nobody does.
            if (c != local && localPart && part)
                f |= QvMCluster::SCALE_ACROSS_PARTNER;
            if (c == local)
                f |= QvMCluster::LOCAL_ENTRY | QvMCluster::CM_UP;
            c->flags = f;
        }
        // The comparison ignores case. With another value the records stay available, but
        // qv_multicluster_enabled answers false and queueCM refuses to send.
        enabled = strcasecmp(local->security.data(), "ssl") == 0;
        if (!enabled)
            dprintfx(D_ALWAYS, "Multicluster processing is disabled: multicluster_security is "
                               "\"%s\" in cluster %s, and SSL is the only transport between "
                               "clusters.\n",
                     local->security.data(), local->id_.data());
    }
    // Published last and in one step, so that readers do not see the new local record with an old
    // machine map. The state takes over the reference added above.
    std::lock_guard<std::mutex> g(st.mu);
    st.local = local;
    st.machineCluster.swap(machines);
    st.enabled = enabled;
    // A configured timeout of zero or less falls back to 300.
    st.timeout = timeout > 0 ? timeout : 300;
}

QvMCluster* qv_local_mcluster()
{
    McState& st = state();
    std::lock_guard<std::mutex> g(st.mu);
    // Taken under the mutex, so that a concurrent qv_mcluster_clear cannot release the last
    // reference before the caller has its own.
    if (st.local != nullptr)
        st.local->get_ref("QvMCluster* qv_local_mcluster()");
    return st.local;
}

bool qv_multicluster_enabled()
{
    McState& st = state();
    std::lock_guard<std::mutex> g(st.mu);
    return st.local != nullptr && st.enabled;
}

void qv_multicluster_disable()
{
    McState& st = state();
    std::lock_guard<std::mutex> g(st.mu);
    // Lasts until the next load, which sets the value anew.
    st.enabled = false;
}

string qv_machine_cluster(const string& machine)
{
    McState& st = state();
    std::string key = lower(machine.data());
    std::lock_guard<std::mutex> g(st.mu);
    auto it = st.machineCluster.find(key);
    if (it == st.machineCluster.end()) {
        // The short form of a full name.
        size_t dot = key.find('.');
        // For "n1.site.org" the full name is looked up first, then "n1". It does not work the
        // other way round: a stanza named "n1.site.org" is not found by "n1".
        if (dot != std::string::npos)
            it = st.machineCluster.find(key.substr(0, dot));
    }
    if (it == st.machineCluster.end())
        return string();
    // The local cluster's name is turned into an empty result, so a non-empty one means another
    // cluster.
    if (st.local != nullptr && strcasecmp(it->second.c_str(), st.local->id_.data()) == 0)
        return string();
    return string(it->second.c_str());
}

bool qv_is_remote_machine(const string& machine)
{
    // A machine missing from the map therefore counts as not remote.
    return !qv_machine_cluster(machine).empty();
}

int qv_multicluster_timeout()
{
    McState& st = state();
    std::lock_guard<std::mutex> g(st.mu);
    // Always positive, and 300 before the first load.
    return st.timeout;
}
