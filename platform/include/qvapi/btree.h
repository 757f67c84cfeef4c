// Ordered trees of records, searched and walked through a cursor.
//
// A BTree holds pointers to records (not owned) in the order of its compare function,
// compare(element, key) < 0, 0, > 0 as the element sorts before, with, or after the key
// (the schedd's trees compare id texts byte-wise with strcmp). Searches pass the key the
// compare function expects (for the schedd's trees a string*).
//
// A BT_Path is a cursor over one tree. locate_value positions it at the record that equals
// the key, or, when there is none, at the place where such a record belongs; insert_element
// then puts a record there, so an insertion is always preceded by the search for its key:
//
//     if (path.locate_value(&key) == nullptr) path.insert_element(record);
//
// delete_element removes the record the cursor is on; a following locate_next gives the
// record after it, so a walk may delete as it goes. Changes made through one cursor are
// seen by the others: a cursor whose tree changed finds its record again before moving.
// Neither class locks; the owner of a tree guards it (the schedd's tree lock).
#ifndef QVAPI_BTREE_H
#define QVAPI_BTREE_H

#include <cstddef>
#include <vector>

typedef int (*BT_Compare)(void* element, void* key);

class BTree {
public:
    // order, path depth and growth increment are sizing hints of the tree (the schedd
    // passes 64, 32, 32); the records are kept in one ordered array.
    BTree(int order, int depth, int increment, BT_Compare compare);
    ~BTree();

    int count() const { return static_cast<int>(elements_.size()); }
    BT_Compare compare() const { return compare_; }
    void* element(int i) const { return i >= 0 && i < count() ? elements_[static_cast<std::size_t>(i)] : nullptr; }

private:
    friend class BT_Path;
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    BT_Compare compare_;
    std::vector<void*> elements_;
    unsigned long version_;   // changes with every insertion and deletion
};

class BT_Path {
public:
    // One level of a cursor (kept for the record layout the callers know; the array
    // cursor uses a single level).
    struct PList {
        void* node;
        int slot;
    };

    explicit BT_Path(BTree* tree);
    BT_Path(BTree* tree, int depth);
    ~BT_Path();

    BTree* tree() const { return tree_; }

    // The record equal to key (cursor on it), or null (cursor at the place for it).
    // compare null: the tree's compare function.
    void* locate_value(void* key, BT_Compare compare = nullptr);
    // First record in order (null for an empty tree); next record after the cursor (null
    // at the end).
    void* locate_first();
    void* locate_next();
    // Puts element at the cursor's place (set by the last locate_value that found nothing)
    // and leaves the cursor on it. 1 on success; 0 when the cursor has no free place (no
    // search was made, or the search found an equal record).
    int insert_element(void* element);
    // Removes the record under the cursor from the tree (not freed). 1 removed, 0 none.
    int delete_element();

private:
    BT_Path(const BT_Path&) = delete;
    BT_Path& operator=(const BT_Path&) = delete;
    void resync();

    BTree* tree_;
    long pos_;              // index of the current record, or of the free place
    void* current_;         // record under the cursor (null when none)
    bool atGap_;            // pos_ is a free place from a failed search
    bool afterDelete_;      // current record was deleted; pos_ is the one after it
    unsigned long version_;
};

#endif
