// List and text helpers of the client.
#include "gui_utils.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "xq_print.h"

void gui_list_realloc(void** array, int used, int* capacity, int add, size_t entry_size)
{
    if (*array != nullptr) {
        size_t n = entry_size * static_cast<size_t>(*capacity + add + 1);
        void* p = realloc(*array, n);
        if (p == nullptr) {
            xquorv_dprintf(XQ_MSG, 0, nullptr, 33, 154, "2539-043 Unable to malloc() %d bytes of memory.\n",
                           static_cast<int>(n));
            exit(1);
        }
        *capacity += add;
        memset(static_cast<char*>(p) + entry_size * static_cast<size_t>(used), 0,
               entry_size * static_cast<size_t>(*capacity + 1 - used));
        *array = p;
        return;
    }
    if (*capacity == 0)
        *capacity = 1;
    *array = calloc(static_cast<size_t>(*capacity + 1), entry_size);
    if (*array == nullptr)
        exit(1);
}

void free_strings(char** list)
{
    if (list == nullptr)
        return;
    for (char** p = list; *p != nullptr; p++)
        free(*p);
    free(list);
}

void free_procs(void** list)
{
    if (list == nullptr)
        return;
    for (void** e = list; e[2] != nullptr; e += 3)
        free(e[2]);
    free(list);
}

void* xq_bsearch(const void* key, const void* base, size_t count, size_t entry_size,
                 int (*compare)(const void* key, const void* entry))
{
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const void* e = static_cast<const char*>(base) + mid * entry_size;
        int c = compare(key, e);
        if (c == 0)
            return const_cast<void*>(e);
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

void gsub(char* text, char from, char to)
{
    for (; text != nullptr && *text != '\0'; text++)
        if (*text == from)
            *text = to;
}

const char* status_shorten(const char* state)
{
    static const struct {
        const char* word;
        const char* shortForm;
    } table[] = {{"Avail", "Avail"},  {"Running", "Run"},   {"Busy", "Busy"},   {"Suspend", "Suspnd"},
                 {"Killed", "Kill"},   {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},
                 {"None", "None"},     {"Flush", "Flush"},   {"Drained", "Drned"}, {"Draining", "Drning"},
                 {"Reserved", "Resrvd"}};
    if (state == nullptr)
        return "(???)";
    for (const auto& t : table)
        if (strcasecmp(state, t.word) == 0)
            return t.shortForm;
    return "(???)";
}
