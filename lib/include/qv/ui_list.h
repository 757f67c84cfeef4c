// Doubly linked list of pointers to objects. The list never owns its elements: linking,
// unlinking and destroying create and free only the links.
//
// Iteration uses cursors (a UiLink<T>* held by the caller and passed by reference); a cursor at
// none stands before the first link. Every list carries one cursor of its own, used by the forms
// of the operations that take no cursor argument.
#ifndef QV_UI_LIST_H
#define QV_UI_LIST_H

template <class T>
struct UiLink {
    UiLink* next;
    UiLink* previous;
    T* element;
};

template <class T>
class UiList {
public:
    typedef UiLink<T>* cursor_t;

    UiList() : head(nullptr), tail(nullptr), count(0), cursor(nullptr) {}
    UiList(const UiList&) = delete;
    UiList& operator=(const UiList&) = delete;

    virtual cursor_t& get_cur() { return cursor; }
    virtual ~UiList() { destroy(); }

    // Moves cur to the following link (to the head when cur is at none) and returns that
    // link's element; at the tail nothing moves and the result is none.
    T* next(cursor_t& cur)
    {
        if (cur == tail)
            return nullptr;
        cur = (cur == nullptr) ? head : cur->next;
        return cur->element;
    }
    T* next() { return next(get_cur()); }

    void insert_last(T* e, cursor_t& cur)
    {
        UiLink<T>* link = new UiLink<T>;
        link->element = e;
        link->next = nullptr;
        link->previous = tail;
        if (tail != nullptr)
            tail->next = link;
        else
            head = link;
        tail = link;
        count++;
        cur = link;
    }
    void insert_last(T* e) { insert_last(e, get_cur()); }

    void insert_first(T* e, cursor_t& cur)
    {
        UiLink<T>* link = new UiLink<T>;
        link->element = e;
        link->previous = nullptr;
        link->next = head;
        if (head != nullptr)
            head->previous = link;
        else
            tail = link;
        head = link;
        count++;
        cur = link;
    }
    void insert_first(T* e) { insert_first(e, get_cur()); }

    // Unlinks and frees the head link; no cursor is touched.
    T* delete_first()
    {
        UiLink<T>* link = head;
        if (link == nullptr)
            return nullptr;
        head = link->next;
        if (head != nullptr)
            head->previous = nullptr;
        else
            tail = nullptr;
        count--;
        T* e = link->element;
        delete link;
        return e;
    }

    T* delete_last()
    {
        UiLink<T>* link = tail;
        if (link == nullptr)
            return nullptr;
        tail = link->previous;
        if (tail != nullptr)
            tail->next = nullptr;
        else
            head = nullptr;
        count--;
        T* e = link->element;
        delete link;
        return e;
    }

    // Removes the link at cur. Afterwards cur stands on the preceding link (none when the head
    // was removed), so the next next(cur) returns the element that followed the removed one.
    void delete_next(cursor_t& cur)
    {
        if (cur == nullptr)
            return;
        if (cur == head) {
            delete_first();
            cur = nullptr;
            return;
        }
        if (cur == tail) {
            delete_last();
            cur = tail;
            return;
        }
        UiLink<T>* link = cur;
        link->previous->next = link->next;
        link->next->previous = link->previous;
        cur = link->previous;
        count--;
        delete link;
    }
    void delete_next() { delete_next(get_cur()); }

    // Removes the first link holding e (compared by address); returns e, or none when e is not
    // in the list (cur then stands on the tail).
    T* delete_elem(T* e, cursor_t& cur)
    {
        cur = nullptr;
        while (cur != tail) {
            next(cur);
            if (cur->element == e) {
                delete_next(cur);
                return e;
            }
        }
        return nullptr;
    }
    T* delete_elem(T* e) { return delete_elem(e, get_cur()); }

    // Frees every link (never the elements) and resets the given cursor.
    void destroy(cursor_t& cur)
    {
        while (count > 0)
            delete_first();
        head = nullptr;
        tail = nullptr;
        count = 0;
        cur = nullptr;
    }
    void destroy() { destroy(get_cur()); }

    int size() const { return count; }
    T* first() const { return head != nullptr ? head->element : nullptr; }
    T* last() const { return tail != nullptr ? tail->element : nullptr; }

    UiLink<T>* head;
    UiLink<T>* tail;
    int count;
    cursor_t cursor;
};

#endif
