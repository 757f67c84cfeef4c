// Growable arrays and linked lists: growth, indexing limits, moves, cursors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qv/simple_vector.h"
#include "qv/ui_list.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/wire_bytes.h"

namespace {

// ---------------------------------------------------------------- SimpleVector: growth

struct IndexCase {
    // Printed with each failing check and turned into the gtest parameter name, so it must stay
    // unique within the table.
    const char* name;
    int initialCapacity;
    int increment;
    int prefill;          // elements appended with insert before the probe
    int index;            // index probed with the growing operator[]
    // A probe that has to grow ends at index + increment: 7 + 5 = 12 for "far". With increment 0
    // the capacity stays at 2.
    int wantCapacity;
    int wantCount;
    int wantSlotValue;    // value found in the returned slot (prefill stores 100 + i)
};

class GrowthTable : public ::testing::TestWithParam<IndexCase> {};

TEST_P(GrowthTable, IndexingGrowsToIndexPlusIncrement)
{
    const IndexCase& c = GetParam();
    SimpleVector<int> v(c.initialCapacity, c.increment);
    // With (0, 5) the first insert makes room for 0 + 5 = 5, so a prefill of five exactly fills
    // the buffer and the "append" probe at index 5 has to grow it to 10.
    for (int i = 0; i < c.prefill; i++)
        v.insert(100 + i);
    // This one indexing call may grow the buffer and raise the count, so it has to come before the
    // three checks and must not be repeated in them.
    int& slot = v[c.index];
    EXPECT_EQ(slot, c.wantSlotValue) << c.name;
    EXPECT_EQ(v.capacity(), c.wantCapacity) << c.name;
    EXPECT_EQ(v.size(), c.wantCount) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    SimpleVector, GrowthTable,
    ::testing::Values(
        // index 0 on an empty (0, 5) array: capacity 5, count 1
        IndexCase{"first", 0, 5, 0, 0, 5, 1, 0},
        // index 7 on an empty one: capacity 12, count 8 (not geometric)
        IndexCase{"far", 0, 5, 0, 7, 12, 8, 0},
        // one past the end appends
        IndexCase{"append", 0, 5, 5, 5, 10, 6, 0},
        // inside the buffer but past count extends count only
        IndexCase{"inside", 10, 5, 2, 6, 10, 7, 0},
        // negative index gives slot 0, count unchanged
        IndexCase{"negative", 0, 5, 3, -1, 5, 3, 100},
        // cannot grow: last slot of the buffer, count unchanged
        IndexCase{"fixed", 2, 0, 1, 2, 2, 1, 0},
        IndexCase{"fixed-far", 2, 0, 2, 50, 2, 2, 101}),
    [](const ::testing::TestParamInfo<IndexCase>& i) {
        std::string n = i.param.name;
        // gtest accepts only letters, digits and underscores in parameter names, which is why
        // "fixed-far" becomes fixed_far.
        for (char& ch : n)
            if (ch == '-')
                ch = '_';
        return n;
    });

TEST(SimpleVector, ResizeShrinksWithoutDestroying)
{
    SimpleVector<int> v(15, 5);
    for (int i = 0; i < 10; i++)
        v[i] = i * 11;
    ASSERT_EQ(v.size(), 10);
    // A successful resize returns the new count. Shrinking lowers the count and leaves the buffer
    // and its contents as they were.
    EXPECT_EQ(v.resize(3), 3);
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v.capacity(), 15);
    // The read is itself a growing access: index 5 lifts the count from 3 to 5 + 1 = 6, which the
    // next check relies on.
    EXPECT_EQ(v[5], 55);   // the old element is still there
    EXPECT_EQ(v.size(), 6);
}

TEST(SimpleVector, ResizeFailures)
{
    SimpleVector<int> fixed(2, 0);
    // Without an increment the request has to stay below the capacity: 2 fails on a buffer of 2,
    // while 1 succeeds further down. A failure returns -1 and changes neither count nor capacity.
    EXPECT_EQ(fixed.resize(2), -1);
    EXPECT_EQ(fixed.capacity(), 2);
    EXPECT_EQ(fixed.size(), 0);
    EXPECT_EQ(fixed.resize(1), 1);
    // Negative sizes are refused, and the count of 1 from the previous call survives.
    EXPECT_EQ(fixed.resize(-1), -1);
    EXPECT_EQ(fixed.size(), 1);

    SimpleVector<int> g(0, 3);
    EXPECT_EQ(g.resize(4), 4);
    // Growth follows the same rule as indexing, but from the requested size: 4 + 3 = 7.
    EXPECT_EQ(g.capacity(), 7);
    EXPECT_EQ(g.size(), 4);
}

TEST(SimpleVector, GrowthKeepsElements)
{
    SimpleVector<string> v(0, 2);
    // An increment of 2 makes the buffer regrow on every second insert, so the early strings are
    // carried over about twenty times.
    for (int i = 0; i < 40; i++)
        v.insert(string("element number ") + string(i));   // long enough to live on the heap
    ASSERT_EQ(v.size(), 40);
    for (int i = 0; i < 40; i++)
        EXPECT_STREQ(v[i].data(), (string("element number ") + string(i)).data());
}

TEST(SimpleVector, InsertReturnsOldCount)
{
    SimpleVector<int> v(0, 5);
    for (int i = 0; i < 4; i++)
        v.insert(i);
    // The result is also the index of the new element: the fifth insert lands in slot 4.
    EXPECT_EQ(v.insert(9), 4);
    EXPECT_EQ(v.size(), 5);
    EXPECT_EQ(v[4], 9);
}

TEST(SimpleVector, ConstIndexingNeverGrows)
{
    SimpleVector<int> v(4, 5);
    v[0] = 7;
    v[1] = 8;
    // Going through the const reference selects the const operator[]. On v itself, index 3 would
    // raise the count to 4 and index 4 would grow the capacity to 4 + 5 = 9.
    const SimpleVector<int>& c = v;
    EXPECT_EQ(c[1], 8);
    EXPECT_EQ(c[3], 0);     // inside the capacity, beyond count
    EXPECT_EQ(c[4], 7);     // outside: slot 0
    EXPECT_EQ(c[-3], 7);
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v.capacity(), 4);
}

TEST(SimpleVector, AssignMovesIntoTarget)
{
    SimpleVector<string> src(0, 7);
    src.insert(string("a"));
    src.insert(string("b"));
    src.insert(string("c"));
    // Capacity, increment and content all differ from src, so the checks can tell that each of
    // them was replaced.
    SimpleVector<string> dst(3, 1);
    dst.insert(string("old"));
    // Saved now because assign leaves src with capacity 0.
    int cap = src.capacity();

    // The transfer runs from the object to its argument, the reverse of operator=. The source
    // loses its buffer but keeps its increment.
    src.assign(&dst);
    EXPECT_EQ(src.size(), 0);
    EXPECT_EQ(src.capacity(), 0);
    EXPECT_FALSE(src.has_buffer());
    EXPECT_EQ(src.increment(), 7);
    EXPECT_EQ(dst.size(), 3);
    EXPECT_EQ(dst.capacity(), cap);
    EXPECT_EQ(dst.increment(), 7);
    EXPECT_STREQ(dst[2].data(), "c");

    // a target of another element type is not touched
    SimpleVector<int> other(0, 5);
    other.insert(1);
    // The refusal leaves both sides alone: dst still has its three strings afterwards.
    dst.assign(&other);
    EXPECT_EQ(other.size(), 1);
    EXPECT_EQ(dst.size(), 3);
}

TEST(SimpleVector, AssignmentCopiesCapacityAndCount)
{
    SimpleVector<string> a(0, 4);
    a.insert(string("x"));
    a.insert(string("a text that is longer than twenty-three bytes"));
    SimpleVector<string> b(9, 1);
    b.insert(string("gone"));
    b = a;
    EXPECT_EQ(b.size(), 2);
    // The target takes over the source's capacity, 0 + 4 = 4, even though its own 9 would have
    // been large enough.
    EXPECT_EQ(b.capacity(), a.capacity());
    EXPECT_EQ(b.increment(), 4);
    EXPECT_STREQ(b[1].data(), a[1].data());
    EXPECT_NE(b[1].data(), a[1].data());   // a copy, not a shared buffer
    // Self-assignment must not drop the old elements before copying them, or the count and strings
    // would be lost.
    b = b;
    EXPECT_EQ(b.size(), 2);
}

TEST(SimpleVector, InsertOfAnArrayAppendsInOrder)
{
    SimpleVector<string> a(1, 5);
    a.insert(string("1"));
    SimpleVector<string> b(0, 5);
    b.insert(string("2"));
    b.insert(string("3"));
    b.insert(string("4"));
    a.insert(b);
    ASSERT_EQ(a.size(), 4);
    // The last new index is 3, so a single growth gives 8. Growing once per element would end at a
    // different capacity.
    EXPECT_EQ(a.capacity(), 3 + 5);   // one growth to the last index plus the increment
    EXPECT_STREQ(a[0].data(), "1");
    EXPECT_STREQ(a[1].data(), "2");
    EXPECT_STREQ(a[3].data(), "4");
    // The argument is the array being extended, so the number of elements to copy has to be fixed
    // before the count moves. The last index, 7, still fits the capacity of 8, so no regrowth
    // happens here.
    a.insert(a);                       // onto itself
    ASSERT_EQ(a.size(), 8);
    EXPECT_STREQ(a[7].data(), "4");
}

// Comparators return 0 for a match, as strcasecmp does, and a nonzero value otherwise.
int caseless(const string& a, const string& b) { return strcasecmp(a.data(), b.data()); }
int mod10(const int& a, const int& b) { return (a % 10) - (b % 10); }

TEST(SimpleVector, FindAndLocate)
{
    SimpleVector<string> s(0, 5);
    s.insert(string("alpha"));
    s.insert(string("Beta"));
    EXPECT_EQ(s.find(string("Beta")), 1);
    // A miss gives 0 from find, whereas locate below gives -1.
    EXPECT_EQ(s.find(string("beta")), 0);
    EXPECT_EQ(s.find(string("beta"), caseless), 1);
    EXPECT_EQ(s.find(string("gamma"), caseless), 0);

    SimpleVector<int> v(0, 5);
    for (int x : {3, 14, 3, 25})
        v.insert(x);
    // Columns are value, start index, comparator and expected index; a null comparator means plain
    // equality. Searching 3 from index 1 skips the first 3 and finds the one at 2. With mod10, 35
    // matches 25 at index 3 because both leave 5. A start at or beyond the count of 4 finds
    // nothing.
    struct { int value, start; int (*cmp)(const int&, const int&); int want; } cases[] = {
        {3, 0, nullptr, 0}, {3, 1, nullptr, 2}, {3, 3, nullptr, -1},
        {3, 4, nullptr, -1}, {3, 40, nullptr, -1}, {35, 0, mod10, 3}, {7, 0, mod10, -1},
        {4, 0, mod10, 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(v.locate(c.value, c.start, c.cmp), c.want) << c.value << " from " << c.start;
}

TEST(SimpleVector, PointerElementsAreNotOwned)
{
    // Allocated outside the vector's scope so that the objects can still be read after the vector
    // is gone.
    int* objects = new int[3]{1, 2, 3};
    {
        SimpleVector<int*> v(0, 5);
        for (int i = 0; i < 3; i++)
            v.insert(&objects[i]);
        // The buffer of 5 grows to 9 + 5 = 14 here, and slots 3 to 9 have to read as null, not as
        // leftover memory.
        EXPECT_EQ(v[9], nullptr);   // slots passed over are zero
        v.clear();
        EXPECT_EQ(v.size(), 0);
        // clear drops the elements but not the growth setting.
        EXPECT_EQ(v.increment(), 5);
    }
    // If clear or the destructor had deleted the pointees, this would read freed memory and the
    // delete below would be a second one.
    EXPECT_EQ(objects[2], 3);
    delete[] objects;
}

TEST(SimpleVector, NestedArraysOfStrings)
{
    SimpleVector<SimpleVector<string>> v(0, 1);
    // Capacity becomes 2 + 1 = 3, so v[5] later has to regrow the buffer and bring the inner
    // arrays at 0 and 2 along.
    v[2].insert(string("inner"));
    v[0].insert(string("first"));
    v[5].insert(string("grown past the buffer"));   // the copies of earlier arrays survive
    ASSERT_EQ(v.size(), 6);
    EXPECT_EQ(v[2].size(), 1);
    EXPECT_STREQ(v[2][0].data(), "inner");
    EXPECT_STREQ(v[0][0].data(), "first");
    // Slot 1 was only passed over, yet it is a properly constructed inner array with the default
    // increment of 5.
    EXPECT_EQ(v[1].increment(), 5);
}

// ---------------------------------------------------------------- Vector routing

using qvtest::payload;

// Builds expected bytes: each int becomes four bytes, most significant first, as XDR lays out
// integers. For example, -2 gives ff ff ff fe.
std::vector<unsigned char> be32(std::initializer_list<int> words)
{
    std::vector<unsigned char> b;
    for (int w : words) {
        unsigned u = static_cast<unsigned>(w);
        for (int sh = 24; sh >= 0; sh -= 8)
            b.push_back(static_cast<unsigned char>(u >> sh));
    }
    return b;
}

TEST(Vector, EmptyIntVectorIsTwoIntegers)
{
    // A stream built without data encodes; one built over existing bytes decodes. The same route
    // call serves both directions.
    QvMemoryStream out;
    Vector<int> v(0, 5);
    ASSERT_EQ(v.route(out), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    // The payload is two integers, 8 bytes. The other 4 are the record mark, which payload()
    // leaves out.
    EXPECT_EQ(out.size(), 4u + 8u);
    EXPECT_EQ(payload(out), be32({0, 5}));
}

TEST(Vector, IntVectorWireForm)
{
    QvMemoryStream out;
    Vector<int> v(0, 3);
    v.insert(7);
    v.insert(-2);
    ASSERT_EQ(v.route(out), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    // The order on the wire is count, increment, then the elements.
    EXPECT_EQ(payload(out), be32({2, 3, 7, -2}));

    QvMemoryStream in(out.data(), out.size());
    // Capacity 20 and increment 1 both differ from what arrives, so the checks show that a decode
    // cuts the capacity to the count and takes the increment from the wire.
    Vector<int> back(20, 1);
    ASSERT_EQ(back.route(in), 1);
    EXPECT_EQ(back.size(), 2);
    EXPECT_EQ(back.capacity(), 2);
    EXPECT_EQ(back.increment(), 3);
    EXPECT_EQ(back[1], -2);
}

// Streams carrying hand-made counts and increments, decoded into a Vector<int>.
struct DecodeCase {
    const char* name;
    // Integers written one by one: count, increment, elements. A list may stop early to imitate a
    // cut-off stream.
    std::vector<int> words;
    int wantResult;
    int wantCount;
};

class VectorDecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(VectorDecodeTable, Decode)
{
    const DecodeCase& c = GetParam();
    QvMemoryStream out;
    for (int w : c.words) {
        int x = w;
        ASSERT_TRUE(out.route(x));
    }
    ASSERT_TRUE(out.endofrecord(TRUE));
    QvMemoryStream in(out.data(), out.size());
    Vector<int> v(0, 5);
    // The element already present separates two kinds of failure. A bad count is refused before
    // the vector is touched, so the size stays 1; a stream that ends after a valid count has
    // already emptied it, so "no_increment" leaves 0.
    v.insert(42);
    EXPECT_EQ(v.route(in), c.wantResult) << c.name;
    EXPECT_EQ(v.size(), c.wantCount) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Vector, VectorDecodeTable,
    ::testing::Values(DecodeCase{"negative_count", {-1, 5}, 0, 1},
                      DecodeCase{"huge_count", {0x7fffffff, 5}, 0, 1},
                      DecodeCase{"empty", {0, 9}, 1, 0},
                      // a decode that breaks off keeps the elements it read, no more
                      DecodeCase{"truncated_elements", {3, 5, 1, 2}, 0, 2},
                      DecodeCase{"no_increment", {1}, 0, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

TEST(Vector, StringVectorRoundTripKeepsIncrement)
{
    QvMemoryStream out;
    Vector<string> v(0, 7);
    v.insert(string("one"));
    v.insert(string(""));
    v.insert(string("a string that is well over twenty-three characters"));
    ASSERT_EQ(v.route(out), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));

    QvMemoryStream in(out.data(), out.size());
    Vector<string> back(0, 5);
    ASSERT_EQ(back.route(in), 1);
    EXPECT_EQ(back.size(), 3);
    EXPECT_EQ(back.capacity(), 3);
    EXPECT_EQ(back.increment(), 7);
    EXPECT_STREQ(back[0].data(), "one");
    // EXPECT_STREQ treats null and "" as different, so an empty string has to decode to a real
    // empty C string.
    EXPECT_STREQ(back[1].data(), "");
    EXPECT_STREQ(back[2].data(), v[2].data());
}

TEST(Vector, NestedStringVectors)
{
    QvMemoryStream out;
    Vector<Vector<string>> v(0, 2);
    v[0].insert(string("a"));
    // Indexing 2 skips slot 1, which stays an empty inner vector and is still sent, as count 0 and
    // increment 5.
    v[2].insert(string("c"));
    v[2].insert(string("d"));
    ASSERT_EQ(v.route(out), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    // count 3, increment 2; [1, 5, "a"]; [0, 5]; [2, 5, "c", "d"]
    std::vector<unsigned char> want = be32({3, 2, 1, 5, 1});
    // XDR pads string bytes to a multiple of four, so one character takes four bytes after its
    // length.
    want.insert(want.end(), {'a', 0, 0, 0});
    for (unsigned char b : be32({0, 5, 2, 5, 1}))
        want.push_back(b);
    want.insert(want.end(), {'c', 0, 0, 0, 0, 0, 0, 1, 'd', 0, 0, 0});
    EXPECT_EQ(payload(out), want);

    QvMemoryStream in(out.data(), out.size());
    Vector<Vector<string>> back(0, 5);
    ASSERT_EQ(back.route(in), 1);
    ASSERT_EQ(back.size(), 3);
    EXPECT_EQ(back[1].size(), 0);
    EXPECT_EQ(back[2].size(), 2);
    EXPECT_STREQ(back[2][1].data(), "d");
}

TEST(Vector, ArrayThatIsNotAVectorRoutesNothing)
{
    QvMemoryStream out;
    SimpleVector<int> plain(0, 5);
    plain.insert(1);
    // Routing goes through the base reference. The result is 1 even though no byte is written, so
    // success does not mean that the elements travelled.
    GenericVector& g = plain;
    EXPECT_EQ(out.route(g), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    EXPECT_TRUE(payload(out).empty());
}

// ---------------------------------------------------------------- UiList

struct Obj {
    int id;
};

// Uses a cursor of its own, starting at null (before the head), so the list's built-in cursor
// stays where it is.
std::vector<int> walk(UiList<Obj>& l)
{
    std::vector<int> ids;
    UiList<Obj>::cursor_t cur = nullptr;
    while (Obj* o = l.next(cur))
        ids.push_back(o->id);
    return ids;
}

// Compares forward links, back links, both ends and the count with each other, so an edit that
// repairs only one direction is noticed.
void check_links(UiList<Obj>& l)
{
    int n = 0;
    UiLink<Obj>* prev = nullptr;
    for (UiLink<Obj>* k = l.head; k != nullptr; k = k->next) {
        EXPECT_EQ(k->previous, prev);
        prev = k;
        n++;
    }
    // prev is now the last link visited, or null for an empty list, so the check holds in both
    // cases.
    EXPECT_EQ(prev, l.tail);
    EXPECT_EQ(n, l.count);
    EXPECT_EQ(l.head == nullptr, l.count == 0);
    EXPECT_EQ(l.tail == nullptr, l.count == 0);
}

TEST(UiList, NextOnEmptyList)
{
    UiList<Obj> l;
    UiList<Obj>::cursor_t cur = nullptr;
    EXPECT_EQ(l.next(cur), nullptr);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(l.next(), nullptr);
    EXPECT_EQ(l.delete_first(), nullptr);
    EXPECT_EQ(l.delete_last(), nullptr);
    // A null cursor stands on no link, so nothing is removed.
    l.delete_next(cur);
    EXPECT_EQ(l.count, 0);
}

TEST(UiList, IterationStopsOnTail)
{
    Obj x{1}, y{2}, z{3};
    UiList<Obj> l;
    l.insert_last(&x);
    l.insert_last(&y);
    l.insert_last(&z);
    UiList<Obj>::cursor_t cur = nullptr;
    EXPECT_EQ(l.next(cur), &x);
    EXPECT_EQ(l.next(cur), &y);
    EXPECT_EQ(l.next(cur), &z);
    EXPECT_EQ(l.next(cur), nullptr);
    // Running off the end leaves the cursor on the tail. A further next() therefore gives null
    // again and does not restart at the head.
    EXPECT_EQ(cur, l.tail);
    EXPECT_EQ(cur->element, &z);
    check_links(l);
}

// Removal during iteration: which element is removed, what next() yields afterwards and where
// the cursor stands.
struct RemoveCase {
    const char* name;
    int removeAt;              // 1-based position reached with next() before delete_next
    // True when the cursor ends up before the head, in which case next() begins with the first
    // link.
    bool cursorNoneAfter;
    int cursorElementAfter;    // when not none
    int nextAfter;             // id returned by the following next(), 0 for none
    std::vector<int> remaining;
};

class RemoveTable : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveTable, DeleteNextCursorRules)
{
    const RemoveCase& c = GetParam();
    Obj objs[3] = {{1}, {2}, {3}};
    UiList<Obj> l;
    for (Obj& o : objs)
        l.insert_last(&o);
    UiList<Obj>::cursor_t cur = nullptr;
    for (int i = 0; i < c.removeAt; i++)
        l.next(cur);
    // Removes the link under the cursor and steps the cursor back to the previous one, so a loop
    // can go on calling next() without skipping anything. Removing 2 from 1, 2, 3 leaves the
    // cursor on 1, and next() gives 3.
    l.delete_next(cur);
    if (c.cursorNoneAfter) {
        EXPECT_EQ(cur, nullptr);
    } else {
        ASSERT_NE(cur, nullptr);
        EXPECT_EQ(cur->element->id, c.cursorElementAfter);
    }
    Obj* n = l.next(cur);
    // Ids start at 1, which leaves 0 free to mean no element.
    EXPECT_EQ(n ? n->id : 0, c.nextAfter);
    EXPECT_EQ(walk(l), c.remaining);
    check_links(l);
}

INSTANTIATE_TEST_SUITE_P(
    UiList, RemoveTable,
    ::testing::Values(RemoveCase{"head", 1, true, 0, 2, {2, 3}},
                      RemoveCase{"middle", 2, false, 1, 3, {1, 3}},
                      RemoveCase{"tail", 3, false, 2, 0, {1, 2}},
                      RemoveCase{"none", 0, true, 0, 1, {1, 2, 3}}),
    [](const ::testing::TestParamInfo<RemoveCase>& i) { return std::string(i.param.name); });

TEST(UiList, DeleteNextOnlyLink)
{
    Obj x{1};
    UiList<Obj> l;
    UiList<Obj>::cursor_t cur = nullptr;
    // Inserting through a cursor leaves it on the new link, which is the one delete_next then
    // removes.
    l.insert_last(&x, cur);
    l.delete_next(cur);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(l.count, 0);
    check_links(l);
}

TEST(UiList, InsertLastMovesOwnCursor)
{
    Obj x{1}, y{2}, z{3};
    UiList<Obj> l;
    l.insert_last(&x);
    l.insert_last(&y);
    EXPECT_EQ(l.next(), nullptr);   // own cursor on y, the last link
    // get_cur gives access to the list's own cursor, so insert_first moves that cursor from y to
    // the new link.
    l.insert_first(&z, l.get_cur());
    EXPECT_EQ(l.next(), &x);        // own cursor was on z, the new head
    EXPECT_EQ(walk(l), (std::vector<int>{3, 1, 2}));
}

TEST(UiList, InsertFirstIntoEmptyList)
{
    Obj x{1};
    UiList<Obj> l;
    UiList<Obj>::cursor_t cur = nullptr;
    l.insert_first(&x, cur);
    EXPECT_EQ(l.head, l.tail);
    // The only link is head and tail at once, and the cursor is left on it.
    EXPECT_EQ(l.head, cur);
    EXPECT_EQ(l.count, 1);
    check_links(l);
}

TEST(UiList, DeleteElem)
{
    Obj x{1}, y{2}, z{3}, absent{9};
    UiList<Obj> l;
    // y goes in twice to show that one call removes one link. Obj has no comparison operator, so a
    // match is by address.
    for (Obj* o : {&x, &y, &z, &y})
        l.insert_last(o);
    UiList<Obj>::cursor_t cur = nullptr;
    EXPECT_EQ(l.delete_elem(&absent, cur), nullptr);
    // A failed search leaves the cursor where the scan ended, on the tail, not where it started.
    EXPECT_EQ(cur, l.tail);
    EXPECT_EQ(walk(l), (std::vector<int>{1, 2, 3, 2}));

    EXPECT_EQ(l.delete_elem(&y, cur), &y);         // the first occurrence only
    EXPECT_EQ(walk(l), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(l.delete_elem(&y), &y);               // own-cursor form, the tail
    EXPECT_EQ(walk(l), (std::vector<int>{1, 3}));
    EXPECT_EQ(l.delete_elem(&x), &x);
    EXPECT_EQ(l.delete_elem(&z), &z);
    EXPECT_EQ(l.delete_elem(&z), nullptr);
    check_links(l);
}

TEST(UiList, DestroyLeavesObjectsAlive)
{
    Obj* objs[3] = {new Obj{1}, new Obj{2}, new Obj{3}};
    {
        UiList<Obj> l;
        for (Obj* o : objs)
            l.insert_last(o);
        UiList<Obj>::cursor_t cur = l.head;
        // The links are freed, so the cursor is passed in to be reset. Another cursor into this
        // list would be left pointing at a freed link.
        l.destroy(cur);
        EXPECT_EQ(cur, nullptr);
        EXPECT_EQ(l.count, 0);
        EXPECT_EQ(l.head, nullptr);
        EXPECT_EQ(l.tail, nullptr);
        l.insert_last(objs[0]);   // freed by the destructor
    }
    for (int i = 0; i < 3; i++) {
        // The objects have outlived both destroy and the list's destructor, so the test still has
        // to delete them.
        EXPECT_EQ(objs[i]->id, i + 1);
        delete objs[i];
    }
}

TEST(UiList, DeleteFirstAndLastDoNotMoveCursors)
{
    Obj x{1}, y{2}, z{3};
    UiList<Obj> l;
    for (Obj* o : {&x, &y, &z})
        l.insert_last(o);
    UiList<Obj>::cursor_t cur = l.head->next;   // on y
    EXPECT_EQ(l.delete_first(), &x);
    EXPECT_EQ(l.delete_last(), &z);
    EXPECT_EQ(cur->element, &y);
    // One link is left, so both ends meet on the link the cursor was on all along.
    EXPECT_EQ(l.head, cur);
    EXPECT_EQ(l.tail, cur);
    check_links(l);
}

}  // namespace
