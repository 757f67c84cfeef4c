// Line reading for command files and scripts.
#include "qvapi/base/line_read.h"

#include <vector>

// Reads a line of unlimited length into a per-thread buffer that the thread's next call
// overwrites, and tells plain '#' comments from '#' lines whose next non-blank character is '@'.
char* qv_getline(FILE* fp)
{
    thread_local std::vector<char> buf;
    if (fp == nullptr)
        return nullptr;
    buf.clear();
    int c;
    while ((c = getc(fp)) != EOF && c != '\n')
        buf.push_back(static_cast<char>(c));
    // A last line without a newline is still returned.
    if (c == EOF && (buf.empty() || ferror(fp)))
        return nullptr;
    buf.push_back('\0');
    return buf.data();
}

int ckcommentln(const char* line)
{
    if (line == nullptr)
        return 0;
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '#')
        return 0;
    p++;
    while (*p == ' ' || *p == '\t')
        p++;
    return *p == '@' ? 0 : 1;
}
