// CtlParms::setCtlParms: qvctl's keyword and its words into the operation of a control request.
//
//   start                -> 0              start drained       -> 18
//   version              -> 16             purge <machines>    -> 9   (none: -1)
//   stop 2, recycle 3, reconfig 1, dumplogs 4, flush 5, suspend 6
//   drain                -> 8              resume              -> 12
//   drain schedd         -> 10             resume schedd       -> 13
//   drain startd         -> 11             resume startd       -> 15
//   drain startd <classes> | allclasses    -> 7   (the words kept)
//   resume startd <classes> | allclasses   -> 14  (the words kept)
//   capture <event>      -> 17  (none: -3)
// Keywords compare without regard to case; class, machine and event words are kept as typed.
// A word that a keyword does not take makes the keyword not valid (-2).
#include <strings.h>

#include "qvapi/cmd_parms.h"

namespace {

bool same(const char* a, const char* b)
{
    return strcasecmp(a, b) == 0;
}

struct Plain {
    const char* keyword;
    int operation;
};

const Plain kPlain[] = {{"stop", QV_CTL_STOP},         {"recycle", QV_CTL_RECYCLE}, {"reconfig", QV_CTL_RECONFIG},
                        {"dumplogs", QV_CTL_DUMPLOGS}, {"flush", QV_CTL_FLUSH},     {"suspend", QV_CTL_SUSPEND},
                        {"version", QV_CTL_VERSION}};

}  // namespace

int CtlParms::setCtlParms(int argc, char** argv, int keyword)
{
    words.clear();
    if (argv == nullptr || keyword < 0 || keyword >= argc || argv[keyword] == nullptr)
        return -2;
    const char* k = argv[keyword];
    int first = keyword + 1;
    int nwords = argc - first;
    auto keep = [&](int from) {
        for (int i = from; i < argc; i++)
            words.insert(string(argv[i]));
    };
    for (const Plain& p : kPlain)
        if (same(k, p.keyword)) {
            if (nwords != 0)
                return -2;
            operation = p.operation;
            return 0;
        }
    if (same(k, "start")) {
        if (nwords == 0) {
            operation = QV_CTL_START;
            return 0;
        }
        if (nwords == 1 && same(argv[first], "drained")) {
            operation = QV_CTL_START_DRAINED;
            return 0;
        }
        return -2;
    }
    if (same(k, "purge")) {
        if (nwords == 0)
            return -1;
        operation = QV_CTL_PURGE;
        keep(first);
        return 0;
    }
    if (same(k, "capture")) {
        if (nwords == 0)
            return -3;
        if (nwords != 1)
            return -2;
        operation = QV_CTL_CAPTURE;
        keep(first);
        return 0;
    }
    bool drain = same(k, "drain");
    if (!drain && !same(k, "resume"))
        return -2;
    if (nwords == 0) {
        operation = drain ? QV_CTL_DRAIN : QV_CTL_RESUME;
        return 0;
    }
    if (same(argv[first], "schedd")) {
        if (nwords != 1)
            return -2;
        operation = drain ? QV_CTL_DRAIN_SCHEDD : QV_CTL_RESUME_SCHEDD;
        return 0;
    }
    if (!same(argv[first], "startd"))
        return -2;
    if (nwords == 1) {
        operation = drain ? QV_CTL_DRAIN_STARTD : QV_CTL_RESUME_STARTD;
        return 0;
    }
    // "allclasses" stands alone.
    for (int i = first + 1; i < argc; i++)
        if (same(argv[i], "allclasses") && nwords != 2)
            return -2;
    operation = drain ? QV_CTL_DRAIN_STARTD_CLASSES : QV_CTL_RESUME_STARTD_CLASSES;
    keep(first + 1);
    if (same(words[0].data(), "allclasses"))
        words[0] = "allclasses";
    return 0;
}
