// Shortening host names for narrow columns.
#ifndef QVAPI_TRIM_DOMAIN_H
#define QVAPI_TRIM_DOMAIN_H

// Shortens the host name in place: with cut 1 the name ends before its first dot
// ("node1.example.com" -> "node1"); with cut 0 the name is left as it is. A name that starts
// with a dot or is a dotted-quad address is never cut.
void trim_domain(char* host, int cut);

#endif
