// The records of ChangeReservation (232) and RemoveReservation (233), client to central
// manager, and their reply.
//
// 232: the reservation id (string), the item count (int), then per item its field code (int),
// its kind (int: 0 number, 1 text, 2 name list) and the value (int, string, or a Vector of
// strings). Start and expiration travel as numbers (epoch seconds), a job command file as the
// id of its submitted first step.
// 233: the Vectors of ids, owners, owning groups, machines and base partitions, then the
// begin and end of the window (int epoch seconds, -1 none).
// Reply to both: the return code (int) and a text telling why (string, "" on success), one
// record.
#ifndef QVAPI_RESERVATION_CHANGE_WIRE_H
#define QVAPI_RESERVATION_CHANGE_WIRE_H

#include <string>
#include <vector>

#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "qvapi/stand_in_codes.h"

class QvStream;

enum { QV_RESV_CHANGE_CODE = QV_CODE_CHANGE_RESERVATION, QV_RESV_REMOVE_CODE = QV_CODE_REMOVE_RESERVATION };
enum { QV_RESV_ITEM_NUMBER = 0, QV_RESV_ITEM_TEXT = 1, QV_RESV_ITEM_NAMES = 2 };
// More items than a request may carry.
enum { QV_RESV_MAX_ITEMS = 4096 };

struct QvResvChangeItem {
    int code = 0;
    int kind = QV_RESV_ITEM_NUMBER;
    int number = 0;
    string text;
    Vector<string> names;
};

// The kind of a field code's value on the wire; -1 for a code that is not a change item.
int qv_resv_item_kind(int code);
// "{code, value}": "{1, 30}", "{7, [node1, node2]}", "{25, 0 9 * * *}".
std::string qv_resv_item_text(const QvResvChangeItem& item);

// Encode or decode (by the stream's direction) the request; false when it failed or a decoded
// request is malformed.
bool qv_route_change_request(QvStream& s, string& id, std::vector<QvResvChangeItem>& items);

struct QvResvRemoveRequest {
    Vector<string> ids, users, groups, hosts, partitions;
    int begin = -1, end = -1;
    bool route(QvStream& s);
};

// The reply of both (encode or decode).
bool qv_route_resv_reply(QvStream& s, int& rc, string& why);

#endif
