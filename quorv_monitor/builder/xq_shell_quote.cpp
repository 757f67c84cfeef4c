/*
 * Wraps text in single quotes for a POSIX shell; the list form splits first and sends each word
 * through the same quoting.
 */
#include "xq_shell_quote.h"

std::string xq_shell_quote(const char* text)
{
    std::string out("'");
    for (const char* p = text ? text : ""; *p; ++p) {
        // Nothing can be escaped inside single quotes, so the word is closed, \' added and the
        // word reopened: a'b becomes 'a'\''b'.
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    out += '\'';
    return out;
}

void xq_shell_append(std::string* line, const char* text)
{
    *line += ' ';
    *line += xq_shell_quote(text);
}

std::string xq_shell_quote_words(const char* list)
{
    std::string out;
    const char* p = list ? list : "";
    while (*p) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
        if (!out.empty())
            out += ' ';
        out += xq_shell_quote(std::string(start, p - start).c_str());
    }
    return out;
}
