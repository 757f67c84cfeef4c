// qv_bind: the bind and unbind requests of the client API, sent to the central manager.
#include <cstdlib>
#include <string>
#include <vector>

#include "fair_share_client.h"
#include "qvapi/api.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/bind_api.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "qvapi/proc_id.h"
#include "qvapi/reservation_api.h"
#include "stream.h"

namespace {

// Hands the code back so that a caller can report and return in one statement. An error object
// already in *error stays, so the first failure reported wins; with a null error only the code
// gets out.
int fail(QvError** error, int code, const std::string& text)
{
    if (error != nullptr && *error == nullptr)
        *error = QvError::fromText(D_ALWAYS | D_NOHEADER, 1, nullptr, ("qv_bind: " + text + "\n").c_str());
    return code;
}

// "host.job[.step]" of a step word; false when it is not one.
bool full_step(const char* word, std::string& out)
{
    PROC_ID* id = ConvertToProcId(word);
    if (id == nullptr || id->host == nullptr)
        return false;
    out = std::string(id->host) + "." + std::to_string(id->job);
    // A negative step leaves the id at job level: host c1 and job 12 give "c1.12", while step 0
    // still gives "c1.12.0".
    if (id->step >= 0)
        out += "." + std::to_string(id->step);
    free(id->host);
    id->host = nullptr;
    return true;
}

// The full form of a reservation id (an occurrence keeps its number); false when it is none.
bool full_rid(const char* text, std::string& out)
{
    string id(text);
    int type = parseReservationIdType(text);
    if (type == QV_RID_OCCURRENCE) {
        // The occurrence number comes back through oid, apart from the id, and is joined on again
        // with a dot.
        int oid = -1;
        if (formFullRid(id, oid) < 0)
            return false;
        out = std::string(id.data()) + "." + std::to_string(oid);
        return true;
    }
    if (type == QV_RID_INVALID || formFullRid(id) < 0)
        return false;
    out = id.data();
    return true;
}

}  // namespace

int qv_bind(int, QvError** error, QV_bind_param* param)
{
    if (param == nullptr || param->jobsteplist == nullptr || param->jobsteplist[0] == nullptr)
        return fail(error, -1, "no job steps were given");
    std::vector<std::string> steps;
    // All words are converted before a connection is opened, so one bad word rejects the whole
    // request and nothing is sent.
    for (char** w = param->jobsteplist; *w != nullptr; w++) {
        std::string s;
        if (!full_step(*w, s))
            return fail(error, -1, std::string("\"") + *w + "\" is not a job step of the form [host.]jobid[.stepid]");
        steps.push_back(s);
    }
    std::string rid;
    // An unbind needs no reservation: rid stays empty but is still routed below, which keeps the
    // record layout the same for both requests.
    if (!param->unbind) {
        if (param->ID == nullptr || !full_rid(param->ID, rid))
            return fail(error, -1, std::string("\"") + (param->ID != nullptr ? param->ID : "") +
                                       "\" is not a reservation id");
    }
    // 0 passes too and goes out unchanged.
    if (param->binding_method != 0 && param->binding_method != 4 && param->binding_method != 8)
        return fail(error, -1, "the binding method must be 4 (firm) or 8 (soft)");

    ApiProcess* p = ApiProcess::obtain(error);
    // obtain was given error itself, so only the code is added here.
    if (p == nullptr)
        return -8;
    QvConnection conn;
    std::string why;
    if (!qv_client_connect_cm(conn, p, nullptr, QV_CODE_BIND_STEPS, why))
        return fail(error, -8, why);
    QvStream& s = *conn.stream();
    int wait = p->configured() ? ConfigReader::process().getInt("CENTRAL_MANAGER_TIMEOUT", 300) : 300;
    s.timeout_interval(wait > 0 ? wait : 300);
    s.encode();
    int unbind = param->unbind ? 1 : 0, method = param->binding_method, n = static_cast<int>(steps.size());
    string id(rid.c_str());
    // The step count goes ahead of the step strings, so the order of these fields is part of the
    // protocol. The first failing route stops the rest.
    bool sent = s.route(unbind) && s.route(id) && s.route(method) && s.route(n);
    for (size_t i = 0; sent && i < steps.size(); i++) {
        string step(steps[i].c_str());
        sent = s.route(step) != 0;
    }
    if (!sent || !s.endofrecord(TRUE)) {
        conn.close();
        return fail(error, -8, "cannot send the request to the central manager");
    }
    s.decode();
    int code = 0;
    string text;
    // Unlike the -8 above, -5 comes after the request went out, so the manager may already have
    // acted on it.
    if (!s.route(code) || !s.route(text)) {
        conn.close();
        return fail(error, -5, "the central manager did not answer");
    }
    s.skiprecord();
    conn.close();
    // Callers see 0 or a negative code: an answer of 3 becomes -1, while -6 would stay -6.
    if (code > 0)
        code = -1;
    if (code != 0)
        return fail(error, code, text.empty() ? std::string("the central manager refused the request") : text.data());
    return 0;
}
