// Query (31) at the central manager: a client's job query is relayed to every schedd of the
// configuration (machines with schedd_host = true) with Query 31 and the same QueryParms
// record; the jobs of all answers go back to the client in one reply, closed by the integer
// element 9. The schedds keep their local query the single source of job data.
//
// The user of the request is compared here, at the point of entry, with the caller's MUNGE
// identity (a mismatch gets only the ending integer); the schedds do not compare a request
// that an authenticated central manager relays.
#include <pwd.h>

#include <string>
#include <vector>

#include "command_driver.h"
#include "job_step.h"
#include "machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/identity.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "schedds.h"
#include "stream.h"
#include "transaction.h"

namespace {

const unsigned int kToSchedd = negotiator_to_schedd(31);
const unsigned int kToClient = (3u << 28) | (1u << 24) | 31u;

int sendEnding(QvStream& s)
{
    Element* e = Element::allocate_int(9);
    int ok = s.route(e) && s.endofrecord(TRUE);
    Element::discard(e);
    return ok;
}

class QueryRelay : public InboundTransAction {
public:
    QueryRelay(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~QueryRelay() override {}

    void do_command() override
    {
        QvStream& client = *stream;
        QueryParms* request = new QueryParms;
        request->get_ref("QueryRelay");
        Element* target = request;
        status = Element::route_decode(client, target);
        int jobs = 0, schedds = 0;
        std::string note;
        if (!status) {
            note = " (request not decoded)";
        } else if (!callerMatches(*request)) {
            note = std::string(" (user ") + request->user_name.data() + " refused)";
        } else {
            client.encode();
            for (const string& name : negotiator_schedd_machines())
                if (relay(name, *request, client, jobs))
                    schedds++;
        }
        client.encode();
        if (!sendEnding(client))
            status = 0;
        dprintfx(D_ALWAYS, "NEGOTIATOR: received Query (31) from %s, %d job(s) from %d schedd(s)%s.\n",
                 peer != nullptr ? peer->getMyName().data() : "(unknown)", jobs, schedds, note.c_str());
        request->rel_ref("QueryRelay");
    }

private:
    // The request's user id and name must be the caller's.
    static bool callerMatches(QueryParms& q)
    {
        const PeerIdentity* who = nullptr;
        if (Thread::origin_thread != nullptr)
            if (Thread* t = Thread::origin_thread->current())
                who = t->identity;
        if (who == nullptr)
            return false;
        if (who->isDaemon())
            return true;
        struct passwd pw;
        char buf[1024];
        if (q.uid < 0 || getpwuid_qv(static_cast<uid_t>(q.uid), &pw, buf, sizeof buf) != 0)
            return false;
        return q.user_name == pw.pw_name && who->userMatches(static_cast<uid_t>(q.uid));
    }

    // Asks one schedd and passes its jobs on; false when it could not be asked.
    static bool relay(const string& name, QueryParms& q, QvStream& client, int& jobs)
    {
        Thread::ControlYield yield;
        QvConnection conn;
        if (!negotiator_connect_schedd(name, conn, 5, 120))
            return false;
        QvStream& s = *conn.stream();
        Element* e = &q;
        if (!conn.writeHeader(31, kToSchedd) || (s.setRouteFlag(kToSchedd), !s.route(e)) || !s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: cannot send the query to schedd %s.\n", name.data());
            return false;
        }
        s.decode();
        bool ended = false;
        for (;;) {
            Element* r = nullptr;
            if (!Element::route_decode(s, r))
                break;
            if (r->type() == QV_INTEGER) {
                Element::discard(r);
                ended = true;
                break;
            }
            if (Job* job = dynamic_cast<Job*>(r)) {
                job->get_ref("QueryRelay");
                client.setRouteFlag(kToClient);
                Element* out = job;
                if (client.route(out))
                    jobs++;
                job->rel_ref("QueryRelay");
            } else {
                Element::discard(r);
                break;
            }
        }
        if (ended) {
            s.skiprecord();
            negotiator_close_schedd(conn);
        } else {
            dprintfx(D_ALWAYS, "NEGOTIATOR: the answer of schedd %s broke off.\n", name.data());
            conn.close();
        }
        return ended;
    }
};

}  // namespace

int negotiator_query_relay(QvStream& s, Machine* m, void* data)
{
    return CommandDriver<QueryRelay>::run(s, m, data);
}
