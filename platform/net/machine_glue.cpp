// The framework's use of the machine registry: peer machines, transient client machines,
// transaction counters, protocol versions and the central-manager comparison.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "element.h"
#include "machine.h"
#include "net_internal.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "transaction.h"

namespace {

// Keeps process-wide tables beside the machine objects: transaction counters by machine, and
// machines made for client addresses. Lookups by name go to the registry through QvMachine, while
// a transient machine is made here, once per address, and shared by its connections. The functions
// that touch the tables take mu themselves, except sweep_transient, whose caller must hold it.
// Each qv_net_transient_machine call adds a reference that qv_net_release_transient gives back;
// the table has one of its own, dropped by the sweep.
struct Glue {
    std::mutex mu;
    std::map<const Machine*, TransActionCounter*> counters;
    std::map<std::string, QvMachine*> transient;   // address -> machine
    std::set<const Machine*> transientSet;
    size_t transientLimit = 1024;
};

Glue& glue()
{
    static Glue* g = new Glue;   // lives as long as the process (machines outlive statics)
    return *g;
}

}  // namespace

// The counter is made on first request, so only a null machine gives null. The table owns it: a
// transient machine's counter is deleted when the sweep forgets that machine.
TransActionCounter* qv_machine_transaction_counter(const Machine* m)
{
    if (m == nullptr)
        return nullptr;
    Glue& g = glue();
    std::lock_guard<std::mutex> lock(g.mu);
    // A new key yields a null entry, and the reference lets the lines below fill it in place.
    TransActionCounter*& c = g.counters[m];
    if (c == nullptr)
        c = new TransActionCounter;
    return c;
}

void qv_count_transaction(Machine* m, int type)
{
    TransActionCounter* c = qv_machine_transaction_counter(m);
    if (c != nullptr)
        c->incrData(type);
}

// Asking for a count also creates the counter if there was none; a null machine counts 0.
int qv_transaction_count(Machine* m, int type)
{
    TransActionCounter* c = qv_machine_transaction_counter(m);
    return c != nullptr ? c->getData(type) : 0;
}

void qv_net_count(QvMachine* m, int type)
{
    qv_count_transaction(m, type);
}

// Null answers 1, so an absent machine is treated like a transient one.
int qv_machine_is_transient(const Machine* m)
{
    if (m == nullptr)
        return 1;
    Glue& g = glue();
    std::lock_guard<std::mutex> lock(g.mu);
    return g.transientSet.count(m) != 0 ? 1 : 0;
}

int qv_machine_name_compare(Machine* m, const string& name)
{
    if (m == nullptr)
        return 1;
    return m->nameCompare(name);
}

Machine* qv_net_find_machine(const string& name)
{
    if (name.empty())
        return nullptr;
    Element* key = Element::allocate_string(name);
    QvMachine* m = QvMachine::allocate(*key);
    key->deallocate();
    return m;
}

// Forgets the transient machines no connection uses (only the table holds them) once the
// table is at its limit; those in use stay, so the table is bounded by the connections open.
static void sweep_transient(Glue& g)
{
    if (g.transient.size() < g.transientLimit)
        return;
    for (auto it = g.transient.begin(); it != g.transient.end();) {
        QvMachine* m = it->second;
        int refs = m->display_ref();
        // One reference is the table's; a second belongs to a connection. No new connection can
        // take one meanwhile, as qv_net_transient_machine needs the mutex held here.
        if (refs > 1) {
            ++it;
            continue;
        }
        // Both side tables are keyed by the pointer. Their entries must go before the last
        // reference, or a later machine allocated at the same place would inherit them.
        g.transientSet.erase(m);
        auto c = g.counters.find(m);
        if (c != g.counters.end()) {
            delete c->second;
            g.counters.erase(c);
        }
        it = g.transient.erase(it);
        m->rel_ref("transient client machine");
    }
}

Machine* qv_net_transient_machine(const string& address)
{
    Glue& g = glue();
    std::lock_guard<std::mutex> lock(g.mu);
    std::string key(address.data());
    // The sweep runs only for a new address, and before the line below inserts it: that entry
    // starts as null, and the sweep reads through every pointer it meets.
    if (g.transient.find(key) == g.transient.end())
        sweep_transient(g);
    QvMachine*& m = g.transient[key];
    if (m == nullptr) {
        m = new QvMachine();
        m->name = address;
        m->get_ref("transient client machine");
        g.transientSet.insert(m);
    }
    // Taken on each call, also for a known address: two connections from one address share the
    // machine and hold two of these.
    m->get_ref("transient client connection");
    return m;
}

// The machine stays in the table after its last connection, ready for the same address, until a
// sweep removes it.
void qv_net_release_transient(Machine* m)
{
    if (m != nullptr)
        m->rel_ref("transient client connection");
}

int qv_net_transient_count()
{
    Glue& g = glue();
    std::lock_guard<std::mutex> lock(g.mu);
    return static_cast<int>(g.transient.size());
}

void qv_net_set_transient_limit(int limit)
{
    Glue& g = glue();
    std::lock_guard<std::mutex> lock(g.mu);
    // 0 or less becomes 1. Lowering the limit removes nothing by itself; the next new address
    // brings the sweep.
    g.transientLimit = limit > 0 ? static_cast<size_t>(limit) : 1;
}

Machine* qv_net_machine_by_address(const string& address)
{
    string stanza;
    if (!qv_net_config_machine_by_address(address, stanza))
        return nullptr;
    return qv_net_find_machine(stanza);
}

QvMachine* qv_net_qvmachine(const string& name)
{
    return static_cast<QvMachine*>(qv_net_find_machine(name));
}

QvMachine* qv_net_local_machine()
{
    string stanza, address;
    string me(qv_local_hostname());
    // The configured name is preferred, so that the local machine is looked up under its stanza;
    // the host name serves when the configuration does not list it.
    if (qv_net_config_machine(me, stanza, address))
        return qv_net_qvmachine(stanza);
    return qv_net_qvmachine(me);
}

Machine* qv_net_as_machine(QvMachine* m)
{
    return m;
}

string qv_net_machine_name(Machine* m)
{
    return m != nullptr ? m->name : string();
}

string qv_net_qvmachine_name(QvMachine* m)
{
    return m != nullptr ? m->name : string();
}

void qv_net_set_last_version(Machine* m, int level)
{
    if (m != nullptr)
        m->setLastKnownVersion(level);
}

int qv_net_qvmachine_last_version(QvMachine* m)
{
    return m != nullptr ? m->getLastKnownVersion() : 0;
}

string qv_machine_comm_directory(QvMachine*)
{
    return ConfigReader::process().get("COMM", "");
}
