// The answers daemons return to a waiting command process: ReturnData (201) on the "API"
// queue of the command's host at its port, within this cluster. An answer for a command of
// another cluster goes to the outbound schedd of that cluster as RemoteReturnCmd (136,
// remote_return.cpp), which passes it on to the command.
#include <cerrno>
#include <ctime>

#include "job_step.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/records.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/move_spool.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/remote_return.h"
#include "qvapi/submit_return.h"
#include "stream.h"
#include "transaction.h"

namespace {

// ReturnData (201, or 136 when an outbound schedd relays an answer from another cluster) to
// a waiting command: the answer element, then one int back. Three retries.
class ReturnDataOutboundTransaction : public OutboundTransAction {
public:
    ReturnDataOutboundTransaction(ReturnData* d, int code) : OutboundTransAction(code, 1), data_(d)
    {
        sender_kind = 2;
        receiver_kind = 8;
        data_->get_ref("ReturnDataOutboundTransaction");
    }
    ~ReturnDataOutboundTransaction() override { data_->rel_ref("ReturnDataOutboundTransaction"); }

    void do_command() override
    {
        status = 0;
        if (stream == nullptr)
            return;
        QvStream& s = *stream;
        s.encode();
        Element* e = data_;
        if (!s.route(e) || !s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "Cannot send ReturnData to %s port %d, errno=%d.\n", data_->desthostname.data(),
                     data_->socketport, errno);
            return;
        }
        s.decode();
        int ack = 0;
        if (!s.route(ack))
            return;
        s.skiprecord();
        status = 1;
    }

    _reinit_rc reInit(int) override
    {
        if (++tries_ <= 3)
            return REINIT_RETRY;
        dprintfx(D_ALWAYS, "ReturnData to %s port %d given up after %d attempts.\n", data_->desthostname.data(),
                 data_->socketport, tries_);
        return REINIT_GIVE_UP;
    }

private:
    ReturnData* data_;   // one reference
    int tries_ = 0;
};

}  // namespace

int qv_return_to_command(ReturnData* d, int code)
{
    Machine* m = d->desthostname.empty() ? nullptr : Machine::get_machine(d->desthostname.data());
    QvMachine* q = dynamic_cast<QvMachine*>(m);
    if (q == nullptr || d->socketport < 0) {
        if (m != nullptr)
            m->rel_ref("sendReturnData");
        dprintfx(D_ALWAYS, "%s: cannot return data to host %s port %d, machine object not found.\n", dprintf_command(),
                 d->desthostname.data(), d->socketport);
        return -1;
    }
    int rc = q->queueTransaction("API", d->socketport, new ReturnDataOutboundTransaction(d, code), 1, 0) ? 0 : -1;
    q->rel_ref("sendReturnData");
    return rc;
}

namespace {

int to_waiting_command(ReturnData* d)
{
    return qv_return_to_command(d, 201);
}

ReturnData* answer(int dataKind, int cmd, int rc, const string& text)
{
    ReturnData* d = new ReturnData();
    d->get_ref("answer");
    d->type = dataKind;
    d->cmd = cmd;
    d->rc = rc;
    d->messages = text;
    d->timestamp = static_cast<int>(time(nullptr));
    return d;
}

}  // namespace

int QvNetProcess::sendReturnData(ReturnData* data, const string& origCluster, const string& outboundSchedd)
{
    if (data == nullptr)
        return -1;
    dprintfx(D_TESSEL, "(TESSEL) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = %d "
             "flags = %d timestamp = %d\nmessages = %s\n",
             data->rc, data->desthostname.data(), data->socketport, data->type, data->cmd, data->flags,
             data->timestamp, data->messages.data());
    return qv_send_remote_return(data, origCluster, outboundSchedd);
}

int QvNetProcess::sendCmdReturnData(RemoteCmdParms* remote, int returnKind, int dataKind, int cmd, int rc,
                                    const string& text)
{
    if (remote == nullptr)
        return -1;
    ReturnData* d = answer(dataKind, cmd, rc, text);
    d->desthostname = remote->origcmdhost;
    d->socketport = remote->socketport;
    d->origcluster = remote->origcluster;
    int r = returnKind == 1 ? to_waiting_command(d) : sendReturnData(d, remote->origcluster, remote->localoutboundschedd);
    d->rel_ref("answer");
    return r;
}

int QvNetProcess::sendSubmitReturnData(Job* job, int returnType, int dataType, int cmd, int rc, const string& text)
{
    if (job == nullptr)
        return -1;
    // The answers of a job move go to the host of the waiting job-move command.
    ClusterInfo* ci = job->cluster_info;
    const bool moving = ci != nullptr && ci->moved == 1 && !ci->command_host.empty();
    const string dest = moving ? ci->command_host : job->submit_host;
    // The return address is the submitter's: within this cluster only a configured machine of
    // it and an unprivileged port.
    if (returnType == 1 &&
        (job->api_port < 1024 || job->api_port > 65535 || dest.empty() || qv_is_remote_machine(dest) ||
         ConfigReader::process().findStanza("machine", dest.data()) == nullptr)) {
        dprintfx(D_ALWAYS, "%s: the answer for job %s is not sent: host %s port %d is no return address of this "
                           "cluster.\n",
                 dprintf_command(), job->id.data(), dest.data(), job->api_port);
        return -1;
    }
    SubmitReturnData* d = new SubmitReturnData();
    d->get_ref("answer");
    d->type = dataType;
    d->cmd = cmd;
    d->rc = rc;
    d->messages = text;
    d->timestamp = static_cast<int>(time(nullptr));
    d->job_id = job->id;
    d->desthostname = dest;
    d->socketport = job->api_port;
    // The final answer of a move is marked: the outbound schedd that passes it on has the
    // job's old copy removed or released.
    if (moving && cmd == 143 && dataType == 1)
        d->flags = 1;
    // A job from another cluster answers through the outbound schedd that sent it.
    d->origcluster = ci != nullptr && !ci->submitting_cluster.empty() ? ci->submitting_cluster : job->submitting_cluster;
    string via = ci != nullptr ? ci->outbound_schedd_host : string();
    int r = returnType == 1 ? to_waiting_command(d) : sendReturnData(d, d->origcluster, via);
    d->rel_ref("answer");
    return r;
}

int QvNetProcess::sendMoveSpoolReturnData(Job* job, int returnType, int rc, const string& text, int port,
                                          const string& host, int finalFlag)
{
    if (returnType == 1)
        return qv_send_move_spool_return_data(job != nullptr ? job->id : string(), rc, text, port, host, finalFlag);
    ReturnData* d = answer(1, -1, rc, text);
    d->desthostname = host;
    d->socketport = port;
    d->flags = finalFlag;
    int r = sendReturnData(d, job != nullptr ? job->submitting_cluster : string(), string());
    d->rel_ref("answer");
    return r;
}

int qv_send_move_spool_return_data(const string& jobId, int rc, const string& text, int port, const string& host,
                                   int finalFlag)
{
    MoveSpoolReturnData* d = new MoveSpoolReturnData();
    d->get_ref("answer");
    d->type = 1;
    d->cmd = 156;
    d->rc = rc;
    d->messages = text;
    d->timestamp = static_cast<int>(time(nullptr));
    d->desthostname = host;
    d->socketport = port;
    d->flags = finalFlag;
    d->job_id = jobId;
    int r = to_waiting_command(d);
    d->rel_ref("answer");
    return r;
}
