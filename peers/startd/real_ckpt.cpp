// Checkpoints through the real startd.
//
//   CkptOrder (94) from the step's schedd: one CkptParms element; relayed to the step's
//     starter on its command socket (the header and the element, no answer); reply 1 once the
//     starter took it, else 0.
//   CkptUpdate (93) from a starter: one CkptUpdateData element. A request (kind 0) is answered
//     1 for a step of this startd (0 otherwise) and reported to the schedd as the start of the
//     checkpoint (kind 1); the other kinds go to the schedd as they are. Only a request is
//     answered.
// The events go to the step's schedd on its report queue, behind the step's status reports.
// Log lines (STARTD_LOG):
//   "STARTD: received CkptOrder (94) for step <id> from <machine>: type <t> reply <n>."
//   "STARTD: received CkptUpdate (93) for step <id> from the starter: kind <k> rc <rc>."
#include <string>

#include "ckpt_order_read.h"
#include "ckpt_parms.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "real_mode.h"
#include "real_steps.h"
#include "sim_reports.h"
#include "stream.h"

namespace {

int reply_int(QvStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// The order on the starter's command socket: 1 written, 0 not.
int relay_order(pid_t pid, CkptParms* order, std::string& why)
{
    std::string comm = ConfigReader::process().get("COMM", "").data();
    std::string path = comm + "/." + std::to_string(static_cast<int>(pid)) + "_startd_sun";
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_STARTD;
    QvConnection conn;
    if (!conn.connectUnix(path.c_str(), 5, id)) {
        why = conn.error().data();
        return 0;
    }
    QvStream& s = *conn.stream();
    s.timeout_interval(30);
    unsigned int flag = (4u << 28) | (5u << 24) | 94u;
    int ok = conn.writeHeader(94, flag);
    if (ok) {
        s.setRouteFlag(flag);
        Element* e = order;
        ok = s.route(e) && s.endofrecord(TRUE);
    }
    if (conn.writeHeader(0, flag & 0xFF000000u))
        s.endofrecord(TRUE);
    conn.close();
    if (!ok)
        why = "the write failed";
    return ok ? 1 : 0;
}

}  // namespace

void real_ckpt_order(QvStream& s, const PeerIdentity* who, int& status)
{
    std::string from = who != nullptr ? std::string(who->machine.data()) : std::string("(unknown)");
    CkptParms* order = read_ckpt_order(s, from, status);
    if (order == nullptr)
        return;
    std::string id = order->step_id.data();
    pid_t pid = 0;
    std::string why = "the step is not known here";
    bool schedd = who != nullptr && who->authenticated && who->kind == PEER_KIND_SCHEDD &&
                  who->transport == PEER_TRANSPORT_TCP;
    if (!schedd) {
        why = "not a schedd";
    } else {
        std::lock_guard<std::mutex> g(real_steps_lock());
        RealStep* st = real_step(id);
        if (st != nullptr && qv_hostname_compare(st->schedd.c_str(), from.c_str()) != 0)
            why = "the step came from " + st->schedd;
        else if (st != nullptr && st->starter <= 0)
            why = "no starter runs";
        else if (st != nullptr)
            pid = st->starter;
    }
    int reply = pid > 0 ? relay_order(pid, order, why) : 0;
    dprintfx(D_ALWAYS, "STARTD: received CkptOrder (94) for step %s from %s: type %d reply %d%s%s.\n", id.c_str(),
             from.c_str(), order->ckptType(), reply, reply ? "" : ": ", reply ? "" : why.c_str());
    Element::discard(order);
    status = reply_int(s, reply);
}

void real_ckpt_update(QvStream& s, int& status)
{
    s.decode();
    Element* e = nullptr;
    CkptUpdateData* u = Element::route_decode(s, e) ? dynamic_cast<CkptUpdateData*>(e) : nullptr;
    if (u == nullptr || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "STARTD: cannot receive CkptUpdate (93) from the starter.\n");
        if (e != nullptr)
            Element::discard(e);
        status = 0;
        s.close_descriptor();
        return;
    }
    std::string id = u->step_id.data();
    dprintfx(D_ALWAYS, "STARTD: received CkptUpdate (93) for step %s from the starter: kind %d rc %d.\n", id.c_str(),
             u->event, u->return_code);
    CkptUpdateData* out = new CkptUpdateData();
    out->get_ref("startd ckpt");
    out->copyEvent(*u);
    bool request = u->event == CkptUpdateData::REQUEST;
    if (request)
        out->event = CkptUpdateData::START;
    int accepted = 0;
    {
        std::lock_guard<std::mutex> g(real_steps_lock());
        RealStep* st = real_step(id);
        if (st != nullptr && !st->schedd.empty()) {
            accepted = 1;
            SimReport r;
            r.code = 93;
            r.stepId = id;
            r.ckpt = out;
            sim_queue_report(st->schedd, r);
        }
    }
    out->rel_ref("startd ckpt");
    Element::discard(e);
    status = request ? reply_int(s, accepted) : 1;
}
