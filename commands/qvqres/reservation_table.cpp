// The default output of qvqres: one row per reservation, or per requested occurrence of a
// recurring reservation (-R), with identifier, owner, state, start, duration and the number
// of machines.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cmd_frame.h"
#include "disp_recs.h"
#include "qv/simple_vector.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_api.h"
#include "qvqres.h"
#include "reservation.h"

namespace {

// Turns the query result into table rows in two phases. Collecting walks the objects, reads each
// into Fields, applies -b and -e, chooses between the values of the reservation and of an
// occurrence, and stores an allocated row in a shared list; printing formats those rows and frees
// them. DisplayStandardList selects the phase, and heading, separator and rows share the column
// records, which must be initialised first and reach their final widths before the heading. The
// enumerators are both indexes into those records and the order of the columns.
enum { COL_ID, COL_OWNER, COL_STATE, COL_START, COL_DURATION, COL_NODES, COL_MV_CNODES, COLUMNS };

DISPLAY_RECORD resRecs[COLUMNS];

// Meshvale support is never on in this build: the table has six columns.
const bool kMeshvale = false;
// COL_MV_CNODES is 6, which is also the number of columns before it, so it has to stay the last
// one ahead of COLUMNS.
int columns() { return kMeshvale ? COLUMNS : COL_MV_CNODES; }

// The row owns id, owner and start, which print_rows frees; state is borrowed from
// reservation_state_string and must not be freed.
struct RES_STD_RECORD {
    char* id;
    char* owner;
    const char* state;
    char* start;
    // In minutes: the -b test multiplies it by 60 to compare it with seconds.
    int duration;
    int nodes;
    int mv_cnodes;
};

SimpleVector<RES_STD_RECORD*>& res_std_recs()
{
    static SimpleVector<RES_STD_RECORD*> recs(0, 5);
    return recs;
}

// The identifier of a reservation object; nullptr when it is not one.
const char* id_of(QV_element* obj)
{
    // The static cast checks nothing; the dynamic cast finds out whether the element really is a
    // reservation.
    Reservation* r = dynamic_cast<Reservation*>(static_cast<Element*>(obj));
    return r != nullptr ? r->id.data() : nullptr;
}

char* start_text(time_t t)
{
    struct tm tm;
    char buf[32];
    // A time that cannot be converted gives empty text, so a null result means that memory ran
    // out.
    if (localtime_r(&t, &tm) == nullptr)
        buf[0] = '\0';
    else
        snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return strdup(buf);
}

// The fields of one object; false (everything freed) when one cannot be read.
struct Fields {
    char* id = nullptr;
    char* owner = nullptr;
    int state = 0;
    int start = 0;
    int duration = 0;
    char** machines = nullptr;
    // -1 stands for no expiration, which the tests in collect_row rely on.
    int expiration = -1;
    char* occId = nullptr;
    int occState = 0;
    int occStart = 0;
    int occDuration = 0;

    // Frees whatever was read, so read can stop at any field and collect_row can return early
    // without a leak.
    ~Fields()
    {
        free(id);
        free(owner);
        qv_free_list(machines);
        free(occId);
    }
    bool read(QV_element* obj)
    {
        QV_element* occ = nullptr;
        if (qv_get_data(obj, 3800, &id) != 0 || qv_get_data(obj, 3808, &owner) != 0 ||
            qv_get_data(obj, 3807, &state) != 0 || qv_get_data(obj, 3801, &start) != 0 ||
            qv_get_data(obj, 3802, &duration) != 0 || qv_get_data(obj, 3803, &machines) != 0 ||
            qv_get_data(obj, 3820, &expiration) != 0)
            return false;
        // The current occurrence; a one-time reservation stands for itself.
        if (qv_get_data(obj, 3842, &occ) != 0 || occ == nullptr)
            occ = obj;
        // With occ set to obj, the occurrence fields of a one-time reservation repeat its own
        // values, so collect_row can use them without asking which kind it has.
        return qv_get_data(occ, 3800, &occId) == 0 && qv_get_data(occ, 3807, &occState) == 0 &&
               qv_get_data(occ, 3801, &occStart) == 0 && qv_get_data(occ, 3802, &occDuration) == 0;
    }
};

// One row of the object, shown under selecting (the -R identifier, "" without -R).
void collect_row(QV_element* obj, const std::string& selecting)
{
    Fields f;
    if (id_of(obj) == nullptr || !f.read(obj))
        return;
    Reservation* r = dynamic_cast<Reservation*>(static_cast<Element*>(obj));
    bool recurring = r != nullptr && r->recurring != 0;
    if (b_option) {
        // A recurring reservation passes while it has not expired by the begin time. A one-time
        // one passes if its end lies later: start 1000 and 30 minutes end at 2800, so a begin time
        // of 2799 keeps it and 2800 drops it. 60LL makes the sum 64 bits wide, so it cannot
        // overflow an int.
        bool pass = recurring ? (f.expiration == -1 || f.expiration > begin_time_int)
                              : static_cast<long long>(f.start) + f.duration * 60LL > begin_time_int;
        if (!pass)
            return;
    }
    // A start exactly at the end time is already outside the range.
    if (e_option && f.occStart >= end_time_int)
        return;
    int nodes = 0;
    for (char** m = f.machines; m != nullptr && *m != nullptr; m++)
        nodes++;
    trunc_reservation_id(f.id, W_option ? 0 : resRecs[COL_ID].width);
    // k is the requested occurrence and c the current one; -1 means that the identifier names
    // none.
    int k = -1, c = -1;
    if (!selecting.empty())
        cut_occurrence_id(string(selecting.c_str()), k);
    cut_occurrence_id(string(f.occId), c);
    std::string rowId = f.id;
    if (R_option && recurring && k != -1)
        rowId += "." + std::to_string(k);
    const char* state;
    time_t start;
    int duration;
    // The object carries details of its current occurrence alone. If 5 is requested while 2 is
    // current, the start comes from the schedule at index 5, with state and duration from the
    // reservation itself; a request for 2 takes the values of the occurrence. An occurrence that
    // would start after the expiration gets no row.
    if (R_option && recurring && k != -1 && c != -1 && k != c) {
        state = reservation_state_string(f.state);
        start = r->recurringSchedule().timeAtIndex(k);
        duration = f.duration;
        if (f.expiration != -1 && f.expiration < start)
            return;
    } else {
        state = reservation_state_string(f.occState);
        start = f.occStart;
        duration = f.occDuration;
    }
    RES_STD_RECORD* row = static_cast<RES_STD_RECORD*>(calloc(1, sizeof(RES_STD_RECORD)));
    if (row == nullptr)
        OutOfMemory();
    row->id = strdup(rowId.c_str());
    row->owner = strdup(f.owner);
    row->state = state;
    row->start = start_text(start);
    row->duration = duration;
    row->nodes = nodes;
    if (row->id == nullptr || row->owner == nullptr || row->start == nullptr)
        OutOfMemory();
    // Widths grow while rows are collected, which is why -W collects before the heading is
    // printed.
    if (W_option) {
        resize_disp_rec(&resRecs[COL_ID], row->id);
        resize_disp_rec(&resRecs[COL_OWNER], row->owner);
    }
    res_std_recs().insert(row);
    res_rec_size = res_std_recs().size();
}

void collect(void* first)
{
    for (QV_element* obj = first; obj != nullptr; obj = qv_next_obj(queryObj)) {
        if (!R_option) {
            collect_row(obj, "");
            continue;
        }
        // Once all requested identifiers are used up, the remaining objects are not looked at.
        if (reservationlist_with_oid.empty())
            break;
        const char* id = id_of(obj);
        if (id == nullptr)
            continue;
        std::string own = id;
        std::string selecting;
        // An object that no remaining entry selects still gets a row, under its own identifier.
        if (!take_selecting_id(own.c_str(), selecting)) {
            collect_row(obj, own);
            continue;
        }
        // One object gives a row for each of its requested occurrences: entries ending in .3 and
        // .5 make two passes. An entry is used up even if collect_row filters its row out.
        do {
            collect_row(obj, selecting);
        } while (!reservationlist_with_oid.empty() && take_selecting_id(own.c_str(), selecting));
    }
}

void print_rows()
{
    SimpleVector<RES_STD_RECORD*>& recs = res_std_recs();
    for (int i = 0; i < recs.size(); i++) {
        RES_STD_RECORD* row = recs[i];
        std::string line;
        string col;
        print_with_width(col, &resRecs[COL_ID], row->id, 0);
        line += col.data();
        print_with_width(col, &resRecs[COL_OWNER], row->owner, 0);
        line += std::string(" ") + col.data();
        print_with_width(col, &resRecs[COL_STATE], row->state, 0);
        line += std::string(" ") + col.data();
        print_with_width(col, &resRecs[COL_START], row->start, 0);
        line += std::string(" ") + col.data();
        print_with_width(col, &resRecs[COL_DURATION], std::to_string(row->duration).c_str(), 1);
        line += std::string(" ") + col.data();
        print_with_width(col, &resRecs[COL_NODES], std::to_string(row->nodes).c_str(), 1);
        line += std::string(" ") + col.data();
        if (kMeshvale) {
            print_with_width(col, &resRecs[COL_MV_CNODES], std::to_string(row->mv_cnodes).c_str(), 1);
            line += std::string(" ") + col.data();
        }
        disp_print_line(string(line.c_str()));
        free(row->id);
        free(row->owner);
        free(row->start);
        free(row);
        // The slot is cleared but the list keeps its length, so the rows can be printed just once
        // after collecting.
        recs[i] = nullptr;
    }
}

}  // namespace

void init_default_disp_recs_qvqres()
{
    set_disp_rec(&resRecs[COL_ID], "ID", 52, 36, 24);
    set_disp_rec(&resRecs[COL_OWNER], "Owner", 52, 37, 10);
    set_disp_rec(&resRecs[COL_STATE], "ST", 52, 38, 2);
    set_disp_rec(&resRecs[COL_START], "Start Time", 52, 39, 11);
    set_disp_rec(&resRecs[COL_DURATION], "Duration", 52, 40, 8);
    set_disp_rec(&resRecs[COL_NODES], "#Nodes", 52, 41, 6);
    set_disp_rec(&resRecs[COL_MV_CNODES], "#MV C-nodes", 52, 42, 11);
}

void DisplayStandardList(int type, void* object)
{
    switch (type) {
    case PRINT_HEADING: {
        string line;
        disp_heading_line(line, resRecs, 0, columns());
        disp_print_line(line);
        break;
    }
    case PRINT_SEPARATOR: {
        const char* ch = dprintf_catgets(52, 43, "-");
        std::string line;
        string col;
        for (int i = 0; i < columns(); i++) {
            print_separator(col, &resRecs[i], ch);
            // Columns are joined by one blank, as in print_rows, so that the separator lines up
            // with the rows.
            line += (i > 0 ? " " : "") + std::string(col.data());
        }
        disp_print_line(string(line.c_str()));
        break;
    }
    case MEASURE_ROW:
        collect(object);
        break;
    case PRINT_ROW:
        // -W and -R have already collected in the measuring step; doing it again would add rows a
        // second time.
        if (!W_option && !R_option)
            collect(object);
        print_rows();
        break;
    default:
        break;
    }
}
