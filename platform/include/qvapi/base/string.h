// The library's string class: a byte string with a 24-byte inline buffer.
// Texts of up to 23 characters stay inline; longer ones live on the heap.
#ifndef QVAPI_BASE_STRING_H
#define QVAPI_BASE_STRING_H

#include <cstddef>
#include <cstdint>

class string {
public:
    enum { INLINE_CAPACITY = 23 };

    string();
    string(const char* s);
    string(const char* s, int len);
    string(const string& other);
    string(string&& other) noexcept;
    explicit string(int value);                  // decimal text of value
    explicit string(long long value);
    ~string();

    string& operator=(const string& other);
    string& operator=(string&& other) noexcept;
    string& operator=(const char* s);

    string& operator+=(const string& other);
    string& operator+=(const char* s);
    string& operator+=(char c);
    string& operator+=(int value);
    friend string operator+(const string& a, const string& b);
    friend string operator+(const string& a, const char* b);
    friend string operator+(const char* a, const string& b);

    const char* data() const { return buf_; }
    operator const char*() const { return buf_; }
    int length() const { return len_; }
    int len() const { return len_; }
    int capacity() const { return cap_; }
    bool empty() const { return len_ == 0; }
    char operator[](int i) const { return (i >= 0 && i < len_) ? buf_[i] : '\0'; }

    // Comparison is byte-wise (strcmp order).
    int compare(const string& other) const;
    friend bool operator==(const string& a, const string& b);
    friend bool operator!=(const string& a, const string& b);
    friend bool operator<(const string& a, const string& b);
    friend bool operator==(const string& a, const char* b);
    friend bool operator!=(const string& a, const char* b);

    // Library operations the programs call.
    string& strcut(char c, int n);   // keep the text before the n-th occurrence of c
    string& strtrunc(char c);        // cut at the last occurrence of c
    string& margin(int width);       // pad or cut to width (negative: right-aligned)
    void clear();
    int find(char c, int from = 0) const;      // index or -1
    int find(const char* s, int from = 0) const;
    string substr(int from, int count = -1) const;
    string& toLower();
    string& toUpper();
    string& trim();                  // strip leading and trailing blanks

    static char* itoa(long long value);  // heap text; the caller frees with delete[]
    static char* strdupx(const char* s); // heap copy; the caller frees with delete[]
    static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

private:
    void reserve_(int n);
    char* buf_;
    int len_;
    int cap_;
    char inline_[INLINE_CAPACITY + 1];
};

#endif
