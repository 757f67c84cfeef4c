// Vector<T>: a SimpleVector<T> that routes itself on a QvStream.
//
// Wire form, all XDR: int count, int increment, then elements 0 to count - 1 by their element
// rule. A decoded array gets a buffer of exactly count slots and the sender's increment; the
// buffer grows while the elements are read, never ahead of them.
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

    // Routes count and increment. A decode empties the array; the slots are made as the
    // elements arrive (route), so a count that the stream does not back with data costs no
    // memory. Returns the stream's result for the increment, or 0.
    int route_size(QvStream& s)
    {
        int announced = 0;
        return route_size(s, announced);
    }

    int route(QvStream& s) override
    {
        int announced = 0;
        if (!route_size(s, announced))
            return 0;
        if (s.isDecoding())
            return announced > 0 ? decode_elements(s, announced) : 1;
        for (int i = 0; i < this->count_; i++) {
            if (!qv_route_vector_element(s, this->buffer_[i]))
                return 0;
        }
        return 1;
    }

private:
    // route_size that gives a decode's count in announced (the array itself is empty then).
    int route_size(QvStream& s, int& announced)
    {
        int oldCount = this->count_;
        if (!s.route(this->count_))
            return 0;
        if (this->count_ < 0 || (s.isDecoding() && this->count_ > QV_WIRE_MAX_COUNT)) {
            // A count that cannot be an array's leaves the array as it was.
            this->count_ = oldCount;
            return 0;
        }
        announced = this->count_;
        if (s.isDecoding()) {
            if (this->count_ > 0) {
                delete[] this->buffer_;
                this->buffer_ = nullptr;
            }
            this->capacity_ = 0;
            this->count_ = 0;
        }
        return s.route(this->increment_);
    }

    // Reads want elements into a buffer that grows as they arrive (doubling from 16 slots)
    // and ends with exactly want slots. On a failure the array keeps the elements read.
    int decode_elements(QvStream& s, int want)
    {
        for (int i = 0; i < want; i++) {
            if (i == this->capacity_) {
                int grown = this->capacity_ < 8 ? 16 : 2 * this->capacity_;
                reshape(grown < want ? grown : want);
            }
            if (!qv_route_vector_element(s, this->buffer_[i]))
                return 0;
            this->count_ = i + 1;
        }
        if (this->capacity_ != want)
            reshape(want);
        return 1;
    }

    // A buffer of exactly n default slots holding the first count_ elements.
    void reshape(int n)
    {
        T* fresh = new T[n]();
        for (int i = 0; i < this->count_ && i < n; i++)
            fresh[i] = this->buffer_[i];
        delete[] this->buffer_;
        this->buffer_ = fresh;
        this->capacity_ = n;
    }
};

#endif
