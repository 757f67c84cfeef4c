// The pieces ContextList and AttributedList route alike: the header words of their tagged and
// fast forms, the key (and sub type) before each item, the end marker of the tagged form, the
// decode loop over (key, item) pairs up to that marker, and the label and stream-word helpers.
//
// Each list keeps its own codes, its own end marker text and its own item bodies; the bytes on
// the wire are the lists' own (see context_list.h and attributed_list.h).
#ifndef QV_LIST_ROUTE_COMMON_H
#define QV_LIST_ROUTE_COMMON_H

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "context.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/spec_codes.h"
#include "stream.h"

// 1 when the peer of the calling thread (Thread::origin_thread's record) is unknown or speaks
// protocol level 100 or more; its version is read under its protocol lock.
int qv_list_peer_takes_locate();                                        // platform

// The name of a class as the labels of the lists show it ("Job", "QvMachine").
template <class T>
inline const std::string& qv_list_type_name()
{
    static const std::string name = [] {
        int status = 0;
        char* d = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
        std::string n = (status == 0 && d != nullptr) ? d : typeid(T).name();
        free(d);
        return n;
    }();
    return name;
}

// Writes an integer Element holding value (an XDR type word and the value).
inline int qv_list_route_int_element(QvStream& s, int value)
{
    Element* e = Element::allocate_int(value);
    if (e == nullptr)
        return 0;
    int ok = s.route(e);
    e->deallocate();
    return ok;
}

// The traces of a header pair routed through Context::route_variable.
inline void qv_list_trace_variable(int ok, QV_Specification code, const char* label)
{
    if (ok) {
        if (dprintf_flag_is_set(D_XDR))
            dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(code),
                     static_cast<long>(code), label);
    } else
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), specification_name(code), static_cast<long>(code), label);
}

// 1 when e is the string Element text.
inline int qv_list_is_end_marker(Element* e, const char* text)
{
    if (e == nullptr || e->type() != QV_STRING)
        return 0;
    string t;
    e->to_string(t);
    return t == text;
}

// Sets a stream word for the lifetime of the object and puts the old value back afterwards.
class QvListWordSaver {
public:
    QvListWordSaver(int& word, int value) : word_(word), saved_(word) { word_ = value; }
    explicit QvListWordSaver(int& word) : word_(word), saved_(word) {}
    ~QvListWordSaver() { word_ = saved_; }
    int saved() const { return saved_; }

private:
    QvListWordSaver(const QvListWordSaver&) = delete;
    QvListWordSaver& operator=(const QvListWordSaver&) = delete;
    int& word_;
    int saved_;
};

// ---------------------------------------------------------------- tagged form

// Context::route for a list: decoding keeps the stream's listMode of the holder, which the
// list's own mode pair changes while its items are read.
inline int qv_list_route(Context& list, QvStream& s)
{
    if (!s.isDecoding())
        return list.Context::route(s);
    QvListWordSaver mode(s.listMode);
    return list.Context::route(s);
}

// A header pair of the tagged form chosen by a stream word: word 2 routes the list's own
// attribute (through route_variable, traced under label), any other word the code and an
// integer Element 1 (word not 0) or 0.
inline int qv_list_route_header_word(Context& list, QvStream& s, int word, QV_Specification code,
                                     const char* label)
{
    if (word == 2) {
        int ok = list.route_variable(s, code);
        qv_list_trace_variable(ok, code, label);
        return ok;
    }
    int c = code;
    return s.route(c) && qv_list_route_int_element(s, word != 0 ? 1 : 0);
}

// The list-mode pair (code, the stream's listMode) and the code that opens the items; the
// result is the mode pair's.
inline int qv_list_route_mode_and_items(QvStream& s, QV_Specification modeCode, QV_Specification itemsCode)
{
    int code = modeCode;
    int result = s.route(code) && qv_list_route_int_element(s, s.listMode);
    code = itemsCode;
    s.route(code);
    return result;
}

// The key Element of item (a new Element, freed here); 0 when the item has none.
template <class T>
inline int qv_list_route_key(QvStream& s, T* item)
{
    Element* key = item->key();
    int ok = key != nullptr && s.route(key);
    if (key != nullptr)
        key->deallocate();
    return ok;
}

// The string Element that closes the items of the tagged form.
inline int qv_list_route_end_marker(QvStream& s, const char* text)
{
    Element* end = Element::allocate_string(text);
    int ok = s.route(end);
    end->deallocate();
    return ok;
}

// Reads the value of the list-mode pair into the stream's listMode (0 when the element is
// not an integer); 0 when nothing could be read.
inline int qv_list_decode_mode(QvStream& s)
{
    Element* e = nullptr;
    if (!Element::route_decode(s, e))
        return 0;
    int v = 0;
    if (e != nullptr) {
        e->to_int(v);
        Element::discard(e);
    }
    s.listMode = v;
    return 1;
}

// Reads (key, item) pairs up to the end marker text (or a missing key). For each pair
// item(key, mode) reads the item and answers 1 or 0 (which stops the reading); the key is
// freed here afterwards. mode is the stream's listMode when the first key has been read.
template <class ItemReader>
int qv_list_decode_items(QvStream& s, const char* endText, ItemReader item)
{
    Element* key = nullptr;
    if (!Element::route_decode(s, key))
        return 0;
    int mode = s.listMode;
    while (key != nullptr) {
        if (qv_list_is_end_marker(key, endText)) {
            key->deallocate();
            return 1;
        }
        int result = item(key, mode);
        // A key may be any element, a context too: discard() frees either.
        Element::discard(key);
        if (result == 0)
            return 0;
        key = nullptr;
        if (!Element::route_decode(s, key))
            return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- fast form

// routeFastPath for a list: its encodeFastPath or decodeFastPath by the stream's direction.
template <class List>
inline int qv_list_route_fast_path(List& list, QvStream& s)
{
    if (s.isEncoding())
        return list.encodeFastPath(s);
    if (s.isDecoding())
        return list.decodeFastPath(s);
    return 0;
}

// A header integer of the fast form chosen by a stream word: word 2 sends the list's own
// value, any other word 1 (word not 0) or 0.
inline int qv_list_route_fast_word(QvStream& s, int word, int own)
{
    int v = word == 2 ? own : (word != 0 ? 1 : 0);
    return s.route(v);
}

// The key Element and the sub type before an item of the fast form.
template <class T>
inline int qv_list_route_fast_head(QvStream& s, T* item)
{
    if (!qv_list_route_key(s, item))
        return 0;
    int sub = item->sub_type();
    return s.route(sub);
}

// Reads the mode integer into mode and the stream's listMode (1 when it cannot be read);
// result is what the header gave so far and the answer is what it gives then.
inline int qv_list_decode_fast_mode(QvStream& s, int result, int& mode)
{
    mode = 1;
    if (result == 1)
        result &= s.route(mode);
    s.listMode = mode;
    return result;
}

// Reads the key Element and the sub type before an item of the fast form; 0 when either is
// missing. key, when set, is the caller's to free.
inline int qv_list_decode_fast_head(QvStream& s, Element*& key, int& sub)
{
    key = nullptr;
    sub = 0;
    int result = Element::route_decode(s, key);
    if (result == 1)
        result &= s.route(sub);
    if (result == 1 && key == nullptr)
        result = 0;
    return result;
}

#endif
