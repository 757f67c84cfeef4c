// qvstatus: the short machine records, the state abbreviations and the standard,
// consumable-resource (-R) and MCM (-M) tables.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_frame.h"
#include "disp_recs.h"
#include "qvapi/base/printer.h"
#include "qvapi/machine_query.h"
#include "qvstatus.h"

// Condenses queried machines into short records and prints them as the standard, resource and MCM
// tables. CreateMachStatusShort fills a record, whose texts the record owns, and the table
// functions then measure, print headings and print rows from an array of such records. The globals
// connect these phases: building resource texts and printing rows raise flags, which the resource
// table turns into notes at its end. The list from GetScheduleByResourcesList is read while
// resource texts are built, so it has to be loaded before the records are filled.
int schedule_by_resources_flag1 = 0;
// The note flags start at 0 and are only raised in this code, so one resource on one machine is
// enough for its note to be printed.
int resources_from_startd = 0;
int resource_generated = 0;
// Raised while a row is printed, not while the record is built, so it is reliable only after the
// rows are out.
int some_startd_is_down = 0;
// Null until GetScheduleByResourcesList has run; resourceText then works with an empty list
// instead.
Vector<string>* schedule_by_resources_list = nullptr;

namespace {

// The resource text stops here without -W.
const size_t kResourceLimit = 2048;
// Machine names of the -R and -M tables stop here with -W.
const size_t kWideNameLimit = 128;

// Null is copied as an empty string, so the caller receives heap text that it must free.
char* copyOf(const char* s)
{
    char* p = strdup(s != nullptr ? s : "");
    if (p == nullptr)
        OutOfMemory();
    return p;
}

// Unlike copyOf, this keeps null as null, which lets the tables tell "no text" from an empty one.
// The old text is freed before the new one is copied, so value must not point into the field's
// current text.
void replace(char*& field, const char* value)
{
    free(field);
    field = value != nullptr ? copyOf(value) : nullptr;
}

}  // namespace

// Codes without a case, such as 5 and 6, read as "Unknown". The results are string literals and
// must not be freed.
const char* ScheddStateText(int code)
{
    switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
    }
}

namespace {

// Keeps a negative count from lowering a sum it is added to.
int nonNegative(int v)
{
    return v < 0 ? 0 : v;
}

// The consumable-resource text of a machine, or "" when it has none.
std::string resourceText(QvMachineStatus* m, int whole)
{
    // The reference needs an object to bind to even when no list is loaded, and this shared empty
    // vector provides it.
    static Vector<string> none;
    const Vector<string>& scheduleBy = schedule_by_resources_list != nullptr ? *schedule_by_resources_list : none;
    std::vector<std::string> texts;
    // -1 means the adapters have not been looked at yet. The scan runs when the first RDMA
    // resource is met and its answer is reused for the rest of this machine.
    int ib = -1;
    for (const QvResource& r : m->resources) {
        string text;
        // For these two rset types the CPU resource is shown as its name followed by the CPU list.
        // This path skips display, so it raises none of the note flags.
        if (strcasecmp(r.name.data(), "ConsumableCpus") == 0 && (m->rset_type == 0 || m->rset_type == 1)) {
            text = (std::string(r.name.data()) + m->cpuListText().data()).c_str();
        } else if (strcasecmp(r.name.data(), "RDMA") == 0 &&
                   (ib < 0 ? (ib = isMachineHasIBswitchAdapters(m)) : ib) == 1) {
            // On a machine with an IB switch adapter the RDMA resource is left out of the text
            // altogether.
            continue;
        } else {
            // display writes the text and returns a set of bits. They are tested separately
            // because one resource can raise several notes.
            int bits = r.display(text, scheduleBy);
            if (bits & QV_RESOURCE_NOT_SCHEDULED)
                schedule_by_resources_flag1 = 1;
            if (bits & QV_RESOURCE_FROM_STARTD)
                resources_from_startd = 1;
            if (bits & QV_RESOURCE_GENERATED)
                resource_generated = 1;
        }
        // Duplicates are judged by the whole text, not the name, so two entries with the same name
        // but different amounts both stay.
        bool seen = false;
        for (const std::string& t : texts)
            seen = seen || t == text.data();
        if (!seen)
            texts.push_back(text.data());
    }
    std::string out;
    for (const std::string& t : texts) {
        if (!out.empty())
            out += " ";
        out += t;
    }
    // The cut is made by length alone and can fall in the middle of a resource. A nonzero whole
    // skips it.
    if (!whole && out.size() > kResourceLimit)
        out.resize(kResourceLimit);
    return out;
}

// Every line of text indented by 13 blanks.
std::string indented(const std::string& text)
{
    std::string out;
    size_t a = 0;
    while (a < text.size()) {
        size_t b = text.find('\n', a);
        // The end includes the newline, so line breaks are kept and a last line without one gets
        // none. "a\nb" becomes two lines with 13 blanks before each letter; an empty text stays
        // empty, without any indent.
        size_t end = b == std::string::npos ? text.size() : b + 1;
        out += std::string(13, ' ') + text.substr(a, end - a);
        a = end;
    }
    return out;
}

std::string mcmText(QvMachineStatus* m)
{
    Printer* previous = Printer::getDefPrinter();
    // The default printer is set to null while the texts are made and put back afterwards. It is
    // shared state, so a return added between the two calls would leave it null for later code.
    Printer::setDefPrinter(nullptr);
    std::string all;
    for (const QvMcm& mcm : m->mcms) {
        string t;
        mcm.to_string(t);
        all += t.data();
    }
    Printer::setDefPrinter(previous);
    return indented(all);
}

// Appends one column, laid out as dispRecs[index] says. The blank in between is dropped only for
// column 0 on an empty line; a later column gets its blank even if the text so far is empty.
void addColumn(std::string& line, int index, const char* text, int right)
{
    string col;
    print_with_width(col, &dispRecs[index], text, right);
    if (!line.empty() || index != 0)
        line += " ";
    line += col.data();
}

// The machine column of the -R table.
std::string resourceMachineName(const MACH_STATUS_SHORT* r)
{
    // Without -W the result is at most 30 characters. A name of 30 fits, while one of 31 is cut to
    // 29 plus "-". When the startd is down, "#" needs room as well: 29 characters plus "#" fit,
    // and 30 or more become 28 plus "-#". With -W the limit is 128, and "#" comes on top.
    std::string n(r->name != nullptr ? r->name : "");
    if (r->startd_avail) {
        if (W_option)
            return n.size() > kWideNameLimit ? n.substr(0, kWideNameLimit) : n;
        return n.size() >= 31 ? n.substr(0, 29) + "-" : n;
    }
    if (W_option)
        return (n.size() > kWideNameLimit ? n.substr(0, kWideNameLimit) : n) + "#";
    return n.size() >= 30 ? n.substr(0, 28) + "-#" : n + "#";
}

// The machine line of the -M listing.
std::string mcmMachineName(const MACH_STATUS_SHORT* r)
{
    // The lengths match those of resourceMachineName, since "> 30" and ">= 31" select the same
    // names.
    std::string n(r->name != nullptr ? r->name : "");
    if (r->startd_avail) {
        if (W_option)
            return n.size() > kWideNameLimit ? n.substr(0, kWideNameLimit) : n;
        return n.size() > 30 ? n.substr(0, 29) + "-" : n;
    }
    if (W_option)
        return (n.size() > kWideNameLimit ? n.substr(0, kWideNameLimit) : n) + "#";
    return n.size() > 29 ? n.substr(0, 28) + "-#" : n + "#";
}

}  // namespace

// Makes resourceText, which is local to this file, available to the long listing.
std::string MachineResourceText(QvMachineStatus* machine, int whole)
{
    return resourceText(machine, whole);
}

std::string MachineMcmText(QvMachineStatus* machine)
{
    return mcmText(machine);
}

// Fills a record that may already hold another machine. Since replace frees the old texts, a new
// record must have its text fields null before the first call.
void CreateMachStatusShort(QvMachineStatus* m, MACH_STATUS_SHORT* rec, string clusterName)
{
    replace(rec->name, m->name.data());
    rec->schedd_avail = m->schedd_state == 7 ? 0 : 1;
    rec->startd_avail = m->startd_state == "Down" ? 0 : 1;
    replace(rec->schedd_state, ScheddStateText(m->schedd_state));
    rec->jobs_in_queue = m->total_jobs;
    // Each count is raised to at least 0 before adding: 2 pending, -1 remove-pending, 3 running
    // and 1 starting give 6, not 5.
    rec->active_jobs = nonNegative(m->pending_jobs) + nonNegative(m->remove_pending_jobs) +
                       nonNegative(m->running_jobs) + nonNegative(m->starting_jobs);
    rec->running_tasks = m->running_tasks;
    const char* startd = m->startd_state.data();
    if (m->startd_state == "Drain")
        startd = m->running_tasks != 0 ? "Draining" : "Drained";
    replace(rec->startd_state, startd);
    rec->load_avg = m->load_average < 0 ? 0 : m->load_average;
    rec->keyboard_idle = m->keyboard_idle > 9999 ? 9999 : m->keyboard_idle;
    replace(rec->arch, m->architecture.data());
    replace(rec->opsys, m->opsys.data());
    rec->free_vmem = m->free_virtual_memory;
    rec->memory = m->physical_memory;
    rec->free_disk = m->free_disk;
    rec->max_tasks = m->max_tasks;
    rec->cpus = m->cpus;
    rec->custom_metric = m->custom_metric;
    // With -W the text is kept whole. Building it also raises the note flags, so they cover the
    // machines whose records were filled.
    std::string res = resourceText(m, W_option);
    // No resources are stored as null, which is what DisplayResourceTable looks for when deciding
    // whether there is a table to print.
    replace(rec->resources, res.empty() ? nullptr : res.c_str());
    replace(rec->cluster_name, clusterName.data());
    // Only rset type 0 gets an MCM text; for the others null also clears what an earlier machine
    // left in the record.
    if (m->rset_type == 0)
        replace(rec->mcm, mcmText(m).c_str());
    else
        replace(rec->mcm, nullptr);
}

// Frees the record itself as well as its texts, so it must be a heap record of its own and not an
// array element or a local variable.
void FreeMachStatusShort(MACH_STATUS_SHORT* rec)
{
    if (rec == nullptr)
        return;
    free(rec->name);
    free(rec->schedd_state);
    free(rec->startd_state);
    free(rec->arch);
    free(rec->opsys);
    free(rec->resources);
    free(rec->cluster_name);
    free(rec->mcm);
    free(rec);
}

// Looks the state up without regard to case and returns a fixed literal, which the caller must not
// free.
const char* ShortenState(const char* state)
{
    static const char* const table[][2] = {
        {"Avail", "Avail"},     {"Running", "Run"},      {"Busy", "Busy"},    {"Suspend", "Suspnd"},
        {"Killed", "Kill"},     {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},  {"Down", "Down"},
        {"None", "None"},       {"Flush", "Flush"},      {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    if (state == nullptr)
        return "(?\?\?)";
    for (const auto& row : table)
        if (strcasecmp(state, row[0]) == 0)
            return row[1];
    return "(?\?\?)";
}

// One record over a limit is enough to switch to wide columns: 9999 queued jobs do not, 10000 do.
// The flag is never cleared here.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** recs, int count)
{
    if (count == 0 || recs == nullptr)
        return;
    for (int i = 0; i < count; i++)
        if (recs[i] != nullptr &&
            (recs[i]->jobs_in_queue > 9999 || recs[i]->active_jobs > 999 || recs[i]->running_tasks > 999))
            ShortFormat_wide = 1;
}

// One function serves three passes. The heading does not touch rec, measuring only adjusts the
// name column, and a row prints columns 0 to 9. Other types are ignored.
void DisplayShortFormat(int type, MACH_STATUS_SHORT* rec)
{
    if (type == PRINT_HEADING) {
        string line;
        disp_heading_line(line, dispRecs, 0, 10);
        disp_print_line(line);
        return;
    }
    if (type == MEASURE_ROW) {
        resize_disp_rec(&dispRecs[0], rec->name);
        return;
    }
    if (type != PRINT_ROW)
        return;
    std::string line;
    std::string inq = std::to_string(p_imax(rec->jobs_in_queue, 999999));
    std::string act = std::to_string(p_imax(rec->active_jobs, 999999));
    std::string run = std::to_string(p_imax(rec->running_tasks, 999999));
    double load = p_dmax(rec->load_avg, 99999);
    char ld[64];
    // The format from p_ndec is compared with known ones, so snprintf is given a literal. With
    // "%.1f" a load of 12.345 prints as 12.3; an unrecognised format falls back to no decimals.
    const char* f = p_ndec(load);
    if (strcmp(f, "%.2f") == 0)
        snprintf(ld, sizeof ld, "%.2f", load);
    else if (strcmp(f, "%.1f") == 0)
        snprintf(ld, sizeof ld, "%.1f", load);
    else
        snprintf(ld, sizeof ld, "%.0f", load);
    std::string idle = std::to_string(p_imax(rec->keyboard_idle, 9999));
    addColumn(line, 0, rec->name, 0);
    addColumn(line, 1, ShortenState(rec->schedd_state), 0);
    addColumn(line, 2, inq.c_str(), 1);
    addColumn(line, 3, act.c_str(), 1);
    addColumn(line, 4, ShortenState(rec->startd_state), 0);
    addColumn(line, 5, run.c_str(), 1);
    addColumn(line, 6, ld, 0);
    addColumn(line, 7, idle.c_str(), 1);
    addColumn(line, 8, rec->arch, 0);
    addColumn(line, 9, rec->opsys, 0);
    disp_print_line(string(line.c_str()));
}

// Uses columns 15 and 16 of dispRecs. Heading and separator return before rec is read; the other
// types need a record.
void DisplayMachineResourceFormat(int type, MACH_STATUS_SHORT* rec)
{
    string line;
    if (type == PRINT_HEADING) {
        disp_heading_line(line, dispRecs, 15, 2);
        disp_print_line(line);
        return;
    }
    if (type == PRINT_SEPARATOR) {
        disp_separator_line(line, dispRecs, 15, 2);
        disp_print_line(line);
        return;
    }
    std::string name = resourceMachineName(rec);
    if (type == MEASURE_ROW) {
        // The width is measured on the shortened name with its "-" and "#" marks, the same text
        // that the row prints.
        resize_disp_rec(&dispRecs[15], name.c_str());
        return;
    }
    if (type != PRINT_ROW)
        return;
    if (!rec->startd_avail)
        some_startd_is_down = 1;
    string col;
    print_with_width(col, &dispRecs[15], name.c_str(), 0);
    // The finished name column is copied out because col is used again for the resources.
    std::string l = col.data();
    print_with_width(col, &dispRecs[16], rec->resources, 0);
    l += " ";
    l += col.data();
    disp_print_line(string(l.c_str()));
}

// Null prints the heading with its rule of 21 dashes, a blank and 49 dashes, 71 characters in all.
void DisplayMCMFormat(MACH_STATUS_SHORT* rec)
{
    const qv_mask_t m = D_ALWAYS | D_NOHEADER;
    if (rec == nullptr) {
        dprintfx(m, "%s", "Machine               MCM details \n");
        dprintfx(m, "%s%s%s\n", std::string(21, '-').c_str(), " ", std::string(49, '-').c_str());
        return;
    }
    dprintfx(m, "%s\n", mcmMachineName(rec).c_str());
    dprintfx(m, "%s\n", rec->mcm != nullptr ? rec->mcm : "");
}

// Stops at the first match and returns just 0 or 1, which leaves -1 free as the "not asked yet"
// mark in resourceText.
int isMachineHasIBswitchAdapters(QvMachineStatus* m)
{
    for (const AdapterStatusWire& a : m->details.adapters)
        if (a.type == QV_ADAPTER_IB_SWITCH || a.type == QV_ADAPTER_IB_SWITCH2)
            return 1;
    return 0;
}

// May be called again, since the previous list is deleted first. A null cluster, a failed query or
// a null result leaves an empty list, not a null pointer.
void GetScheduleByResourcesList(QV_element* cluster)
{
    delete schedule_by_resources_list;
    schedule_by_resources_list = new Vector<string>;
    char** names = nullptr;
    if (cluster == nullptr || qv_get_data(cluster, QV_ClusterScheduleByResources, &names) != 0 || names == nullptr)
        return;
    // The array ends with a null entry. It is released only after its names have been put into the
    // list.
    for (char** p = names; *p != nullptr; p++)
        schedule_by_resources_list->insert(string(*p));
    qv_free_list(names);
}

// Comparison function in the style of qsort for an array of record pointers, hence the double
// indirection. It orders by arch, then opsys, then name, and skips a key that is null on either
// side: with equal arch and one opsys missing, the name decides.
int Name_Comp(const void* a, const void* b)
{
    const MACH_STATUS_SHORT* x = *static_cast<MACH_STATUS_SHORT* const*>(a);
    const MACH_STATUS_SHORT* y = *static_cast<MACH_STATUS_SHORT* const*>(b);
    if (x->arch != nullptr && y->arch != nullptr) {
        int c = strcmp(x->arch, y->arch);
        if (c != 0)
            return c;
    }
    if (x->opsys != nullptr && y->opsys != nullptr) {
        int c = strcmp(x->opsys, y->opsys);
        if (c != 0)
            return c;
    }
    if (x->name != nullptr && y->name != nullptr)
        return strcmp(x->name, y->name);
    return 0;
}

// The widths are settled before anything is printed, so heading and rows agree. Measuring is done
// only with -W, and an empty array prints nothing, not even the heading.
void DisplayStandardTable(MACH_STATUS_SHORT** recs, int count)
{
    Set_ShortFormat_Flags(recs, count);
    init_default_disp_recs();
    if (W_option)
        for (int i = 0; i < count; i++)
            DisplayShortFormat(MEASURE_ROW, recs[i]);
    for (int i = 0; i < count; i++) {
        if (i == 0)
            DisplayShortFormat(PRINT_HEADING, recs[i]);
        DisplayShortFormat(PRINT_ROW, recs[i]);
    }
}

void DisplayResourceTable(MACH_STATUS_SHORT** recs, int count)
{
    init_default_disp_recs();
    bool any = false;
    // One machine with resources is enough for the table; the others are then printed too, without
    // a resource text.
    for (int i = 0; i < count; i++)
        any = any || recs[i]->resources != nullptr;
    if (!any) {
        dprintfx(CMD_MSG, 15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
                 MyName, "consumable resources");
        return;
    }
    if (W_option)
        for (int i = 0; i < count; i++)
            DisplayMachineResourceFormat(MEASURE_ROW, recs[i]);
    for (int i = 0; i < count; i++) {
        if (i == 0) {
            DisplayMachineResourceFormat(PRINT_HEADING, recs[i]);
            DisplayMachineResourceFormat(PRINT_SEPARATOR, recs[i]);
        }
        DisplayMachineResourceFormat(PRINT_ROW, recs[i]);
    }
    // The notes that apply, the first after an empty line.
    bool first = true;
    // Prints the empty line ahead of the first note only. It captures first by reference, so the
    // notes share one state whichever of them apply.
    auto gap = [&first]() {
        if (first)
            NewLine();
        first = false;
    };
    if (schedule_by_resources_flag1) {
        gap();
        dprintfx(CMD_MSG, 15, 110, "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
    if (resources_from_startd) {
        gap();
        dprintfx(CMD_MSG, 15, 113, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    }
    if (resource_generated) {
        gap();
        dprintfx(CMD_MSG, 15, 153, "Resources with \"<\" appended to their names were created automatically.\n");
    }
    // This check has to follow the row loop, which is where the flag is raised.
    if (some_startd_is_down) {
        gap();
        dprintfx(CMD_MSG, 15, 111, "Quorv_startd daemons of machines with \"#\" appended to their names are down.\n");
    }
}

void DisplayMCMTable(MACH_STATUS_SHORT** recs, int count)
{
    bool any = false;
    // An empty text counts as none: a machine of rset type 0 without MCMs has "" here, not null.
    for (int i = 0; i < count; i++)
        any = any || (recs[i]->mcm != nullptr && recs[i]->mcm[0] != '\0');
    if (!any) {
        dprintfx(CMD_MSG, 15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
                 MyName, "MCMs");
        return;
    }
    DisplayMCMFormat(nullptr);
    for (int i = 0; i < count; i++)
        DisplayMCMFormat(recs[i]);
}
