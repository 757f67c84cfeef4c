// RemoveReservation (233): the reservations a client selects, by id ("all": every one the
// caller may remove) or by owner, owning group and machine (every given filter must match),
// are removed; with a time window, the occurrences of recurring ones active in it are
// cancelled instead (a one-time reservation active in it is removed), and an occurrence's id
// without a window cancels that occurrence. Replies: 0; -2 an id the caller may not remove;
// -6 an id this central manager does not hold (both change nothing); -1 a malformed request.
#include "reservation_requests.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "cm_helpers.h"
#include "command_driver.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_change_wire.h"
#include "reservation_store.h"
#include "reservation_windows.h"
#include "sched_model.h"
#include "stream.h"
#include "transaction.h"

namespace {

const int kMostCanceled = 10000;

struct Outcome {
    int rc = 0;
    std::string why;
    std::string removed, canceled;   // for the log line
};

bool listed(const Vector<string>& list, const std::string& value)
{
    for (int i = 0; i < list.size(); i++)
        if (value == list[i].data())
            return true;
    return false;
}

// Is one of r's machines named by hosts (exactly or by its first label; "all": any)?
bool uses_host(Reservation* r, const Vector<string>& hosts)
{
    if (listed(hosts, "all"))
        return r->machines.size() > 0;
    for (int i = 0; i < r->machines.size(); i++) {
        std::string m = r->machines[i].data();
        if (listed(hosts, m) || listed(hosts, m.substr(0, m.find('.'))))
            return true;
    }
    return false;
}

bool canceled_already(Reservation* r, int index)
{
    for (int i = 0; i < r->canceled_occurrences.size(); i++)
        if (r->canceled_occurrences[i] == index)
            return true;
    return false;
}

// Under the lock: the occurrences of recurring r active at or after from and starting at or
// before to (-1: no end), not cancelled yet; at most kMostCanceled.
Vector<int> occurrences_in(Reservation* r, time_t from, time_t to)
{
    Vector<int> out;
    const RecurringSchedule& rs = r->recurringSchedule();
    time_t t = rs.nextOccurrence(std::max<time_t>(from - r->duration, static_cast<time_t>(r->start_time) - 1));
    for (int n = 0; t != -1 && (to == -1 || t <= to) && n < kMostCanceled; n++) {
        if (r->expiration != -1 && t > r->expiration)
            break;
        int index = negotiator_res_index_at(r, t);
        if (index < 0)
            break;
        if (t + r->duration > from && !canceled_already(r, index))
            out.insert(index);
        t = rs.nextOccurrence(t);
    }
    return out;
}

struct Target {
    std::string rid;
    int occurrence;   // -1: the whole reservation
};

Outcome remove(InboundTransAction* t, const QvResvRemoveRequest& q)
{
    Outcome out;
    const bool admin = negotiator_res_caller_is_admin(t);
    const std::string who = negotiator_res_caller_name();
    if (who.empty() && !admin) {
        out.rc = -2;
        out.why = "the caller is not known";
        return out;
    }
    const bool all = q.ids.size() == 1 && std::string(q.ids[0].data()) == "all";
    if (q.partitions.size() > 0 || (all && q.ids.size() != 1)) {
        out.rc = -1;
        out.why = "the selection is not valid";
        return out;
    }
    const time_t now = time(nullptr);
    const bool window = q.begin != -1 || q.end != -1;
    const time_t from = q.begin != -1 ? q.begin : now;
    std::lock_guard<std::mutex> g(negotiator_res_lock());
    auto& map = negotiator_res_map();
    std::vector<Target> targets;
    if (q.ids.size() > 0 && !all) {
        for (int i = 0; i < q.ids.size(); i++) {
            int occ = -1;
            std::string rid = cut_occurrence_id(q.ids[i], occ).data();
            auto it = map.find(rid);
            if (it == map.end()) {
                out.rc = -6;
                out.why = "no reservation " + rid;
                return out;
            }
            if (!admin && who != it->second->owner.data()) {
                out.rc = -2;
                out.why = who + " may not remove " + rid + " of " + it->second->owner.data();
                return out;
            }
            if (occ >= 0 && !it->second->recurring) {
                out.rc = -1;
                out.why = rid + " is not a recurring reservation";
                return out;
            }
            targets.push_back({rid, occ});
        }
    } else {
        for (auto& kv : map) {
            Reservation* r = kv.second;
            if (!admin && who != r->owner.data())
                continue;
            if ((q.users.size() > 0 && !listed(q.users, r->owner.data())) ||
                (q.groups.size() > 0 && !listed(q.groups, r->group.data())) ||
                (q.hosts.size() > 0 && !uses_host(r, q.hosts)))
                continue;
            targets.push_back({kv.first, -1});
        }
    }
    for (const Target& tg : targets) {
        auto it = map.find(tg.rid);
        if (it == map.end())
            continue;   // named twice
        Reservation* r = it->second;
        Vector<int> cancel;
        bool whole = true;
        if (r->recurring && (window || tg.occurrence >= 0)) {
            whole = false;
            if (window)
                cancel = occurrences_in(r, from, q.end);
            else if (!canceled_already(r, tg.occurrence))
                cancel.insert(tg.occurrence);
        } else if (window) {
            // A one-time reservation goes when its window meets the one given.
            whole = r->start_time + r->duration > from && (q.end == -1 || r->start_time <= q.end);
            if (!whole)
                continue;
        }
        std::string schedd = negotiator_res_schedd_of(tg.rid);
        if (whole) {
            map.erase(it);
            negotiator_res_removed().insert(tg.rid);
            negotiator_res_send_remove(tg.rid, schedd, static_cast<int>(now), 0, Vector<int>());
            negotiator_res_unbind_steps(tg.rid);
            r->rel_ref("reservations");
            out.removed += (out.removed.empty() ? "" : " ") + tg.rid;
            continue;
        }
        if (cancel.size() == 0)
            continue;
        std::string list;
        for (int i = 0; i < cancel.size(); i++) {
            r->canceled_occurrences.insert(cancel[i]);
            list += (i ? "," : "") + std::to_string(cancel[i]);
        }
        r->update_count++;
        negotiator_res_send_remove(tg.rid, schedd, static_cast<int>(now), 1, cancel);
        out.canceled += (out.canceled.empty() ? "" : "; ") + tg.rid + " " + list;
    }
    return out;
}

class RemoveReservationRequest : public InboundTransAction {
public:
    RemoveReservationRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~RemoveReservationRequest() override {}
    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        QvResvRemoveRequest q;
        if (!q.route(s) || !s.skiprecord()) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: received RemoveReservation (233) from %s (incomplete).\n",
                     negotiator_res_caller_name().c_str());
            status = 0;
            s.close_descriptor();
            return;
        }
        Outcome out = remove(this, q);
        if (out.rc == 0)
            sched_trigger();
        dprintfx(D_ALWAYS, "NEGOTIATOR: received RemoveReservation (233) from %s: reply %d, removed [%s], canceled [%s] %s.\n",
                 negotiator_res_caller_name().c_str(), out.rc, out.removed.c_str(), out.canceled.c_str(),
                 out.why.c_str());
        s.encode();
        string why(out.why.c_str());
        int rc = out.rc;
        if (!qv_route_resv_reply(s, rc, why) || !s.endofrecord(TRUE))
            status = 0;
    }
};

}  // namespace

void negotiator_register_reservation_remove(QvNetProcess* p)
{
    p->registerCommand(QV_RESV_REMOVE_CODE, "RemoveReservation", CommandDriver<RemoveReservationRequest>::run);
}
