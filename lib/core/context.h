// Context: the Element that carries a record, a reference-counted bag of attributes addressed
// by specification codes. Jobs, steps, machines, configuration stanzas and command parameters
// are contexts.
//
// Wire form (Context::route): int 17, int sub type, then the body that encode() writes, a
// sequence of (int specification code, Element) pairs, then the code -1. Decoding reads the
// pairs and calls decode(code, stream) for each; the base decode reads the element and stores
// it through insert().
#ifndef QV_CORE_CONTEXT_H
#define QV_CORE_CONTEXT_H

#include <cstdlib>

#include "element.h"
#include "qv/vector.h"
#include "semaphore.h"

struct NameRef;

class Context : public Element {
public:
    Context()
        : context_lock(1, 0, 0), ref_lock(1, 0, 0), ref_count(0), strings(0, 5), elements(0, 5),
          lib_(nullptr)
    {
    }
    ~Context() override;                                            // platform

    QV_Type type() const override { return QV_CONTEXT; }
    int sub_type() const override { return QV_CONTEXT; }
    // Contexts are freed by their reference count, never by deallocate().
    void deallocate() override {}
    int route(QvStream& s) override;                                // platform
    void clear() override {}

    virtual const char* type_name() const { return "Context"; }
    using Element::type_name;
    // Writes the body: (code, element) pairs, without the end code.
    virtual int encode(QvStream& s);                                // platform
    // Reads the value of one attribute (its code has been read): decode_field() first, and
    // for a code it does not take, an element handed to insert().
    virtual int decode(QV_Specification code, QvStream& s);         // platform
    // The decode entry of the record classes: reads the value of an attribute the class
    // keeps in a member straight into it (1 read, 0 failed) or answers -1 for a code it does
    // not bind. A subclass that keeps attributes of its own extends it (and calls its base
    // for the others); insert() remains the entry of elements handed over directly.
    virtual int decode_field(QV_Specification code, QvStream& s) { return -1; }
    // The attribute as an Element the caller deallocates (a context comes back itself), or
    // null.
    virtual Element* fetch(QV_Specification code);                  // platform
    // The attribute by its specification name or by variable name (not a copy), or null.
    virtual Element* fetch(const char* name);                       // platform
    // Stores e under code; the context takes e (1), or refuses it (0, the caller keeps e).
    virtual int insert(QV_Specification code, Element* e);          // platform
    virtual int do_insert(QV_Specification code, Element* e);       // platform
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    virtual int routeFastPath(QvStream&) { return 1; }
    virtual int fetch_reference(NameRef*) { return 0; }

    // The count changes atomically (ref_lock is kept for the classes that count under it).
    virtual int get_ref(const char* label) { return add_ref_count(1); }
    virtual int rel_ref(const char* label)
    {
        int n = add_ref_count(-1);
        if (n < 0)
            abort();
        if (n == 0)
            delete this;
        return n;
    }
    virtual int display_ref() { return __atomic_load_n(&ref_count, __ATOMIC_ACQUIRE); }
    int add_ref_count(int d) { return __atomic_add_fetch(&ref_count, d, __ATOMIC_ACQ_REL); }
    virtual void contextLock(QvStream*) {}
    virtual void contextReadLock(QvStream*) {}
    virtual void contextUnLock(QvStream*) {}

    // Encoding: the code and the element fetch(code) gives (deallocated afterwards); 0 when
    // there is none. Decoding: decode(code, s) (the code has been read).
    int route_variable(QvStream& s, QV_Specification code);        // platform

    // A new empty context of the sub type (through the context factory), or null.
    static Context* allocate_context(int subType);                  // platform

    Semaphore context_lock;
    Semaphore ref_lock;
    int ref_count;
    Vector<string> strings;     // variable names
    Vector<Element*> elements;  // variable values, index for index
    struct Impl;
    Impl* lib_;

private:
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// The value of an int-valued attribute (its code has been read) straight into v when the
// wire holds an integer; a value of another type is decoded as an element and converted as
// insert() converts it (v untouched when it is not convertible). 1 read, 0 failed.
int qv_decode_int_value(QvStream& s, int& v);                       // platform

// The table of context allocators by sub type (sub type 17 gives a plain Context).
class ContextFactory {
public:
    typedef Context* (*Allocator)();
    // Registers (or replaces) the allocator of a sub type.
    void add_context_allocator(int subType, Allocator fn);         // platform
    // A new context of the sub type, or null when none is registered.
    Context* allocate(int subType);                                 // platform
};
ContextFactory* context_factory();                                  // platform

// Name of a specification code ("Unknown" when it has none) and of a command code.
const char* specification_name(QV_Specification code);              // platform
// Code of a specification name, or -1.
QV_Specification specification_code(const char* name);             // platform
const char* transaction_name(int code);                             // platform

#endif
