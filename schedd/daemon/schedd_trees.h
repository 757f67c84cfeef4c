// The schedd's job and step trees: every ScheddJob ordered by job id and every ScheddStep
// ordered by step id, compared byte-wise (strcmp) with a `string` key. The trees hold
// pointers and one reference per record (taken when the record is made and inserted); the
// daemon's globalScheddTreeLock guards both, shared for lookups and walks, exclusive for
// changes.
//
// Every lookup and walk uses a cursor of its own, so lookups under a shared hold never
// share a cursor; the tree's own cursor (`path`) is used only under the exclusive hold.
#ifndef QV_SCHEDD_SCHEDD_TREES_H
#define QV_SCHEDD_SCHEDD_TREES_H

#include <string>

#include "qvapi/base/string.h"
#include "qvapi/btree.h"

class ScheddStep;
class ScheddJob;
class Semaphore;

// Holds of globalScheddTreeLock with their D_LOCKING traces (label: the caller).
void qm_tree_lock_shared(Semaphore& lock, const char* label);
void qm_tree_lock_exclusive(Semaphore& lock, const char* label);
void qm_tree_unlock(Semaphore& lock, const char* label);

// strcmp of the element's step id and the key's text (key: string*).
int qm_ss_compare(void* element, void* key);
// strcmp of the element's job id and the key's text (key: string*).
int qm_sj_compare(void* element, void* key);

template <class T>
struct ScheddTreeOrder;
template <>
struct ScheddTreeOrder<ScheddStep> {
    static BT_Compare compare() { return &qm_ss_compare; }
};
template <>
struct ScheddTreeOrder<ScheddJob> {
    static BT_Compare compare() { return &qm_sj_compare; }
};

template <class T>
class ScheddRecordTree : public BTree {
public:
    ScheddRecordTree() : BTree(64, 32, 32, ScheddTreeOrder<T>::compare()), path(this) {}
    ~ScheddRecordTree() {}

    int size() const { return count(); }
    T* at(int i) const { return static_cast<T*>(element(i)); }

    // The record of that id, or null (no reference is taken).
    T* find(const char* id) const
    {
        BT_Path p(const_cast<ScheddRecordTree*>(this));
        string key(id);
        return static_cast<T*>(p.locate_value(&key));
    }
    T* find(const std::string& id) const { return find(id.c_str()); }
    // Puts record in its place; 0 when a record of that id is there already.
    int insert(const char* id, T* record)
    {
        BT_Path p(this);
        string key(id);
        if (p.locate_value(&key) != nullptr)
            return 0;
        return p.insert_element(record);
    }
    // Takes the record of that id out of the tree (no reference is dropped); null if absent.
    T* remove(const char* id)
    {
        BT_Path p(this);
        string key(id);
        T* r = static_cast<T*>(p.locate_value(&key));
        if (r != nullptr)
            p.delete_element();
        return r;
    }
    T* remove(const std::string& id) { return remove(id.c_str()); }
    // Takes exactly this record out (found by its id); 0 when the tree holds another or none.
    int removeRecord(const char* id, T* record)
    {
        BT_Path p(this);
        string key(id);
        if (p.locate_value(&key) != record || record == nullptr)
            return 0;
        return p.delete_element();
    }
    T* last() const { return at(count() - 1); }
    std::string lastId() const;

    BT_Path path;   // the tree's own cursor

private:
    ScheddRecordTree(const ScheddRecordTree&) = delete;
    ScheddRecordTree& operator=(const ScheddRecordTree&) = delete;
};

// Id text of a record of either tree.
const char* qm_record_id(ScheddStep* s);
const char* qm_record_id(ScheddJob* j);

template <class T>
std::string ScheddRecordTree<T>::lastId() const
{
    T* r = last();
    return r != nullptr ? std::string(qm_record_id(r)) : std::string();
}

// Opens a debug dump file for writing from its start: refuses a symbolic link, anything
// that is not a regular file, a file with more than one name and a file another user owns;
// the file is made (or kept) mode 0600 and emptied only after these checks. The descriptor,
// or -1.
int qm_open_dump_file(const char* path);

#endif
