// Number and keyword texts of the command lines.
#include "qvapi/base/number_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The whole text as a 64-bit decimal number; false when it is not one.
bool convert(const char* text, long long* out)
{
    *out = 0;
    if (text == nullptr)
        return false;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    const char* sign = p;
    if (*p == '+' || *p == '-')
        p++;
    // strtoll would skip blanks after its own start, so the digit is checked here: "", "+" and "-
    // 5" are all refused.
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // look like a bad number.
    errno = 0;
    long long v = strtoll(sign, &end, 10);
    if (errno != 0 || end == nullptr)
        return false;
    while (isspace(static_cast<unsigned char>(*end)))
        end++;
    // Trailing blanks are accepted, other trailing text is not: "12 " converts, "12x" fails.
    if (*end != '\0')
        return false;
    *out = v;
    return true;
}

// A failure returns 0, so only err tells it from a real 0. "2147483648" fits convert's 64 bits but
// is refused here.
int as_int(const char* text, int* err)
{
    long long v = 0;
    bool ok = convert(text, &v) && v >= INT_MIN && v <= INT_MAX;
    if (err != nullptr)
        *err = ok ? 0 : 1;
    return ok ? static_cast<int>(v) : 0;
}

}  // namespace

// Neither sign, blank nor length is considered, so a text that passes may still overflow a number.
int IsStringOfDigits(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    for (const char* p = text; *p; p++)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
    return 1;
}

int isint(const char* text)
{
    int err = 1;
    if (text != nullptr)
        as_int(text, &err);
    return err == 0 ? 1 : 0;
}

int atoix(const char* text, int* err)
{
    return as_int(text, err);
}

int atoi32x(const char* text, int* err)
{
    return as_int(text, err);
}

long long atoi64(const char* text, int* err)
{
    long long v = 0;
    bool ok = convert(text, &v);
    if (err != nullptr)
        *err = ok ? 0 : 1;
    return ok ? v : 0;
}

// On success the caller frees both strings. The keyword is trimmed but the value is kept whole: "
// a = b" gives "a" and " b".
int get_keyword_value_pair(const char* text, char** keyword, char** value)
{
    if (keyword != nullptr)
        *keyword = nullptr;
    if (value != nullptr)
        *value = nullptr;
    if (text == nullptr || keyword == nullptr || value == nullptr)
        return 0;
    const char* eq = strchr(text, '=');
    if (eq == nullptr || eq[1] == '\0')
        return 0;
    const char* a = text;
    const char* b = eq;
    while (a < b && isspace(static_cast<unsigned char>(*a)))
        a++;
    while (b > a && isspace(static_cast<unsigned char>(b[-1])))
        b--;
    if (a == b)
        return 0;
    *keyword = strndup(a, static_cast<size_t>(b - a));
    *value = strdup(eq + 1);
    if (*keyword == nullptr || *value == nullptr) {
        free(*keyword);
        free(*value);
        *keyword = *value = nullptr;
        return 0;
    }
    return 1;
}
