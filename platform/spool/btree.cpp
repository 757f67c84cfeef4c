// Ordered record trees: one sorted array per tree, binary search through the compare
// function, cursors that survive changes made through other cursors.
#include "qvapi/btree.h"

#include <algorithm>

BTree::BTree(int order, int, int, BT_Compare compare) : compare_(compare), version_(0) {
    if (order > 0) elements_.reserve(static_cast<size_t>(order));
}

BTree::~BTree() {}

BT_Path::BT_Path(BTree* tree)
    : tree_(tree), pos_(-1), current_(nullptr), atGap_(false), afterDelete_(false),
      version_(tree != nullptr ? tree->version_ : 0) {}

BT_Path::BT_Path(BTree* tree, int) : BT_Path(tree) {}

BT_Path::~BT_Path() {}

// After changes through another cursor: find the current record again by its address. A
// free place found before the change is no longer trusted (insert_element needs a new
// search); a cursor whose record was removed elsewhere is at the end.
void BT_Path::resync() {
    if (tree_ == nullptr || version_ == tree_->version_) return;
    version_ = tree_->version_;
    atGap_ = false;
    if (current_ == nullptr) {
        if (!afterDelete_) pos_ = -1;
        return;
    }
    auto& v = tree_->elements_;
    auto it = std::find(v.begin(), v.end(), current_);
    if (it != v.end()) {
        pos_ = it - v.begin();
    } else {
        current_ = nullptr;
        afterDelete_ = false;
        pos_ = static_cast<long>(v.size());
    }
}

void* BT_Path::locate_value(void* key, BT_Compare compare) {
    if (tree_ == nullptr) return nullptr;
    BT_Compare cmp = compare != nullptr ? compare : tree_->compare_;
    version_ = tree_->version_;
    afterDelete_ = false;
    if (cmp == nullptr) {
        current_ = nullptr;
        atGap_ = false;
        pos_ = -1;
        return nullptr;
    }
    auto& v = tree_->elements_;
    auto it = std::lower_bound(v.begin(), v.end(), key, [cmp](void* e, void* k) { return cmp(e, k) < 0; });
    pos_ = it - v.begin();
    if (it != v.end() && cmp(*it, key) == 0) {
        current_ = *it;
        atGap_ = false;
        return current_;
    }
    current_ = nullptr;
    atGap_ = true;
    return nullptr;
}

void* BT_Path::locate_first() {
    if (tree_ == nullptr) return nullptr;
    version_ = tree_->version_;
    atGap_ = false;
    afterDelete_ = false;
    auto& v = tree_->elements_;
    pos_ = 0;
    current_ = v.empty() ? nullptr : v[0];
    return current_;
}

void* BT_Path::locate_next() {
    if (tree_ == nullptr) return nullptr;
    resync();
    auto& v = tree_->elements_;
    long n = static_cast<long>(v.size());
    if (afterDelete_) {
        afterDelete_ = false;
        return current_;   // the record that followed the deleted one
    }
    if (current_ == nullptr) {
        // After a search that found nothing the next record is the first one above the key.
        if (atGap_ && pos_ >= 0 && pos_ < n) {
            atGap_ = false;
            current_ = v[static_cast<size_t>(pos_)];
            return current_;
        }
        atGap_ = false;
        pos_ = n;
        return nullptr;
    }
    if (pos_ + 1 < n) {
        ++pos_;
        current_ = v[static_cast<size_t>(pos_)];
    } else {
        pos_ = n;
        current_ = nullptr;
    }
    return current_;
}

int BT_Path::insert_element(void* element) {
    if (tree_ == nullptr) return 0;
    resync();
    auto& v = tree_->elements_;
    if (!atGap_ || pos_ < 0 || pos_ > static_cast<long>(v.size())) return 0;
    v.insert(v.begin() + pos_, element);
    ++tree_->version_;
    version_ = tree_->version_;
    current_ = element;
    atGap_ = false;
    afterDelete_ = false;
    return 1;
}

int BT_Path::delete_element() {
    if (tree_ == nullptr) return 0;
    resync();
    auto& v = tree_->elements_;
    if (current_ == nullptr || afterDelete_ || pos_ < 0 || pos_ >= static_cast<long>(v.size())) return 0;
    v.erase(v.begin() + pos_);
    ++tree_->version_;
    version_ = tree_->version_;
    current_ = pos_ < static_cast<long>(v.size()) ? v[static_cast<size_t>(pos_)] : nullptr;
    afterDelete_ = true;
    return 1;
}
