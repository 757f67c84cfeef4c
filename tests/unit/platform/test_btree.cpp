// Ordered record trees: byte-wise order through the compare function, cursor walks,
// insertion at the searched place, deletion during a walk, two cursors on one tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvapi/base/string.h"
#include "qvapi/btree.h"

namespace {

struct Rec {
    string id;
};

int rec_compare(void* element, void* key) {
    return strcmp(static_cast<Rec*>(element)->id.data(), static_cast<string*>(key)->data());
}

void insert(BT_Path& p, Rec* r) {
    string key = r->id;
    ASSERT_EQ(p.locate_value(&key), nullptr) << r->id.data();
    ASSERT_EQ(p.insert_element(r), 1);
}

std::vector<std::string> walk(BT_Path& p) {
    std::vector<std::string> out;
    for (void* e = p.locate_first(); e != nullptr; e = p.locate_next()) out.push_back(static_cast<Rec*>(e)->id.data());
    return out;
}

TEST(BTree, ByteWiseOrderSearchAndDelete) {
    BTree tree(64, 32, 32, &rec_compare);
    BT_Path path(&tree);
    // Byte-wise: upper case before lower case, "m1.10" before "m1.2", a prefix first.
    std::vector<Rec> recs = {{"m1.2.0"}, {"m1.10.0"}, {"M2.1.0"}, {"m1.1.0"}, {"m1.1"}, {"\xc3\xa9.1"}};
    for (Rec& r : recs) insert(path, &r);
    EXPECT_EQ(tree.count(), 6);
    EXPECT_EQ(walk(path), (std::vector<std::string>{"M2.1.0", "m1.1", "m1.1.0", "m1.10.0", "m1.2.0", "\xc3\xa9.1"}));

    string k("m1.10.0");
    EXPECT_EQ(path.locate_value(&k), &recs[1]);
    EXPECT_EQ(path.insert_element(&recs[1]), 0);   // an equal record is there already
    string missing("m1.15");
    EXPECT_EQ(path.locate_value(&missing), nullptr);
    EXPECT_EQ(path.locate_next(), &recs[0]);        // the first record above the key

    // Deleting while walking: the walk goes on with the following record.
    std::vector<std::string> seen;
    for (void* e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        std::string id = static_cast<Rec*>(e)->id.data();
        seen.push_back(id);
        if (id.compare(0, 3, "m1.") == 0) {
            ASSERT_EQ(path.delete_element(), 1);
        }
    }
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(walk(path), (std::vector<std::string>{"M2.1.0", "\xc3\xa9.1"}));
    EXPECT_EQ(path.delete_element(), 0);   // the walk ended: nothing under the cursor
}

TEST(BTree, CursorsSeeEachOthersChanges) {
    BTree tree(64, 32, 32, &rec_compare);
    BT_Path a(&tree), b(&tree);
    std::vector<Rec> recs = {{"a"}, {"b"}, {"c"}, {"d"}};
    for (Rec& r : recs) insert(a, &r);
    EXPECT_EQ(b.locate_first(), &recs[0]);
    EXPECT_EQ(b.locate_next(), &recs[1]);
    // a inserts before b's record and deletes after it; b continues from its own record.
    Rec aa{"aa"};
    insert(a, &aa);
    string kd("d");
    ASSERT_EQ(a.locate_value(&kd), &recs[3]);
    ASSERT_EQ(a.delete_element(), 1);
    EXPECT_EQ(b.locate_next(), &recs[2]);
    EXPECT_EQ(b.locate_next(), nullptr);
    // A free place found before another cursor changed the tree needs a new search.
    string kb2("bb");
    EXPECT_EQ(b.locate_value(&kb2), nullptr);
    Rec ab{"ab"};
    insert(a, &ab);
    Rec bb{"bb"};
    EXPECT_EQ(b.insert_element(&bb), 0);
    insert(b, &bb);
    EXPECT_EQ(walk(a), (std::vector<std::string>{"a", "aa", "ab", "b", "bb", "c"}));
}

TEST(BTree, EmptyTreeAndNoSearch) {
    BTree tree(64, 32, 32, &rec_compare);
    BT_Path p(&tree);
    EXPECT_EQ(p.locate_first(), nullptr);
    EXPECT_EQ(p.locate_next(), nullptr);
    EXPECT_EQ(p.delete_element(), 0);
    Rec r{"x"};
    EXPECT_EQ(p.insert_element(&r), 0);   // no search made
    EXPECT_EQ(tree.count(), 0);
}

}  // namespace
