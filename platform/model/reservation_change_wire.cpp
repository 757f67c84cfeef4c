// The records of ChangeReservation (232) and RemoveReservation (233).
#include "qvapi/reservation_change_wire.h"

#include "qvapi/reservation_api.h"
#include "stream.h"

// Moves reservation change and removal records through a stream and renders one change item as
// text. An item's code fixes its kind, and the kind picks the member that holds the value: a
// number, one text or a list of names. The routing functions serve both directions, so the order
// of their route calls is the wire layout and both ends must keep to it.
int qv_resv_item_kind(int code)
{
    switch (code) {
    case RSV_START:
    case RSV_START_SHIFT:
    case RSV_DURATION:
    case RSV_DURATION_SHIFT:
    case RSV_NODE_COUNT:
    case RSV_NODE_COUNT_SHIFT:
    case RSV_SHARED:
    case RSV_REMOVE_ON_IDLE:
    case RSV_MV_CNODES:
    case RSV_BINDING:
    case RSV_EXPIRATION:
    case RSV_ONE_OCCURRENCE:
        return QV_RESV_ITEM_NUMBER;
    case RSV_JOBSTEP:
    case RSV_JOB_FILE:
    case RSV_OWNER:
    case RSV_OWNER_GROUP:
    case RSV_RECURRENCE:
        return QV_RESV_ITEM_TEXT;
    case RSV_HOSTS:
    case RSV_HOSTS_ADD:
    case RSV_HOSTS_REMOVE:
    case RSV_USERS:
    case RSV_USERS_ADD:
    case RSV_USERS_REMOVE:
    case RSV_GROUPS:
    case RSV_GROUPS_ADD:
    case RSV_GROUPS_REMOVE:
    case RSV_HOST_FILE:
        return QV_RESV_ITEM_NAMES;
    default:
        return -1;
    }
}

std::string qv_resv_item_text(const QvResvChangeItem& item)
{
    std::string v;
    switch (item.kind) {
    case QV_RESV_ITEM_NUMBER:
        v = std::to_string(item.number);
        break;
    case QV_RESV_ITEM_TEXT:
        v = item.text.data();
        break;
    default:
        v = "[";
        // The separator goes before each name but the first: an item of code 5 with names a and b
        // gives {5, [a, b]}, an empty list gives {5, []}.
        for (int i = 0; i < item.names.size(); i++)
            v += (i ? ", " : "") + std::string(item.names[i].data());
        v += "]";
    }
    return "{" + std::to_string(item.code) + ", " + v + "}";
}

bool qv_route_change_request(QvStream& s, string& id, std::vector<QvResvChangeItem>& items)
{
    int n = static_cast<int>(items.size());
    if (!s.route(id) || !s.route(n))
        return false;
    // A decoded count comes from the peer, so it is bounded before it sizes the vector. Clearing
    // first makes every item start fresh instead of keeping an earlier value.
    if (s.isDecoding()) {
        if (n < 0 || n > QV_RESV_MAX_ITEMS)
            return false;
        items.clear();
        items.resize(static_cast<size_t>(n));
    }
    for (QvResvChangeItem& it : items) {
        if (!s.route(it.code) || !s.route(it.kind))
            return false;
        // The kind must agree with the code before the value is routed, because the kind alone
        // decides which member the next bytes belong to.
        if (qv_resv_item_kind(it.code) != it.kind)
            return false;
        bool ok = it.kind == QV_RESV_ITEM_NUMBER ? s.route(it.number) != 0
                  : it.kind == QV_RESV_ITEM_TEXT ? s.route(it.text) != 0
                                                 : it.names.route(s) != 0;
        if (!ok)
            return false;
    }
    return true;
}

bool QvResvRemoveRequest::route(QvStream& s)
{
    return ids.route(s) && users.route(s) && groups.route(s) && hosts.route(s) && partitions.route(s) &&
           s.route(begin) && s.route(end);
}

bool qv_route_resv_reply(QvStream& s, int& rc, string& why)
{
    return s.route(rc) && s.route(why);
}
