// Column records and the table printing scheme of qvstatus and the reservation query.
#include "disp_recs.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_frame.h"

// Rows are addressed by fixed index. Before init_default_disp_recs() runs the texts are null and
// the widths 0; later resizes change the widths in place, for every printer that uses the same
// record.
DISPLAY_RECORD dispRecs[DISP_RECS_COUNT];
int ShortFormat_wide = 0;
int F_resource_larger = 0;
int F_FORMAT_load_avg_large = 0;
int F_FORMAT_virt_mem_64 = 0;
int F_FORMAT_real_mem_64 = 0;
int F_FORMAT_exe_disk_64 = 0;

namespace {

int absolute(int w)
{
    return w < 0 ? -w : w;
}

// The sign of a width selects the padding mode, so a resize has to carry it over: withSign(-49,
// 60) is -60. A width of 0 takes the positive mode once it grows.
int withSign(int width, int magnitude)
{
    return width < 0 ? -magnitude : magnitude;
}

}  // namespace

int set_disp_rec(DISPLAY_RECORD* rec, const char* text, int set, int number, int width)
{
    rec->text = text;
    rec->set = set;
    rec->number = number;
    rec->width = width;
    return width;
}

// A column only grows: width 5 with a text of 9 bytes becomes 9, while a shorter or null text
// changes nothing.
int resize_disp_rec(DISPLAY_RECORD* rec, const char* text)
{
    int len = text != nullptr ? static_cast<int>(strlen(text)) : 0;
    if (len > absolute(rec->width))
        rec->width = withSign(rec->width, len);
    return rec->width;
}

// Here n is itself a wanted width, not a value whose digits are counted; its sign is ignored.
int resize_disp_rec(DISPLAY_RECORD* rec, int n)
{
    int m = absolute(n);
    if (m > absolute(rec->width))
        rec->width = withSign(rec->width, m);
    return rec->width;
}

string disp_format(const DISPLAY_RECORD* rec, int right)
{
    std::string f = "%";
    if (right == 0)
        f += "-";
    // The precision repeats the width, so the column is exact: with "%-9.9s" a text of 12 bytes
    // loses its last 3. A negative width gets no precision, so a longer text pushes the rest of
    // the line to the right.
    if (rec->width >= 1)
        f += std::to_string(rec->width) + "." + std::to_string(rec->width);
    else if (rec->width < 0)
        f += std::to_string(-rec->width);
    f += "s";
    return string(f.c_str());
}

void print_with_width(string& out, DISPLAY_RECORD* rec, const char* text, int right)
{
    string format = disp_format(rec, right);
    dprintfToBuf(out, D_ALWAYS | D_NOHEADER, format.data(), text != nullptr ? text : "");
}

void print_separator(string& out, DISPLAY_RECORD* rec, const char* text)
{
    int n = absolute(rec->width);
    if (n < 1)
        n = 1;
    std::string s;
    for (int i = 0; i < n; i++)
        s += text != nullptr ? text : "";
    out = s.c_str();
}

void NewLine()
{
    dprintfx(CMD_MSG, 15, 6, "%1$s\n", "");
}

void disp_print_line(const string& line)
{
    dprintfx(CMD_MSG, 15, 6, "%1$s\n", line.data());
}

// Call this before the separator line and the rows: it changes the records, and those lines read
// the widened widths.
void disp_heading_line(string& line, DISPLAY_RECORD* recs, int first, int count)
{
    std::string l;
    string col;
    for (int i = first; i < first + count; i++) {
        const char* h = dprintf_catgets(recs[i].set, recs[i].number, recs[i].text);
        // Widening has to come before printing, or the precision would cut a translated heading
        // that is longer than the default width.
        resize_disp_rec(&recs[i], h);
        print_with_width(col, &recs[i], h, 0);
        if (i > first)
            l += " ";
        l += col.data();
    }
    line = l.c_str();
}

void disp_separator_line(string& line, DISPLAY_RECORD* recs, int first, int count)
{
    const char* ch = dprintf_catgets(15, 212, "-");
    std::string l;
    string col;
    for (int i = first; i < first + count; i++) {
        print_separator(col, &recs[i], ch);
        if (i > first)
            l += " ";
        l += col.data();
    }
    line = l.c_str();
}

// This rewrites all the records and so undoes earlier widening. Call it after the switches are set
// and before any measuring pass.
void init_default_disp_recs()
{
    struct Row {
        const char* text;
        int number;
        int width;
    };
    // The position in this table is the record's index, which the overrides below use as a plain
    // number; inserting a row shifts them all.
    static const Row rows[DISP_RECS_COUNT] = {
        {"Name", 213, 25}, {"Schedd", 214, 6}, {"InQ", 215, 4}, {"Act", 216, 3}, {"Startd", 217, 6},
        {"Run", 218, 3}, {"LdAvg", 219, 5}, {"Idle", 220, 4}, {"Arch", 221, 9}, {"OpSys", 222, 9},
        {"Name", 213, 12}, {"Base Partitions", 223, 13}, {"c-nodes", 224, 10}, {"InQ", 215, 3},
        {"Run", 218, 3}, {"Machine", 225, 30}, {"Consumable Resource(Available, Total)", 226, -49},
        {"Floating Resource", 227, 30}, {"Available", 228, 13}, {"Total", 229, 13}, {"Name", 56, 25},
        {"ScA", 57, 4}, {"StA", 58, 4}, {"Schedd", 59, 8}, {"Startd", 60, 8}, {"InQ", 61, 7},
        {"Act", 62, 7}, {"Run", 63, 7}, {"LdAvg", 64, 7}, {"Idle", 65, 5}, {"OpSys", 66, 8},
        {"Arch", 67, 8}, {"FreeVMemory", 68, 12}, {"Memory", 69, 12}, {"FreeDisk", 70, 12},
        {"MaxT", 71, 5}, {"Cpus", 72, 5}, {"CustMetric", 73, 12}, {"ClusterName", 149, 12},
    };
    for (int i = 0; i < DISP_RECS_COUNT; i++)
        set_disp_rec(&dispRecs[i], rows[i].text, 15, rows[i].number, rows[i].width);
    if (ShortFormat_wide) {
        dispRecs[2].width = 6;
        dispRecs[3].width = 6;
        dispRecs[5].width = 6;
    }
    if (F_resource_larger) {
        dispRecs[18].width = 20;
        dispRecs[19].width = 20;
    }
    if (F_FORMAT_load_avg_large)
        dispRecs[28].width = 11;
    // 20 characters hold any 64-bit integer, sign included; at the default 12 the precision would
    // cut longer numbers.
    if (F_FORMAT_virt_mem_64)
        dispRecs[32].width = 20;
    if (F_FORMAT_real_mem_64)
        dispRecs[33].width = 20;
    if (F_FORMAT_exe_disk_64)
        dispRecs[34].width = 20;
}

int p_imax(int a, int max)
{
    return a < 0 ? 0 : (a < max ? a : max);
}

// A NaN fails both comparisons and comes out as max.
double p_dmax(double a, double max)
{
    return a < 0 ? 0 : (a < max ? a : max);
}

const char* p_ndec(double x)
{
    if (x < 99.99)
        return "%.2f";
    if (x < 999.9)
        return "%.1f";
    return "%.0f";
}

// Unlike p_imax, a negative value stays recognizable as -1 instead of merging with a real 0.
int z_imax(int a, int max)
{
    return a < 0 ? -1 : (a < max ? a : max);
}

long long z_imax64(long long a, long long max)
{
    return a < 0 ? -1 : (a < max ? a : max);
}
