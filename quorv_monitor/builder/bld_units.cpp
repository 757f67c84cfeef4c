// Splitting a value "512 mb" into its number and its unit.
#include "bld_units.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

// Cuts a typed value into number and unit by scanning from the left, so "512 mb" gives "512" here
// and "mb" from get_unit_value.
char* get_int_value(const char* text)
{
    size_t n = 0;
    while (text[n] != '\0' && text[n] != ' ' && !isalpha(static_cast<unsigned char>(text[n])))
        n++;
    return strndup(text, n);
}

char* get_unit_value(char* text)
{
    char* p = text;
    while (*p == ' ')
        p++;
    while (isdigit(static_cast<unsigned char>(*p)))
        p++;
    while (*p == ' ')
        p++;
    if (*p == '\0')
        return strdup(" ");
    // Zero stands for an unknown unit. The end of text was handled above, so strchr cannot match
    // its own terminator.
    size_t len = 0;
    if (p[0] == 'b' || p[0] == 'w')
        len = 1;
    else if (strchr("egkmpt", p[0]) != nullptr && (p[1] == 'b' || p[1] == 'w'))
        len = 2;
    if (len == 0)
        return nullptr;
    if (p[len] == ' ')
        p[len] = '\0';
    else if (p[len] != '\0')
        return nullptr;
    return strndup(p, len);
}
