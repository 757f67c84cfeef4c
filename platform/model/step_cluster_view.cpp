// The scale-across part of a step as central managers and querying clients read it
// (qvapi/step_cluster_view.h).
#include "qvapi/step_cluster_view.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "job_step.h"
#include "record_codec.h"

namespace {

Context* new_attribute_view() { return new QvClusterAttributeView(); }

// Makes the factory build QvClusterAttributeView for this subtype; the cast in machinesOf()
// depends on getting that type.
struct RegisterAttributeView {
    RegisterAttributeView() { context_factory()->add_context_allocator(QV_SUBTYPE_CLUSTER_ATTRIBUTE, new_attribute_view); }
} registerAttributeView;

// The table owns the views. The lock guards the map, not the contents of a view.
struct ViewTable {
    std::mutex lock;
    std::unordered_map<const Step*, QvStepClusterView*> views;
};

ViewTable& table()
{
    // Never deleted, so steps destroyed during process exit can still reach it.
    static ViewTable* t = new ViewTable;   // lives as long as the process
    return *t;
}

// Steps that never read a view pass by without the lock.
std::atomic<int> g_views{0};

// Creates the view on first use. The reference stays valid after the lock is dropped because the
// map stores pointers, so a rehash does not move the view.
QvStepClusterView& view_of(Step* st)
{
    ViewTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    QvStepClusterView*& v = t.views[st];
    if (v == nullptr) {
        v = new QvStepClusterView();
        g_views.fetch_add(1);
    }
    return *v;
}

}  // namespace

int QvClusterAttributeView::decode(QV_Specification code, QvStream& s)
{
    if (code == QV_CLATTR_MACHINES)
        return qv_decode_into(s, &machines);
    return Context::decode(code, s);
}

// Drops each plain value but reports success, so unused attributes do not count as errors.
int QvClusterAttributeView::insert(QV_Specification, Element* e)
{
    Element::discard(e);
    return 1;
}

std::vector<string> QvStepClusterView::names()
{
    std::vector<string> out;
    ContextList<QvMCluster>::cursor_t cur = nullptr;
    while (QvMCluster* c = clusters.list.next(cur))
        out.push_back(c->id());
    return out;
}

// The index starts at 0. With two attributes, index 2 runs off the list and gives -1, as do a
// negative index and an element that is not a view.
int QvStepClusterView::machinesOf(int i)
{
    ContextList<QvClusterAttribute>::cursor_t cur = nullptr;
    QvClusterAttribute* a = nullptr;
    for (int n = 0; n <= i; n++)
        if ((a = attributes.list.next(cur)) == nullptr)
            return -1;
    QvClusterAttributeView* v = dynamic_cast<QvClusterAttributeView*>(a);
    return v != nullptr ? v->machines.associations.count : -1;
}

// view_of() is called only inside matching cases, so a foreign code returns -1 without creating a
// view.
int qv_step_decode_cluster_view(Step* st, QV_Specification code, QvStream& s)
{
    switch (static_cast<int>(code)) {
    case QV_STEP_MC_CLUSTER_LIST: return qv_decode_into(s, &view_of(st).clusters);
    case QV_STEP_MC_CLUSTER_ATTRIBUTES: return qv_decode_into(s, &view_of(st).attributes);
    case QV_STEP_MC_40123: return qv_decode_int_value(s, view_of(st).machine_count);
    case QV_STEP_MC_40124: return qv_decode_int_value(s, view_of(st).initiators);
    default: return -1;
    }
}

// The pointer remains the table's and is valid until the step is destroyed.
QvStepClusterView* qv_step_cluster_view(const Step* st)
{
    if (g_views.load() == 0)
        return nullptr;
    ViewTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.views.find(st);
    return it != t.views.end() ? it->second : nullptr;
}

void qv_step_forget_cluster_view(const Step* st)
{
    if (g_views.load() == 0)
        return;
    // The entry is unlinked and the count lowered under the lock, but the view is deleted after
    // release, so other threads do not wait for its lists to be freed.
    QvStepClusterView* v = nullptr;
    {
        ViewTable& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.views.find(st);
        if (it == t.views.end())
            return;
        v = it->second;
        t.views.erase(it);
        g_views.fetch_sub(1);
    }
    delete v;
}
