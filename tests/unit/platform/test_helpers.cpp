/*
 * Checks small base helpers for directory names, printable text, error texts, file access and
 * start dates, mostly with fixed inputs and exact results. The access test needs real files with
 * known modes, so it writes them into a temporary tree. The date test chains two helpers:
 * get_start_date writes into a twelve-character work string, and time_cvt turns that string into a
 * time_t. The work string must be filled before get_start_date is called, because fields that the
 * date text leaves out keep what was there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "qvapi/base/helpers.h"
#include "qvtest/temp_tree.h"

TEST(BaseHelpers, DirnameQv) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/c", "/a/b"}, {"/a/b/c/", "/a/b"}, {"c", "."},   {"/c", "/"},
        {"/", "/"},         {"a//b", "a"},       {"", "."},    {"/usr/bin/qvcheckpriv", "/usr/bin"},
    };
    char buf[10240];
    for (const Case& c : cases) EXPECT_STREQ(dirname_qv(c.in, buf, sizeof buf), c.out) << c.in;
    // The result "/abc" needs five bytes with its terminator, so a buffer of three gives null and
    // not a cut name.
    char small[3];
    EXPECT_EQ(dirname_qv("/abc/def", small, sizeof small), nullptr);
}

TEST(BaseHelpers, NlsVerifyString) {
    EXPECT_EQ(nls_verify_string("prog", "plain text\twith tab ~"), 0);
    EXPECT_EQ(nls_verify_string("prog", ""), 0);
    // Bytes above ASCII give 2, while a control character such as the bell gives 1; tab is
    // accepted as text.
    EXPECT_EQ(nls_verify_string("prog", "caf\xc3\xa9"), 2);
    EXPECT_EQ(nls_verify_string("prog", "bell\a"), 1);
}

TEST(BaseHelpers, StrerrorAndAccess) {
    char buf[128];
    EXPECT_STREQ(qv_linux_strerror_r(ENOENT, buf, 128), strerror(ENOENT));
    char tiny[4];
    // A short buffer cuts the message but still ends it: three characters and the terminator fill
    // the four bytes.
    qv_linux_strerror_r(ENOENT, tiny, sizeof tiny);
    EXPECT_EQ(std::strlen(tiny), 3u);

    qvtest::TempTree tree("acc");
    std::string f = tree.writeFile("prog", "#!/bin/sh\n", 0755);
    std::string r = tree.writeFile("data", "x", 0644);
    EXPECT_EQ(qv_accessx(f.c_str(), 0, 32), 0);
    EXPECT_EQ(qv_accessx(f.c_str(), 4, 32), 0);
    EXPECT_EQ(qv_accessx(f.c_str(), 1, 32), 0);
    EXPECT_EQ(qv_accessx(r.c_str(), 1, 32), -1);  // no execute bit (root too)
    EXPECT_EQ(errno, EACCES);
    // Cleared because the check before left EACCES here, which could hide a call that does not set
    // errno.
    errno = 0;
    EXPECT_EQ(qv_accessx(tree.sub("missing").c_str(), 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(BaseHelpers, DatesAndTimes) {
    char work[16];
    std::strcpy(work, "000000000000");
    ASSERT_EQ(get_start_date("03/05/2024", work), 0);
    EXPECT_STREQ(work, "030524000000");
    time_t t = time_cvt(work);
    ASSERT_GT(t, 0);
    struct tm tmv;
    localtime_r(&t, &tmv);
    EXPECT_EQ(tmv.tm_year + 1900, 2024);
    EXPECT_EQ(tmv.tm_mon, 2);
    EXPECT_EQ(tmv.tm_mday, 5);
    EXPECT_EQ(tmv.tm_hour, 0);

    // The text below has no time of day, so the 235959 put here must survive into the result. The
    // date part becomes 123199, and the year 99 is read as 1999.
    std::strcpy(work, "000000235959");
    ASSERT_EQ(get_start_date("12/31/99", work), 0);
    EXPECT_STREQ(work, "123199235959");
    t = time_cvt(work);
    localtime_r(&t, &tmv);
    EXPECT_EQ(tmv.tm_year + 1900, 1999);
    EXPECT_EQ(tmv.tm_hour, 23);
    EXPECT_EQ(tmv.tm_sec, 59);

    std::strcpy(work, "000000000000");
    ASSERT_EQ(get_start_date("07/04/2030 14:30", work), 0);
    EXPECT_STREQ(work, "070430143000");

    // A bad text may fail in either of two places: get_start_date refuses its form, or it passes
    // and time_cvt finds no such date. The loop accepts both but never a valid time.
    for (const char* bad : {"", "13/01/2020", "1/2/3", "abc", "02/30/2021 25:00", "10:7", "01/02/2020 junk"}) {
        std::strcpy(work, "000000000000");
        int rc = get_start_date(bad, work);
        if (rc == 0) {
            EXPECT_EQ(time_cvt(work), -1) << bad;  // accepted by the syntax, not a real date
        } else {
            EXPECT_EQ(rc, -1) << bad;
        }
    }
    EXPECT_EQ(time_cvt("023121000000"), -1);  // 31 February
    EXPECT_EQ(time_cvt("short"), -1);

    char tb[64];
    EXPECT_GT(std::strlen(NLS_Time_r(tb, static_cast<time_t>(86400 * 365))), 10u);
}
