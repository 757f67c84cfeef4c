// Values a peer chooses freely: specification codes at the ends of the integer range, floats
// that no integer holds (NaN, infinities, out of range), 64-bit values above 32 bits, and
// array counts that the stream does not back with data. Each is refused or clamped without
// undefined behaviour (the sanitizer build ends the test on any) and without allocating what
// a count only announces.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "context.h"
#include "element.h"
#include "qv/vector.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/credential.h"
#include "qvapi/spec_codes.h"
#include "qvapi/step_parts.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/wire_bytes.h"
#include "stream.h"

namespace {

QvMemoryStream* streamOf(const qvtest::Wire& w)
{
    QvMemoryStream out;
    std::vector<unsigned char> b = w.b;
    xdr_opaque(out.xdr(), reinterpret_cast<char*>(b.data()), static_cast<u_int>(b.size()));
    out.endofrecord(TRUE);
    return new QvMemoryStream(out.data(), out.size());
}

TEST(HostileValues, FloatsNoIntegerHoldsAreNotConverted)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double value;
        bool toInt;        // to_int converts
        int asInt;
        bool toInt64;      // to_int64 converts
        long long asInt64;
    } rows[] = {
        {nan, false, 0, false, 0},
        {inf, false, 0, false, 0},
        {-inf, false, 0, false, 0},
        {1e300, false, 0, false, 0},
        {2147483648.0, false, 0, true, 2147483648LL},
        {-2147483649.0, false, 0, true, -2147483649LL},
        {2147483647.9, true, INT_MAX, true, 2147483647LL},
        {-2147483648.5, true, INT_MIN, true, -2147483648LL},
        {9223372036854775808.0, false, 0, false, 0},
        {-9223372036854775808.0, false, 0, true, LLONG_MIN},
        {-2.5, true, -2, true, -2},
    };
    for (const Row& r : rows) {
        Element* e = Element::allocate_float(r.value);
        int i = 77;
        long long l = 77;
        EXPECT_EQ(e->to_int(i) != 0, r.toInt) << r.value;
        EXPECT_EQ(i, r.toInt ? r.asInt : 77) << r.value;
        EXPECT_EQ(e->to_int64(l) != 0, r.toInt64) << r.value;
        EXPECT_EQ(l, r.toInt64 ? r.asInt64 : 77) << r.value;
        e->deallocate();
    }
}

TEST(HostileValues, SixtyFourBitValuesAboveAnIntAreNotConverted)
{
    for (long long v : {1LL << 40, -(1LL << 40), static_cast<long long>(INT_MAX) + 1, LLONG_MIN}) {
        Element* e = Element::allocate_int64(v);
        int i = 5;
        EXPECT_EQ(e->to_int(i), 0) << v;
        EXPECT_EQ(i, 5) << v;
        e->deallocate();
    }
    Element* e = Element::allocate_int64(INT_MIN);
    int i = 0;
    EXPECT_EQ(e->to_int(i), 1);
    EXPECT_EQ(i, INT_MIN);
    e->deallocate();
}

// An integer member of a record given a NaN keeps its value.
TEST(HostileValues, RecordIntegerMemberIgnoresANaN)
{
    Credential c;
    c.uid = 42;
    Element* e = Element::allocate_float(std::numeric_limits<double>::quiet_NaN());
    c.insert(QV_CRED_USER_ID, e);
    EXPECT_EQ(c.uid, 42);
}

// Codes at the ends of the range reach the records whose codes come in runs (limits, query
// lists): they are unknown codes there, not indexes.
TEST(HostileValues, CodesAtTheEndsOfTheRangeAreUnknownCodes)
{
    for (int code : {INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX - 1, -1, 0}) {
        StepVars v;
        Element* e = v.fetch(code);
        EXPECT_EQ(e, nullptr) << code;
        EXPECT_EQ(v.insert(code, Element::allocate_int64(9)), 1) << code;
        QueryParms q;
        EXPECT_EQ(q.fetch(code), nullptr) << code;
        EXPECT_EQ(q.insert(code, Element::allocate_string_vector(SimpleVector<string>(0, 5))), 1) << code;
    }
}

// A record on the wire whose attribute codes are INT_MIN and INT_MIN + 1 decodes (the values
// are dropped).
TEST(HostileValues, WireCodesAtIntMinDecode)
{
    qvtest::Wire w;
    w.i(QV_CONTEXT).i(QV_SUBTYPE_STEP_VARS).i(INT_MIN).i(QV_INT64).i(0).i(7).i(INT_MIN + 1).ielem(3).i(-1);
    QvMemoryStream* s = streamOf(w);
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(*s, e), 1);
    Element::discard(e);
    delete s;
}

// A count of 2^20 followed by two elements: the decode fails at the third without having
// made room for a million.
TEST(HostileValues, AnnouncedCountsAllocateAsElementsArrive)
{
    {
        qvtest::Wire w;
        w.i(QV_WIRE_MAX_COUNT).i(5).str("one").str("two");
        QvMemoryStream* s = streamOf(w);
        Vector<string> v(0, 5);
        EXPECT_EQ(v.route(*s), 0);
        EXPECT_LT(v.capacity(), 1000);
        EXPECT_EQ(v.size(), 2);
        delete s;
    }
    {
        qvtest::Wire w;
        w.i(QV_INTEGER_VECTOR).i(QV_WIRE_MAX_COUNT).i(5).i(1).i(2);
        QvMemoryStream* s = streamOf(w);
        Element* e = nullptr;
        EXPECT_EQ(Element::route_decode(*s, e), 0);
        EXPECT_EQ(e, nullptr);
        delete s;
    }
    // A count the data backs gives exactly that many slots.
    {
        qvtest::Wire w;
        w.i(40).i(5);
        for (int i = 0; i < 40; i++)
            w.i(i);
        QvMemoryStream* s = streamOf(w);
        Vector<int> v(0, 5);
        EXPECT_EQ(v.route(*s), 1);
        EXPECT_EQ(v.size(), 40);
        EXPECT_EQ(v.capacity(), 40);
        EXPECT_EQ(v[39], 39);
        delete s;
    }
}

}  // namespace
