// qvstatus -F: the floating consumable resources of the cluster with their available and
// total amounts, from the cluster object the central manager sent.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>
#include <vector>

#include "cmd_frame.h"
#include "disp_recs.h"
#include "qvapi/api.h"
#include "qvapi/machine_query.h"
#include "qvstatus.h"

namespace {

// Collects the floating resources of the cluster object into records, sorts them by name and
// prints them as a three-column table. ProcessClusterResourceInfo drives it all, and the recs
// vector owns the records together with their names until freeRecords releases them. Names missing
// from the SCHEDULE_BY_RESOURCES list get a "*" and a footnote. Data that cannot be read stops the
// listing before its first line, so no partial table appears.
struct CLUSTER_RES {
    char* name;
    unsigned long long available;
    unsigned long long total;
};

// The smallest number with 14 digits: 9999999999999 still goes into the narrow columns,
// 10000000000000 does not.
const unsigned long long kLargeAmount = 10000000000000ULL;

// name cut to its first keep characters followed by mark.
char* cutName(const char* name, size_t keep, const char* mark)
{
    // A keep beyond the end is lowered to the length, so memcpy stays within the name. The extra
    // byte is for the terminator that strcpy writes: "license" with keep 4 and mark "-*" gives
    // "lice-*".
    size_t len = strlen(name);
    if (keep > len)
        keep = len;
    char* out = static_cast<char*>(malloc(keep + strlen(mark) + 1));
    if (out == nullptr)
        OutOfMemory();
    memcpy(out, name, keep);
    strcpy(out + keep, mark);
    return out;
}

// Works on half-filled records too: they come from calloc, so a name not yet set is null, which
// free accepts.
void freeRecords(std::vector<CLUSTER_RES*>& recs)
{
    for (CLUSTER_RES* r : recs) {
        free(r->name);
        free(r);
    }
    recs.clear();
}

// Releases the records itself, so the caller has only to return.
void dataError(std::vector<CLUSTER_RES*>& recs)
{
    dprintfx(CMD_MSG, 15, 109,
             "%1$s: 2512-300 Program encountered an error while processing data received from the central manager.\n",
             MyName);
    set_rc(1);
    freeRecords(recs);
}

}  // namespace

// qsort passes the addresses of the array elements, and these are pointers themselves, hence the
// double indirection. The order is that of strcmp, which puts capitals before small letters in
// ASCII.
int Comp_CLUSTER_RES(const void* a, const void* b)
{
    const CLUSTER_RES* x = *static_cast<CLUSTER_RES* const*>(a);
    const CLUSTER_RES* y = *static_cast<CLUSTER_RES* const*>(b);
    if (x->name == nullptr || y->name == nullptr)
        return 0;
    return strcmp(x->name, y->name);
}

int CmpNoCase(const string& a, const string& b)
{
    return strcasecmp(a.data(), b.data());
}

void ProcessClusterResourceInfo(QV_element* cluster)
{
    // Created on first use and kept after the function ends; later calls use the same list.
    if (schedule_by_resources_list == nullptr)
        schedule_by_resources_list = new Vector<string>;
    GetScheduleByResourcesList(cluster);

    std::vector<CLUSTER_RES*> recs;
    bool noted = false;
    QV_element* res = nullptr;
    if (qv_get_data(cluster, QV_ClusterGetFirstFloatingResource, &res) != 0)
        res = nullptr;
    while (res != nullptr) {
        CLUSTER_RES* r = static_cast<CLUSTER_RES*>(calloc(1, sizeof(CLUSTER_RES)));
        if (r == nullptr)
            OutOfMemory();
        // Stored before it is filled, so that dataError also releases a record whose data could
        // not be read.
        recs.push_back(r);
        char* name = nullptr;
        if (qv_get_data(res, QV_FloatingResourceName, &name) != 0 || name == nullptr) {
            dataError(recs);
            return;
        }
        bool listed = false;
        string n(name);
        // The search stops at the first match. Case is ignored, so "License" in the list covers a
        // resource called "license".
        for (int i = 0; i < schedule_by_resources_list->size() && !listed; i++)
            listed = CmpNoCase((*schedule_by_resources_list)[i], n) == 0;
        size_t len = strlen(name);
        if (!listed) {
            noted = true;
            // Without W_option a name takes at most 30 characters, mark included: 28 plus "-*" for
            // an unlisted name of 30 or more, up to 29 plus "*" for a shorter one, and 29 plus "-"
            // for a listed name over 30.
            r->name = (len >= 30 && !W_option) ? cutName(name, 28, "-*") : cutName(name, len, "*");
            free(name);
        } else if (len > 30 && !W_option) {
            r->name = cutName(name, 29, "-");
            free(name);
        } else {
            // The record takes over the string itself. The other two branches store a copy and
            // therefore free name.
            r->name = name;
        }
        if (qv_get_data(res, QV_FloatingResourceAvailable, &r->available) != 0 ||
            qv_get_data(res, QV_FloatingResourceTotal, &r->total) != 0) {
            dataError(recs);
            return;
        }
        // Above 10^13 the amounts get the wide columns; so does any amount that would not fit
        // the narrow ones (13 digits), so that no amount is ever cut.
        if (r->available >= kLargeAmount || r->total >= kLargeAmount)
            F_resource_larger = 1;
        if (qv_get_data(cluster, QV_ClusterGetNextFloatingResource, &res) != 0)
            res = nullptr;
    }
    if (recs.size() == 0) {
        dprintfx(CMD_MSG, 15, 106, "%1$s: No floating consumable resource is defined in this Quorvane cluster.\n",
                 MyName);
        return;
    }

    int count = static_cast<int>(recs.size());
    // Holds the same pointers as recs, so freeing the array at the end does not free the records.
    // The empty case has already returned, so count is at least 1.
    CLUSTER_RES** sorted = static_cast<CLUSTER_RES**>(calloc(static_cast<size_t>(count), sizeof(CLUSTER_RES*)));
    if (sorted == nullptr)
        OutOfMemory();
    for (int i = 0; i < count; i++)
        sorted[i] = recs[i];
    qsort(sorted, static_cast<size_t>(count), sizeof(CLUSTER_RES*), Comp_CLUSTER_RES);

    init_default_disp_recs();
    // With W_option the names were not cut, so the name column is fitted to each of them, after
    // the defaults are set and before the heading is printed.
    if (W_option)
        for (int i = 0; i < count; i++)
            resize_disp_rec(&dispRecs[17], sorted[i]->name);
    string line;
    // Start 17 and count 3 cover the columns used in the loop below: 17 for the name, 18 for the
    // available amount and 19 for the total.
    disp_heading_line(line, dispRecs, 17, 3);
    disp_print_line(line);
    disp_separator_line(line, dispRecs, 17, 3);
    disp_print_line(line);
    for (int i = 0; i < count; i++) {
        string col, text;
        std::string l;
        print_with_width(col, &dispRecs[17], sorted[i]->name, 0);
        l += col.data();
        // Amounts are turned into text first, because print_with_width takes a string; the %-llu
        // conversion matches their unsigned long long type.
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "%-llu", sorted[i]->available);
        print_with_width(col, &dispRecs[18], text.data(), 0);
        l += std::string(" ") + col.data();
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "%-llu", sorted[i]->total);
        print_with_width(col, &dispRecs[19], text.data(), 0);
        l += std::string(" ") + col.data();
        disp_print_line(string(l.c_str()));
    }
    // The footnote explains the "*" and appears only if at least one name received it.
    if (noted) {
        NewLine();
        dprintfx(CMD_MSG, 15, 110, "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
    free(sorted);
    freeRecords(recs);
}
