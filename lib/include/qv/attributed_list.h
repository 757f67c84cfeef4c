// AttributedList<Object, Attribute>: a Context holding associations, each pairing an object
// (a context of its own standing, such as a machine) with an attribute context that belongs to
// this pairing only (such as a step's status on that machine). AttributedSet is the same list
// under the name holders declare their members with.
//
// Tagged form: [2003, integer Element locateOnDecode], 2002, integer Element list mode, 2001,
// then per association the object's key Element, the object and the attribute, then the
// string Element ".end of attributed list.".
// Fast form: plain XDR integers [locate], mode, count, then per association the key Element,
// the object's sub type, the object's and the attribute's fast forms.
//
// Each association holds one reference on its object and one on its attribute.
#ifndef QV_ATTRIBUTED_LIST_H
#define QV_ATTRIBUTED_LIST_H

#include "qv/context_list.h"

// Keeps an ordered list of object and attribute pairs and moves it through a QvStream in either a
// tagged or a plain integer form. Encoding walks the associations, skips objects that are not
// enabled for routing and sends key, object and attribute in turn. Decoding reads the mode first,
// then matches each incoming key against the held objects; a match is updated in place, and
// otherwise registry_step may append a new association. The reader must consume the same sequence
// the writer produced, so the encode and decode methods have to change together. The associations
// belong to the list, while objects and attributes are shared through reference counts.
template <class Object, class Attribute>
class AttributedList : public Context {
public:
    class AttributedAssociation {
    public:
        // A new default attribute; both references taken.
        explicit AttributedAssociation(Object& o) : object(&o), attribute(new Attribute())
        {
            static const std::string label = label_of(
                "AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&)");
            attribute->get_ref(label.c_str());
            object->get_ref(label.c_str());
        }
        // Keeps the given pointer itself, not a copy. A null attribute is allowed, which is why
        // the destructor and both encoders test for it; the object comes in by reference and is
        // used without a test.
        AttributedAssociation(Object& o, Attribute* a) : object(&o), attribute(a)
        {
            static const std::string label = label_of(
                "AttributedList<Object, Attribute>::AttributedAssociation::AttributedAssociation(Object&, Attribute*)");
            if (attribute != nullptr)
                attribute->get_ref(label.c_str());
            object->get_ref(label.c_str());
        }
        ~AttributedAssociation()
        {
            static const std::string label = label_of(
                "AttributedList<Object, Attribute>::AttributedAssociation::~AttributedAssociation()");
            if (attribute != nullptr)
                attribute->rel_ref(label.c_str());
            object->rel_ref(label.c_str());
        }

        Object* object;
        Attribute* attribute;

    private:
        // A copy would release the same two references a second time without having taken them.
        AttributedAssociation(const AttributedAssociation&) = delete;
        AttributedAssociation& operator=(const AttributedAssociation&) = delete;
    };

    // Points at a link of the list, with null standing for a position before the first one.
    typedef typename UiList<AttributedAssociation>::cursor_t cursor_t;

    AttributedList() : locateOnDecode(1) {}
    ~AttributedList() override { remove_all(); }

    int route(QvStream& s) override { return qv_list_route(*this, s); }

    int encode(QvStream& s) override
    {
        static const std::string label = label_of("int AttributedList<Object, Attribute>::encode(QvStream&)");
        QvListWordSaver locate(s.listLocateFlag, 2);
        int a = locate.saved();

        if (qv_list_peer_takes_locate())
            qv_list_route_header_word(*this, s, a, QV_ALIST_LOCATE_ON_DECODE, label.c_str());

        int result = qv_list_route_mode_and_items(s, QV_ALIST_MODE, QV_ALIST_ITEMS);

        cursor_t cur = nullptr;
        while (AttributedAssociation* assoc = associations.next(cur)) {
            Object* obj = assoc->object;
            // Exactly 1 is needed here: an object answering 2 would be left out, though
            // ContextList would send an item with that answer.
            if (obj->enableRoute() != 1)
                continue;
            // find tests the link at cur first, so a cursor already on this association stays
            // there. That matters when one object is listed twice with different attributes.
            Attribute* attr = find(*obj, cur) ? cur->element->attribute : nullptr;
            if (result == 0)
                break;
            result &= qv_list_route_key(s, obj);
            if (result == 0)
                break;
            result &= obj->route(s);
            if (result == 0)
                break;
            if (attr != nullptr) {
                result &= attr->route(s);
                if (result == 0)
                    break;
            }
        }
        // The marker goes out only after every item succeeded, so a broken list is not closed as
        // if it were complete.
        if (result == 1)
            result &= qv_list_route_end_marker(s, ".end of attributed list.");
        return result;
    }

    int decode(QV_Specification code, QvStream& s) override
    {
        if (code == QV_ALIST_MODE) {
            if (!qv_list_decode_mode(s))
                return 0;
            // The mode comes ahead of the items, so the old associations are gone before the first
            // new one is appended.
            if (s.listMode == 0)
                remove_all();
            return 1;
        }
        if (code != QV_ALIST_ITEMS)
            return Context::decode(code, s);

        return qv_list_decode_items(s, ".end of attributed list.", [&](Element* key, int mode) {
            cursor_t cur = nullptr;
            AttributedAssociation* found = nullptr;
            // With A and B held and B and C arriving, mode 1 updates B and appends C, mode 2
            // updates B and drops C, and mode 3 skips the search and appends both, leaving A, B,
            // B, C.
            if (mode == 1 || mode == 2)
                found = find_match(key, cur);
            Object* objTarget = nullptr;
            Attribute* attrTarget = nullptr;
            bool keep = true;
            if (found != nullptr) {
                objTarget = found->object;
                attrTarget = found->attribute;
            } else if (mode == 2) {
                // Both targets stay null, yet the object and attribute are still read below, so
                // that the stream stands at the next key.
                keep = false;
            } else {
                AttributedAssociation* made = registry_step(key, cur, 0);
                // An object the registry cannot supply ends the decode with 0, as there is nothing
                // to read into.
                if (made == nullptr)
                    return 0;
                objTarget = made->object;
                attrTarget = made->attribute;
            }
            int result = decode_target(s, objTarget, keep);
            if (result == 1)
                result &= decode_target(s, attrTarget, keep);
            return result;
        });
    }

    // Reads the flag straight into its member; -1 tells the caller that the code is no field of
    // this list.
    int decode_field(QV_Specification code, QvStream& s) override
    {
        if (code == QV_ALIST_LOCATE_ON_DECODE)
            return qv_decode_int_value(s, locateOnDecode);
        return -1;
    }

    // Hands out a newly allocated integer element for the locate flag. Any other code, the
    // associations included, is logged and gives null.
    Element* fetch(QV_Specification code) override
    {
        if (code == QV_ALIST_LOCATE_ON_DECODE)
            return Element::allocate_int(locateOnDecode);
        static const std::string label =
            label_of("Element* AttributedList<Object, Attribute>::fetch(QV_Specification)");
        dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 31, 3,
                 "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
                 label.c_str(), specification_name(code), static_cast<long>(code));
        dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), label.c_str(), specification_name(code), static_cast<long>(code));
        return nullptr;
    }

    Element* fetch(const char* name) override { return Context::fetch(name); }

    // Takes over e and frees it in every case. An unknown code or a value that is not a number
    // leaves the flag as it was, and the result is still 1.
    int insert(QV_Specification code, Element* e) override
    {
        int v = 0;
        if (code == QV_ALIST_LOCATE_ON_DECODE && e != nullptr && e->to_int(v))
            locateOnDecode = v;
        Element::discard(e);
        return 1;
    }

    int routeFastPath(QvStream& s) override { return qv_list_route_fast_path(*this, s); }

    int encodeFastPath(QvStream& s)
    {
        QvListWordSaver locate(s.listLocateFlag, 2);
        int a = locate.saved();
        int result = 1;
        if (qv_list_peer_takes_locate())
            result = qv_list_route_fast_word(s, a, locateOnDecode);
        if (result == 1) {
            // route takes its integer by reference because the same call also reads, so a local
            // copy keeps the stream's own mode out of its reach.
            int mode = s.listMode;
            result &= s.route(mode);
        }

        // The count precedes the items, so the filter must run first. With three associations of
        // which one is disabled, 2 is sent and then two items follow.
        UiList<Object> objects;      // links only
        UiList<Attribute> attrs;     // in step with objects; none when not found
        cursor_t cur = nullptr;
        while (AttributedAssociation* assoc = associations.next(cur)) {
            if (assoc->object->enableRoute() != 1)
                continue;
            objects.insert_last(assoc->object);
            attrs.insert_last(find(*assoc->object, cur) ? cur->element->attribute : nullptr);
        }
        if (result == 1) {
            int count = objects.count;
            result &= s.route(count);
        }

        typename UiList<Object>::cursor_t oc = nullptr;
        typename UiList<Attribute>::cursor_t ac = nullptr;
        // Runs by count rather than until next gives null, because a null in attrs is a valid
        // entry and not the end.
        for (int i = 0; i < objects.count; i++) {
            Object* obj = objects.next(oc);
            Attribute* attr = attrs.next(ac);
            if (result == 0)
                break;
            result &= qv_list_route_fast_head(s, obj);
            if (result == 0)
                break;
            result &= obj->routeFastPath(s);
            if (result == 0)
                break;
            if (attr != nullptr) {
                result &= attr->routeFastPath(s);
                if (result == 0)
                    break;
            }
        }
        return result;
    }

    int decodeFastPath(QvStream& s)
    {
        int result = 1;
        // Read under the same condition as it is written; if the two sides differed, each
        // following integer would be taken for its neighbour.
        if (qv_list_peer_takes_locate())
            result = s.route(locateOnDecode);
        // Starts at a value that does not empty the list, in case no mode can be read.
        int mode = 1;
        result = qv_list_decode_fast_mode(s, result, mode);
        if (mode == 0)
            remove_all();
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
                AttributedAssociation* found = nullptr;
                if (mode == 1 || mode == 2)
                    found = find_match(key, cur);
                if (found == nullptr && mode == 2) {
                    // Plain integers carry no description of themselves, so temporary objects of
                    // the right types read the unwanted item past and are then deleted.
                    Object* obj = new Object();
                    Attribute* attr = new Attribute();
                    result &= obj->routeFastPath(s);
                    delete obj;
                    if (result == 1)
                        result &= attr->routeFastPath(s);
                    delete attr;
                } else {
                    if (found == nullptr)
                        found = registry_step(key, cur, 1);
                    if (found == nullptr) {
                        // This return bypasses the discard at the end of the loop, so the key is
                        // freed here.
                        Element::discard(key);
                        return 0;
                    }
                    result &= found->object->routeFastPath(s);
                    if (result == 1 && found->attribute != nullptr)
                        result &= found->attribute->routeFastPath(s);
                }
            }
            Element::discard(key);
        }
        return result;
    }

    // 1 when an association of o exists, with cur on it. The search starts at cur (the first
    // link when cur is at none), compares objects by address and wraps around once.
    int find(Object& o, cursor_t& cur)
    {
        if (associations.count == 0)
            return 0;
        if (cur == nullptr || cur->element == nullptr)
            cur = associations.head;
        UiLink<AttributedAssociation>* start = cur;
        do {
            if (cur->element != nullptr && cur->element->object == &o)
                return 1;
            cur = cur->next != nullptr ? cur->next : associations.head;
        } while (cur != start);
        return 0;
    }

    // Nonzero makes registry_step look objects up with the locate calls. Decoding overwrites it
    // with the sender's value, which then governs the items that follow.
    int locateOnDecode;
    // Owns the association records, which remove_all deletes; the objects in them are only
    // referenced.
    UiList<AttributedAssociation> associations;

protected:
    // Callers keep the result in a function static, so it is built once per instantiation and its
    // c_str() stays valid for the reference calls.
    static std::string label_of(const char* signature)
    {
        return std::string(signature) + " [with Object = " + qv_list_type_name<Object>() +
               ", Attribute = " + qv_list_type_name<Attribute>() + "]";
    }

    // Takes every association off from the first, releasing its attribute and its object.
    void remove_all()
    {
        // Each association is unlinked before it is deleted, so the list does not point at a freed
        // one.
        while (associations.count > 0)
            delete associations.delete_first();
        associations.destroy();
    }

    // Ignores the incoming cursor and searches from the front. With duplicate keys only the first
    // match is found, and so only that one is updated.
    AttributedAssociation* find_match(Element* key, cursor_t& cur)
    {
        cur = nullptr;
        while (AttributedAssociation* a = associations.next(cur)) {
            if (a->object->matches(key))
                return a;
        }
        return nullptr;
    }

    // Reads one element into target (in place), or, without a target, an element that is not
    // kept: it is freed at once.
    template <class T>
    static int decode_target(QvStream& s, T* target, bool keep)
    {
        // route_decode may replace this pointer: a null one lets it supply a new element, which is
        // how an unwanted item is recognised afterwards.
        Element* e = target;
        int ok = Element::route_decode(s, e);
        if (ok && target == nullptr && e != nullptr)
            Element::discard(e);
        return ok;
    }

    // An object the list does not hold, taken from its type's registry and appended in a new
    // association with a default attribute; none when the registry gives nothing.
    AttributedAssociation* registry_step(Element* key, cursor_t& cur, int fast)
    {
        Object* m = nullptr;
        bool located = false;
        // Chosen at compile time, so other types need no locate or allocate. For them, and for
        // QvMCluster with the flag at 0, m stays null and no association is made.
        if constexpr (std::is_same<Object, QvMachine>::value) {
            if (locateOnDecode != 0) {
                m = Object::locateForDecode(*key);
                located = true;
            } else {
                m = Object::allocate(*key);
            }
        } else if constexpr (std::is_same<Object, QvMCluster>::value) {
            if (locateOnDecode != 0) {
                m = Object::locate(*key);
                located = true;
            }
        }
        if (m == nullptr)
            return nullptr;
        AttributedAssociation* assoc = new AttributedAssociation(*m);
        associations.insert_last(assoc, cur);
        if (located) {
            static const std::string label[2] = {
                label_of("int AttributedList<Object, Attribute>::decode(QV_Specification, QvStream&)"),
                label_of("int AttributedList<Object, Attribute>::decodeFastPath(QvStream&)")};
            // Gives back the reference that came with the lookup, after the association has taken
            // its own, so the count cannot reach zero in between. An allocated machine skips this;
            // fast picks the label, 0 for decode and 1 for decodeFastPath.
            m->rel_ref(label[fast].c_str());
        }
        return assoc;
    }
};

// Adds no state or behaviour; the base destructor empties the list.
template <class Object, class Attribute>
class AttributedSet : public AttributedList<Object, Attribute> {
public:
    AttributedSet() {}
    ~AttributedSet() override {}
};

#endif
