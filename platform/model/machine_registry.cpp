// The table of machines: Machine's traced reference count, its key, the lookups by name under
// "MachineSync", QvMachine::locate/allocate, and the peer version the lists consult.
#include <strings.h>

#include <map>
#include <string>

#include "qv/context_list.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/spec_codes.h"
#include "qvapi/thread.h"

namespace {

struct MachineTable {
    std::map<std::string, QvMachine*> byName;   // lower-case name -> machine (one reference)
};

MachineTable& table()
{
    static MachineTable* t = new MachineTable;   // lives as long as the process
    return *t;
}

// Makes the key for byName, so lookups and insertions must both go through it: "Node01" and
// "NODE01" meet at "node01". Only A to Z are changed, independent of the locale, and null becomes
// the empty string.
std::string fold(const char* name)
{
    std::string s = name != nullptr ? name : "";
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Built on the first call, so the initialiser of Machine::MachineSync gets a finished semaphore.
Semaphore& machine_sync()
{
    static Semaphore* s = new Semaphore(1, 0, 0);
    return *s;
}

// A hook in _allocFcn may supply the object; without one, or when it returns null, a plain
// QvMachine is made.
Context* new_machine()
{
    if (Machine::_allocFcn != nullptr) {
        Machine* m = Machine::_allocFcn();
        if (m != nullptr)
            return m;
    }
    return new QvMachine();
}

// The hook may return a Machine that is no QvMachine. Such an object is discarded and replaced
// here, which is what lets locate and allocate use static_cast on what the table holds.
QvMachine* make_machine()
{
    Context* c = new_machine();
    QvMachine* m = dynamic_cast<QvMachine*>(c);
    if (m == nullptr) {
        Element::discard(c);
        m = new QvMachine();
    }
    return m;
}

struct RegisterMachine {
    RegisterMachine() { context_factory()->add_context_allocator(QV_SUBTYPE_MACHINE, new_machine); }
} registerMachine;

// The text of a string key, or null.
bool key_text(Element& key, string& out)
{
    if (key.type() != QV_STRING)
        return false;
    key.to_string(out);
    return true;
}

}  // namespace

Semaphore* Machine::MachineSync = &machine_sync();
Machine* (*Machine::_allocFcn)() = nullptr;
QvMachine* QvMachine::default_values = nullptr;
BT_Path* Machine::machineNamePath = nullptr;

int Machine::get_ref(const char* label)
{
    string shown = name;
    ref_lock.p();
    // The new count is copied while the lock is held, because another thread may change ref_count
    // before the trace line is written.
    int n = ++ref_count;
    ref_lock.v();
    if (dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE))
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", shown.data(), n,
                 label != nullptr ? label : "NULL");
    return n;
}

// Drops one reference and deletes the machine at zero. After a return of 0 the caller must not
// touch the pointer again.
int Machine::rel_ref(const char* label)
{
    // The name is copied up front because the trace line below is written after the object may
    // have been deleted.
    string shown = name;
    ref_lock.p();
    int n = --ref_count;
    ref_lock.v();
    // A negative count means one release too many, and the process stops there.
    if (n < 0)
        abort();
    if (n == 0)
        delete this;
    if (dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE))
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", shown.data(), n,
                 label != nullptr ? label : "NULL");
    return n;
}

Element* Machine::key() { return Element::allocate_string(name); }

int Machine::matches(Element* key)
{
    string text;
    if (key == nullptr || !key_text(*key, text))
        return 0;
    return nameCompare(text) == 0;
}

// Ignores case, in line with the folded keys of the table.
int Machine::nameCompare(const string& other) const
{
    return strcasecmp(name.data(), other.data());
}

// Takes neither the lock nor a reference: the caller must hold MachineSync.
Machine* Machine::do_find_machine(const char* name)
{
    auto it = table().byName.find(fold(name));
    return it != table().byName.end() ? it->second : nullptr;
}

// The result carries no reference, so it is valid only while the table or another holder keeps the
// machine. locate and get_machine return one the caller owns and must release.
Machine* Machine::find_machine(const char* name)
{
    QV_READ_LOCK(*MachineSync, "MachineSync");
    Machine* m = do_find_machine(name);
    QV_RELEASE_LOCK(*MachineSync, "MachineSync");
    return m;
}

QvMachine* QvMachine::locate(const char* name)
{
    QV_READ_LOCK(*MachineSync, "MachineSync");
    QvMachine* m = static_cast<QvMachine*>(do_find_machine(name));
    // The reference is taken before the lock is released; otherwise clear_registry could drop the
    // last one in between.
    if (m != nullptr)
        m->get_ref("static QvMachine* QvMachine::locate(Element&)");
    QV_RELEASE_LOCK(*MachineSync, "MachineSync");
    return m;
}

QvMachine* QvMachine::locate(Element& key)
{
    string text;
    if (!key_text(key, text))
        return nullptr;
    return locate(text.data());
}

namespace {
// A count and not a flag, so that nested objects work, and per thread, so that one thread's
// decoding does not change what allocate does for the others.
thread_local int t_closed_registry = 0;   // ClosedRegistry objects alive on this thread
}

QvMachine::ClosedRegistry::ClosedRegistry() { t_closed_registry++; }

QvMachine::ClosedRegistry::~ClosedRegistry() { t_closed_registry--; }

namespace {
thread_local int t_client_decode = 0;   // ClientDecode objects alive on this thread
}

QvMachine::ClientDecode::ClientDecode() { t_client_decode++; }

QvMachine::ClientDecode::~ClientDecode() { t_client_decode--; }

// A known machine comes back with the reference locate took. An unknown one gives null, unless a
// ClientDecode is alive on this thread: then a machine is made outside the table and referenced
// here, so a non-null result carries a reference either way.
QvMachine* QvMachine::locateForDecode(Element& key)
{
    QvMachine* m = locate(key);
    if (m != nullptr || t_client_decode == 0)
        return m;
    ClosedRegistry closed;
    m = allocate(key);
    if (m != nullptr)
        m->get_ref("static QvMachine* QvMachine::locateForDecode(Element&)");
    return m;
}

// Returns the machine of that name, making it if needed, but takes no reference for the caller,
// unlike locate. The write lock spans both lookup and insertion, so two threads cannot each add a
// machine under the same name.
QvMachine* QvMachine::allocate(Element& key)
{
    string text;
    if (!key_text(key, text) || text.empty())
        return nullptr;
    QV_WRITE_LOCK(*MachineSync, "MachineSync");
    QvMachine* m = static_cast<QvMachine*>(do_find_machine(text.data()));
    // With the registry closed, an unknown name yields a machine that the table does not know and
    // holds no reference to. A name already in the table still returns the shared object.
    if (m == nullptr && t_closed_registry > 0) {
        QV_RELEASE_LOCK(*MachineSync, "MachineSync");
        m = new QvMachine();
        m->init(text);
        return m;
    }
    if (m == nullptr) {
        m = make_machine();
        m->init(text);
        m->get_ref("static QvMachine* QvMachine::allocate(Element&)");   // the table's
        table().byName[fold(text.data())] = m;
    }
    QV_RELEASE_LOCK(*MachineSync, "MachineSync");
    return m;
}

// The map is swapped out under the lock and its references are released after it, so a destructor
// started by rel_ref does not run with MachineSync held. Machines referenced elsewhere live on,
// but can no longer be found by name.
void QvMachine::clear_registry()
{
    std::map<std::string, QvMachine*> held;
    QV_WRITE_LOCK(*MachineSync, "MachineSync");
    held.swap(table().byName);
    QV_RELEASE_LOCK(*MachineSync, "MachineSync");
    for (auto& kv : held)
        kv.second->rel_ref("static void QvMachine::clear_registry()");
}

Machine* Machine::get_machine(const char* name)
{
    QV_READ_LOCK(*MachineSync, "MachineSync");
    Machine* m = do_find_machine(name);
    if (m != nullptr)
        m->get_ref("static Machine* Machine::get_machine(const char*)");
    QV_RELEASE_LOCK(*MachineSync, "MachineSync");
    return m;
}

// Adds the counters of the registered machines into total, skipping machines without one. The lock
// is held throughout, so the table cannot change during the walk.
void Machine::get_transaction_data(TransActionCounter* total)
{
    QV_WRITE_LOCK(*MachineSync, "MachineSync");
    for (auto& kv : table().byName) {
        TransActionCounter* c = qv_machine_transaction_counter(kv.second);
        if (c != nullptr)
            c->accumData(total);
    }
    QV_RELEASE_LOCK(*MachineSync, "MachineSync");
}

// Gives the names as the machines spell them, in the order of their lower-case keys.
Vector<string> QvMachine::registry_names()
{
    Vector<string> names(0, 5);
    QV_READ_LOCK(*MachineSync, "MachineSync");
    for (auto& kv : table().byName)
        names.insert(kv.second->name);
    QV_RELEASE_LOCK(*MachineSync, "MachineSync");
    return names;
}

int QvMachine::registry_size()
{
    QV_READ_LOCK(*MachineSync, "MachineSync");
    int n = static_cast<int>(table().byName.size());
    QV_RELEASE_LOCK(*MachineSync, "MachineSync");
    return n;
}

// Answers 1 when there is no current thread or no peer to ask about; otherwise the peer's last
// known version decides: 99 gives 0 and 100 gives 1.
int qv_list_peer_takes_locate()
{
    if (Thread::origin_thread == nullptr)
        return 1;
    Thread* t = Thread::origin_thread->current();
    if (t == nullptr || t->peer == nullptr)
        return 1;
    return t->peer->getLastKnownVersion() >= 100;
}
