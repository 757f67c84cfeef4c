/*
 * Builds an argv-style array of owned C strings with a null pointer after the last entry. make()
 * replaces the contents with the blank-separated words of a text, passing each to add(), which
 * copies it and has grow() double the array when needed. clear() frees the copies but keeps the
 * array for reuse.
 */
#include "qvapi/arg_list.h"

#include <cerrno>
#include <cstring>

ArgList::ArgList() : argv_(new char*[4]), count_(0), capacity_(4) { argv_[0] = nullptr; }

ArgList::~ArgList() {
    clear();
    delete[] argv_;
}

ArgList::ArgList(const ArgList& other) : argv_(new char*[4]), count_(0), capacity_(4) {
    argv_[0] = nullptr;
    for (int i = 0; i < other.count_; ++i) add(other.argv_[i]);
}

ArgList& ArgList::operator=(const ArgList& other) {
    if (this == &other) return *this;
    clear();
    for (int i = 0; i < other.count_; ++i) add(other.argv_[i]);
    return *this;
}

void ArgList::grow() {
    int cap = capacity_ * 2;
    char** v = new char*[cap];
    for (int i = 0; i <= count_; ++i) v[i] = argv_[i];
    delete[] argv_;
    argv_ = v;
    capacity_ = cap;
}

void ArgList::clear() {
    for (int i = 0; i < count_; ++i) delete[] argv_[i];
    count_ = 0;
    argv_[0] = nullptr;
}

int ArgList::add(const char* text, int len) {
    if (!text) return EINVAL;
    size_t n = len < 0 ? std::strlen(text) : ::strnlen(text, static_cast<size_t>(len));
    // The closing null needs a slot too: with capacity 4 and three entries, 3 + 1 >= 4 doubles the
    // array to 8 before the fourth is stored.
    if (count_ + 1 >= capacity_) grow();
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    argv_[count_++] = copy;
    argv_[count_] = nullptr;
    return 0;
}

int ArgList::make(const char* text) {
    clear();
    if (!text) return EINVAL;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
        add(start, static_cast<int>(p - start));
    }
    return count_ > 0 ? 0 : EINVAL;
}
