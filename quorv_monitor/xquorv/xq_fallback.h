// The built-in application defaults (a null-terminated table of resource lines).
#ifndef XQ_FALLBACK_H
#define XQ_FALLBACK_H

extern char* fallback_resources[];
extern const int fallback_resource_count;

#endif
