// The flat fan-out of HierarchicalCommunique: one connection per destination startd.
#include "qvapi/hier_communique.h"

#include <cstring>

#include "hier_data.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "qvapi/thread.h"
#include "stream.h"

namespace {

const int kConnectTimeout = 5;    // seconds
const int kStreamTimeout = 30;    // seconds for the reply

}  // namespace

HierarchicalCommunique::HierarchicalCommunique(int senderKind, int receiverKind, int flags)
    : sender_kind_(senderKind), receiver_kind_(receiverKind), flags_(flags), port_(0),
      originator_(), dest_(), data_(nullptr), step_id_(), command_(0), dispatch_time_(0)
{
}

HierarchicalCommunique::~HierarchicalCommunique()
{
    if (data_ != nullptr)
        data_->rel_ref("HierarchicalCommunique::~HierarchicalCommunique");
}

void HierarchicalCommunique::destination(Vector<string>& machines)
{
    for (int i = 0; i < machines.size(); i++)
        dest_.push_back(machines[i]);
}

void HierarchicalCommunique::destination(string& machine)
{
    dest_.push_back(machine);
}

void HierarchicalCommunique::data(HierarchicalData* d)
{
    if (d != nullptr)
        d->get_ref("HierarchicalCommunique::data");
    if (data_ != nullptr)
        data_->rel_ref("HierarchicalCommunique::data");
    data_ = d;
}

void HierarchicalCommunique::jobCommand(const string& stepId, int command, int dispatchTime)
{
    step_id_ = stepId;
    command_ = command;
    dispatch_time_ = dispatchTime;
}

int HierarchicalCommunique::errorCount() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(errors_.size());
}

int HierarchicalCommunique::getErrorMachine(int i, string& name, int& error) const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (i < 0 || i >= static_cast<int>(errors_.size()))
        return 0;
    name = errors_[i].first;
    error = errors_[i].second;
    return 1;
}

const char* HierarchicalCommunique::hicErrorString(int error)
{
    if (error & HIC_ERROR_NOT_REACHED)
        return "startd could not be reached";
    if (error & HIC_ERROR_REFUSED)
        return "startd refused the command";
    if (error & HIC_ERROR_LOST)
        return "connection lost during delivery";
    return "no error";
}

// 0 when delivered, else the error bits.
int HierarchicalCommunique::sendOne(const string& machine)
{
    int port = port_;
    if (port <= 0)
        port = ConfigReader::process().getInt("STARTD_STREAM_PORT", 9611);
    string official, address;
    qv_names_resolve(machine.data(), official, address);
    string dest = address.empty() ? machine : address;
    QvSenderIdentity id = qv_sender_identity();
    if (sender_kind_ > 0)
        id.kind = sender_kind_;
    QvConnection conn;
    QvReceiver to{machine, receiver_kind_ > 0 ? receiver_kind_ : static_cast<int>(PEER_KIND_STARTD)};
    if (!conn.connectTcp(dest.data(), port, to, kConnectTimeout, id)) {
        dprintfx(D_ALWAYS, "HierarchicalCommunique: cannot connect to the startd on %s: %s\n",
                 machine.data(), conn.error().data());
        return HIC_ERROR_NOT_REACHED;
    }
    unsigned int flag = (static_cast<unsigned int>(id.kind) << 28) |
                        ((static_cast<unsigned int>(receiver_kind_) << 24) & 0x0F000000u) |
                        QV_HIERARCHICAL_CMD;
    QvStream* s = conn.stream();
    s->timeout_interval(kStreamTimeout);
    if (!conn.writeHeader(QV_HIERARCHICAL_CMD, flag))
        return HIC_ERROR_NOT_REACHED;
    s->encode();
    int command = command_;
    int when = dispatch_time_;
    string step = step_id_;
    if (!(s->route(command) && s->route(step) && s->route(when) && s->endofrecord(TRUE)))
        return HIC_ERROR_LOST;
    s->decode();
    int reply = 0;
    if (!(s->route(reply) && s->skiprecord()))
        return HIC_ERROR_LOST;
    if (reply != 1)
        return HIC_ERROR_REFUSED;
    // End of transmission.
    if (conn.writeHeader(0, 0)) {
        s->encode();
        s->endofrecord(TRUE);
    }
    return 0;
}

int HierarchicalCommunique::send()
{
    for (const string& m : dest_) {
        int err = sendOne(m);
        if (err == 0) {
            dprintfx(D_FULLDEBUG, "HierarchicalCommunique: command %d for step %s sent to %s.\n",
                     command_, step_id_.data(), m.data());
            continue;
        }
        dprintfx(D_ALWAYS, "HierarchicalCommunique: command %d for step %s not delivered to %s: %s.\n",
                 command_, step_id_.data(), m.data(), hicErrorString(err));
        std::lock_guard<std::mutex> lock(mu_);
        errors_.push_back(std::make_pair(m, err));
    }
    int failed = errorCount();
    if (failed > 0 && data_ != nullptr)
        data_->reportFailure();
    return failed;
}

void HierarchicalCommunique::threadBody(void* self, void*)
{
    HierarchicalCommunique* hc = static_cast<HierarchicalCommunique*>(self);
    hc->send();
    delete hc;
}

int HierarchicalCommunique::rootSend()
{
    static char name[] = "HierarchicalCommunique::rootSend";
    int rc = Thread::start(ThreadAttrs::defaults(), &HierarchicalCommunique::threadBody, this,
                           nullptr, 0, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "HierarchicalCommunique: cannot start the sender thread: %s\n",
                 strerror(-rc));
        return 0;
    }
    return 1;
}
