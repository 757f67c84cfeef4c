// The library string: inline buffer of 24 bytes, heap only for texts above 23 characters.
#include "qvapi/base/string.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Implements a counted, zero-terminated text whose buf_ points either at the object's own inline_
// array or at a heap block it owns; comparing buf_ with inline_ decides whether there is anything
// to free. Growth goes through reserve_, which counts capacity without the terminator and copies
// the old text with its terminator, so buf_ must be terminated before it is called. Edits work in
// place and return the object, so calls can be chained.
int safe_len(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
}

string::string() : buf_(inline_), len_(0), cap_(INLINE_CAPACITY) { inline_[0] = '\0'; }

string::string(const char* s) : string(s, safe_len(s)) {}

// Copies exactly len bytes without looking for a terminator, so s need not be terminated. A null s
// or a len of zero or less gives an empty string.
string::string(const char* s, int len) : buf_(inline_), len_(0), cap_(INLINE_CAPACITY) {
    inline_[0] = '\0';
    if (!s || len <= 0) return;
    reserve_(len);
    std::memcpy(buf_, s, static_cast<size_t>(len));
    len_ = len;
    buf_[len_] = '\0';
}

string::string(const string& other) : string(other.buf_, other.len_) {}

string::string(string&& other) noexcept : buf_(inline_), len_(0), cap_(INLINE_CAPACITY) {
    inline_[0] = '\0';
    if (other.buf_ != other.inline_) {
        buf_ = other.buf_;
        cap_ = other.cap_;
        len_ = other.len_;
        // The source goes back to its inline buffer, otherwise both destructors would free the
        // same block.
        other.buf_ = other.inline_;
        other.cap_ = INLINE_CAPACITY;
    } else {
        // Inline characters live inside the other object, so they must be copied; the extra byte
        // is the terminator.
        std::memcpy(inline_, other.inline_, static_cast<size_t>(other.len_) + 1);
        len_ = other.len_;
    }
    other.len_ = 0;
    other.inline_[0] = '\0';
}

string::string(int value) : string(static_cast<long long>(value)) {}

string::string(long long value) : buf_(inline_), len_(0), cap_(INLINE_CAPACITY) {
    // The longest value, -9223372036854775808, takes 20 characters, so this never needs the heap.
    len_ = std::snprintf(inline_, sizeof inline_, "%lld", value);
}

string::~string() {
    if (buf_ != inline_) delete[] buf_;
}

void string::reserve_(int n) {
    if (n <= cap_) return;
    // Takes the larger of double the capacity and n: from 23, a request for 24 gives 46, a request
    // for 100 gives 100. Doubling keeps repeated appends cheap.
    int ncap = cap_ * 2 > n ? cap_ * 2 : n;
    char* nb = new char[static_cast<size_t>(ncap) + 1];
    std::memcpy(nb, buf_, static_cast<size_t>(len_) + 1);
    if (buf_ != inline_) delete[] buf_;
    buf_ = nb;
    cap_ = ncap;
}

string& string::operator=(const string& other) {
    if (this == &other) return *this;
    // Emptying first means a growing reserve_ copies one byte instead of text about to be
    // overwritten.
    len_ = 0;
    buf_[0] = '\0';
    reserve_(other.len_);
    std::memcpy(buf_, other.buf_, static_cast<size_t>(other.len_) + 1);
    len_ = other.len_;
    return *this;
}

string& string::operator=(string&& other) noexcept {
    if (this == &other) return *this;
    if (other.buf_ != other.inline_) {
        // The old block is freed only when the source's block replaces it; the other branch reuses
        // it.
        if (buf_ != inline_) delete[] buf_;
        buf_ = other.buf_;
        cap_ = other.cap_;
        len_ = other.len_;
        other.buf_ = other.inline_;
        other.cap_ = INLINE_CAPACITY;
    } else {
        // Fits our current buffer whatever it is (inline or larger heap).
        std::memcpy(buf_, other.inline_, static_cast<size_t>(other.len_) + 1);
        len_ = other.len_;
    }
    other.len_ = 0;
    other.inline_[0] = '\0';
    return *this;
}

string& string::operator=(const char* s) {
    // The code below clears buf_ before reading s, which would destroy a source inside this text,
    // so it is copied out first.
    if (s >= buf_ && s <= buf_ + len_) {  // assignment from our own text
        string tmp(s);
        return *this = static_cast<string&&>(tmp);
    }
    int n = safe_len(s);
    len_ = 0;
    buf_[0] = '\0';
    reserve_(n);
    if (n) std::memcpy(buf_, s, static_cast<size_t>(n));
    len_ = n;
    buf_[len_] = '\0';
    return *this;
}

string& string::operator+=(const string& other) {
    int n = other.len_;
    if (n == 0) return *this;
    // Appending "abc" to itself in place would copy 4 bytes from offset 0 to offset 3, an overlap
    // memcpy does not allow; growth could also free the source.
    if (&other == this) {
        string tmp(other);
        return *this += tmp;
    }
    reserve_(len_ + n);
    std::memcpy(buf_ + len_, other.buf_, static_cast<size_t>(n) + 1);
    len_ += n;
    return *this;
}

string& string::operator+=(const char* s) {
    if (s >= buf_ && s <= buf_ + len_) {
        string tmp(s);
        return *this += tmp;
    }
    int n = safe_len(s);
    if (n == 0) return *this;
    reserve_(len_ + n);
    std::memcpy(buf_ + len_, s, static_cast<size_t>(n) + 1);
    len_ += n;
    return *this;
}

string& string::operator+=(char c) {
    reserve_(len_ + 1);
    buf_[len_++] = c;
    buf_[len_] = '\0';
    return *this;
}

string& string::operator+=(int value) { return *this += string(value); }

string operator+(const string& a, const string& b) {
    string r(a);
    r += b;
    return r;
}
string operator+(const string& a, const char* b) {
    string r(a);
    r += b;
    return r;
}
string operator+(const char* a, const string& b) {
    string r(a);
    r += b;
    return r;
}

int string::compare(const string& other) const { return std::strcmp(buf_, other.buf_); }
bool operator==(const string& a, const string& b) {
    // Lengths are compared first, so memcmp reads only bytes that both texts have.
    return a.len_ == b.len_ && std::memcmp(a.buf_, b.buf_, static_cast<size_t>(a.len_)) == 0;
}
bool operator!=(const string& a, const string& b) { return !(a == b); }
bool operator<(const string& a, const string& b) { return a.compare(b) < 0; }
// A null b counts as the empty string.
bool operator==(const string& a, const char* b) { return std::strcmp(a.buf_, b ? b : "") == 0; }
bool operator!=(const string& a, const char* b) { return !(a == b); }

// Cuts the text just before the nth c: "a.b.c" with '.' and 2 becomes "a.b". With fewer than n
// matches nothing changes.
string& string::strcut(char c, int n) {
    if (n <= 0) return *this;
    int seen = 0;
    for (int i = 0; i < len_; ++i) {
        if (buf_[i] == c && ++seen == n) {
            len_ = i;
            buf_[len_] = '\0';
            break;
        }
    }
    return *this;
}

// Cuts at the last c, dropping it too: "a/b/c" with '/' becomes "a/b".
string& string::strtrunc(char c) {
    for (int i = len_ - 1; i >= 0; --i) {
        if (buf_[i] == c) {
            len_ = i;
            buf_[len_] = '\0';
            break;
        }
    }
    return *this;
}

// Forces the text to a fixed width, the sign choosing the side: "ab" becomes "ab   " for 5 and "
// ab" for -5. Longer text loses its end in both cases.
string& string::margin(int width) {
    bool right = width < 0;
    int w = right ? -width : width;
    if (len_ > w) {
        len_ = w;
        buf_[len_] = '\0';
        return *this;
    }
    if (len_ == w) return *this;
    int pad = w - len_;
    reserve_(w);
    if (right) {
        // The ranges can overlap, hence memmove; the terminator moves along with the text.
        std::memmove(buf_ + pad, buf_, static_cast<size_t>(len_) + 1);
        std::memset(buf_, ' ', static_cast<size_t>(pad));
    } else {
        std::memset(buf_ + len_, ' ', static_cast<size_t>(pad));
        buf_[w] = '\0';
    }
    len_ = w;
    return *this;
}

void string::clear() {
    len_ = 0;
    buf_[0] = '\0';
}

int string::find(char c, int from) const {
    if (from < 0) from = 0;
    for (int i = from; i < len_; ++i)
        if (buf_[i] == c) return i;
    return -1;
}

int string::find(const char* s, int from) const {
    if (!s) return -1;
    if (from < 0) from = 0;
    // A from equal to len_ is allowed and searches the empty tail, so an empty s is found there.
    if (from > len_) return -1;
    const char* p = std::strstr(buf_ + from, s);
    return p ? static_cast<int>(p - buf_) : -1;
}

string string::substr(int from, int count) const {
    if (from < 0) from = 0;
    if (from >= len_) return string();
    int avail = len_ - from;
    // A negative count means up to the end: "hello" from 1 with -1 gives "ello".
    if (count < 0 || count > avail) count = avail;
    return string(buf_ + from, count);
}

string& string::toLower() {
    // The cast matters because tolower is undefined for negative values other than EOF, which
    // bytes above 127 become where char is signed.
    for (int i = 0; i < len_; ++i) buf_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(buf_[i])));
    return *this;
}

string& string::toUpper() {
    for (int i = 0; i < len_; ++i) buf_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf_[i])));
    return *this;
}

string& string::trim() {
    int b = 0;
    while (b < len_ && (buf_[b] == ' ' || buf_[b] == '\t' || buf_[b] == '\n' || buf_[b] == '\r')) ++b;
    int e = len_;
    while (e > b && (buf_[e - 1] == ' ' || buf_[e - 1] == '\t' || buf_[e - 1] == '\n' || buf_[e - 1] == '\r')) --e;
    // For " a " b is 1 and e is 2, so one character moves to the front; all-blank text ends with e
    // equal to b and length 0.
    if (b > 0) std::memmove(buf_, buf_ + b, static_cast<size_t>(e - b));
    len_ = e - b;
    buf_[len_] = '\0';
    return *this;
}

// The caller owns the result and must release it with delete[].
char* string::itoa(long long value) {
    char tmp[32];
    int n = std::snprintf(tmp, sizeof tmp, "%lld", value);
    char* r = new char[static_cast<size_t>(n) + 1];
    std::memcpy(r, tmp, static_cast<size_t>(n) + 1);
    return r;
}

char* string::strdupx(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char* r = new char[n + 1];
    std::memcpy(r, s, n + 1);
    return r;
}

string string::format(const char* fmt, ...) {
    string r;
    if (!fmt) return r;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(r.buf_, static_cast<size_t>(r.cap_) + 1, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        r.clear();
        return r;
    }
    // vsnprintf returns the full length even when it cuts the output: 23 characters fit inline, 24
    // need the second pass.
    if (n > r.cap_) {
        r.reserve_(n);
        std::vsnprintf(r.buf_, static_cast<size_t>(n) + 1, fmt, ap2);
    }
    va_end(ap2);
    r.len_ = n;
    return r;
}
