// qvpeer's element fixtures: mkelem writes one element as a record, elem-file sends it.
#include "fixtures.h"
#include "qvpeer_elements.h"
#include "accounting_elements.h"

#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "element.h"
#include "qvapi/base/string.h"
#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/credential.h"
#include <ctime>
#include "qvapi/xdr_stream.h"
#include "stream.h"

namespace {

// The credential of a local user from the password and group databases; null when unknown.
Element* owner_credential(const char* user)
{
    // getpwnam returns a pointer into storage that a later lookup may overwrite, so the uid is
    // taken from it at once and the pointer is not kept.
    struct passwd* pw = getpwnam(user);
    if (pw == nullptr)
        return nullptr;
    Credential* c = new Credential();
    c->fromUid(static_cast<int>(pw->pw_uid));
    return c;
}

// Returns 1 so that a caller can print the help and fail in one statement, as qvpeer_mkelem does
// for a missing kind and for any builder that gives back null.
int usage()
{
    fprintf(stderr,
            "Usage: qvpeer mkelem ctlparms [--uid N] [--user NAME] [--host H] [--op N] [--words a,b,...]\n"
            "       qvpeer mkelem int V\n"
            "       qvpeer mkelem string S\n"
            "       qvpeer mkelem credential USER   (the user's credential, as a schedd sends it)\n"
            "       qvpeer mkelem cmdparms [--flags N] [--uid N] [--user U] [--host H]\n"
            "       qvpeer mkelem status [--state S] [--exit W] [--start T] [--message TEXT]\n"
            "                            [--message-level L] [--usage stime=N,utime=N]\n"
            "       qvpeer mkelem machine-statuses --entry NAME[:state=S,stime=N,utime=N] ...\n"
            "       qvpeer mkelem step --id ID [--machine M]... [--level N]   (a start order's step)\n"
            "       qvpeer mkelem makeres|reservation [options]   (reservation_elements.cpp)\n");
    return 1;
}

// Reads strict option and value pairs, starting at index 1 because argv[0] is the kind word. An
// unknown option, a missing value or a malformed number deletes the partly filled object and
// yields null; otherwise the caller owns the result.
Element* ctlparms(int argc, char** argv)
{
    CtlParms* p = new CtlParms();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Null when the option is the last word, which makes ok false and rejects a dangling
        // "--uid".
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (ok && a == "--uid")
            ok = qvpeer_number(v, p->uid);
        else if (ok && a == "--op")
            ok = qvpeer_number(v, p->operation);
        else if (ok && a == "--user")
            p->user_name = v;
        else if (ok && a == "--host")
            p->host_name = v;
        else if (ok && a == "--words") {
            // Empty pieces are dropped: "a,,b" inserts a and b.
            std::stringstream words(v);
            std::string w;
            while (std::getline(words, w, ','))
                if (!w.empty())
                    p->words.insert(string(w.c_str()));
        } else
            ok = false;
        if (!ok) {
            delete p;
            return nullptr;
        }
        // Steps over the value just used; the loop's own increment then reaches the next option.
        i++;
    }
    return p;
}

// The step element of a start order: its id, the machines (one status each), the dispatch
// time now and the machines' protocol level.
Element* start_order_step(int argc, char** argv)
{
    // Same pair-by-pair parsing as ctlparms, except that --machine may be repeated, adding one
    // machine each time.
    Step* st = new Step();
    st->dispatch_time = static_cast<int>(time(nullptr));
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (ok && a == "--id") {
            st->step_id = v;
        } else if (ok && a == "--level") {
            ok = qvpeer_number(v, st->machine_level);
        } else if (ok && a == "--machine") {
            QvMachine::ClosedRegistry closed;
            // The key is needed only for the allocate call and is discarded before the result is
            // tested, so a failed allocation does not leak it.
            Element* key = Element::allocate_string(v);
            QvMachine* m = QvMachine::allocate(*key);
            Element::discard(key);
            ok = m != nullptr && st->addMachine(m, 0) != nullptr;
        } else {
            ok = false;
        }
        if (!ok) {
            delete st;
            return nullptr;
        }
        i++;
    }
    return st;
}

}  // namespace

int qvpeer_mkelem(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string kind = argv[1];
    Element* e = nullptr;
    if (kind == "ctlparms") {
        // Passing argv + 1 keeps the kind at index 0, where this parser and the step parser skip
        // it; the builders from other files get argv + 2, the options alone.
        e = ctlparms(argc - 1, argv + 1);
    } else if (kind == "int" && argc == 3) {
        int v = 0;
        if (qvpeer_number(argv[2], v))
            e = Element::allocate_int(v);
    } else if (kind == "string" && argc == 3) {
        e = Element::allocate_string(argv[2]);
    } else if (kind == "credential" && argc == 3) {
        e = owner_credential(argv[2]);
    } else if (kind == "step") {
        e = start_order_step(argc - 1, argv + 1);
    } else if (kind == "makeres" || kind == "reservation") {
        e = qvpeer_mkelem_reservation(kind, argc - 2, argv + 2);
    } else if (kind.compare(0, 5, "hier-") == 0) {
        e = qvpeer_mkelem_hier(kind, argc - 2, argv + 2);
    } else if (kind == "remote-ctl" || kind == "return-data" || kind == "remote-query") {
        e = qvpeer_mkelem_remote(kind, argc - 2, argv + 2);
    } else {
        // Also reached by int, string or credential with the wrong number of arguments, since
        // their branches test argc too.
        e = qvpeer_mkelem_accounting(kind, argc - 2, argv + 2);
    }
    if (e == nullptr)
        return usage();
    QvMemoryStream out;
    // Direction and route flag are both set before route(e) runs. hier-start is tested ahead of
    // the "hier-" prefix, which it would match as well.
    out.encode();
    // A startd's statuses for the schedd carry their usage; the other fixtures go as any
    // peer's.
    if (kind == "hier-start")
        out.route_flag = 0x240000c8u;   // schedd to startd, HierarchicalCmd
    else if (kind == "status" || kind == "machine-statuses" || kind.compare(0, 5, "hier-") == 0)
        out.route_flag = 0x42000000u;
    if (kind == "step")
        out.setRouteFlag(0x32000003u);   // central manager to schedd, JobStart
    bool ok = out.route(e) && out.endofrecord(TRUE);
    // Discarded whether or not encoding succeeded; the bytes are already in the stream.
    Element::discard(e);
    std::string bytes = ok ? strip_record_marks(out.data(), out.size()) : std::string();
    // The flush brings out a write error that stdio buffering would otherwise hide until exit.
    if (!ok || fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || fflush(stdout) != 0) {
        fprintf(stderr, "qvpeer: mkelem: the element could not be written\n");
        return 1;
    }
    return 0;
}

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. On failure out
// keeps its old value.
bool qvpeer_number(const char* text, int& out)
{
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    long v = strtol(text, &end, 0);
    // end == text catches text with no digits, including an empty string; *end catches trailing
    // characters, as in "12x".
    if (end == text || *end != '\0' || errno != 0)
        return false;
    out = static_cast<int>(v);
    return true;
}
