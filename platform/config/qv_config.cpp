// The configuration records: QvConfig's statics, the stanza table and its filling from the
// administration file.
#include <strings.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qv_config.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"

// Keys are stored in lower case by set_value, and value() folds its argument the same way, so
// lookups ignore case.
struct QvConfigValues {
    std::vector<std::pair<std::string, std::string>> kv;
};

namespace {

// Folds ASCII letters only, whatever the locale, so that table keys always compare alike; null
// becomes the empty string.
std::string fold(const char* s)
{
    std::string r = s != nullptr ? s : "";
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// One lock guards all three containers. byKey and order gain their entries together in add_stanza
// and are emptied together in clear_stanzas. values is keyed by object address, so the destructor
// has to erase its entry, or a later object at the same address would inherit old pairs.
struct StanzaTable {
    std::mutex lock;
    std::map<std::pair<int, std::string>, QvConfig*> byKey;   // (type, folded name) -> one reference
    std::vector<std::pair<int, std::string>> order;            // registration order
    std::map<const QvConfig*, QvConfigValues> values;          // a stanza's key = value pairs
};

StanzaTable& stanzas()
{
    // Never deleted, so a QvConfig destroyed during process exit can still lock the table.
    static StanzaTable* t = new StanzaTable;   // lives as long as the process
    return *t;
}

// Cluster stanzas must be created as QvCluster, because load casts them to that type without a
// check.
QvConfig* make_stanza(int type)
{
    QvConfig* c = type == QV_STANZA_CLUSTER ? new QvCluster() : new QvConfig();
    c->stanza_type = type;
    return c;
}

// Returns 0 for a type not listed here, and load skips such stanzas. The argument must not be
// null.
int stanza_type_of(const char* type)
{
    static const struct {
        const char* name;
        int code;
    } types[] = {{"machine", QV_STANZA_MACHINE}, {"adapter", QV_STANZA_ADAPTER}, {"class", QV_STANZA_CLASS},
                 {"group", QV_STANZA_GROUP},     {"network", QV_STANZA_NETWORK}, {"cluster", QV_STANZA_CLUSTER},
                 {"user", QV_STANZA_USER}};
    for (const auto& t : types)
        if (strcasecmp(t.name, type) == 0)
            return t.code;
    return 0;
}

// Every text of a string or string vector element.
std::vector<string> texts_of(Element* e)
{
    std::vector<string> out;
    if (e == nullptr)
        return out;
    if (e->type() == QV_STRING) {
        string s;
        e->to_string(s);
        out.push_back(s);
    } else if (e->type() == QV_STRING_VECTOR) {
        SimpleVector<string> v;
        if (e->to_vector(v))
            for (int i = 0; i < v.size(); i++)
                out.push_back(v[i]);
    }
    return out;
}

std::vector<int> ints_of(Element* e)
{
    std::vector<int> out;
    if (e == nullptr)
        return out;
    if (e->type() == QV_INTEGER_VECTOR) {
        SimpleVector<int> v;
        if (e->to_vector(v))
            for (int i = 0; i < v.size(); i++)
                out.push_back(v[i]);
    } else {
        // Anything but an integer vector is tried as a single number; if the conversion fails the
        // list stays empty.
        int n = 0;
        if (e->to_int(n))
            out.push_back(n);
    }
    return out;
}

// "small(2)" -> ("small", 2); "small" -> ("small", 1).
std::pair<string, int> class_slot(const string& word)
{
    std::string w = word.data();
    size_t open = w.find('(');
    if (open == std::string::npos)
        return {word, 1};
    // atoi stops at the closing parenthesis, so "small(2)" gives 2, while empty parentheses give 0
    // rather than the default of 1.
    int slots = atoi(w.c_str() + open + 1);
    return {string(w.substr(0, open).c_str()), slots};
}

bool truth(const char* v) { return v != nullptr && strcasecmp(v, "true") == 0; }

void fill_machine(QvMachine* m, const ConfigStanza* st)
{
    m->schedd_host = truth(st->get("schedd_host", "false"));
    m->startd_runs_here = truth(st->get("startd_runs_here", "false"));
    const char* cm = st->get("central_manager", "false");
    // Encodes the role as 1 for "true", 2 for "alt" and 0 for anything else.
    m->central_manager = truth(cm) ? 1 : (cm != nullptr && strcasecmp(cm, "alt") == 0 ? 2 : 0);
    m->max_starters = st->getInt("max_starters", 0);
    m->address = st->get("address", "");
    // Emptied first, so filling the same machine again replaces its classes instead of adding to
    // them. Each word then puts one entry in both lists: small(2) and large give the names small,
    // large and the slots 2, 1.
    m->class_list.clear();
    m->class_slots.clear();
    for (const string& w : st->getList("class")) {
        std::pair<string, int> cs = class_slot(w);
        m->class_list.insert(cs.first);
        m->class_slots.insert(cs.second);
    }
    m->set_feature_list(nullptr);
    for (const string& f : st->getList("feature"))
        m->append_feature(f);
    m->set_pool_list(nullptr);
    for (const string& p : st->getList("pool_list"))
        m->append_pool(atoi(p.data()));
    m->adapter_list.clear();
    for (const string& a : st->getList("adapter_stanzas"))
        m->adapter_list.insert(a);
    m->set_config_count(QvConfig::global_config_count);
}

}  // namespace

int QvConfig::global_config_count = 0;
QvCluster* QvConfig::this_cluster = nullptr;

QvConfig::~QvConfig()
{
    // The destructor takes the table lock, which is not recursive, so no thread may destroy a
    // QvConfig while holding it.
    StanzaTable& t = stanzas();
    std::lock_guard<std::mutex> g(t.lock);
    t.values.erase(this);
}

// Replaces this stanza's pairs with a copy of the other's, dropping keys the other lacks. Returns
// 1 after a copy, 0 for null or itself.
int QvConfig::refresh(QvConfig* from)
{
    if (from == nullptr || from == this)
        return 0;
    StanzaTable& t = stanzas();
    std::lock_guard<std::mutex> g(t.lock);
    t.values[this] = t.values[from];
    config_count = from->config_count;
    return 1;
}

int QvConfig::reInit() { return 1; }

int QvConfig::scrubAdapters(_record_list*, _record_list*) { return 0; }

// Null means the key was never set, while a key set with null text gives an empty string. The lock
// is released on return, so the pointer is only good until the stanza is changed or destroyed.
const char* QvConfig::value(const char* key)
{
    if (key == nullptr)
        return nullptr;
    std::string k = fold(key);
    StanzaTable& t = stanzas();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.values.find(this);
    if (it == t.values.end())
        return nullptr;
    for (const auto& kv : it->second.kv)
        if (kv.first == k)
            return kv.second.c_str();   // stays valid while the stanza is not changed
    return nullptr;
}

void QvConfig::set_value(const char* key, const char* text)
{
    if (key == nullptr)
        return;
    std::string k = fold(key);
    StanzaTable& t = stanzas();
    std::lock_guard<std::mutex> g(t.lock);
    auto& kv = t.values[this].kv;
    // An existing key is overwritten in place, so the last setting wins; load relies on this to
    // lay a stanza's own keys over the defaults.
    for (auto& p : kv)
        if (p.first == k) {
            p.second = text != nullptr ? text : "";
            return;
        }
    kv.emplace_back(k, text != nullptr ? text : "");
}

// Finds or creates the stanza and hands the caller a reference that must be released. A new stanza
// gets two references, the table's and the caller's; a known one gets only the caller's. Names
// differing only in case share a stanza, which keeps the first spelling.
QvConfig* QvConfig::add_stanza(const string& name, int type)
{
    StanzaTable& t = stanzas();
    std::lock_guard<std::mutex> g(t.lock);
    std::pair<int, std::string> key(type, fold(name.data()));
    auto it = t.byKey.find(key);
    QvConfig* c;
    if (it != t.byKey.end()) {
        c = it->second;
    } else {
        c = make_stanza(type);
        c->init(name);
        c->config_count = global_config_count;
        c->get_ref("static QvConfig* QvConfig::add_stanza(const string&, int)");   // the table's
        t.byKey[key] = c;
        t.order.push_back(key);
    }
    c->get_ref("static QvConfig* QvConfig::add_stanza(const string&, int)");       // the caller's
    return c;
}

// The reference is taken under the lock, so clear_stanzas on another thread can't drop the table's
// reference between the lookup and get_ref. The caller must release it.
QvConfig* QvConfig::find_stanza(const string& name, int type)
{
    StanzaTable& t = stanzas();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byKey.find(std::make_pair(type, fold(name.data())));
    if (it == t.byKey.end())
        return nullptr;
    it->second->get_ref("static QvConfig* QvConfig::find_stanza(const string&, int)");
    return it->second;
}

void QvConfig::add_stringlist(Element* e, int type)
{
    for (const string& s : texts_of(e)) {
        QvConfig* c = add_stanza(s, type);
        // Only the caller's reference goes; the table's own keeps the stanza registered.
        c->rel_ref(nullptr);
    }
}

void QvConfig::insert_stringlist(Element* e, Vector<string>& list)
{
    for (const string& s : texts_of(e))
        list.insert(s);
}

void QvConfig::add_intlist(Element* e, int type)
{
    for (int n : ints_of(e)) {
        // The number's decimal text serves as the name, so 5 registers a stanza called "5".
        QvConfig* c = add_stanza(string::format("%d", n), type);
        c->rel_ref(nullptr);
    }
}

void QvConfig::insert_intlist(Element* e, Vector<int>& list)
{
    for (int n : ints_of(e))
        list.insert(n);
}

int QvConfig::isHybrid(int) { return 0; }

Vector<string> QvConfig::stanza_names(int type)
{
    Vector<string> names(0, 5);
    StanzaTable& t = stanzas();
    std::lock_guard<std::mutex> g(t.lock);
    // Walking order instead of byKey gives registration order rather than alphabetical. The lookup
    // needs each key in order to be in byKey too, since a missing one would yield a null pointer.
    for (const auto& k : t.order)
        if (k.first == type)
            names.insert(t.byKey[k]->name);
    return names;
}

int QvConfig::stanza_count(int type)
{
    StanzaTable& t = stanzas();
    std::lock_guard<std::mutex> g(t.lock);
    int n = 0;
    for (const auto& k : t.order)
        if (k.first == type)
            n++;
    return n;
}

void QvConfig::clear_stanzas()
{
    // The entries are moved out under the lock and released after it, because dropping a last
    // reference may run the destructor, which locks the table again.
    std::map<std::pair<int, std::string>, QvConfig*> held;
    {
        StanzaTable& t = stanzas();
        std::lock_guard<std::mutex> g(t.lock);
        held.swap(t.byKey);
        t.order.clear();
    }
    // This is a bare pointer without a reference of its own, so it is cleared before the table's
    // references go.
    this_cluster = nullptr;
    for (auto& kv : held)
        kv.second->rel_ref("static void QvConfig::clear_stanzas()");
}

// Returns how many stanzas were entered, or 0 when the reader isn't loaded. Default stanzas and
// unknown types are not counted.
int QvConfig::load(ConfigReader& reader)
{
    if (!reader.isLoaded())
        return 0;
    global_config_count = ConfigReader::globalConfigCount();
    int entered = 0;
    for (int i = 0; i < reader.stanzaCount(); i++) {
        const ConfigStanza* st = reader.stanza(i);
        if (st == nullptr || st->isDefault())
            continue;
        int type = stanza_type_of(st->type());
        if (type == 0)
            continue;
        if (type == QV_STANZA_MACHINE) {
            Element* key = Element::allocate_string(st->name());
            QvMachine* m = QvMachine::allocate(*key);
            // The key serves only the allocate call and is freed before the null check, so both
            // outcomes release it.
            key->deallocate();
            if (m == nullptr)
                continue;
            fill_machine(m, st);
            entered++;
            continue;
        }
        QvConfig* c = add_stanza(string(st->name()), type);
        // add_stanza sets the count only on a stanza it creates, so one already in the table gets
        // the new count here.
        c->set_config_count(global_config_count);
        // The type's defaults first, then the stanza's own keys over them.
        const ConfigStanza* d = st->defaults();
        if (d != nullptr)
            for (int k = 0; k < d->keyCount(); k++)
                c->set_value(d->key(k), d->value(k));
        for (int k = 0; k < st->keyCount(); k++)
            c->set_value(st->key(k), st->value(k));
        if (type == QV_STANZA_CLUSTER) {
            QvCluster* cl = static_cast<QvCluster*>(c);
            cl->local = truth(st->get("local", "false"));
            cl->scale_across = truth(st->get("allow_scale_across_jobs", "false"));
            cl->inbound_schedd_port = st->getInt("inbound_schedd_port", 0);
            cl->inbound_hosts.clear();
            for (const string& h : st->getList("inbound_hosts"))
                cl->inbound_hosts.insert(h);
            cl->outbound_hosts.clear();
            for (const string& h : st->getList("outbound_hosts"))
                cl->outbound_hosts.insert(h);
            // If several clusters are marked local, the last one in the reader's order is kept.
            if (cl->local)
                this_cluster = cl;
        }
        // Ends the reference from add_stanza; the table's remaining one keeps the stanza, and
        // this_cluster if it points there, valid until clear_stanzas.
        c->rel_ref(nullptr);
        entered++;
    }
    qv_mcluster_load(reader);
    return entered;
}
