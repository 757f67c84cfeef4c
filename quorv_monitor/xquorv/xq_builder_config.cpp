// builder_info: the job builder's choice lists from the stanzas and the cluster resources.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "qv_config.h"
#include "qvapi/btree.h"
#include "qvapi/client_config.h"
#include "qvapi/config_reader.h"
#include "xquorv.h"

// Collects the names the job builder offers in its choice lists and keeps them in one global,
// builder_info. xq_get_builder_config drops the previous lists, then walks the configuration
// stanzas and the client cluster's resources, gathering each list in a List and handing its copies
// to builder_info. The global owns these strings and arrays until the next call, so a pointer
// taken from it must not be kept across one.
BuilderConfig builder_info;

namespace {

// Stays false until the first call, when builder_info has nothing to release.
bool g_builder_filled = false;

// A growable NULL-terminated list of copies.
struct List {
    std::vector<char*> items;
    // Passes the strings and the new array to the caller and empties the list, so one List can
    // gather the next field without freeing what it gave away.
    char** take(int* count)
    {
        char** out = static_cast<char**>(xq_malloc(items.size() + 1, sizeof(char*)));
        for (size_t i = 0; i < items.size(); i++)
            out[i] = items[i];
        *count = static_cast<int>(items.size());
        items.clear();
        return out;
    }
    void add(const char* s) { items.push_back(strdup(s)); }
};

// The names of the stanzas of a type other than "default", and whether a default exists.
std::vector<std::string> names_of(int type, bool* hasDefault)
{
    std::vector<std::string> out;
    if (hasDefault != nullptr)
        *hasDefault = false;
    BTree* tree = select_tree(type);
    if (tree == nullptr)
        return out;
    BT_Path path(tree);
    for (void* e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        const ConfigStanza* st = static_cast<const ConfigStanza*>(e);
        if (st->isDefault()) {
            if (hasDefault != nullptr)
                *hasDefault = true;
            continue;
        }
        out.push_back(st->name());
    }
    delete tree;
    return out;
}

void free_list(char** list, int count)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < count; i++)
        free(list[i]);
    free(list);
}

// "sn" followed by a digit: a switch adapter, offered as sn_all / sn_single instead.
bool switch_adapter(const std::string& n)
{
    return n.size() > 2 && n[0] == 's' && n[1] == 'n' && isdigit(static_cast<unsigned char>(n[2]));
}

void release_builder()
{
    BuilderConfig& b = builder_info;
    free(b.default_class);
    free_list(b.features, b.feature_count);
    free_list(b.pools, b.pool_count);
    free_list(b.networks, b.network_count);
    free_list(b.resource_names, b.resource_count);
    free(b.resource_is_machine);
    free_list(b.groups, b.group_count);
    // Clears pointers and counts so that nothing freed above can be reached or freed again.
    memset(&b, 0, sizeof b);
}

}  // namespace

int xq_get_builder_config(const char* user)
{
    if (g_builder_filled)
        release_builder();
    memset(&builder_info, 0, sizeof builder_info);
    g_builder_filled = true;
    BuilderConfig& b = builder_info;

    // A user without a stanza of their own gets the class and group defaults of the "default" user
    // stanza; with neither stanza, both stay unset.
    const ConfigStanza* us = find_stanza(user, QV_STANZA_USER);
    if (us == nullptr)
        us = find_stanza("default", QV_STANZA_USER);
    if (us != nullptr) {
        std::vector<string> classes = us->getList("default_class");
        if (!classes.empty())
            b.default_class = strdup(classes.front().data());
    }

    List l;
    for (const std::string& n : names_of(QV_STANZA_FEATURE, nullptr))
        l.add(n.c_str());
    b.features = l.take(&b.feature_count);

    // The pool count holds the "default" pool as well: a lone default offers no choice.
    bool poolDefault = false;
    for (const std::string& n : names_of(QV_STANZA_POOL, &poolDefault))
        l.add(n.c_str());
    b.pools = l.take(&b.pool_count);
    if (poolDefault)
        b.pool_count++;
    // The list holds pool_count - 1 names then; the count is only a count.
    for (const std::string& n : names_of(QV_STANZA_ADAPTER, nullptr))
        if (!switch_adapter(n))
            l.add(n.c_str());
    for (const std::string& n : names_of(QV_STANZA_NETWORK, nullptr))
        l.add(n.c_str());
    // These two stand in for the switch adapters filtered out above: with adapters en0 and sn0 the
    // list gets en0, then the network stanzas, then these.
    l.add("sn_all");
    l.add("sn_single");
    b.networks = l.take(&b.network_count);

    QvClientCluster cl;
    qv_client_cluster(cl);
    // Gets one entry for each name added to l, in the same order, so that resource_is_machine and
    // resource_names share an index.
    std::vector<int> machine;
    for (const string& r : cl.machine_resources)
        if (strcasecmp(r.data(), "RDMA") != 0) {
            l.add(r.data());
            machine.push_back(1);
        }
    for (const string& r : cl.floating_resources) {
        if (strcasecmp(r.data(), "RDMA") == 0)
            continue;
        bool also = false;
        // A resource found in both lists is kept once, as a machine resource: machine {Memory} and
        // floating {memory, lic} give Memory and lic with flags 1 and 0.
        for (const string& m : cl.machine_resources)
            also = also || strcasecmp(m.data(), r.data()) == 0;
        if (!also) {
            l.add(r.data());
            machine.push_back(0);
        }
    }
    b.resource_names = l.take(&b.resource_count);
    b.resource_is_machine = static_cast<int*>(xq_malloc(machine.size() + 1, sizeof(int)));
    for (size_t i = 0; i < machine.size(); i++)
        b.resource_is_machine[i] = machine[i];

    std::string defaultGroup;
    if (us != nullptr && us->get("default_group") != nullptr)
        defaultGroup = us->get("default_group");
    bool listed = false;
    for (const std::string& n : names_of(QV_STANZA_GROUP, nullptr)) {
        l.add(n.c_str());
        listed = listed || n == defaultGroup;
    }
    // A default group with no stanza is still offered: stanzas chem and phys with default staff
    // give chem, phys, staff and the blank item, a count of 4.
    if (!defaultGroup.empty() && !listed)
        l.add(defaultGroup.c_str());
    l.add(" ");
    b.groups = l.take(&b.group_count);
    return 0;
}
