// qvstatus: the category table (-f) and the raw category list (-r): the category words and
// their codes, the reading of the list and the two printers.
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd_frame.h"
#include "disp_recs.h"
#include "qvstatus.h"

namespace {

// Turns category words into codes and prints machine records by those codes, as a table or as a
// raw list. A static table maps each word to its code and to a column record in dispRecs.
// GetUserFormatList reads the words through CheckUserFormat, and both printers get their fields
// from value, which limits many numbers for the table and leaves them whole for the raw list.
// DisplayCategoryTable sets the process-wide width flags from the records before printing, because
// value reads them.
struct Category {
    const char* word;
    int code;
    int record;   // the column record
};

// The code 4096 is not used.
const Category kCategories[] = {
    {"n", 1, 20},        {"sca", 2, 21},      {"sta", 4, 22},        {"scs", 8, 23},       {"sts", 16, 24},
    {"inq", 32, 25},     {"act", 64, 26},     {"r", 128, 27},        {"l", 256, 28},       {"i", 512, 29},
    {"o", 1024, 30},     {"a", 2048, 31},     {"v", 8192, 32},       {"d", 32768, 34},     {"m", 16384, 33},
    {"mt", 65536, 35},   {"cpu", 131072, 36}, {"cm", 262144, 37},    {"X", 524288, 38},
};

const Category* byCode(int code)
{
    for (const Category& c : kCategories)
        if (c.code == code)
            return &c;
    return nullptr;
}

// A negative value becomes the given substitute; otherwise max is the ceiling. With max 9999 and
// substitute 0, 12000 gives 9999 and -5 gives 0.
int limit(int v, int max, int negative)
{
    return v < 0 ? negative : (v < max ? v : max);
}

// A memory or disk value of the -f table: the 64-bit value when its column is widened, else
// the low 32 bits limited to 2,147,483,647.
std::string memoryValue(long long v, int wide)
{
    if (v < 0)
        return "-1";
    if (wide)
        return std::to_string(v);
    // Here 3000000000 would print as 2147483647. Set_F_FORMAT_Flags widens the column once a
    // record reaches 2147483648, so the cut applies only to records it has not scanned.
    return std::to_string(v > 2147483647LL ? 2147483647LL : v);
}

std::string loadText(double load, bool scientific)
{
    char buf[64];
    // Above 999.99 the exponent form keeps the text short: 1234.5 gives 1.23e+03, where the plain
    // form gives 1234.50.
    snprintf(buf, sizeof buf, scientific && load > 999.99 ? "%.2e" : "%.2f", load);
    return buf;
}

const char* text(const char* s)
{
    return s != nullptr ? s : "";
}

// The value of one category of rec; raw: the unlimited form of the -r list.
std::string value(int code, const MACH_STATUS_SHORT* rec, bool raw)
{
    switch (code) {
    case 1: return text(rec->name);
    case 2: return std::to_string(rec->schedd_avail);
    case 4: return std::to_string(rec->startd_avail);
    case 8: return raw ? text(rec->schedd_state) : ShortenState(rec->schedd_state);
    case 16: return raw ? text(rec->startd_state) : ShortenState(rec->startd_state);
    case 32: return std::to_string(raw ? rec->jobs_in_queue : p_imax(rec->jobs_in_queue, 999999));
    case 64: return std::to_string(raw ? rec->active_jobs : p_imax(rec->active_jobs, 999999));
    case 128: return std::to_string(raw ? rec->running_tasks : p_imax(rec->running_tasks, 999999));
    case 256: return loadText(rec->load_avg, raw || F_FORMAT_load_avg_large);
    case 512: return std::to_string(raw ? rec->keyboard_idle : limit(rec->keyboard_idle, 9999, 0));
    case 1024: return text(rec->opsys);
    case 2048: return text(rec->arch);
    case 8192: return raw ? std::to_string(rec->free_vmem) : memoryValue(rec->free_vmem, F_FORMAT_virt_mem_64);
    case 16384: return raw ? std::to_string(rec->memory) : memoryValue(rec->memory, F_FORMAT_real_mem_64);
    case 32768: return raw ? std::to_string(rec->free_disk) : memoryValue(rec->free_disk, F_FORMAT_exe_disk_64);
    case 65536: return std::to_string(raw ? rec->max_tasks : limit(rec->max_tasks, 9999, -1));
    case 131072: return std::to_string(raw ? rec->cpus : limit(rec->cpus, 9999, -1));
    case 262144: return std::to_string(rec->custom_metric);
    case 524288: return text(rec->cluster_name);
    default: return "";
    }
}

}  // namespace

// The leading '%' is optional here and the match is case-sensitive. *code is set for a duplicate
// as well, and a null word matches nothing.
int CheckUserFormat(char* word, int* list, int count, int* code)
{
    const char* w = word != nullptr && word[0] == '%' ? word + 1 : word;
    for (const Category& c : kCategories) {
        if (w == nullptr || strcmp(w, c.word) != 0)
            continue;
        *code = c.code;
        for (int i = 0; i < count; i++)
            if (list[i] == c.code)
                return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

// Moves *cursor to the first word without '%'; the early exits leave it where it was. A missing
// list gives -1, while a first word without '%' gives 0 with a count of 0.
int GetUserFormatList(char*** cursor, int* list, int* count)
{
    char** words = *cursor;
    if (words == nullptr || words[0] == nullptr) {
        *count = 0;
        return -1;
    }
    if (words[0][0] != '%') {
        *count = 0;
        return 0;
    }
    // The array holds QV_CATEGORY_MAX codes; a longer list is refused before anything is stored.
    int n = 0;
    while (words[n] != nullptr && words[n][0] == '%')
        n++;
    if (n > QV_CATEGORY_MAX) {
        dprintfx(CMD_MSG, 15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                 MyName);
        *count = 0;
        return -1;
    }
    int rc = 0;
    *count = 0;
    while (**cursor != nullptr && (**cursor)[0] == '%') {
        int code = -1;
        int r = CheckUserFormat(**cursor, list, *count, &code);
        if (r == -1) {
            dprintfx(CMD_MSG, 15, 88,
                     "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n", MyName);
            rc = -1;
        } else if (r == -2) {
            dprintfx(CMD_MSG, 15, 85,
                     "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n", MyName);
            rc = -1;
        }
        // Bad words are stored too, so a caller must check the result before using the list. For
        // %n %zz %n the list is 1, -1, 1 with a count of 3, two messages appear and the result is
        // -1.
        list[(*count)++] = code;
        (*cursor)++;
    }
    return rc;
}

// Flags are only set here, not cleared, and one large value in any record widens that column for
// the whole table.
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** recs, int count)
{
    if (recs == nullptr)
        return;
    for (int i = 0; i < count; i++) {
        const MACH_STATUS_SHORT* r = recs[i];
        if (r == nullptr)
            continue;
        if (r->free_vmem >= 2147483648LL)
            F_FORMAT_virt_mem_64 = 1;
        if (r->memory >= 2147483648LL)
            F_FORMAT_real_mem_64 = 1;
        if (r->free_disk >= 2147483648LL)
            F_FORMAT_exe_disk_64 = 1;
        if (r->load_avg > 999.99 || r->load_avg < -999.99)
            F_FORMAT_load_avg_large = 1;
    }
}

void DisplayUser_F_Format(int type, int* list, int count, MACH_STATUS_SHORT* rec)
{
    if (list == nullptr)
        return;
    if (type == MEASURE_ROW) {
        if (rec == nullptr)
            return;
        // Only the machine name and cluster name columns are measured. Both codes are in
        // kCategories, so byCode cannot return null here.
        for (int i = 0; i < count; i++)
            if (list[i] == 1 || list[i] == 524288)
                resize_disp_rec(&dispRecs[byCode(list[i])->record], value(list[i], rec, false).c_str());
        return;
    }
    if (type != PRINT_HEADING && (type != PRINT_ROW || rec == nullptr))
        return;
    std::string line;
    string col;
    for (int i = 0; i < count; i++) {
        const Category* c = byCode(list[i]);
        if (i > 0)
            line += " ";
        // The separator is already added, so an unknown code leaves an empty column.
        if (c == nullptr)
            continue;
        DISPLAY_RECORD* d = &dispRecs[c->record];
        if (type == PRINT_HEADING) {
            const char* h = dprintf_catgets(d->set, d->number, d->text);
            resize_disp_rec(d, h);
            print_with_width(col, d, h, 0);
        } else {
            print_with_width(col, d, value(list[i], rec, false).c_str(), 0);
        }
        line += col.data();
    }
    disp_print_line(string(line.c_str()));
}

void DisplayUser_R_Format(int* list, int count, MACH_STATUS_SHORT* rec)
{
    if (rec == nullptr || list == nullptr)
        return;
    std::string line;
    // Each field is followed by '!' and the last one is dropped after the loop. An empty value
    // keeps its separator, so a field's position still tells its category.
    for (int i = 0; i < count; i++)
        line += value(list[i], rec, true) + "!";
    if (!line.empty())
        line.pop_back();
    disp_print_line(string(line.c_str()));
}

// With W_option, measuring must finish for all records before the heading goes out, since printed
// lines cannot be realigned. The heading is tied to the first record, so an empty result prints
// nothing.
void DisplayCategoryTable(MACH_STATUS_SHORT** recs, int n, int* list, int count)
{
    Set_F_FORMAT_Flags(recs, n);
    init_default_disp_recs();
    if (W_option)
        for (int i = 0; i < n; i++)
            DisplayUser_F_Format(MEASURE_ROW, list, count, recs[i]);
    for (int i = 0; i < n; i++) {
        if (i == 0)
            DisplayUser_F_Format(PRINT_HEADING, list, count, recs[i]);
        DisplayUser_F_Format(PRINT_ROW, list, count, recs[i]);
    }
}

void DisplayRawList(MACH_STATUS_SHORT** recs, int n, int* list, int count)
{
    for (int i = 0; i < n; i++)
        DisplayUser_R_Format(list, count, recs[i]);
}
