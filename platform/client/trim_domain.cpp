// Shortening host names for narrow columns.
#include "qvapi/trim_domain.h"

#include <arpa/inet.h>
#include <cstring>

void trim_domain(char* host, int cut)
{
    if (host == nullptr || cut != 1)
        return;
    in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1)
        return;
    char* dot = strchr(host, '.');
    if (dot != nullptr && dot != host)
        *dot = '\0';
}
