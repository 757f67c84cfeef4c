// qv_init_reservation_param and qv_make_reservation: the make request of the client API,
// sent to the local schedd as MakeReservationCmd (123).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/config_reader.h"
#include "qvapi/make_reservation_parms.h"
#include "qvapi/net_framework.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_api.h"
#include "host_file_read.h"
#include "job_file_submit.h"
#include "stream.h"

namespace {

std::string& submitted_job()
{
    static std::string* j = new std::string;
    return *j;
}

const int kMakeReservationCode = 123;
const unsigned int kToSchedd = (1u << 28) | (2u << 24);

int fail(QvError** error, int code, const std::string& text)
{
    if (error != nullptr && *error == nullptr)
        *error = QvError::fromText(D_ALWAYS | D_NOHEADER, 1, nullptr, ("qv_make_reservation: " + text + "\n").c_str());
    return code;
}

// The wire record of the command's request; a negative code with the error filled when the
// library refuses it.
int to_wire(QvError** error, const QV_make_reservation_param& in, QvMakeReservationParms& out)
{
    if (in.duration < 1)
        return fail(error, -1, "the duration must be at least one minute");
    out.duration = in.duration * 60;
    if (in.recurrence != nullptr) {
        if (in.recurrence->text == nullptr)
            return fail(error, -1, "the recurring schedule is empty");
        out.schedule = string(in.recurrence->text);
        out.start = 0;
        if (in.start_time != nullptr) {
            time_t t = cvt_dateTime_to_utc(in.start_time, nullptr);
            if (t < 0)
                return fail(error, -1, std::string("the start time \"") + in.start_time + "\" is not valid");
            out.start = static_cast<int>(t);
        }
        out.expiration = -1;
        if (in.expiration != nullptr) {
            time_t e = cvt_dateTime_to_utc(in.expiration, nullptr);
            if (e < 0)
                return fail(error, -1, std::string("the expiration \"") + in.expiration + "\" is not valid");
            out.expiration = static_cast<int>(e);
        }
    } else {
        if (in.start_time == nullptr)
            return fail(error, -1, "no start time");
        if (in.expiration != nullptr)
            return fail(error, -1, "a one-time reservation has no expiration");
        time_t t = cvt_start_to_utc(in.start_time);
        if (t < 0)
            return fail(error, -1, std::string("the start time \"") + in.start_time + "\" is not valid");
        out.start = static_cast<int>(t);
        out.expiration = -1;
    }
    if (in.data == nullptr)
        return fail(error, -1, "no machines were chosen");
    switch (in.data_type) {
    case RSV_NODE_COUNT:
        out.node_method = QV_RES_BY_COUNT;
        out.node_count = *static_cast<int*>(in.data);
        if (out.node_count < 1)
            return fail(error, -1, "the number of machines must be at least 1");
        break;
    case RSV_HOSTS:
        out.node_method = QV_RES_BY_HOSTS;
        for (char** h = static_cast<char**>(in.data); *h != nullptr; h++)
            out.hosts.insert(string(*h));
        if (out.hosts.size() == 0)
            return fail(error, -1, "the host list is empty");
        break;
    case RSV_HOST_FILE: {
        out.node_method = QV_RES_BY_HOSTS;
        std::string why;
        if (!read_host_file(static_cast<char*>(in.data), out.hosts, why))
            return fail(error, -1, why);
        break;
    }
    case RSV_JOBSTEP: {
        out.node_method = QV_RES_BY_STEP;
        // "jobid.stepid" names a job of the local schedd.
        std::string id = static_cast<char*>(in.data);
        int dots = 0;
        for (char c : id)
            dots += c == '.';
        if (dots < 1)
            return fail(error, -1, "the job step \"" + id + "\" is not of the form [host.]jobid.stepid");
        if (dots == 1) {
            const char* h = qv_local_hostname();
            id = std::string(h != nullptr ? h : "") + "." + id;
        }
        out.step_id = string(id.c_str());
        break;
    }
    case RSV_JOB_FILE:
        // Submitted by qv_make_reservation just before the request goes out; the request
        // then names the job's first step.
        out.node_method = QV_RES_BY_STEP;
        out.bind_job = 1;
        if (*static_cast<char*>(in.data) == '\0')
            return fail(error, -1, "no job command file");
        break;
    case RSV_MV_CNODES:
        return fail(error, -1, "Meshvale compute nodes are not supported by this build");
    default:
        return fail(error, -1, "unknown node selection " + std::to_string(in.data_type));
    }
    out.mode = in.mode;
    if (in.users != nullptr)
        for (char** u = in.users; *u != nullptr; u++)
            out.users.insert(string(*u));
    if (in.groups != nullptr)
        for (char** g = in.groups; *g != nullptr; g++)
            out.groups.insert(string(*g));
    if (in.group != nullptr)
        out.owning_group = string(in.group);
    return 0;
}

}  // namespace

const char* qv_make_reservation_job()
{
    return submitted_job().c_str();
}

int qv_init_reservation_param(int, QvError**, QV_make_reservation_param** parms)
{
    if (parms == nullptr || *parms == nullptr)
        return -1;
    memset(*parms, 0, sizeof(QV_make_reservation_param));
    (*parms)->mode = RESERVATION_FIRM_BINDING;
    return 0;
}

int qv_make_reservation(int, QvError** error, QV_make_reservation_param** parms)
{
    if (parms == nullptr || *parms == nullptr)
        return fail(error, -1, "no request");
    QV_make_reservation_param& in = **parms;
    QvMakeReservationParms* wire = new QvMakeReservationParms();
    wire->get_ref("qv_make_reservation");
    struct Release {
        QvMakeReservationParms* p;
        ~Release() { p->rel_ref("qv_make_reservation"); }
    } release{wire};
    int rc = to_wire(error, in, *wire);
    if (rc != 0)
        return rc;

    ApiProcess* p = ApiProcess::obtain(error);
    if (p == nullptr)
        return -10;
    string name, address;
    int port = 0;
    if (!p->scheddContact(nullptr, name, address, port))
        return fail(error, -10, "the local schedd's machine is not known");
    if (in.data_type == RSV_JOB_FILE) {
        std::string job, why;
        if (!qv_submit_job_file_for_reservation(static_cast<char*>(in.data), job, why))
            return fail(error, -1, why);
        submitted_job() = job;
        wire->step_id = string((job + ".0").c_str());
    }
    std::string dest = address.empty() ? std::string(name.data()) : std::string(address.data());
    QvSenderIdentity id = qv_sender_identity();
    id.kind = 1;
    QvConnection conn;
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{name, 2}, 5, id))
        return fail(error, -10, std::string("cannot connect to the schedd ") + name.data() + ": " + conn.error().data());
    QvStream& s = *conn.stream();
    int wait = p->configured() ? ConfigReader::process().getInt("CENTRAL_MANAGER_TIMEOUT", 300) : 300;
    s.timeout_interval(wait > 0 ? wait : 300);
    if (!conn.writeHeader(kMakeReservationCode, kToSchedd))
        return fail(error, -10, std::string("cannot send the request to the schedd ") + name.data());
    s.setRouteFlag(kToSchedd);
    Element* e = wire;
    if (!s.route(e) || !s.endofrecord(TRUE))
        return fail(error, -10, std::string("cannot send the request to the schedd ") + name.data());
    s.decode();
    int ack = 0;
    if (!s.route(ack)) {
        // The schedd waits for the central manager: the request may still be granted.
        conn.close();
        return -5;
    }
    int number = 0;
    string host;
    if (!s.skiprecord() || !s.route(number) || !s.route(host)) {
        conn.close();
        return ack != 0 ? ack : -5;
    }
    s.skiprecord();
    conn.close();
    if (ack != 0)
        return ack;
    std::string rid = std::string(host.data()) + "." + std::to_string(number) + ".r";
    char** ids = static_cast<char**>(calloc(2, sizeof(char*)));
    if (ids == nullptr || (ids[0] = strdup(rid.c_str())) == nullptr) {
        free(ids);
        return fail(error, -1, "out of memory");
    }
    if (in.ID != nullptr) {
        for (char** x = in.ID; *x != nullptr; x++)
            free(*x);
        free(in.ID);
    }
    in.ID = ids;
    return 0;
}
