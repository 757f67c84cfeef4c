// qvsummary: accounting reports from job history files.
//
//   qvsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>]
//             [-e <MM/DD/YYYY> to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>]
//             [-r <report>] [-j <jobname>] [-d <section>] [-c <class>] [-u <user>] [<filelist>]
//
// Every file is read in turn (none: the local history file); the first that cannot be read
// ends the command with status 1 and nothing is printed. Otherwise the tables are printed,
// unless -l asked for each job as it is read.
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "cmd_frame.h"
#include "qvapi/base/helpers.h"
#include "qvapi/base/version.h"
#include "qvapi/summary.h"

namespace {

const char* const MyName = "qvsummary";
const qv_mask_t kMsg = CMD_MSG;

// A status of 0 or more ends the program through cmd_frame_end; a negative one only prints, which
// lets extended_usage put its long text after the short one.
void usage(int status)
{
    dprintfx(kMsg, 16, 8,
             "%1$s: Usage: qvsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
             "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
             "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
             MyName);
    dprintfx(kMsg, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
    if (status >= 0)
        cmd_frame_end(status);
}

void extended_usage()
{
    usage(-1);
    dprintfx(kMsg, 16, 13,
             "\nOptions:\n"
             "    -?  Provides a short usage message.\n"
             "    -H  Provides extended help information.\n"
             "    -v  Outputs the name of the command, release number, service level, service level date,\n"
             "        and operating system used to build the command.\n"
             "    -x  Prints the usage of every machine of a step. Meaningful only with -l, and only when\n"
             "        the schedds keep detailed accounting.\n"
             "    -l  Prints each selected job as it is read instead of the tables.\n"
             "    -s date [to date]\n"
             "        Selects the jobs queued within the range (queue date). \"all\" leaves an end open.\n"
             "    -e date [to date]\n"
             "        Selects the jobs completed within the range (completion date).\n"
             "    -g group      Selects the jobs of the Quorvane group.\n"
             "    -G unixgroup  Selects the jobs whose owner has the Unix group.\n"
             "    -a allocated  Selects the jobs that ran on the machine.\n"
             "    -r report     The reports: all, resource, throughput, avgthroughput, minthroughput,\n"
             "                  maxthroughput, numeric. The default is resource.\n"
             "    -j jobname    Selects one job, given as host.jobid.\n"
             "    -d section    The sections: all, user, group, class, account, unixgroup, day, week,\n"
             "                  month, jobid, jobname, allocated. The default is user, group, class and\n"
             "                  account.\n"
             "    -c class      Selects the jobs of the class.\n"
             "    -u user       Selects the jobs of the user.\n"
             "    filelist      The history files to read. Without it the local history file is read;\n"
             "                  qvacctmrg can combine the history files of several schedds into one.\n");
    dprintfx(kMsg, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
    cmd_frame_end(0);
}

// One word accepted by -r or -d and the bits it stands for. A group word carries the bits of its
// members, so a caller only has to OR the results together.
struct Word {
    const char* word;
    int bits;
};

// throughput is the three throughput reports together: 4 + 8 + 16 = 28. all is the sum of the five
// single bits, 31, and must grow when a report is added.
const Word kReports[] = {{"numeric", 1},        {"resource", 2},       {"avgthroughput", 4}, {"maxthroughput", 8},
                         {"minthroughput", 16}, {"throughput", 28},    {"all", 31}};
// all is the sum of the eleven single bits, 1 + 2 + ... + 1024 = 2047, so a new section needs its
// own bit and a larger sum here.
const Word kSections[] = {{"user", 1},     {"group", 2},     {"class", 4},      {"account", 8},
                          {"unixgroup", 16}, {"day", 32},    {"week", 64},      {"month", 128},
                          {"jobid", 256},  {"jobname", 512}, {"allocated", 1024}, {"all", 2047}};

// Compares whole words without regard to case, so "User" is found but "use" is not. The result is
// -1 for an unknown word, which no entry can produce because the bits are positive.
template <size_t N>
int lookup(const Word (&table)[N], const char* w)
{
    for (const Word& e : table)
        if (strcasecmp(e.word, w) == 0)
            return e.bits;
    return -1;
}

// One end of a date range into *slot; preset is "000000000000" or "000000235959".
void convertDate(const char* word, const char* preset, int* slot)
{
    // An open end is stored as 0, the value the slots also have when no date was given. The
    // comparison in dateRange counts on this.
    if (strcasecmp(word, "all") == 0) {
        *slot = 0;
        return;
    }
    // Twelve digits and the terminating null fit in the 16 bytes. The preset must be in place
    // before get_start_date, which works on the same buffer.
    char work[16];
    std::strcpy(work, preset);
    if (get_start_date(word, word, "date", work, MyName) != 0)
        usage(1);
    // A time below 0 means that the text could not be converted. The message shows work, the text
    // handed to the conversion, not the word the user typed.
    time_t t = time_cvt(work, "date", MyName);
    if (t < 0) {
        dprintfx(kMsg, 16, 81, "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
                 MyName, "date", work);
        usage(1);
    }
    *slot = static_cast<int>(t);
}

// -s or -e: optarg is the first date; "to" and a second date may follow.
void dateRange(int argc, char** argv, int* slots)
{
    // getopt hands over one argument per option, so a range such as "-s 01/02/2024 to 01/05/2024"
    // is picked out of argv by hand, moving optind. Without "to" the second slot is left alone,
    // which is 0 (open) unless an earlier range filled it.
    convertDate(optarg, "000000000000", &slots[0]);
    // Unlike "all", the word "to" is matched in lower case only. Any other word is left for
    // getopt, which treats it as an option or a history file.
    if (optind < argc && std::strcmp(argv[optind], "to") == 0) {
        ++optind;
        if (optind >= argc || argv[optind][0] == '\0') {
            dprintfx(kMsg, 16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n", MyName);
            usage(1);
        }
        // The later preset, 235959, is the last second of a day, where the first date starts from
        // 000000.
        convertDate(argv[optind], "000000235959", &slots[1]);
        // An open second end (0) is exempt, as it would otherwise count as earlier than every
        // first date. Equal ends pass.
        if (slots[1] != 0 && slots[1] < slots[0]) {
            dprintfx(kMsg, 16, 6, "%1$s: 2512-313 The date range specified is not valid.\n", MyName);
            usage(1);
        }
        // Steps over the second date, or getopt would go on with it and it would be taken for a
        // history file.
        ++optind;
    }
}

}  // namespace

// The option loop only checks and collects; no history file is opened until the loop is done, so a
// bad option stops the command before any reading.
int main(int argc, char** argv)
{
    cmd_frame_start(argc, argv, MyName, usage, extended_usage, 0);

    // Queue date range in 0 and 1 (-s), completion date range in 2 and 3 (-e), each as start and
    // end; 0 leaves that end open.
    int dates[4] = {0, 0, 0, 0};
    int detail = 2;
    int longForm = 0;
    int report = 0, sections = 0;
    string group, unixGroup, user, cls, job, allocated, allocatedDomain;
    // The flags tell an option that was not given from one given with an empty text; only the
    // first becomes a null pointer in the call below.
    bool haveGroup = false, haveUnixGroup = false, haveUser = false, haveClass = false, haveJob = false,
         haveAllocated = false;
    // Keeps getopt from printing its own message; a bad option comes back as '?' and gets the
    // usage text instead.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1) {
        switch (c) {
        case 'H':
            extended_usage();
            break;
        case 'v':
            qv_dprint_version(MyName);
            // cmd_frame_end does not return, so control does not run on into -x.
            cmd_frame_end(0);
        case 'x':
            detail = 3;
            break;
        case 'l':
            longForm = 1;
            break;
        case 'g':
            group = optarg;
            haveGroup = true;
            break;
        case 'G':
            unixGroup = optarg;
            haveUnixGroup = true;
            break;
        case 'u':
            user = optarg;
            haveUser = true;
            break;
        case 'c':
            cls = optarg;
            haveClass = true;
            break;
        case 'j':
            job = optarg;
            haveJob = true;
            break;
        // The machine is passed on in two forms, as typed and with the local domain added: "n1" in
        // domain "lab" gives "n1" and "n1.lab".
        case 'a': {
            allocated = optarg;
            haveAllocated = true;
            char domain[64];
            // Without a local domain the second form is the name as given.
            if (getDomain(domain, sizeof domain) == 0 && domain[0] != '\0')
                allocatedDomain = string::format("%s.%s", optarg, domain);
            else
                allocatedDomain = allocated;
            break;
        }
        case 'r': {
            // Repeated -r options add up: "-r resource -r numeric" gives 2 | 1 = 3.
            int bits = lookup(kReports, optarg);
            if (bits < 0) {
                dprintfx(kMsg, 16, 4,
                         "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options are: all, "
                         "resource, throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n",
                         MyName, optarg);
                cmd_frame_end(1);
            }
            report |= bits;
            break;
        }
        case 'd': {
            // Adds up as for -r: "-d user -d week" gives 1 | 64 = 65. Once any -d is given, the
            // default sections are not added.
            int bits = lookup(kSections, optarg);
            if (bits < 0) {
                dprintfx(kMsg, 16, 7,
                         "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options are: all, "
                         "user, group, class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n",
                         MyName, optarg);
                cmd_frame_end(1);
            }
            sections |= bits;
            break;
        }
        case 's':
            dateRange(argc, argv, &dates[0]);
            break;
        case 'e':
            dateRange(argc, argv, &dates[2]);
            break;
        default:   // -? given to getopt, and every other option
            usage(1);
        }
    }
    // No -r was given, since every accepted word sets at least one bit; 2 is resource.
    if (report == 0)
        report = 2;
    // 15 is user, group, class and account (1 + 2 + 4 + 8).
    if (sections == 0)
        sections = 15;

    // Null stands for "no such selection". The pointer belongs to the string in main, which must
    // stay unchanged while qvsummary runs.
    auto text = [](bool have, const string& s) { return have ? s.data() : static_cast<const char*>(nullptr); };
    // Every file is read with the same selections, so only the file name varies between calls.
    auto readOne = [&](const char* file) {
        return qvsummary(file, format, detail, text(haveGroup, group), text(haveUnixGroup, unixGroup),
                         text(haveUser, user), text(haveClass, cls), text(haveAllocated, allocated),
                         text(haveAllocated, allocatedDomain), text(haveJob, job), report, sections, dates[0],
                         dates[1], dates[2], dates[3], 210, longForm);
    };
    if (optind < argc) {
        // optind is the first argument getopt did not consume; from there on all are file names,
        // read in the order given.
        for (int i = optind; i < argc; i++)
            if (readOne(argv[i]) < 0)
                cmd_frame_end(1);
    } else if (readOne("") < 0) {
        cmd_frame_end(1);
    }
    if (!longForm)
        display_lists();
    cmd_frame_end(0);
}
