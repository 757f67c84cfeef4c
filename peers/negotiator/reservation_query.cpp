// QueryReservations (211): the central-manager stand-in answers any authenticated caller with
// the reservations it holds, each as a copy carrying its current occurrence (a recurring
// reservation: the occurrence open now or the next one, as an object of its own named
// "<id>.<occurrence>"; a one-time reservation carries none).
//
// Request: a QueryParms element. Its flags select, every given one having to match:
//   0x1     all reservations
//   0x8     the owner is in list 0          0x10   the owning group is in list 1
//   0x40    a machine is in list 2 ("all": any machine)
//   0x800   the id is in list 7 (full form "host.N.r")
//   0x4000  a Meshvale base partition is in list 8 (none here: Meshvale is not built)
// Reply: the Reservation elements, then the integer element 9, in one record.
// Logged: "NEGOTIATOR: received QueryReservations (211) from <machine>: <n> reservation(s)."
#include "reservation_query.h"
#include "res_bind.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "cm_helpers.h"
#include "command_driver.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/peer_identity.h"
#include "qvapi/reservation.h"
#include "qvapi/thread.h"
#include "reservation_store.h"
#include "reservation_windows.h"
#include "stream.h"
#include "transaction.h"

namespace {

enum {
    kAll = 0x1,
    kUsers = 0x8,
    kGroups = 0x10,
    kHosts = 0x40,
    kIds = 0x800,
    kBasePartitions = 0x4000
};
const int kMostSkipped = 1000;

bool listed(const Vector<string>& list, const string& value)
{
    for (int i = 0; i < list.size(); i++)
        if (list[i] == value)
            return true;
    return false;
}

// Is machine m named by the list (exactly, or by its first label)?
bool host_listed(const Vector<string>& list, const string& m)
{
    std::string name = m.data();
    std::string shortName = name.substr(0, name.find('.'));
    for (int i = 0; i < list.size(); i++) {
        std::string h = list[i].data();
        if (h == "all" || h == name || h == shortName || h.substr(0, h.find('.')) == name)
            return true;
    }
    return false;
}

bool selected(Reservation* r, const QueryParms& q)
{
    int f = q.flags;
    if ((f & kBasePartitions) != 0)
        return false;
    if ((f & kIds) != 0 && !listed(q.lists[7], r->id))
        return false;
    if ((f & kUsers) != 0 && !listed(q.lists[0], r->owner))
        return false;
    if ((f & kGroups) != 0 && !listed(q.lists[1], r->group))
        return false;
    if ((f & kHosts) != 0) {
        bool any = false;
        for (int i = 0; i < r->machines.size() && !any; i++)
            any = host_listed(q.lists[2], r->machines[i]);
        if (!any)
            return false;
    }
    return (f & (kAll | kIds | kUsers | kGroups | kHosts)) != 0;
}

bool canceled(Reservation* r, int index)
{
    for (int i = 0; i < r->canceled_occurrences.size(); i++)
        if (r->canceled_occurrences[i] == index)
            return true;
    return false;
}

// Under the reservation lock: the copy to send, with its current occurrence.
Reservation* answer_copy(Reservation* r, time_t now)
{
    std::string body;
    if (!r->toSpoolBody(body))
        return nullptr;
    Reservation* c = Reservation::fromSpoolBody(body);
    if (c == nullptr || !r->recurring)
        return c;
    const RecurringSchedule& rs = r->recurringSchedule();
    // The occurrence open now, else the next one that is not cancelled (none before the first).
    time_t t = rs.nextOccurrence(std::max<time_t>(now - r->duration, static_cast<time_t>(r->start_time) - 1));
    int index = t == -1 ? -1 : negotiator_res_index_at(r, t);
    for (int n = 0; t != -1 && index >= 0 && canceled(r, index) && n < kMostSkipped; n++) {
        t = rs.nextOccurrence(t);
        index = t == -1 ? -1 : negotiator_res_index_at(r, t);
    }
    if (t == -1 || index < 0 || (r->expiration != -1 && t > r->expiration))
        return c;
    Reservation* o = Reservation::fromSpoolBody(body);
    if (o == nullptr)
        return c;
    o->id = string((std::string(r->id.data()) + "." + std::to_string(index)).c_str());
    o->recurring = 0;
    o->schedule = string();
    o->start_time = static_cast<int>(t);
    o->occurrence = index;
    o->get_ref("answer_copy");
    c->setFirstOccurrence(o);
    o->rel_ref("answer_copy");
    return c;
}

class QueryReservations : public InboundTransAction {
public:
    QueryReservations(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~QueryReservations() override {}

    void do_command() override
    {
        QvStream& s = *stream;
        QueryParms* q = new QueryParms;
        q->get_ref("QueryReservations");
        Element* target = q;
        s.decode();
        status = Element::route_decode(s, target) && s.skiprecord();
        const PeerIdentity* who = nullptr;
        if (Thread::origin_thread != nullptr)
            if (Thread* t = Thread::origin_thread->current())
                who = t->identity;
        int sent = 0;
        std::string note;
        if (!status) {
            note = " (request not decoded)";
        } else if (who == nullptr || !who->authenticated) {
            note = " (caller not authenticated)";
            status = 0;
        } else {
            std::vector<Reservation*> out;
            {
                std::lock_guard<std::mutex> g(negotiator_res_lock());
                time_t now = time(nullptr);
                for (auto& kv : negotiator_res_map())
                    if (selected(kv.second, *q))
                        if (Reservation* c = answer_copy(kv.second, now)) {
                            negotiator_res_fill_bound(kv.second, c);
                            out.push_back(c);
                        }
            }
            s.encode();
            for (Reservation* c : out) {
                Element* e = c;
                if (status && s.route(e))
                    sent++;
                else
                    status = 0;
                Element::discard(c);
            }
            Element* end = Element::allocate_int(9);
            status = status && s.route(end) && s.endofrecord(TRUE);
            Element::discard(end);
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: received QueryReservations (211) from %s: %d reservation(s)%s.\n",
                 peer_name(peer).c_str(), sent, note.c_str());
        q->rel_ref("QueryReservations");
    }
};

}  // namespace

void negotiator_register_reservation_query(QvNetProcess* p)
{
    p->registerCommand(211, "QueryReservations", CommandDriver<QueryReservations>::run);
}
