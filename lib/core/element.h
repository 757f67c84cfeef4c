// Element: a typed value that converts itself, takes part in expressions and routes itself on
// a QvStream. Every value that travels on the wire, into the spool or into the history file
// is an Element.
//
// Wire form of one element: int type, for a context also int sub type, then the value
// (int: xdr_int; int64: xdr_hyper; float: xdr_double; string: u_int length + bytes padded to
// 4; vectors: count, increment, elements; context: (specification code, element) pairs ended
// by the code -1).
#ifndef QV_CORE_ELEMENT_H
#define QV_CORE_ELEMENT_H

#include "qvapi/base/string.h"

class QvStream;
class GenericVector;
class Context;
struct ELEM;
template <class T> class Vector;

// Type codes. String, context and integer are fixed; the others belong to this library.
typedef int QV_Type;
enum {
    QV_CONTEXT = 17,
    QV_FLOAT = 27,
    QV_INT64 = 28,
    QV_INTEGER = 29,
    QV_INTEGER_VECTOR = 37,
    QV_STRING = 55,
    QV_STRING_VECTOR = 57
};

// Specification (attribute) codes; see qvapi/spec_codes.h.
typedef int QV_Specification;

// Name of a type or context sub-type code ("Integer", "String", "Context", "Job", ...);
// "Unknown" for a code without a name.
const char* type_to_string(int code);                                   // platform

// Operators of arithmetic() and logical().
enum Operator {
    QV_OP_PLUS, QV_OP_MINUS, QV_OP_TIMES, QV_OP_DIVIDE,
    QV_OP_LT, QV_OP_LE, QV_OP_GT, QV_OP_GE, QV_OP_EQ, QV_OP_NE,
    QV_OP_AND, QV_OP_OR
};

class Element {
public:
    virtual ~Element() {}
    virtual QV_Type type() const = 0;
    virtual int sub_type() const { return type(); }
    virtual const char* type_name() { return type_to_string(sub_type()); }
    virtual string& to_string(string& s)
    {
        s = "";
        return s;
    }
    virtual int to_int(int&) { return 0; }
    virtual int to_int64(long long&) { return 0; }
    virtual int to_float(double&) { return 0; }
    virtual int to_vector(GenericVector&) { return 0; }
    virtual int to_ELEM(ELEM*&) { return 0; }
    virtual void deallocate() { delete this; }
    // 1 on success, 0 on failure. Encoding writes the type (and sub type) and the value;
    // decoding reads them back into this object (the type on the wire must match).
    virtual int route(QvStream& s) = 0;
    virtual Element* arithmetic(Element*, Operator) { return nullptr; }
    virtual Element* logical(Element*, Operator) { return nullptr; }
    virtual Element* unary_plus() { return nullptr; }
    virtual Element* unary_minus() { return nullptr; }
    virtual Element* unary_not() { return nullptr; }
    virtual Element* eval(Vector<Context*>&) { return nullptr; }
    // The element itself (no copy is made); value types of the library return a new copy.
    virtual Element* copy() { return this; }
    virtual void clear() = 0;

    // Factories (the caller deallocates the result).
    static Element* allocate_int(int value);                            // platform
    static Element* allocate_int64(long long value);                    // platform
    static Element* allocate_float(double value);                       // platform
    static Element* allocate_string(const string& value);               // platform
    static Element* allocate_string(const char* value);                 // platform
    // Vector elements hold a copy of the array.
    static Element* allocate_int_vector(const GenericVector& ints);     // platform: SimpleVector<int>
    static Element* allocate_string_vector(const GenericVector& strs);  // platform: SimpleVector<string>

    // Reads one element. When e points to an object it is decoded in place (its type and sub
    // type must be the ones on the wire); when e is null the element of the type on the wire
    // is built (a context through Context::allocate_context) and stored in e. 1 on success;
    // 0 on failure, with e unchanged (a half-built element is freed).
    static int route_decode(QvStream& s, Element*& e);                  // platform

    // Typed form: route_decode(s, job) with Job* job, null or an existing object.
    template <class T>
    static int route_decode(QvStream& s, T*& target)
    {
        Element* e = target;
        if (!route_decode(s, e))
            return 0;
        if (target == nullptr) {
            T* t = dynamic_cast<T*>(e);
            if (t == nullptr) {
                discard(e);
                return 0;
            }
            target = t;
        }
        return 1;
    }

    // Frees an element nobody holds: a context with no reference is deleted, any other
    // element is deallocated.
    static void discard(Element* e);                                    // platform
};

#endif
