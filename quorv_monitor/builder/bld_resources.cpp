// The resources statement spread over the resources window's fields.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bld_parse.h"
#include "bld_units.h"
#include "qvapi/resource_name.h"

namespace {

// Formats in two passes: the first vsnprintf only measures, the second writes into a string of
// exactly that size. One pass uses up a va_list, so the measuring pass gets a copy. If formatting
// fails the text stays empty, and the hook is still called.
void say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&text[0], text.size() + 1, fmt, ap);
    va_end(ap);
    bld_hooks()->message(text.c_str());
}

bool is(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

// Reads entries such as "ConsumableCpus(2) ConsumableMemory(512)" from left to right with one
// cursor, p, and writes each known one to its field as soon as it has parsed. A return of -1 can
// therefore leave earlier fields filled, and Reader::resources clears them. A null or blank
// statement returns 0 and writes nothing.
int build_restore_resources(const char* statement)
{
    const std::string s = statement != nullptr ? statement : "";
    size_t p = 0;
    while (p < s.size()) {
        if (s[p] == ' ') {
            p++;
            continue;
        }
        if (!isalpha(static_cast<unsigned char>(s[p]))) {
            say("2539-191 Syntax error in resource requirement: %s.\n", s.c_str() + p);
            return -1;
        }
        size_t b = p;
        while (p < s.size() && s[p] != ' ' && s[p] != '(')
            p++;
        std::string name = s.substr(b, p - b);
        if (!IsAValidConsumableResourceName(name.c_str())) {
            say("2539-200 The string \"%s\" is not a valid consumable resource name.\n", name.c_str());
            return -1;
        }
        while (p < s.size() && s[p] == ' ')
            p++;
        if (p == s.size() || (s[p] != '(' && !isdigit(static_cast<unsigned char>(s[p])))) {
            say("2539-184 The resource requirement %s does not have a value.\n", name.c_str());
            return -1;
        }
        if (s[p] == '(')
            p++;
        while (p < s.size() && s[p] == ' ')
            p++;
        if (p == s.size() || !isdigit(static_cast<unsigned char>(s[p]))) {
            // For the message only: the text up to the next ")", or the rest of the statement if
            // there is none. "ConsumableCpus()" gives an empty text, shown as "()".
            size_t e = s.find(')', p);
            std::string got = s.substr(p, e == std::string::npos ? std::string::npos : e - p);
            say("2539-185 The resource requirement %s does not have a valid value: %s.\n", name.c_str(),
                got.empty() ? "()" : got.c_str());
            return -1;
        }
        b = p;
        while (p < s.size() && isdigit(static_cast<unsigned char>(s[p])))
            p++;
        std::string value = s.substr(b, p - b);
        // Tested on the digits as text, so "000" counts as zero and a very long number can't
        // overflow.
        bool zero = value.find_first_not_of('0') == std::string::npos;
        bool memory = is(name, "ConsumableMemory") || is(name, "ConsumableVirtualMemory");
        // Zero CPUs are refused only while the hook reports a nonzero mode.
        bool cpusCounted = is(name, "ConsumableCpus") && bld_hooks()->consumableCpusMode() != 0;
        if (zero && (memory || cpusCounted)) {
            say("2539-186 The resource requirement %s must have a value greater than zero.\n", name.c_str());
            return -1;
        }
        if (memory) {
            while (p < s.size() && s[p] == ' ')
                p++;
            b = p;
            while (p < s.size() && isalpha(static_cast<unsigned char>(s[p])))
                p++;
            std::string unit = s.substr(b, p - b);
            if (!unit.empty()) {
                // The unit is handed over in a writable buffer, and the string that comes back is
                // owned here, hence the free below. Without letters after the digits the value
                // goes on with no unit.
                char* norm = get_unit_value(&unit[0]);
                if (norm == nullptr) {
                    say("2539-185 The resource requirement %s does not have a valid value: %s.\n", name.c_str(),
                        (value + unit).c_str());
                    return -1;
                }
                value += norm;
                free(norm);
            }
        }
        while (p < s.size() && s[p] == ' ')
            p++;
        if (p == s.size() || s[p] != ')') {
            say("2539-187 The value of the resource requirement %s is not followed by a \")\".\n", name.c_str());
            return -1;
        }
        p++;
        int count = 0;
        char** names = bld_hooks()->resourceNames(&count);
        const char* known = nullptr;
        for (int i = 0; i < count && known == nullptr; i++)
            if (names[i] != nullptr && is(name, names[i]))
                known = names[i];
        // The cursor is already past the ")", so an undefined resource costs only its own entry:
        // the loop goes on and the statement can still return 0.
        if (known == nullptr) {
            say("2539-188 The consumable resource %s is not defined.  It is ignored.\n", name.c_str());
            continue;
        }
        bld_hooks()->resourceField(known, value.c_str());
    }
    return 0;
}
