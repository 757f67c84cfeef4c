// The Jobs pane's Sort → Show: the current primary and secondary sort keys.
#include <string>

#include "xq_callbacks.h"
#include "xq_jobs.h"
#include "xq_print.h"
#include "xquorv.h"

namespace {

// Reports the current primary and secondary sort keys of the Jobs pane as two messages.
// JobShowSort reads the two sort parameters, has key look each one up in a fixed table and builds
// the default text from the word found there. A row carries separate message numbers for the two
// roles, so one table serves both lines.
struct KeyText {
    int code;
    int primary_number;
    int secondary_number;
    const char* word;
};

const KeyText kKeys[] = {
    {XQ_JSORT_OWNER, 13, 25, "job owner"},         {XQ_JSORT_TIME, 14, 26, "submission time"},
    {XQ_JSORT_USAGE, 15, 27, "usage"},             {XQ_JSORT_PRIORITY, 16, 28, "priority"},
    {XQ_JSORT_CLASS, 17, 29, "class"},             {XQ_JSORT_GROUP, 18, 30, "group"},
    {XQ_JSORT_SUBMIT_HOST, 19, 31, "submitting machine"}, {XQ_JSORT_STATE, 20, 32, "state"},
    {XQ_JSORT_RUN_MACHINE, 21, 33, "running machine"}, {XQ_JSORT_DISPATCH, 22, 34, "dispatch order"},
    {-1, 23, 35, "none"}};

// Returns a pointer into the static table, so nothing is to be freed; NULL means the code has no
// row, and the caller then prints its number.
const KeyText* key(int code)
{
    for (const KeyText& k : kKeys)
        if (k.code == code)
            return &k;
    return nullptr;
}

}  // namespace

void JobShowSort(Widget, XtPointer, XtPointer)
{
    const unsigned int mask = XQ_D_ALWAYS | XQ_D_NLS;
    int p = JobSortParametersPrimary, s = JobSortParametersSecondary;
    // "No sort" is handled before the table lookup because it has a wording of its own.
    if (p == XQ_JSORT_NONE) {
        xquorv_dprintf(mask, 0, catd, 33, 12, "Job Sort - no sort\n");
    } else if (const KeyText* k = key(p)) {
        std::string text = std::string("Job Sort - Primary:  ") + k->word + "\n";
        xquorv_dprintf(mask, 0, catd, 33, k->primary_number, text.c_str());
    } else {
        xquorv_dprintf(mask, 0, catd, 33, 24, "Job Sort - Primary:  unknown %1$ld\n", static_cast<long>(p));
    }
    // Tested independently of the primary key, so the second line appears whatever the first one
    // said.
    if (s == XQ_JSORT_NONE) {
        xquorv_dprintf(mask, 0, catd, 33, 36, "Job Sort - Secondary:  no sort\n");
    } else if (const KeyText* k = key(s)) {
        std::string text = std::string("Job Sort - Secondary:  ") + k->word + "\n";
        xquorv_dprintf(mask, 0, catd, 33, k->secondary_number, text.c_str());
    } else {
        xquorv_dprintf(mask, 0, catd, 33, 37, "Job Sort - Secondary:  unknown %d\n", s);
    }
}
