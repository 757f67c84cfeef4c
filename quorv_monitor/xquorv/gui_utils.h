// Small helpers of the job, machine and builder code: growable NULL-terminated lists, a
// binary search, character replacement, number and unit splitting, machine state words.
#ifndef XQ_GUI_UTILS_H
#define XQ_GUI_UTILS_H

#include <cstddef>

#include "bld_units.h"

// Grows *array (entries of entry_size bytes) by add entries, zero-filled from entry used on;
// a missing array is made with capacity + 1 zeroed entries (a capacity of 0 becomes 1).
void gui_list_realloc(void** array, int used, int* capacity, int add, size_t entry_size);
void free_strings(char** list);
// Entries of three pointer-sized words whose third is an allocated string.
void free_procs(void** list);
// Binary search; compare(key, entry). The client's own (libc's is not used for it).
void* xq_bsearch(const void* key, const void* base, size_t count, size_t entry_size,
                 int (*compare)(const void* key, const void* entry));
void gsub(char* text, char from, char to);
const char* status_shorten(const char* state);

#endif
