// The central manager's checkpoint order: one CkptParms element of origin 3 (nobody waits for
// its outcome: waiting port -1), sent to the step's schedd as CkptOrder (94); the schedd
// answers 1 once it read the order. This is the order the central manager gives before it
// vacates a step (type 5).
//
// Log line: "NEGOTIATOR: sent CkptOrder (94) type <type> for step <id> to <schedd>: reply <n>."
// (-100: the schedd could not be reached).
#include "ckpt_trigger.h"

#include <cerrno>
#include <cstdlib>

#include "ckpt_parms.h"
#include "job_remove.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/net_framework.h"
#include "qvapi/thread.h"
#include "schedds.h"
#include "stream.h"

namespace {

const int kCkptOrder = 94;

int send_order(const std::string& schedd, const std::string& id, int type)
{
    Thread::ControlYield yield;
    CkptParms* p = new CkptParms();
    p->get_ref("negotiator_ckpt_trigger");
    p->step_id = id.c_str();
    p->ckpt_type_ = type;
    p->origin = 3;
    p->user_name = negotiator_caller_user().c_str();
    QvConnection conn;
    int reply = -100;
    if (negotiator_connect_schedd(string(schedd.c_str()), conn, 5, 60)) {
        QvStream& s = *conn.stream();
        Element* e = p;
        if (conn.writeHeader(kCkptOrder, negotiator_to_schedd(kCkptOrder)) && s.route(e) && s.endofrecord(TRUE)) {
            s.decode();
            int r = 0;
            if (s.route(r) && s.skiprecord())
                reply = r;
        }
        negotiator_close_schedd(conn);
    }
    p->rel_ref("negotiator_ckpt_trigger");
    dprintfx(D_ALWAYS, "NEGOTIATOR: sent CkptOrder (94) type %d for step %s to %s: reply %d.\n", type, id.c_str(),
             schedd.c_str(), reply);
    return reply;
}

}  // namespace

bool negotiator_ckpt_trigger(int code, const std::string& id, const std::vector<std::string>& args, bool admin,
                             const std::string& unknownSchedd, int* reply)
{
    if (code != kCkptOrder)
        return false;
    if (!admin) {
        *reply = -3;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    long type = args.size() == 1 ? strtol(args[0].c_str(), &end, 10) : 0;
    if (args.size() != 1 || errno != 0 || end == nullptr || *end != '\0' || type < 1 || type > 6) {
        *reply = -2;
        return true;
    }
    bool owner = false;
    std::string schedd = negotiator_step_schedd(id, std::string(), owner, unknownSchedd);
    int r = send_order(schedd, id, static_cast<int>(type));
    *reply = r == -100 ? -4 : r;
    return true;
}
