// Vector<T>: a SimpleVector<T> that routes itself on a QvStream.
//
// Wire form, all XDR: int count, int increment, then elements 0 to count - 1 by their element
// rule. A decoded array gets a buffer of exactly count slots and the sender's increment.
#ifndef QV_VECTOR_H
#define QV_VECTOR_H

#include "qv/simple_vector.h"
#include "stream.h"

class Element;

// Element rules of the routable arrays.
inline int qv_route_vector_element(QvStream& s, int& v) { return s.route(v); }
inline int qv_route_vector_element(QvStream& s, unsigned int& v) { return s.route(v); }
inline int qv_route_vector_element(QvStream& s, string& v) { return s.route(v); }
inline int qv_route_vector_element(QvStream& s, GenericVector& v) { return s.route(v); }
// An object pointer routes the object it points to; the pointer itself is not written. A
// decode needs an object in the slot: an empty slot makes it fail.
template <class U>
inline int qv_route_vector_element(QvStream& s, U*& p)
{
    Element* const e = p;
    return s.route(e);
}

template <class T>
class Vector : public SimpleVector<T> {
public:
    Vector(int initialCapacity = 0, int increment = 5) : SimpleVector<T>(initialCapacity, increment) {}
    Vector(const Vector& other) : SimpleVector<T>(other) {}
    ~Vector() override {}

    Vector& operator=(const Vector& other)
    {
        SimpleVector<T>::operator=(other);
        return *this;
    }
    Vector& operator=(const SimpleVector<T>& other)
    {
        SimpleVector<T>::operator=(other);
        return *this;
    }

    // Routes count and increment; a decode reshapes the buffer to exactly count slots.
    // Returns the stream's result for the increment, or 0.
    int route_size(QvStream& s)
    {
        int oldCount = this->count_;
        if (!s.route(this->count_))
            return 0;
        if (this->count_ < 0 || (s.isDecoding() && this->count_ > QV_WIRE_MAX_COUNT)) {
            // A count that cannot be an array's leaves the array as it was.
            this->count_ = oldCount;
            return 0;
        }
        if (s.isDecoding()) {
            this->capacity_ = this->count_;
            if (this->count_ > 0) {
                delete[] this->buffer_;
                this->buffer_ = new T[this->count_]();
            }
        }
        return s.route(this->increment_);
    }

    int route(QvStream& s) override
    {
        if (!route_size(s))
            return 0;
        if (this->count_ <= 0)
            return 1;
        for (int i = 0; i < this->count_; i++) {
            if (!qv_route_vector_element(s, this->buffer_[i]))
                return 0;
        }
        return 1;
    }
};

#endif
