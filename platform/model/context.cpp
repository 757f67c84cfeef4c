// Context library bodies: the generic attribute store, the wire codec of context bodies,
// the context factory and the code names.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "context.h"
#include "element_types.h"
#include "qvapi/spec_codes.h"
#include "../net/stream_impl.h"

// Stores attributes by code, moves contexts over a stream, and creates context objects by subtype.
// On the wire a context is its type and subtype, then pairs of code and element, then QV_SPEC_END.
// Decoding offers each code to decode_field first and otherwise builds an element and passes it to
// insert, which by default puts it in this store. The factory table is shared by the process and
// guarded by a mutex, while the attribute name table is constant and indexed on first use.
struct Context::Impl {
    std::map<int, Element*> attrs;   // the attributes a plain context holds, by code
};

namespace {

// Gives up the store's hold on an element: contexts are released, values deallocated.
void drop(Element* e)
{
    if (e == nullptr)
        return;
    // Contexts are counted and may have other holders, so only the store's reference is given up;
    // a plain value belongs to the store alone.
    if (e->type() == QV_CONTEXT)
        static_cast<Context*>(e)->rel_ref("Context::do_insert");
    else
        e->deallocate();
}

}  // namespace

Context::~Context()
{
    if (lib_ != nullptr) {
        for (auto& kv : lib_->attrs)
            drop(kv.second);
        delete lib_;
        lib_ = nullptr;
    }
}

int Context::route(QvStream& s)
{
    if (s.isFreeing())
        return 1;
    if (s.isEncoding()) {
        int t = type();
        int st = sub_type();
        // The end code needs a variable because route takes its argument by reference for both
        // directions.
        int end = QV_SPEC_END;
        if (!s.route(t) || !s.route(st))
            return 0;
        if (!encode(s))
            return 0;
        return s.route(end);
    }
    if (!s.isDecoding())
        return 0;
    NetStream::Impl* impl = s.lib_;
    // Nested contexts come back through this method, so the depth limit bounds the recursion that
    // incoming data can cause. The pending tag is cleared because it will not be consumed.
    if (impl->depth >= QV_WIRE_MAX_DEPTH) {
        impl->tag_pending = false;
        return 0;
    }
    if (!qv_element_tag(s, type(), sub_type()))
        return 0;
    impl->depth++;
    int rc = 1;
    for (;;) {
        int code = 0;
        if (!s.route(code)) {
            rc = 0;
            break;
        }
        if (code == QV_SPEC_END)
            break;
        // A failed field ends the loop by break rather than return, so that depth is lowered again
        // on this path too.
        if (!decode(code, s)) {
            rc = 0;
            break;
        }
    }
    impl->depth--;
    return rc;
}

int Context::encode(QvStream& s)
{
    if (lib_ == nullptr)
        return 1;
    // The map yields attributes in ascending code order. Without a store there is nothing to
    // write, which counts as success.
    for (auto& kv : lib_->attrs) {
        int code = kv.first;
        if (!s.route(code) || !kv.second->route(s))
            return 0;
    }
    return 1;
}

int Context::decode(QV_Specification code, QvStream& s)
{
    // A negative result means that the class does not handle the code itself; 0 and above is the
    // final answer, and the stream has then been dealt with.
    int rc = decode_field(code, s);
    if (rc >= 0)
        return rc;
    Element* e = nullptr;
    if (!Element::route_decode(s, e))
        return 0;
    // An insert that returns 0 has not taken the element, so it is released here. The field still
    // counts as decoded, and reading goes on with the next code.
    if (!insert(code, e))
        Element::discard(e);
    return 1;
}

int qv_decode_int_value(QvStream& s, int& v)
{
    int type = 0;
    if (!s.route(type))
        return 0;
    // The common case reads the integer straight into v without allocating an element.
    if (type == QV_INTEGER)
        return s.route(v) ? 1 : 0;
    Element* e = nullptr;
    if (!qv_decode_after_tag(s, type, e))
        return 0;
    int got = 0;
    // A value that does not convert leaves v unchanged, yet the call succeeds because the element
    // was read off the stream in full.
    if (e->to_int(got))
        v = got;
    Element::discard(e);
    return 1;
}

Element* Context::fetch(QV_Specification code)
{
    if (lib_ == nullptr)
        return nullptr;
    auto it = lib_->attrs.find(code);
    if (it == lib_->attrs.end())
        return nullptr;
    // The caller gets its own copy and must release it, unlike the lookup by name below, which
    // returns the stored element itself.
    return it->second->copy();
}

Element* Context::fetch(const char* name)
{
    if (name == nullptr)
        return nullptr;
    QV_Specification code = specification_code(name);
    if (code != -1 && lib_ != nullptr) {
        auto it = lib_->attrs.find(code);
        if (it != lib_->attrs.end())
            return it->second;
    }
    // strings and elements are parallel arrays, searched when the store has no match; the double
    // bound covers arrays of unequal length.
    for (int i = 0; i < strings.size() && i < elements.size(); i++) {
        if (strcmp(strings[i].data(), name) == 0)
            return elements[i];
    }
    return nullptr;
}

int Context::insert(QV_Specification code, Element* e) { return do_insert(code, e); }

int Context::do_insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (lib_ == nullptr)
        lib_ = new Impl;
    // The new reference is taken before the old element is dropped, so replacing cannot free
    // something the new one still needs.
    if (e->type() == QV_CONTEXT)
        static_cast<Context*>(e)->get_ref("Context::do_insert");
    auto it = lib_->attrs.find(code);
    if (it != lib_->attrs.end()) {
        Element* old = it->second;
        it->second = e;
        // When the same context is inserted again under its code, the reference just taken is
        // given back, leaving the store with exactly one for that entry.
        if (old != e)
            drop(old);
        else if (e->type() == QV_CONTEXT)
            static_cast<Context*>(e)->rel_ref("Context::do_insert");
        return 1;
    }
    lib_->attrs[code] = e;
    return 1;
}

int Context::route_variable(QvStream& s, QV_Specification code)
{
    if (s.isEncoding()) {
        Element* e = fetch(code);
        if (e == nullptr)
            return 0;
        int c = code;
        int rc = s.route(c) && e->route(s);
        // fetch handed over an element of our own, so it is released whether or not routing
        // succeeded.
        e->deallocate();
        return rc ? 1 : 0;
    }
    if (s.isDecoding())
        return decode(code, s);
    return 1;
}

// ---------------------------------------------------------------------------------------
// Context factory

namespace {

struct FactoryTable {
    std::mutex lock;
    std::map<int, ContextFactory::Allocator> allocators;
};

// Built on first call, so registrars in other files can use it during static initialization
// whatever order they run in.
FactoryTable& factory_table()
{
    static FactoryTable* t = new FactoryTable;   // lives as long as the process
    return *t;
}

Context* plain_context() { return new Context(); }

}  // namespace

void ContextFactory::add_context_allocator(int subType, Allocator fn)
{
    FactoryTable& t = factory_table();
    std::lock_guard<std::mutex> g(t.lock);
    // A null function removes the entry; otherwise a later registration replaces an earlier one.
    if (fn == nullptr)
        t.allocators.erase(subType);
    else
        t.allocators[subType] = fn;
}

Context* ContextFactory::allocate(int subType)
{
    Allocator fn = nullptr;
    {
        FactoryTable& t = factory_table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.allocators.find(subType);
        if (it != t.allocators.end())
            fn = it->second;
    }
    // The allocator is called after the lock is released, so a constructor that uses the factory
    // cannot deadlock on the non-recursive mutex.
    if (fn != nullptr)
        return fn();
    // An unregistered subtype gives null, except QV_CONTEXT, which falls back to a plain context.
    if (subType == QV_CONTEXT)
        return plain_context();
    return nullptr;
}

ContextFactory* context_factory()
{
    static ContextFactory factory;
    return &factory;
}

Context* Context::allocate_context(int subType) { return context_factory()->allocate(subType); }

// ---------------------------------------------------------------------------------------
// Code names

namespace {

// The macro turns each line of the definition list into one row, so names and codes are kept in
// that list alone.
const QvAttrInfo kAttrs[] = {
#define QV_ATTR(cls, code, name, member, type, dirs) {#cls, code, #name, #member, type, dirs},
#include "qvapi/attr/all.def"
#undef QV_ATTR
};
const int kAttrCount = static_cast<int>(sizeof kAttrs / sizeof kAttrs[0]);

}  // namespace

const QvAttrInfo* qv_attr_table(int* n)
{
    if (n != nullptr)
        *n = kAttrCount;
    return kAttrs;
}

const QvAttrInfo* qv_attr_find(const char* class_name, QV_Specification code)
{
    // The rows of each code in table order, found through a small open-addressed table of
    // codes built once: the encoders ask for the row of every attribute they route. (The
    // codes reach six digits: a table indexed by code itself would be half a megabyte that
    // every process faults in before its first encode.)
    struct Index {
        struct Slot {
            int code = -1;
            int first = -1;   // first row of the code
        };
        std::vector<Slot> slots;   // a power of two, at least four times the rows
        std::vector<int> next;     // row -> next row of the same code, -1 at the end
        size_t mask = 0;
        static size_t hash(int code) { return static_cast<size_t>(static_cast<unsigned>(code) * 2654435761u); }
        Slot& slotOf(int code)
        {
            size_t i = hash(code) & mask;
            // Linear probing stops at the code or at a free slot. A free slot always exists,
            // because the table has at least four times as many slots as rows.
            while (slots[i].code != -1 && slots[i].code != code)
                i = (i + 1) & mask;
            return slots[i];
        }
        Index() : next(kAttrCount, -1)
        {
            size_t size = 64;
            // Doubling keeps the size a power of two, which the mask needs: 100 rows ask for 400
            // slots and get 512.
            while (size < 4 * static_cast<size_t>(kAttrCount))
                size *= 2;
            slots.resize(size);
            mask = size - 1;
            // Rows are put at the head of their chain, so walking backwards leaves each chain in
            // table order. Negative codes are left out because -1 marks a free slot.
            for (int i = kAttrCount - 1; i >= 0; i--) {
                if (kAttrs[i].code < 0)
                    continue;
                Slot& s = slotOf(kAttrs[i].code);
                s.code = kAttrs[i].code;
                next[i] = s.first;
                s.first = i;
            }
        }
        int first(int code) const
        {
            for (size_t i = hash(code) & mask; slots[i].code != -1; i = (i + 1) & mask)
                if (slots[i].code == code)
                    return slots[i].first;
            return -1;
        }
    };
    static const Index index;
    if (code < 0)
        return nullptr;
    // A null class name accepts the first row of the code. Comparing pointers first saves the
    // strcmp when both names are the same literal.
    for (int i = index.first(code); i >= 0; i = index.next[i])
        if (class_name == nullptr || kAttrs[i].class_name == class_name || strcmp(kAttrs[i].class_name, class_name) == 0)
            return &kAttrs[i];
    return nullptr;
}

const char* specification_name(QV_Specification code)
{
    const QvAttrInfo* a = qv_attr_find(nullptr, code);
    return a != nullptr ? a->name : "Unknown";
}

QV_Specification specification_code(const char* name)
{
    if (name == nullptr)
        return -1;
    // A linear search in table order: if several rows share a name, the first one's code is
    // returned.
    for (int i = 0; i < kAttrCount; i++) {
        if (strcmp(kAttrs[i].name, name) == 0)
            return kAttrs[i].code;
    }
    return -1;
}
