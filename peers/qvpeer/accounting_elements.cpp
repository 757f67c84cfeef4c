// qvpeer's forms for the accounting commands: the element fixtures mkelem cmdparms, status
// and machine-statuses, and the script lines read-elem and recv-file.
#include "accounting_elements.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "context.h"
#include "element.h"
#include "qv/attributed_list.h"
#include "qv_machine.h"
#include "hier_data.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/dispatch_usage.h"
#include "qvapi/net_file.h"
#include "qvapi/schedd_perf_data.h"
#include "qvapi/spec_codes.h"
#include "qvapi/status.h"
#include "stream.h"

namespace {

bool number(const char* text, long long& out)
{
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0)
        return false;
    out = v;
    return true;
}

// "stime=N,utime=N" (microseconds of the step; starter_stime, starter_utime, max_rss too).
bool parse_usage(const std::string& text, DispatchUsage& u)
{
    std::stringstream in(text);
    std::string pair;
    while (std::getline(in, pair, ',')) {
        size_t eq = pair.find('=');
        long long v = 0;
        if (eq == std::string::npos || !number(pair.c_str() + eq + 1, v))
            return false;
        std::string k = pair.substr(0, eq);
        if (k == "stime")
            u.step_stime_usec = v;
        else if (k == "utime")
            u.step_utime_usec = v;
        else if (k == "starter_stime")
            u.starter_stime_usec = v;
        else if (k == "starter_utime")
            u.starter_utime_usec = v;
        else if (k == "max_rss")
            u.max_rss = v;
        else
            return false;
    }
    return true;
}

// A status from --state S and --usage LIST (argv after the kind word).
Status* make_status(int argc, char** argv)
{
    Status* st = new Status();
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        long long v = 0;
        bool ok;
        if (a == "--state" || a == "--exit" || a == "--start" || a == "--message-level") {
            ok = number(argv[i + 1], v);
            int& field = a == "--state" ? st->state
                         : a == "--exit" ? st->exit_status
                         : a == "--start" ? st->start_time
                                          : st->message_level;
            field = static_cast<int>(v);
        } else if (a == "--message") {
            // A backslash and n in the text stand for a line end.
            std::string text = argv[i + 1];
            for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
                text.replace(at, 2, "\n");
            st->message = text.c_str();
            ok = true;
        } else if (a == "--usage") {
            DispatchUsage* u = new DispatchUsage();
            st->dispatchUsage(u);
            ok = parse_usage(argv[i + 1], *u);
        } else {
            ok = false;
        }
        if (!ok) {
            delete st;
            return nullptr;
        }
    }
    if (argc % 2 != 0) {
        delete st;
        return nullptr;
    }
    return st;
}

QvMachine* machine_named(const std::string& name)
{
    Element* key = Element::allocate_string(string(name.c_str()));
    QvMachine* m = QvMachine::allocate(*key);
    Element::discard(key);
    return m;
}

// Prints the value of e as text.
std::string value_text(Element* e)
{
    int i = 0;
    long long l = 0;
    double d = 0;
    if (e->type() == QV_STRING) {
        string s;
        e->to_string(s);
        return s.data();
    }
    if (e->type() == QV_INTEGER && e->to_int(i))
        return std::to_string(i);
    if (e->to_int64(l))
        return std::to_string(l);
    if (e->to_float(d))
        return std::to_string(d);
    string s;
    e->to_string(s);
    return s.data();
}

}  // namespace

Element* qvpeer_mkelem_accounting(const std::string& kind, int argc, char** argv)
{
    if (kind == "cmdparms") {
        CmdParms* p = new CmdParms();
        for (int i = 0; i + 1 < argc; i += 2) {
            std::string a = argv[i];
            long long v = 0;
            bool ok = true;
            if (a == "--flags" && number(argv[i + 1], v))
                p->flags = static_cast<int>(v);
            else if (a == "--uid" && number(argv[i + 1], v))
                p->uid = static_cast<int>(v);
            else if (a == "--user")
                p->user_name = argv[i + 1];
            else if (a == "--host")
                p->host_name = argv[i + 1];
            else
                ok = false;
            if (!ok) {
                delete p;
                return nullptr;
            }
        }
        if (argc % 2 != 0) {
            delete p;
            return nullptr;
        }
        return p;
    }
    if (kind == "status")
        return make_status(argc, argv);
    if (kind == "machine-statuses") {
        // --entry NAME[:stime=..,utime=..]: the machine with a status carrying that usage; a
        // name without usage gets a status without one.
        auto* list = new AttributedList<QvMachine, Status>();
        for (int i = 0; i + 1 < argc; i += 2) {
            std::string entry = argv[i + 1];
            size_t colon = entry.find(':');
            std::string name = entry.substr(0, colon);
            QvMachine* m = std::string(argv[i]) == "--entry" && !name.empty() ? machine_named(name) : nullptr;
            if (m == nullptr) {
                delete list;
                return nullptr;
            }
            auto* a = new AttributedList<QvMachine, Status>::AttributedAssociation(*m);
            // "state=N" among the pairs is the machine's state; the other pairs are its usage.
            std::string pairs = colon != std::string::npos ? entry.substr(colon + 1) : std::string();
            std::string usage;
            std::stringstream in(pairs);
            std::string pair;
            bool stateOk = true;
            while (std::getline(in, pair, ',')) {
                long long v = 0;
                if (pair.compare(0, 6, "state=") == 0)
                    stateOk = stateOk && number(pair.c_str() + 6, v) && (a->attribute->state = static_cast<int>(v), true);
                else
                    usage += (usage.empty() ? "" : ",") + pair;
            }
            if (!stateOk) {
                delete a;
                delete list;
                return nullptr;
            }
            if (!usage.empty()) {
                a->attribute->dispatchUsage(new DispatchUsage());
                if (!parse_usage(usage, *a->attribute->dispatchUsage())) {
                    delete a;
                    delete list;
                    return nullptr;
                }
            }
            list->associations.insert_last(a);
        }
        return list;
    }
    return nullptr;
}

void qvpeer_print_ckpt_event(Element* e);

int qvpeer_read_elem(QvStream& s, std::string& error)
{
    // Links the performance record and the fan-out payloads with their registrations, so
    // that they can be decoded.
    static const ScheddPerfData linked;
    (void)linked;
    static const HierJobCmd linkedPayload;
    (void)linkedPayload;
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) {
        error = "cannot decode an element";
        return 1;
    }
    fprintf(stdout, "elem %d %d\n", static_cast<int>(e->type()), e->sub_type());
    qvpeer_print_ckpt_event(e);   // ckpt_elements.cpp
    Context* c = e->type() == QV_CONTEXT ? static_cast<Context*>(e) : nullptr;
    if (c == nullptr) {
        fprintf(stdout, "value %s\n", value_text(e).c_str());
    } else {
        const char* cls = static_cast<const Context*>(c)->type_name();
        int n = 0;
        const QvAttrInfo* rows = qv_attr_table(&n);
        for (int i = 0; i < n; i++) {
            if (strcmp(rows[i].class_name, cls) != 0 || rows[i].type == QV_CONTEXT)
                continue;
            Element* v = c->fetch(rows[i].code);
            if (v == nullptr)
                continue;
            fprintf(stdout, "%d %s %s\n", rows[i].code, specification_name(rows[i].code), value_text(v).c_str());
            Element::discard(v);
        }
    }
    fflush(stdout);
    Element::discard(e);
    return 0;
}

int qvpeer_recv_file(QvStream& s, const std::string& path, std::string& error)
{
    s.decode();
    long long n = NetFile::receive_file(s, path.c_str(), 0600);
    if (n < 0) {
        error = "cannot receive the file (" + std::to_string(n) + ")";
        return 1;
    }
    fprintf(stdout, "file %lld bytes\n", n);
    fflush(stdout);
    return 0;
}

int qvpeer_read_machine_statuses(QvStream& s, std::string& error)
{
    s.decode();
    AttributedList<QvMachine, Status> list;
    Element* target = &list;
    int ok;
    {
        // The names of the list need not be machines of this peer.
        QvMachine::ClosedRegistry closed;
        QvMachine::ClientDecode own;
        ok = Element::route_decode(s, target);
    }
    if (!ok || target != &list) {
        if (target != nullptr && target != &list)
            Element::discard(target);
        error = "cannot decode a machine list";
        return 1;
    }
    int n = 0;
    const QvAttrInfo* rows = qv_attr_table(&n);
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = list.associations.next(cur)) {
        fprintf(stdout, "machine %s\n", a->object != nullptr ? a->object->name.data() : "");
        for (int i = 0; a->attribute != nullptr && i < n; i++) {
            if (strcmp(rows[i].class_name, "Status") != 0 || rows[i].type == QV_CONTEXT)
                continue;
            Element* v = a->attribute->fetch(rows[i].code);
            if (v == nullptr)
                continue;
            fprintf(stdout, "%d %s %s\n", rows[i].code, specification_name(rows[i].code), value_text(v).c_str());
            Element::discard(v);
        }
    }
    fflush(stdout);
    return 0;
}
