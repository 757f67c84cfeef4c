// Column records and the table printing scheme of qvstatus and the reservation query.
//
// A table printer has one function with a type argument: 1 the heading line, 2 the separator
// line, 4 one row, 8 a measuring pass over a row (with -W, before anything is printed, so
// that columns widen to their widest value).
#ifndef QV_COMMANDS_DISP_RECS_H
#define QV_COMMANDS_DISP_RECS_H

#include "qvapi/base/string.h"

struct DISPLAY_RECORD {
    const char* text;   // default heading
    int set;            // catalog set of the translated heading
    int number;         // catalog number
    int width;          // > 0 pad and cut to it, < 0 pad to its absolute value, 0 as it is
};

enum { PRINT_HEADING = 1, PRINT_SEPARATOR = 2, PRINT_ROW = 4, MEASURE_ROW = 8 };
enum { DISP_RECS_COUNT = 39 };

extern DISPLAY_RECORD dispRecs[DISP_RECS_COUNT];
// Widening switches: 0 at start, set by the listings before init_default_disp_recs().
extern int ShortFormat_wide;
extern int F_resource_larger;
extern int F_FORMAT_load_avg_large;
extern int F_FORMAT_virt_mem_64;
extern int F_FORMAT_real_mem_64;
extern int F_FORMAT_exe_disk_64;

int set_disp_rec(DISPLAY_RECORD* rec, const char* text, int set, int number, int width);
int resize_disp_rec(DISPLAY_RECORD* rec, const char* text);
int resize_disp_rec(DISPLAY_RECORD* rec, int n);
// out = text formatted by the record's width (left-aligned unless right).
void print_with_width(string& out, DISPLAY_RECORD* rec, const char* text, int right);
// out = text repeated as many times as the record's absolute width (at least once).
void print_separator(string& out, DISPLAY_RECORD* rec, const char* text);
// The format print_with_width uses ("%-9.9s", "%-49s", "%-s").
string disp_format(const DISPLAY_RECORD* rec, int right);
void NewLine();
void init_default_disp_recs();

// The heading line and the separator line of the records first .. first + count - 1, without
// the newline (the headings through the catalog; each record widened to its heading).
void disp_heading_line(string& line, DISPLAY_RECORD* recs, int first, int count);
void disp_separator_line(string& line, DISPLAY_RECORD* recs, int first, int count);
// Prints a finished line ("%1$s\n", catalog set 15, number 6).
void disp_print_line(const string& line);

int p_imax(int a, int max);
double p_dmax(double a, double max);
const char* p_ndec(double x);
int z_imax(int a, int max);
long long z_imax64(long long a, long long max);

#endif
