// mkelem remote-* (qvpeer_elements.h): the records of commands across clusters.
//   remote-ctl --user NAME --uid N [--cluster ORIGIN] [--target CLUSTER] [--host H]
//              [--port P] [--outbound S]
//       a CtlParms with a remote part (a record of a kind no remote command has)
//   return-data --host H --port P [--rc R] [--cmd C] [--type T] [--flags F] [--text T]
//       a ReturnData; with --job ID the answer for a waiting qvsubmit (SubmitReturnData)
//   remote-query --query CODE --user NAME --uid N [--cluster ORIGIN] [--target CLUSTER] [--host H] [--port P]
//                [--outbound S]
//       a QueryParms with a remote part asking the query of that command code
#include <string>

#include "element.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/submit_return.h"
#include "qvpeer_elements.h"

Element* qvpeer_mkelem_remote(const std::string& kind, int argc, char** argv)
{
    RemoteCmdParms r;
    r.origcluster = "alpha";
    r.remotecluster = "beta";
    bool forSubmit = false;
    for (int i = 0; i + 1 < argc; i += 2)
        forSubmit = forSubmit || std::string(argv[i]) == "--job";
    ReturnData* d = kind != "return-data" ? nullptr : forSubmit ? new SubmitReturnData() : new ReturnData();
    CtlParms* c = kind == "remote-ctl" ? new CtlParms() : nullptr;
    QueryParms* q = kind == "remote-query" ? new QueryParms() : nullptr;
    CmdParms* cp = c != nullptr ? static_cast<CmdParms*>(c) : q;
    bool ok = d != nullptr || cp != nullptr;
    for (int i = 0; ok && i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char* v = argv[i + 1];
        int n = 0;
        bool num = qvpeer_number(v, n);
        if (a == "--user" && cp != nullptr)
            cp->user_name = v;
        else if (a == "--uid" && cp != nullptr && num)
            cp->uid = n;
        else if (a == "--cluster")
            r.origcluster = v;
        else if (a == "--target")
            r.remotecluster = v;
        else if (a == "--host")
            d != nullptr ? (void)(d->desthostname = v) : (void)(r.origcmdhost = v);
        else if (a == "--port" && num)
            d != nullptr ? (void)(d->socketport = n) : (void)(r.socketport = n);
        else if (a == "--outbound")
            r.localoutboundschedd = v;
        else if (a == "--rc" && d != nullptr && num)
            d->rc = n;
        else if (a == "--cmd" && d != nullptr && num)
            d->cmd = n;
        else if (a == "--type" && d != nullptr && num)
            d->type = n;
        else if (a == "--flags" && d != nullptr && num)
            d->flags = n;
        else if (a == "--query" && q != nullptr && num)
            r.querycmd = n;
        else if (a == "--job" && forSubmit && d != nullptr)
            static_cast<SubmitReturnData*>(d)->job_id = v;
        else if (a == "--text" && d != nullptr)
            d->messages = v;
        else
            ok = false;
    }
    if (!ok || argc % 2 != 0) {
        Element::discard(d);
        Element::discard(c);
        Element::discard(q);
        return nullptr;
    }
    if (q != nullptr) {
        q->setRemoteParms(&r);
        return q;
    }
    if (c != nullptr) {
        c->setRemoteParms(&r);
        return c;
    }
    return d;
}
