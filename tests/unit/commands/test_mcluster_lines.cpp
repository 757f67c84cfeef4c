// The lines of a multicluster cluster record (qvstatus -C) over a crafted record: the order
// of the codes, the flags as "True"/"False", a NULL text and a failed read left out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "mcluster_lines.h"
#include "qvapi/base/printer.h"
#include "qvtest/capture_printer.h"

namespace {

// The crafted record: code -> text (texts) or number (ports and flags); codes missing fail.
struct Crafted {
    // A code listed here wins over the same code in numbers, since readCrafted looks in texts
    // first.
    std::map<int, const char*> texts;   // nullptr: read succeeds with a NULL text
    std::map<int, int> numbers;
};
// The reader has no parameter for user data, so the record reaches it through this pointer, which
// must be set before PrintMClusterLines runs.
const Crafted* g_record = nullptr;

int readCrafted(QV_element*, int code, void* out)
{
    auto t = g_record->texts.find(code);
    // strdup hands out a heap copy, so the receiver never gets a pointer to the literal in the
    // map.
    if (t != g_record->texts.end()) {
        *static_cast<char**>(out) = t->second != nullptr ? strdup(t->second) : nullptr;
        return 0;
    }
    auto n = g_record->numbers.find(code);
    // A code in neither map returns -1 and leaves *out untouched; the tests use this as the failed
    // read.
    if (n == g_record->numbers.end())
        return -1;
    *static_cast<int*>(out) = n->second;
    return 0;
}

std::string printed(const Crafted& c)
{
    // The capture stays reachable through cap after the printer is built around it. Its text is
    // copied out before the default printer is reset, and cap is not used after that.
    qvtest::CapturePrinter* cap = new qvtest::CapturePrinter;
    Printer::setDefPrinter(new Printer(cap, D_ALWAYS));
    g_record = &c;
    PrintMClusterLines(nullptr, readCrafted);
    std::string text = cap->text();
    Printer::setDefPrinter(nullptr);
    return text;
}

TEST(MClusterLines, AllSixteenLinesInTheirOrder)
{
    Crafted c;
    c.texts = {{3900, "east"},       {3912, "SSL"},        {3913, "HIGH"},       {3903, "gw1 gw2"},
               {3904, "gw3"},        {3905, "alice"},      {3906, "bob"},        {3907, "staff"},
               {3908, "guests"},     {3909, "small"},      {3910, "big"}};
    // 3914 is 7 rather than 1 and must still print True, while 3915 is 0 and prints False. The
    // maps sort by code, so the expected order of lines can only come from PrintMClusterLines.
    c.numbers = {{3902, 1}, {3901, 9605}, {3911, 9607}, {3915, 0}, {3914, 7}};
    EXPECT_EQ(printed(c), "east: type = cluster\n"
                          "\tLocal = True\n"
                          "\tinbound_schedd_port = 9605\n"
                          "\tsecure_schedd_port = 9607\n"
                          "\tmulticluster_security = SSL\n"
                          "\tssl_cipher_list = HIGH\n"
                          "\tinbound_hosts = gw1 gw2\n"
                          "\toutbound_hosts = gw3\n"
                          "\tinclude_users = alice\n"
                          "\texclude_users = bob\n"
                          "\tinclude_groups = staff\n"
                          "\texclude_groups = guests\n"
                          "\tinclude_classes = small\n"
                          "\texclude_classes = big\n"
                          "\tmain_scale_across_cluster  = False\n"
                          "\tallow_scale_across_jobs = True\n"
                          "\n");
}

TEST(MClusterLines, NullTextsAndFailedReadsAreLeftOut)
{
    Crafted c;
    // 3912 and 3903 are read with success but give NULL; codes such as 3901 are in no map and
    // fail. Both kinds lose their line, whereas the flags below are read as 0 and still print as
    // False.
    c.texts = {{3900, "west"}, {3912, nullptr}, {3903, nullptr}};
    c.numbers = {{3902, 0}, {3914, 0}};
    EXPECT_EQ(printed(c), "west: type = cluster\n\tLocal = False\n\tallow_scale_across_jobs = False\n\n");
}

}  // namespace
