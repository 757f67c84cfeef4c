// Bodies of the smallest job, step, status and multicluster records.
#include <map>
#include <string>

#include "qvapi/base/dprintf.h"
#include "qvapi/records.h"

namespace {

bool text_of(Element* key, string& out)
{
    if (key == nullptr || key->type() != QV_STRING)
        return false;
    key->to_string(out);
    return true;
}

int route_pair(QvStream& s, int code, Element* e)
{
    int ok = e != nullptr && s.route(code) && e->route(s);
    if (e != nullptr)
        e->deallocate();
    return ok;
}

Context* new_job() { return new Job(); }
Context* new_step() { return new Step(); }
Context* new_status() { return new Status(); }
Context* new_mcluster() { return new QvMCluster(); }

struct RegisterRecords {
    RegisterRecords()
    {
        context_factory()->add_context_allocator(QV_SUBTYPE_JOB, new_job);
        context_factory()->add_context_allocator(QV_SUBTYPE_STEP, new_step);
        context_factory()->add_context_allocator(QV_SUBTYPE_STATUS, new_status);
        context_factory()->add_context_allocator(QV_SUBTYPE_MCLUSTER, new_mcluster);
    }
} registerRecords;

// Reference count change with an optional trace line after it (and after the deletion).
int change_ref(Context* c, int delta, bool trace, const char* fmt, const string& shown,
               const char* label)
{
    c->ref_lock.p();
    int n = (c->ref_count += delta);
    c->ref_lock.v();
    if (n < 0)
        abort();
    if (delta < 0 && n == 0)
        delete c;
    if (trace)
        dprintfx(D_REFCOUNT, fmt, shown.data(), n, label != nullptr ? label : "NULL");
    return n;
}

struct ClusterTable {
    std::map<std::string, QvMCluster*> byName;
};

ClusterTable& clusters()
{
    static ClusterTable* t = new ClusterTable;
    return *t;
}

}  // namespace

Element* QvNamedRecord::key() { return Element::allocate_string(id_); }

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
    if (code == id_code_ && e->type() == QV_STRING)
        e->to_string(id_);
    e->deallocate();
    return 1;
}

Element* QvNamedRecord::fetch(QV_Specification code)
{
    return code == id_code_ ? Element::allocate_string(id_) : nullptr;
}

int QvNamedRecord::routeFastPath(QvStream& s) { return s.route(id_); }

int Job::get_ref(const char* label)
{
    string shown = id_ + string::format("(%p)", static_cast<void*>(this));
    return change_ref(this, 1, dprintf_flag_is_set(D_REFCOUNT),
                      "+REF(JOB): %s: count incremented to %d, label %s.\n", shown, label);
}

int Job::rel_ref(const char* label)
{
    string shown = id_ + string::format("(%p)", static_cast<void*>(this));
    return change_ref(this, -1, dprintf_flag_is_set(D_REFCOUNT),
                      "-REF(JOB): %s: count decremented to %d, label %s.\n", shown, label);
}

int Step::get_ref(const char* label)
{
    string shown = id_;
    return change_ref(this, 1, dprintf_flag_is_set(D_REFCOUNT),
                      "+REF(STEP): %s: count incremented to %d, label %s.\n", shown, label);
}

int Step::rel_ref(const char* label)
{
    string shown = id_;
    return change_ref(this, -1, dprintf_flag_is_set(D_REFCOUNT),
                      "-REF(STEP): %s: count decremented to %d, label %s.\n", shown, label);
}

int Status::encode(QvStream& s)
{
    return route_pair(s, QV_STATUS_STATE_CODE, Element::allocate_int(state));
}

int Status::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    int v = 0;
    if (code == QV_STATUS_STATE_CODE && e->to_int(v))
        state = v;
    e->deallocate();
    return 1;
}

Element* Status::fetch(QV_Specification code)
{
    return code == QV_STATUS_STATE_CODE ? Element::allocate_int(state) : nullptr;
}

QvMCluster* QvMCluster::locate(Element& key)
{
    string text;
    if (!text_of(&key, text))
        return nullptr;
    auto it = clusters().byName.find(text.data());
    if (it == clusters().byName.end())
        return nullptr;
    it->second->get_ref("static QvMCluster* QvMCluster::locate(Element&)");
    return it->second;
}

QvMCluster* QvMCluster::add(const string& name)
{
    auto it = clusters().byName.find(name.data());
    if (it != clusters().byName.end())
        return it->second;
    QvMCluster* c = new QvMCluster();
    c->id_ = name;
    c->get_ref("static QvMCluster* QvMCluster::add(const string&)");
    clusters().byName[name.data()] = c;
    return c;
}

void QvMCluster::clear_registry()
{
    std::map<std::string, QvMCluster*> held;
    held.swap(clusters().byName);
    for (auto& kv : held)
        kv.second->rel_ref("static void QvMCluster::clear_registry()");
}
