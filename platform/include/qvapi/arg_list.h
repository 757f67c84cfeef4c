// An argument vector for starting a program with execv (never through a shell).
#ifndef QVAPI_ARG_LIST_H
#define QVAPI_ARG_LIST_H

class ArgList {
public:
    ArgList();
    ~ArgList();
    ArgList(const ArgList& other);
    ArgList& operator=(const ArgList& other);

    // Replace the arguments by the blank- or tab-separated words of text. Returns 0, or
    // EINVAL when text is null or holds no word (the list is then empty).
    int make(const char* text);
    // Append one argument: the first len bytes of text (len < 0: all of it), blanks included.
    // Returns 0, or EINVAL for a null text.
    int add(const char* text, int len);
    int add(const char* text) { return add(text, -1); }
    void clear();

    int count() const { return count_; }
    const char* operator[](int i) const { return (i >= 0 && i < count_) ? argv_[i] : 0; }
    // Null-terminated vector, valid until the list changes; never null.
    char** argv() const { return argv_; }

private:
    void grow();
    char** argv_;
    int count_;
    int capacity_;
};

#endif
