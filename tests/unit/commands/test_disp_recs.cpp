// Column records: formats by width, widening, separators, the qvstatus column table and the
// number helpers.
#include <gtest/gtest.h>

#include <string>

#include "disp_recs.h"

namespace {

// A positive width pads and cuts to that many characters, a negative one pads but lets longer
// values through, and 0 prints the value as it is. Output starts as "old text" to show that
// printing replaces the string instead of adding to it.
TEST(DispRecs, FormatsByWidth)
{
    struct Case {
        int width;
        int right;
        const char* format;
        const char* value;
        const char* out;
    } cases[] = {
        {9, 0, "%-9.9s", "abc", "abc      "},
        {9, 0, "%-9.9s", "abcdefghijkl", "abcdefghi"},
        {9, 1, "%9.9s", "12", "       12"},
        {-49, 0, "%-49s", "x", "x                                                "},
        {-5, 0, "%-5s", "longer than five", "longer than five"},
        {0, 0, "%-s", "as it is", "as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        DISPLAY_RECORD r;
        EXPECT_EQ(set_disp_rec(&r, "H", 15, 1, c.width), c.width);
        EXPECT_STREQ(disp_format(&r, c.right).data(), c.format);
        string out("old text");
        print_with_width(out, &r, c.value, c.right);
        EXPECT_STREQ(out.data(), c.out);
    }
    // A value is an argument, never a format.
    DISPLAY_RECORD r;
    set_disp_rec(&r, "H", 15, 1, 0);
    string out;
    print_with_width(out, &r, "%s%n%d", 0);
    EXPECT_STREQ(out.data(), "%s%n%d");
}

// Widening compares magnitudes and never narrows: -4 becomes -6 for "abcdef" and stays -6 for
// "ab". A number is taken as a width itself, and the record's sign is kept, so -7 turns 3 into 7.
TEST(DispRecs, WideningKeepsTheSign)
{
    DISPLAY_RECORD r;
    set_disp_rec(&r, "H", 15, 1, -4);
    EXPECT_EQ(resize_disp_rec(&r, "abcdef"), -6);
    EXPECT_EQ(resize_disp_rec(&r, "ab"), -6);
    EXPECT_EQ(resize_disp_rec(&r, 9), -9);
    set_disp_rec(&r, "H", 15, 1, 3);
    EXPECT_EQ(resize_disp_rec(&r, -7), 7);
    EXPECT_EQ(resize_disp_rec(&r, 2), 7);

    string sep;
    // Width 0 still gives one separator character, and a negative width counts by its magnitude.
    set_disp_rec(&r, "H", 15, 1, 0);
    print_separator(sep, &r, "-");
    EXPECT_STREQ(sep.data(), "-");
    set_disp_rec(&r, "H", 15, 1, -3);
    print_separator(sep, &r, "=");
    EXPECT_STREQ(sep.data(), "===");
}

TEST(DispRecs, StandardListingHeading)
{
    // The switch is global and read when the table is built, so it is set before
    // init_default_disp_recs and put back to 0 afterwards for other tests.
    ShortFormat_wide = 0;
    init_default_disp_recs();
    string heading, separator;
    disp_heading_line(heading, dispRecs, 0, 10);
    disp_separator_line(separator, dispRecs, 0, 10);
    EXPECT_STREQ(heading.data(), "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    ");
    EXPECT_STREQ(separator.data(),
                 "------------------------- ------ ---- --- ------ --- ----- ---- --------- ---------");

    // The widening switch, and a fresh start from the defaults on the next call.
    resize_disp_rec(&dispRecs[0], 30);
    ShortFormat_wide = 1;
    init_default_disp_recs();
    EXPECT_EQ(dispRecs[0].width, 25);
    EXPECT_EQ(dispRecs[2].width, 6);
    EXPECT_EQ(dispRecs[3].width, 6);
    EXPECT_EQ(dispRecs[5].width, 6);
    ShortFormat_wide = 0;
    EXPECT_EQ(dispRecs[16].width, -49);
    EXPECT_STREQ(dispRecs[38].text, "ClusterName");
    EXPECT_EQ(dispRecs[38].number, 149);
}

TEST(DispRecs, NumberHelpers)
{
    EXPECT_STREQ(p_ndec(99.98), "%.2f");
    EXPECT_STREQ(p_ndec(99.99), "%.1f");
    EXPECT_STREQ(p_ndec(999.89), "%.1f");
    EXPECT_STREQ(p_ndec(999.9), "%.0f");
    EXPECT_EQ(p_imax(-3, 10), 0);
    EXPECT_EQ(p_imax(30, 10), 10);
    EXPECT_EQ(p_imax(3, 10), 3);
    EXPECT_DOUBLE_EQ(p_dmax(-1.5, 2.0), 0.0);
    EXPECT_DOUBLE_EQ(p_dmax(2.5, 2.0), 2.0);
    // The z_ helpers cap at the limit like the p_ ones, but turn a negative value into -1 instead
    // of 0, so it stays distinct from a real zero.
    EXPECT_EQ(z_imax(-3, 10), -1);
    EXPECT_EQ(z_imax(30, 10), 10);
    EXPECT_EQ(z_imax64(-1, 5), -1);
    // 1LL << 40 does not fit in 32 bits, so a narrowing on the way would show here.
    EXPECT_EQ(z_imax64(1LL << 40, 1LL << 41), 1LL << 40);
}

}  // namespace
