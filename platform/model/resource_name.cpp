// Which texts may name a consumable resource.
#include "qvapi/resource_name.h"

#include <cctype>
#include <cstring>

// Accepts a name of at most QV_RESOURCE_NAME_MAX characters that starts with a letter and goes on
// with letters, digits, '_', '.' or '-'; null and empty names fail the first test.
int IsAValidConsumableResourceName(const char* name)
{
    if (name == nullptr || !isalpha(static_cast<unsigned char>(name[0])))
        return 0;
    size_t n = strlen(name);
    if (n > QV_RESOURCE_NAME_MAX)
        return 0;
    for (size_t i = 1; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isalnum(c) && c != '_' && c != '.' && c != '-')
            return 0;
    }
    return 1;
}
