// qvpeer mkckpt: the checkpoint records as fixture files for the script line elem-file.
//   qvpeer mkckpt order --type N [--step ID] [--limit NAME] [--hard N] [--soft N]
//                       [--user NAME] [--origin N] [--requester HOST] [--port N]
//   qvpeer mkckpt event --kind K [--step ID] [--start T] [--end T] [--rc N] [--ending 0|1]
//                       [--text TEXT]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ckpt_parms.h"
#include "element.h"
#include "fixtures.h"
#include "qvapi/xdr_stream.h"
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

int usage()
{
    fprintf(stderr,
            "Usage: qvpeer mkckpt order --type N [--step ID] [--limit NAME] [--hard N] [--soft N]\n"
            "                           [--user NAME] [--origin N] [--requester HOST] [--port N]\n"
            "       qvpeer mkckpt event --kind K [--step ID] [--start T] [--end T] [--rc N]\n"
            "                           [--ending 0|1] [--text TEXT]\n");
    return 2;
}

Element* order(int argc, char** argv)
{
    CkptParms* p = new CkptParms();
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        long long v = 0;
        bool ok = true;
        if (a == "--type" && number(argv[i + 1], v))
            p->ckpt_type_ = static_cast<int>(v);
        else if (a == "--step")
            p->step_id = argv[i + 1];
        else if (a == "--limit")
            p->limit_name = argv[i + 1];
        else if (a == "--hard" && number(argv[i + 1], v))
            p->ckpt_limit.hard = v;
        else if (a == "--soft" && number(argv[i + 1], v))
            p->ckpt_limit.soft = v;
        else if (a == "--user")
            p->user_name = argv[i + 1];
        else if (a == "--origin" && number(argv[i + 1], v))
            p->origin = static_cast<int>(v);
        else if (a == "--requester")
            p->requester_host = argv[i + 1];
        else if (a == "--port" && number(argv[i + 1], v))
            p->waiting_port = static_cast<int>(v);
        else
            ok = false;
        if (!ok) {
            delete p;
            return nullptr;
        }
    }
    return argc % 2 == 0 ? p : (delete p, nullptr);
}

Element* event(int argc, char** argv)
{
    CkptUpdateData* d = new CkptUpdateData();
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        long long v = 0;
        bool ok = true;
        if (a == "--step")
            d->step_id = argv[i + 1];
        else if (a == "--text")
            d->error_text = argv[i + 1];
        else if (!number(argv[i + 1], v))
            ok = false;
        else if (a == "--kind")
            d->event = static_cast<int>(v);
        else if (a == "--start")
            d->start_time = static_cast<int>(v);
        else if (a == "--end")
            d->end_time = static_cast<int>(v);
        else if (a == "--rc")
            d->return_code = static_cast<int>(v);
        else if (a == "--ending")
            d->tasks_ending = static_cast<int>(v);
        else
            ok = false;
        if (!ok) {
            delete d;
            return nullptr;
        }
    }
    return argc % 2 == 0 ? d : (delete d, nullptr);
}

}  // namespace

int qvpeer_mkckpt(int argc, char** argv)
{
    if (argc < 1)
        return usage();
    std::string kind = argv[0];
    Element* e = kind == "order" ? order(argc - 1, argv + 1) : kind == "event" ? event(argc - 1, argv + 1) : nullptr;
    if (e == nullptr)
        return usage();
    QvMemoryStream out;
    out.encode();
    bool ok = out.route(e) && out.endofrecord(TRUE);
    Element::discard(e);
    std::string bytes = ok ? strip_record_marks(out.data(), out.size()) : std::string();
    if (!ok || fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || fflush(stdout) != 0) {
        fprintf(stderr, "qvpeer: mkckpt: the record could not be written\n");
        return 1;
    }
    return 0;
}

// read-elem's line of a checkpoint event: "ckpt-event kind K rc R ending N text T".
void qvpeer_print_ckpt_event(Element* e)
{
    CkptUpdateData* d = dynamic_cast<CkptUpdateData*>(e);
    if (d == nullptr)
        return;
    fprintf(stdout, "ckpt-event step %s kind %d rc %d primary %d start %d end %d ending %d text %s\n",
            d->step_id.data(), d->event, d->return_code, d->primary_error, d->start_time, d->end_time,
            d->tasks_ending, d->error_text.data());
}
