// The value elements of the library (private to the platform layer).
#ifndef QV_PLATFORM_ELEMENT_TYPES_H
#define QV_PLATFORM_ELEMENT_TYPES_H

#include <climits>

#include "element.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"

class QvStream;

// Reads the tag of an element of type want (for a context, also its sub type) unless
// route_decode has already read it; 1 when it matches.
int qv_element_tag(QvStream& s, int want, int wantSub);
// Element::route_decode after its type tag (type) has been read: reads the sub type of a
// context, then the value into e (or into a new element when e is null).
int qv_decode_after_tag(QvStream& s, int type, Element*& e);

class QvIntElement : public Element {
public:
    explicit QvIntElement(int v = 0) : value(v) {}
    QV_Type type() const override { return QV_INTEGER; }
    string& to_string(string& s) override;
    int to_int(int& v) override { v = value; return 1; }
    int to_int64(long long& v) override { v = value; return 1; }
    int to_float(double& v) override { v = value; return 1; }
    int route(QvStream& s) override;
    Element* copy() override { return new QvIntElement(value); }
    void clear() override { value = 0; }
    int value;
};

class QvInt64Element : public Element {
public:
    explicit QvInt64Element(long long v = 0) : value(v) {}
    QV_Type type() const override { return QV_INT64; }
    string& to_string(string& s) override;
    // A value an int cannot hold is not convertible (0, v untouched).
    int to_int(int& v) override
    {
        if (value < INT_MIN || value > INT_MAX)
            return 0;
        v = static_cast<int>(value);
        return 1;
    }
    int to_int64(long long& v) override { v = value; return 1; }
    int to_float(double& v) override { v = static_cast<double>(value); return 1; }
    int route(QvStream& s) override;
    Element* copy() override { return new QvInt64Element(value); }
    void clear() override { value = 0; }
    long long value;
};

class QvFloatElement : public Element {
public:
    explicit QvFloatElement(double v = 0) : value(v) {}
    QV_Type type() const override { return QV_FLOAT; }
    string& to_string(string& s) override;
    // NaN and values outside the integer's range are not convertible (0, v untouched);
    // others are truncated toward zero.
    int to_int(int& v) override
    {
        if (!(value > -2147483649.0 && value < 2147483648.0))
            return 0;
        v = static_cast<int>(value);
        return 1;
    }
    int to_int64(long long& v) override
    {
        // 2^63 as a double; -2^63 itself fits.
        if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
            return 0;
        v = static_cast<long long>(value);
        return 1;
    }
    int to_float(double& v) override { v = value; return 1; }
    int route(QvStream& s) override;
    Element* copy() override { return new QvFloatElement(value); }
    void clear() override { value = 0; }
    double value;
};

class QvStringElement : public Element {
public:
    QvStringElement() {}
    explicit QvStringElement(const string& v) : value(v) {}
    QV_Type type() const override { return QV_STRING; }
    string& to_string(string& s) override { s = value; return s; }
    int route(QvStream& s) override;
    Element* copy() override { return new QvStringElement(value); }
    void clear() override { value = ""; }
    string value;
};

class QvIntVectorElement : public Element {
public:
    QvIntVectorElement() : value(0, 5) {}
    QV_Type type() const override { return QV_INTEGER_VECTOR; }
    int to_vector(GenericVector& out) override;
    int route(QvStream& s) override;
    Element* copy() override;
    void clear() override { value.clear(); }
    Vector<int> value;
};

class QvStringVectorElement : public Element {
public:
    QvStringVectorElement() : value(0, 5) {}
    QV_Type type() const override { return QV_STRING_VECTOR; }
    int to_vector(GenericVector& out) override;
    int route(QvStream& s) override;
    Element* copy() override;
    void clear() override { value.clear(); }
    Vector<string> value;
};

#endif
