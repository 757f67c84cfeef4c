// qvpeer mkckpt: the checkpoint records as fixture files for the script line elem-file.
//   qvpeer mkckpt order --type N [--step ID] [--limit NAME] [--hard N] [--soft N]
//                       [--user NAME] [--uid N] [--origin N] [--requester HOST] [--port N]
//                       [--reply N]
//   qvpeer mkckpt event --kind K [--step ID] [--start T] [--end T] [--rc N] [--ending 0|1]
//                       [--text TEXT]
// Either with the remote part of a command of another cluster:
//   [--remote-cluster CLUSTER] [--remote-host HOST] [--remote-port N] [--remote-outbound HOST]
//   [--remote-return HOST] [--remote-target CLUSTER] [--remote-schedd HOST]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ckpt_parms.h"
#include "qvapi/remote_cmd_parms.h"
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
            "                           [--user NAME] [--uid N] [--origin N] [--requester HOST]\n"
            "                           [--port N] [--reply N]\n"
            "       qvpeer mkckpt event --kind K [--step ID] [--start T] [--end T] [--rc N]\n"
            "                           [--ending 0|1] [--text TEXT]\n"
            "       either with [--remote-cluster C] [--remote-host H] [--remote-port N]\n"
            "                   [--remote-outbound H] [--remote-return H] [--remote-target C]\n"
            "                   [--remote-schedd H]\n");
    return 2;
}

// A --remote-* option into r (made on first use); false when a is none of them.
bool remote_option(const std::string& a, const char* value, RemoteCmdParms*& r)
{
    if (a.compare(0, 9, "--remote-") != 0)
        return false;
    if (r == nullptr) {
        r = new RemoteCmdParms();
        r->get_ref("qvpeer mkckpt");
    }
    long long v = 0;
    if (a == "--remote-cluster")
        r->origcluster = value;
    else if (a == "--remote-host")
        r->origcmdhost = value;
    else if (a == "--remote-port" && number(value, v))
        r->socketport = static_cast<int>(v);
    else if (a == "--remote-outbound")
        r->localoutboundschedd = value;
    else if (a == "--remote-return")
        r->updatereturnhost = value;
    else if (a == "--remote-target")
        r->remotecluster = value;
    else if (a == "--remote-schedd")
        r->jobschedd = value;
    else
        return false;
    return true;
}

// Hands the remote part made by the options to its record.
template <class T>
void attach(T* rec, RemoteCmdParms*& r)
{
    if (r == nullptr)
        return;
    rec->setRemoteParms(r);
    r->rel_ref("qvpeer mkckpt");
    r = nullptr;
}

Element* order(int argc, char** argv)
{
    RemoteCmdParms* r = nullptr;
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
        else if (a == "--uid" && number(argv[i + 1], v))
            p->uid = static_cast<int>(v);
        else if (a == "--reply" && number(argv[i + 1], v))
            p->reply_word = static_cast<int>(v);
        else if (a == "--origin" && number(argv[i + 1], v))
            p->origin = static_cast<int>(v);
        else if (a == "--requester")
            p->requester_host = argv[i + 1];
        else if (a == "--port" && number(argv[i + 1], v))
            p->waiting_port = static_cast<int>(v);
        else
            ok = remote_option(a, argv[i + 1], r);
        if (!ok) {
            attach(p, r);
            delete p;
            return nullptr;
        }
    }
    attach(p, r);
    return argc % 2 == 0 ? p : (delete p, nullptr);
}

Element* event(int argc, char** argv)
{
    CkptUpdateData* d = new CkptUpdateData();
    RemoteCmdParms* r = nullptr;
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        long long v = 0;
        bool ok = true;
        if (remote_option(a, argv[i + 1], r))
            ok = true;
        else if (a == "--step")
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
            attach(d, r);
            delete d;
            return nullptr;
        }
    }
    attach(d, r);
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
    if (RemoteCmdParms* r = d->remote_parms)
        fprintf(stdout, "ckpt-remote cluster %s host %s port %d outbound %s return %s\n", r->origcluster.data(),
                r->origcmdhost.data(), r->socketport, r->localoutboundschedd.data(), r->updatereturnhost.data());
}
