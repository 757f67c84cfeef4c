// qv_run_scheduler: one scheduling cycle now (qvapi/admin_requests.h).
#include <string>

#include "fair_share_client.h"
#include "qvapi/admin_requests.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/net_framework.h"
#include "qvapi/stand_in_codes.h"
#include "stream.h"

namespace {

// Asks the central manager for one scheduling cycle over a single connection and turns its integer
// answer into a return code. The order is fixed: version check, configuration, connect, send, read
// the answer, closing record. Failures with a message go through fail, which hands back the code
// it was given, so a check can report and leave in one statement; it fills the error slot only
// while that is still null.
int fail(QvError** error, int code, const std::string& text)
{
    if (error != nullptr && *error == nullptr) {
        const char* cmd = dprintf_command();
        std::string line = (cmd != nullptr && *cmd ? std::string(cmd) + ": " : std::string()) + text + "\n";
        *error = QvError::fromText(D_ALWAYS | D_NOHEADER, 1, nullptr, line.c_str());
    }
    return code;
}

}  // namespace

int qv_run_scheduler(int version, QvError** error)
{
    if (version != 340)
        return fail(error, QV_ADMIN_REQ_BAD_ARGUMENT, "The interface version must be 340.");
    ApiProcess* p = ApiProcess::obtain(error);
    // ApiProcess::obtain was given the error slot itself, so this exit adds no text.
    if (p == nullptr)
        return QV_ADMIN_REQ_NO_CM;
    if (p == nullptr || !p->configured())
        return fail(error, QV_ADMIN_REQ_NO_CM, "Could not obtain configuration data.");
    QvConnection conn;
    std::string why;
    if (!qv_client_connect_cm(conn, p, nullptr, QV_CODE_RUN_SCHEDULER, why))
        return fail(error, QV_ADMIN_REQ_NO_CM, why + ".");
    QvStream& s = *conn.stream();
    if (!s.endofrecord(TRUE))
        return fail(error, QV_ADMIN_REQ_NO_CM, "The request could not be sent to the central manager.");
    s.decode();
    int answer = 0;
    if (!s.route(answer) || !s.skiprecord())
        return fail(error, QV_ADMIN_REQ_NO_CM, "The central manager's answer broke off.");
    // The answer is already read here, so failing to send this closing record does not change the
    // result.
    if (conn.writeHeader(0, (1u << 28) | (3u << 24)))
        s.endofrecord(TRUE);
    conn.close();
    if (answer != 1)
        return fail(error, QV_ADMIN_REQ_REFUSED, "Only a Quorvane administrator may start a scheduling cycle.");
    return 0;
}
