// Growable arrays: the abstract base GenericVector and SimpleVector<T>, an array that grows by a
// fixed increment and extends itself when it is indexed past its end.
//
// Elements are held by value. Every slot of the buffer (also the ones beyond count) is a
// value-initialised object: default-constructed for class types, zero for numbers and pointers.
// Pointer elements are never owned; clearing or destroying the array frees only the buffer.
#ifndef QV_SIMPLE_VECTOR_H
#define QV_SIMPLE_VECTOR_H

class QvStream;

// The interface through which streams and elements handle an array of any element type.
class GenericVector {
public:
    virtual ~GenericVector() {}
    virtual int size() const = 0;
    // An array that cannot route itself succeeds without touching the stream.
    virtual int route(QvStream&) { return 1; }
    virtual void assign(GenericVector* target) = 0;
};

template <class T>
class SimpleVector : public GenericVector {
public:
    SimpleVector(int initialCapacity = 0, int increment = 5)
        : capacity_(initialCapacity), count_(0), increment_(increment), buffer_(nullptr)
    {
        if (initialCapacity > 0)
            buffer_ = new T[initialCapacity]();
    }

    SimpleVector(const SimpleVector& other)
        : capacity_(0), count_(0), increment_(other.increment_), buffer_(nullptr)
    {
        copy_from(other);
    }

    ~SimpleVector() override { clear(); }

    int size() const override { return count_; }

    // Destroys every slot and frees the buffer; the increment stays.
    void clear()
    {
        delete[] buffer_;
        buffer_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }

    // Sets count to n and returns n; -1 (and nothing changed) when n is negative or the array
    // would have to grow but cannot. Growth allocates exactly n + increment slots.
    int resize(int n)
    {
        if (n < 0)
            return -1;
        if (n < capacity_) {
            count_ = n;
            return n;
        }
        if (increment_ <= 0)
            return -1;
        int newCapacity = n + increment_;
        T* fresh = new T[newCapacity]();
        for (int i = 0; i < count_; i++)
            fresh[i] = buffer_[i];
        delete[] buffer_;
        buffer_ = fresh;
        capacity_ = newCapacity;
        count_ = n;
        return n;
    }

    // The element at i, extending the array when i is at or past its end. A negative index
    // yields slot 0; when the array cannot grow, an index past the buffer yields its last slot.
    T& operator[](int i)
    {
        if (i < 0)
            return slot(0);
        if (i >= capacity_) {
            if (resize(i) < 0)
                return slot(capacity_ - 1);
        }
        if (i >= count_)
            count_ = i + 1;
        return buffer_[i];
    }

    // Never grows: slot i inside the buffer, else slot 0.
    const T& operator[](int i) const
    {
        if (i >= 0 && i < capacity_)
            return buffer_[i];
        if (buffer_ != nullptr && capacity_ > 0)
            return buffer_[0];
        return scratch();
    }

    // Appends value at index count and returns that index.
    int insert(T value)
    {
        int index = count_;
        (*this)[index] = value;
        return index;
    }

    // Appends all of other's elements in order. Writing from the last one to the first makes
    // the array grow at most once.
    SimpleVector& insert(const SimpleVector& other)
    {
        int base = count_;
        int n = other.count_;
        for (int i = n - 1; i >= 0; i--) {
            T value = other.buffer_[i];
            (*this)[base + i] = value;
        }
        return *this;
    }

    SimpleVector& operator=(const SimpleVector& other)
    {
        if (&other == this)
            return *this;
        delete[] buffer_;
        buffer_ = nullptr;
        copy_from(other);
        return *this;
    }

    // Moves this array's contents into target without copying; this array is left empty with
    // no buffer and keeps its increment. A target of another element type is left alone.
    void assign(GenericVector* target) override
    {
        SimpleVector* t = dynamic_cast<SimpleVector*>(target);
        if (t == nullptr || t == this)
            return;
        if (t->buffer_ != nullptr)
            t->clear();
        t->capacity_ = capacity_;
        t->count_ = count_;
        t->increment_ = increment_;
        t->buffer_ = buffer_;
        capacity_ = 0;
        count_ = 0;
        buffer_ = nullptr;
    }

    // 1 when one of the elements equals needle: compare(needle, element) == 0 with a compare
    // function, else ==.
    int find(T needle, int (*compare)(const T&, const T&) = nullptr) const
    {
        for (int i = 0; i < count_; i++) {
            if (compare != nullptr ? compare(needle, buffer_[i]) == 0 : needle == buffer_[i])
                return 1;
        }
        return 0;
    }

    // Index of the first element at or after start that equals value, else -1.
    int locate(T value, int start, int (*compare)(const T&, const T&) = nullptr) const
    {
        if (start < 0)
            start = 0;
        for (int i = start; i < count_; i++) {
            if (compare != nullptr ? compare(value, buffer_[i]) == 0 : value == buffer_[i])
                return i;
        }
        return -1;
    }

    int capacity() const { return capacity_; }
    int increment() const { return increment_; }
    bool has_buffer() const { return buffer_ != nullptr; }

protected:
    void copy_from(const SimpleVector& other)
    {
        capacity_ = other.capacity_;
        count_ = other.count_;
        increment_ = other.increment_;
        buffer_ = capacity_ > 0 ? new T[capacity_]() : nullptr;
        for (int i = 0; i < count_ && i < capacity_; i++)
            buffer_[i] = other.buffer_[i];
    }

    // Slot i of the buffer. An array without a buffer has no slot to give: a write through the
    // result lands in a per-type scratch object instead of outside any allocation.
    T& slot(int i)
    {
        if (buffer_ != nullptr && i >= 0 && i < capacity_)
            return buffer_[i];
        if (buffer_ != nullptr && capacity_ > 0)
            return buffer_[0];
        return scratch();
    }

    static T& scratch()
    {
        static T sink{};
        sink = T();
        return sink;
    }

    int capacity_;
    int count_;
    int increment_;
    T* buffer_;
};

#endif
