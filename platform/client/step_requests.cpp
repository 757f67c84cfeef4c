// The job-step requests of the client API: qv_modify (35) and qv_preempt_jobs (Preempt 208)
// to the central manager, answered with an int and a text; and the favor (Favor 207) and
// priority (38) command objects.
#include "qvapi/step_request_api.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fair_share_client.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/cancel_parms.h"
#include "qvapi/commands.h"
#include "qvapi/config_reader.h"
#include "qvapi/modify_parms.h"
#include "qvapi/net_framework.h"
#include "qvapi/proc_id.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/stand_in_codes.h"
#include "qvapi/step_request_parms.h"
#include "records.h"
#include "stream.h"

namespace {

// Sends the client API's step requests to the central manager and turns the answers into return
// codes and error texts. qv_modify and qv_preempt_jobs check their arguments, get the process
// object from client, build a reference-counted parameter object and pass it to request, which
// adds the caller, sends it and reads back a code and a text. When QV_CLUSTER_LIST names another
// cluster, qv_modify takes qv_remote_modify instead. The favor and priority commands hand their
// parameter objects to sendToCm, and only for the central manager daemon.
const int kMaxText = 4096;

// The first error wins: a slot that is already filled is left alone, so a later, more general text
// cannot replace the detailed one. The code is returned in either case.
int fail(QvError** error, int code, const std::string& text)
{
    if (error != nullptr && *error == nullptr) {
        const char* cmd = dprintf_command();
        std::string line = (cmd != nullptr && *cmd ? std::string(cmd) + ": " : std::string()) + text + "\n";
        *error = QvError::fromText(D_ALWAYS | D_NOHEADER, 1, nullptr, line.c_str());
    }
    return code;
}

// Reuses the process object if there is one. Otherwise create may throw a QvError, which is turned
// into a null return here: it passes to the caller when the slot is free and is deleted when it is
// not.
ApiProcess* client(QvError** error)
{
    if (ApiProcess::theApiProcess != nullptr)
        return ApiProcess::theApiProcess;
    try {
        return ApiProcess::create(1);
    } catch (QvError* x) {
        if (error != nullptr && *error == nullptr)
            *error = x;
        else
            delete x;
        return nullptr;
    }
}

void fill_caller(CmdParms* p)
{
    p->uid = static_cast<int>(getuid());
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(1024));
    // The buffer goes in by address and may be replaced, so the free below works on whatever buf
    // holds then. The name is taken before that, as it can point into the buffer; after a failed
    // lookup user_name keeps its old value.
    if (buf != nullptr && getpwuid_qv(getuid(), &pw, &buf, 1024) == 0)
        p->user_name = pw.pw_name;
    free(buf);
    p->host_name = qv_local_hostname();
}

// Sends parms with code; the central manager's code and text. -6 when no answer came.
int request(ApiProcess* p, int code, CmdParms* parms, std::string& text, QvError** error)
{
    if (p == nullptr || !p->configured())
        return fail(error, -6, "Could not obtain configuration data.");
    // Filled in here so that each request carries the caller's uid, user and host, whatever the
    // calling function has set.
    fill_caller(parms);
    QvConnection conn;
    std::string why;
    if (!qv_client_connect_cm(conn, p, nullptr, code, why))
        return fail(error, -6, why + ".");
    QvStream& s = *conn.stream();
    // The routing call is given an Element pointer variable, which a CmdParms pointer cannot stand
    // for directly.
    Element* e = parms;
    if (!s.route(e) || !s.endofrecord(TRUE))
        return fail(error, -6, "The request could not be sent to the central manager.");
    s.decode();
    int answer = 0;
    string reply;
    if (!s.route(answer) || !s.route(reply) || !s.skiprecord())
        return fail(error, -6, "The central manager's answer broke off.");
    if (conn.writeHeader(0, (1u << 28) | (3u << 24)))
        s.endofrecord(TRUE);
    conn.close();
    // Set only after a complete answer, so a caller sees an empty text on the -6 paths, which have
    // already reported their own.
    text = reply.data();
    return answer;
}

// The value of one modification as its element; NULL when the code is unknown or the value
// missing or too long.
Element* modification_value(const QvModifyParam* m)
{
    // The type alone decides how data is read: as an int, a long long or a C string. The casts
    // check nothing, so the caller's data has to fit the code.
    if (m == nullptr || m->data == nullptr)
        return nullptr;
    switch (m->type) {
    case 1: case 3: case 6: case 7: case 8: case 10: case 12: case 18:
        return Element::allocate_int(*static_cast<int*>(m->data));
    case 2:
        return Element::allocate_int64(*static_cast<long long*>(m->data));
    case 4: case 5: case 9: case 11: case 13: case 14: case 15: case 16: case 17: case 19: case 20: case 21: {
        const char* text = static_cast<const char*>(m->data);
        // A text of exactly 4096 characters still passes; 4097 gives null.
        if (strlen(text) > kMaxText)
            return nullptr;
        return Element::allocate_string(text);
    }
    default: return nullptr;
    }
}

// QV_CLUSTER_LIST names another cluster than this one.
bool other_cluster(std::string& name)
{
    const char* list = getenv("QV_CLUSTER_LIST");
    if (list == nullptr || *list == '\0')
        return false;
    name = list;
    // With no local cluster known, a named one counts as another. The whole value of the variable
    // is compared as one name.
    QvCluster* local = QvConfig::this_cluster;
    return local == nullptr || !(local->name == list);
}

// "[host.]job[.step]" as a full step ("host.job.step") or job ("host.job") id; false when
// the word is not an id.
bool full_id(const char* word, std::string& out, bool& step)
{
    PROC_ID* id = ConvertToProcId(word);
    if (id == nullptr || id->host == nullptr)
        return false;
    // Host "hosta", job 7 and step 2 give "hosta.7.2" with step true; a negative step gives
    // "hosta.7" with step false.
    out = std::string(id->host) + "." + std::to_string(id->job);
    step = id->step >= 0;
    if (step)
        out += "." + std::to_string(id->step);
    // The host has been copied into out by now; setting the pointer to null keeps the id from
    // referring to freed memory.
    free(id->host);
    id->host = nullptr;
    return true;
}

// A modify of a step of another cluster (its user mapped there): 0 when that cluster's
// central manager took it, -2 with text made of its lists when it refused it, -1 when the
// request went nowhere (the answers' texts are printed as they come).
int qv_remote_modify(QvModifyParms* parms, const std::string& cluster, std::string& text)
{
    ReturnData* last = nullptr;
    int r = sendRemoteCommand(parms, const_cast<char*>(cluster.c_str()), &last);
    // The cast gives null for no answer or one of another type, so only a real modify answer with
    // code -2 can turn the result into a refusal.
    ModifyReturnData* m = dynamic_cast<ModifyReturnData*>(last);
    int rc = r == 1 ? 0 : -1;
    if (m != nullptr && m->rc == -2) {
        rc = -2;
        std::string codes, steps;
        for (int i = 0; i < m->codes.size(); i++)
            codes += (i > 0 ? " " : "") + std::to_string(m->codes[i]);
        for (int i = 0; i < m->step_ids.size(); i++)
            steps += std::string(i > 0 ? " " : "") + m->step_ids[i].data();
        // Codes 3 and 6 for steps a.1.0 and a.1.1 read "refused modification 3 6 of a.1.0 a.1.1.",
        // followed by the reasons.
        text = "The central manager in cluster " + cluster + " refused modification " + codes + " of " + steps + ".";
        for (int i = 0; i < m->reasons.size(); i++)
            text += std::string(" ") + m->reasons[i].data();
    }
    // Released only now, because m points to the same object and its lists were needed for the
    // text.
    if (last != nullptr)
        last->rel_ref("sendRemoteCommand");
    return rc;
}

}  // namespace

int qv_modify(int, QvError** error, QvModifyParam** modifications, char** steps)
{
    if (modifications == nullptr || modifications[0] == nullptr || steps == nullptr || steps[0] == nullptr)
        return fail(error, -1, "No modification or no job step was given.");
    ApiProcess* p = client(error);
    if (p == nullptr)
        return -6;
    std::string cluster;
    bool remote = other_cluster(cluster);
    QvModifyParms* parms = new QvModifyParms();
    // The matching release stands after both loops and the sending, so the code between records a
    // failure in rc instead of returning.
    parms->get_ref("qv_modify");
    int rc = 0;
    // Both lists end at a null pointer. The first invalid value ends the loop, and then nothing is
    // sent.
    for (QvModifyParam** m = modifications; *m != nullptr && rc == 0; m++) {
        Element* v = modification_value(*m);
        if (v == nullptr)
            rc = fail(error, -1, "Modification " + std::to_string((*m)->type) + " has no valid value.");
        else
            parms->add((*m)->type, v);
    }
    for (char** s = steps; *s != nullptr && rc == 0; s++)
        parms->step_ids.insert(string(*s));
    std::string text;
    if (rc == 0 && remote)
        rc = qv_remote_modify(parms, cluster, text);
    else if (rc == 0)
        rc = request(p, 35, parms, text, error);
    parms->rel_ref("qv_modify");
    // The text is passed on whatever rc is, so a successful call can also leave a text in error;
    // the return value tells the outcome.
    if (!text.empty())
        fail(error, rc, text);
    return rc;
}

// The position in the list is the method number, with case ignored: "RM" gives 2. Null and unknown
// words give -1.
int preemptMethodEnum(const char* word)
{
    static const char* const words[] = {"su", "vc", "rm", "sh", "uh"};
    if (word == nullptr)
        return -1;
    for (int i = 0; i < 5; i++)
        if (strcasecmp(word, words[i]) == 0)
            return i;
    return -1;
}

int qv_preempt_jobs(int, QvError** error, QvPreemptParam** requests)
{
    if (requests == nullptr || requests[0] == nullptr)
        return fail(error, -1, "No preempt request was given.");
    ApiProcess* p = client(error);
    if (p == nullptr)
        return -6;
    // Requests are sent one at a time and the first failure ends the call, so those before it have
    // already reached the central manager.
    for (QvPreemptParam** r = requests; *r != nullptr; r++) {
        const QvPreemptParam& q = **r;
        if ((q.type != 0 && q.type != 1) || q.method < -1 || q.method > QV_PREEMPT_UH)
            return fail(error, -1, "The preempt request has an unknown type or method.");
        QvPreemptParms* parms = new QvPreemptParms();
        parms->get_ref("qv_preempt_jobs");
        parms->request = q.type;
        parms->method = q.method;
        qv_copy_string_array(q.user_list, parms->users);
        qv_copy_string_array(q.host_list, parms->hosts);
        int rc = 0;
        for (char** j = q.job_list; j != nullptr && *j != nullptr && rc == 0; j++) {
            std::string id;
            bool step = false;
            if (!full_id(*j, id, step))
                rc = fail(error, -1, std::string("\"") + *j + "\" is not a valid job or job step id.");
            else
                (step ? parms->steps : parms->jobs).insert(string(id.c_str()));
        }
        // Job or step ids are enough as a selection; the defaults below apply only when there are
        // none.
        bool byIds = parms->steps.size() > 0 || parms->jobs.size() > 0;
        if (rc == 0 && !byIds && parms->users.size() == 0 && parms->hosts.size() == 0)
            rc = fail(error, -1, "The preempt request selects no job step.");
        // With users but no hosts, the request is limited to this machine's own entry in schedds.
        if (rc == 0 && !byIds && parms->hosts.size() == 0)
            parms->schedds.insert(string(qv_local_hostname()));
        // With hosts alone, the caller becomes the user. fill_caller has to run before this
        // insert, although request calls it again, because user_name is needed now.
        if (rc == 0 && !byIds && parms->users.size() == 0) {
            fill_caller(parms);
            parms->users.insert(parms->user_name);
        }
        std::string text;
        if (rc == 0)
            rc = request(p, QV_CODE_PREEMPT, parms, text, error);
        parms->rel_ref("qv_preempt_jobs");
        if (!text.empty())
            fail(error, rc, text);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// For a daemon other than the central manager nothing is sent and the result is 0.
int QvFavorjobCommand::sendTransaction(QvFavorjobParms* parms, int daemon)
{
    return daemon == QV_DAEMON_CM ? sendToCm(QV_CODE_FAVOR, parms) : 0;
}

int QvFavoruserCommand::sendTransaction(QvFavoruserParms* parms, int daemon)
{
    return daemon == QV_DAEMON_CM ? sendToCm(QV_CODE_FAVOR, parms) : 0;
}

int QvPrioCommand::sendTransaction(QvPrioParms* parms, int daemon, char*)
{
    return daemon == QV_DAEMON_CM ? sendToCm(QV_PRIO_CODE, parms) : 0;
}
