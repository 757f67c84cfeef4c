// ContextList<Object>: a Context holding an ordered list of contexts of one element type and
// routing them as one attribute of its holder.
//
// Tagged form (encode/decode): [5004, integer Element locateOnDecode], 5003, integer Element
// ownsElements, 5002, integer Element list mode, 5001, then per item its key Element and the
// item itself, then the string Element ".end of context list.".
// Fast form (encodeFastPath/decodeFastPath): plain XDR integers [locate], owns, mode, count,
// then per item its key Element, its sub type and the item's fast form.
//
// The 5004 pair and the fast locate integer go only to peers of protocol level 100 or more
// (or when the thread talks to no known peer).
//
// Decode modes (the stream's listMode, set by 5002): 0 clears the list and appends what
// arrives; 1 updates an item whose key matches in place and appends the others; 2 updates
// matching items and drops the others; any other value appends everything.
//
// Element types provide enableRoute(), key() (a new Element the caller deallocates) and
// matches(Element*). QvMachine and QvMCluster are registry types: an item the list does not
// hold is first looked up in the type's table of objects.
#ifndef QV_CONTEXT_LIST_H
#define QV_CONTEXT_LIST_H

#include <type_traits>

#include "qv/list_route_common.h"
#include "qv/ui_list.h"

class QvMachine;
class QvMCluster;

template <class Object>
class ContextList : public Context {
public:
    typedef typename UiList<Object>::cursor_t cursor_t;

    ContextList() : ownsElements(1), locateOnDecode(1), refcountElements(true) {}
    ~ContextList() override { clearList(); }

    int route(QvStream& s) override { return qv_list_route(*this, s); }

    int encode(QvStream& s) override
    {
        static const std::string label = label_of("int ContextList<Object>::encode(QvStream&)");
        QvListWordSaver locate(s.listLocateFlag, 2);
        int a = locate.saved();
        int result = 1;

        if (qv_list_peer_takes_locate())
            result = qv_list_route_header_word(*this, s, a, QV_LIST_LOCATE_ON_DECODE, label.c_str());

        int b = s.listOwnsFlag;
        if (b != 2 || result == 1)
            qv_list_route_header_word(*this, s, b, QV_LIST_OWNS_ELEMENTS, label.c_str());

        result = qv_list_route_mode_and_items(s, QV_LIST_MODE, QV_LIST_ITEMS);

        cursor_t cur = nullptr;
        while (Object* item = list.next(cur)) {
            if (item->enableRoute() == 0)
                continue;
            if (result == 0)
                break;
            result &= qv_list_route_key(s, item);
            if (result == 0)
                break;
            item->contextReadLock(&s);
            result &= item->route(s);
            item->contextUnLock(&s);
            if (result == 0)
                break;
        }

        if (result == 1)
            result &= qv_list_route_end_marker(s, ".end of context list.");
        return result;
    }

    int decode(QV_Specification code, QvStream& s) override
    {
        if (code == QV_LIST_MODE) {
            if (!qv_list_decode_mode(s))
                return 0;
            if (s.listMode == 0)
                clearList();
            return 1;
        }
        if (code != QV_LIST_ITEMS)
            return Context::decode(code, s);

        return qv_list_decode_items(s, ".end of context list.", [&](Element* key, int mode) {
            cursor_t cur = nullptr;
            Object* found = nullptr;
            if (mode == 1 || mode == 2)
                found = find_match(key, cur);
            if (found == nullptr && mode != 2)
                found = registry_step(key, cur, 0);

            Element* el = found;
            int result = Element::route_decode(s, el);
            if (result && el != nullptr && found == nullptr) {
                Object* item = dynamic_cast<Object*>(el);
                if (item == nullptr) {
                    // An element of another type than the list holds.
                    Element::discard(el);
                    result = 0;
                } else if (mode == 2) {
                    // Not kept: a decoded item nobody holds is freed here.
                    Element::discard(el);
                } else {
                    insert_last(item, cur);
                }
            }
            return result;
        });
    }

    // The two flags are read straight into their members.
    int decode_field(QV_Specification code, QvStream& s) override
    {
        if (code == QV_LIST_OWNS_ELEMENTS)
            return qv_decode_int_value(s, ownsElements);
        if (code == QV_LIST_LOCATE_ON_DECODE)
            return qv_decode_int_value(s, locateOnDecode);
        return -1;
    }

    Element* fetch(QV_Specification code) override
    {
        if (code == QV_LIST_OWNS_ELEMENTS)
            return Element::allocate_int(ownsElements);
        if (code == QV_LIST_LOCATE_ON_DECODE)
            return Element::allocate_int(locateOnDecode);
        dprintfx(D_ALWAYS | D_NLS, 32, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n",
                 dprintf_command(), specification_name(code), code);
        return nullptr;
    }

    Element* fetch(const char* name) override { return Context::fetch(name); }

    int insert(QV_Specification code, Element* e) override
    {
        if (code == QV_LIST_ITEMS)
            abort();
        int v = 0;
        if (code == QV_LIST_OWNS_ELEMENTS) {
            if (e != nullptr && e->to_int(v))
                ownsElements = v;
        } else if (code == QV_LIST_LOCATE_ON_DECODE) {
            if (e != nullptr && e->to_int(v))
                locateOnDecode = v;
        } else {
            static const std::string label =
                label_of("int ContextList<Object>::insert(QV_Specification, Element*)");
            fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(code), code,
                    label.c_str());
            dprintfx(D_ALWAYS | D_NLS, 32, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n",
                     dprintf_command(), specification_name(code), code);
        }
        // A context sent in place of a number is freed too (deallocate() leaves contexts).
        Element::discard(e);
        return 1;
    }

    int routeFastPath(QvStream& s) override { return qv_list_route_fast_path(*this, s); }

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}

    virtual int encodeFastPath(QvStream& s)
    {
        QvListWordSaver locate(s.listLocateFlag, 2);
        int a = locate.saved();
        int result = 1;
        if (qv_list_peer_takes_locate())
            result = qv_list_route_fast_word(s, a, locateOnDecode);
        if (result == 1)
            result &= qv_list_route_fast_word(s, s.listOwnsFlag, ownsElements);
        if (result == 1) {
            int mode = s.listMode;
            result &= s.route(mode);
        }

        UiList<Object> routed;   // links only
        cursor_t cur = nullptr;
        while (Object* item = list.next(cur)) {
            if (item->enableRoute() != 0)
                routed.insert_last(item);
        }
        if (result == 1) {
            int count = routed.count;
            result &= s.route(count);
        }

        cur = nullptr;
        while (Object* item = routed.next(cur)) {
            if (result == 0)
                break;
            result &= qv_list_route_fast_head(s, item);
            if (result == 0)
                break;
            item->contextReadLock(&s);
            result &= item->routeFastPath(s);
            item->contextUnLock(&s);
        }
        return result;
    }

    virtual int decodeFastPath(QvStream& s)
    {
        int result = 1;
        if (qv_list_peer_takes_locate())
            result = s.route(locateOnDecode);
        if (result == 1)
            result &= s.route(ownsElements);
        int mode = 1;
        result = qv_list_decode_fast_mode(s, result, mode);
        if (mode == 0)
            clearList();
        int count = 0;
        if (result == 1)
            result &= s.route(count);

        for (int i = 0; i < count; i++) {
            if (result == 0)
                break;
            Element* key = nullptr;
            int sub = 0;
            result = qv_list_decode_fast_head(s, key, sub);
            if (result == 1) {
                cursor_t cur = nullptr;
                Object* found = nullptr;
                if (mode == 1 || mode == 2)
                    found = find_match(key, cur);
                if (found == nullptr && mode != 2 && locateOnDecode != 0)
                    found = registry_step(key, cur, 1);
                Object* item = found;
                if (item == nullptr) {
                    Context* c = Context::allocate_context(sub);
                    item = dynamic_cast<Object*>(c);
                    if (item == nullptr) {
                        // No such sub type, or one the list does not hold.
                        if (c != nullptr)
                            Element::discard(c);
                        result = 0;
                    }
                }
                if (item != nullptr) {
                    int ok = item->routeFastPath(s);
                    result &= ok;
                    if (found == nullptr) {
                        if (ok && mode != 2)
                            insert_last(item, cur);
                        else
                            Element::discard(item);
                    }
                }
            }
            Element::discard(key);
        }
        return result;
    }

    void insert_last(Object* e, cursor_t& cur)
    {
        static const std::string label = label_of(
            "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&)");
        list.insert_last(e, cur);
        actionOnInsert(e);
        if (refcountElements)
            e->get_ref(label.c_str());
    }

    // Unlinks e; the element is released (when the list counts references) but never
    // deleted here. An element the list does not hold is left alone.
    void delete_elem(Object* e, cursor_t& cur)
    {
        static const std::string label = label_of(
            "void ContextList<Object>::delete_elem(Object*, typename UiList<Element>::cursor_t&)");
        if (list.delete_elem(e, cur) == nullptr)
            return;
        actionOnDelete(e);
        if (refcountElements)
            e->rel_ref(label.c_str());
    }

    // Takes every element off. An element of a list that counts references is released (and
    // so deleted when the list held the last reference, as for the items it decoded itself);
    // an owned element of a list that does not count references is deleted.
    void clearList()
    {
        static const std::string label = label_of("void ContextList<Object>::clearList()");
        while (list.count > 0) {
            Object* e = list.delete_first();
            if (e == nullptr)
                continue;
            actionOnDelete(e);
            if (refcountElements)
                e->rel_ref(label.c_str());
            else if (ownsElements != 0)
                delete e;
        }
        list.destroy();
    }

    int ownsElements;
    int locateOnDecode;
    bool refcountElements;
    UiList<Object> list;

protected:
    static std::string label_of(const char* signature)
    {
        return std::string(signature) + " [with Object = " + qv_list_type_name<Object>() + "]";
    }

    Object* find_match(Element* key, cursor_t& cur)
    {
        cur = nullptr;
        while (Object* o = list.next(cur)) {
            if (o->matches(key))
                return o;
        }
        return nullptr;
    }

    // Looks an item the list does not hold up in its type's registry and links it.
    Object* registry_step(Element* key, cursor_t& cur, int fast)
    {
        if constexpr (std::is_same<Object, QvMachine>::value ||
                      std::is_same<Object, QvMCluster>::value) {
            static const std::string label[2] = {
                label_of("int ContextList<Object>::decode(QV_Specification, QvStream&)"),
                label_of("int ContextList<Object>::decodeFastPath(QvStream&)")};
            if (locateOnDecode != 0) {
                Object* m = Object::locate(*key);
                if (m != nullptr) {
                    insert_last(m, cur);
                    m->rel_ref(label[fast].c_str());
                }
                return m;
            }
            if constexpr (std::is_same<Object, QvMachine>::value) {
                if (fast)
                    return nullptr;
                Object* m = Object::allocate(*key);
                if (m != nullptr)
                    insert_last(m, cur);
                return m;
            }
        }
        return nullptr;
    }
};

#endif
