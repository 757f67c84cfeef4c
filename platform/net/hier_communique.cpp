// The flat fan-out of HierarchicalCommunique: one connection per destination startd.
#include "qvapi/hier_communique.h"

#include <cstring>

#include "hier_data.h"
#include "net_internal.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "qvapi/thread.h"
#include "stream.h"

namespace {

// Delivers one HierarchicalData payload to the machines in dest_, one connection after another,
// and gathers those that failed. A caller sets the data and the destinations, then calls send
// directly or through rootSend, which runs it on a new thread. For each machine sendOne connects,
// writes the header and body, reads a one-integer reply and ends the transmission. Errors collect
// in the payload itself, whose reportFailure runs once after the loop.
const int kConnectTimeout = 5;    // seconds
const int kStreamTimeout = 30;    // seconds for the reply

// The sub-type number must agree with the class dynamic_cast finds, so the downcast in
// qv_decode_hier_payload follows a checked type.
bool is_payload(Element* e)
{
    if (e == nullptr || e->type() != QV_CONTEXT)
        return false;
    Context* c = static_cast<Context*>(e);
    switch (c->sub_type()) {
    case 149: return dynamic_cast<JobStartOrder*>(c) != nullptr;
    case 150: return dynamic_cast<HierJobCmd*>(c) != nullptr;
    case 151: return dynamic_cast<HierMasterPort*>(c) != nullptr;
    default: return false;
    }
}

}  // namespace

HierarchicalData* qv_decode_hier_payload(QvStream& s)
{
    Element* e = nullptr;
    if (!Element::route_decode(s, e))
        return nullptr;
    if (!is_payload(e)) {
        // An element that decoded well but has the wrong type is disposed of here, since the
        // caller gets null and could not do it.
        Element::discard(e);
        return nullptr;
    }
    HierarchicalData* d = static_cast<HierarchicalData*>(static_cast<Context*>(e));
    // This reference goes to the caller, which must drop it with rel_ref.
    d->get_ref("HierarchicalData* qv_decode_hier_payload(QvStream&)");
    return d;
}

// The originator comes before the payload in both directions. After decoding, d is either null or
// carries a reference that the caller must release.
int HierarchicalCommunique::routeBody(QvStream& s, string& originator, HierarchicalData*& d)
{
    if (s.isEncoding()) {
        if (d == nullptr)
            return 0;
        Element* e = d;
        return s.route(originator) && s.route(e);
    }
    d = nullptr;
    if (!s.route(originator))
        return 0;
    d = qv_decode_hier_payload(s);
    return d != nullptr;
}

HierarchicalCommunique::HierarchicalCommunique(int senderKind, int receiverKind, int flags)
    : sender_kind_(senderKind), receiver_kind_(receiverKind), flags_(flags), port_(0), originator_(), dest_(),
      data_(nullptr)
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
    // The new reference is taken before the old one is dropped, so setting the payload already
    // held cannot destroy it.
    if (d != nullptr)
        d->get_ref("HierarchicalCommunique::data");
    if (data_ != nullptr)
        data_->rel_ref("HierarchicalCommunique::data");
    data_ = d;
}

// 0 when delivered, else the error bits.
int HierarchicalCommunique::sendOne(const string& machine)
{
    // A start order that never reached its startd is a hard failure: the step is placed
    // again rather than left waiting for a machine that will never report.
    const int unreachable = data_->sub_type() == 149 ? HIC_ERROR_LOST : HIC_ERROR_NOT_REACHED;
    int port = port_;
    // A port of 0, as the constructor leaves it, selects the configured one.
    if (port <= 0)
        port = ConfigReader::process().getInt("STARTD_STREAM_PORT", 9611);
    string official, address;
    qv_names_resolve(machine.data(), official, address);
    string dest = address.empty() ? machine : address;
    QvSenderIdentity id = qv_sender_identity();
    if (sender_kind_ > 0)
        id.kind = sender_kind_;
    QvConnection conn;
    // The receiver is named by machine even when the connection goes to the resolved address.
    QvReceiver to{machine, receiver_kind_ > 0 ? receiver_kind_ : static_cast<int>(PEER_KIND_STARTD)};
    // A startd of another cluster is reached over TLS on its cluster's secure port.
    if (!qv_net_connect_peer(conn, dest.data(), port, to, kConnectTimeout, id, QV_SOCKET_NONE)) {
        dprintfx(D_ALWAYS, "HierarchicalCommunique: cannot connect to the startd on %s: %s\n", machine.data(),
                 conn.error().data());
        return unreachable;
    }
    // The sender's kind starts at bit 28 and the receiver's takes bits 24 to 27; the mask keeps a
    // receiver kind above 15 out of the sender's bits. Kinds 2 and 3 contribute 0x23000000.
    unsigned int flag = (static_cast<unsigned int>(id.kind) << 28) |
                        ((static_cast<unsigned int>(to.kind) << 24) & 0x0F000000u) | QV_HIERARCHICAL_CMD;
    QvStream* s = conn.stream();
    s->timeout_interval(kStreamTimeout);
    if (!conn.writeHeader(QV_HIERARCHICAL_CMD, flag))
        return unreachable;
    s->encode();
    s->setRouteFlag(flag);
    // routeBody takes references that it overwrites when decoding, so it is given local copies
    // rather than the members.
    string origin = originator_;
    HierarchicalData* d = data_;
    // From here on the startd may have seen the command, so a failure is HIC_ERROR_LOST whatever
    // the payload type.
    if (!routeBody(*s, origin, d) || !s->endofrecord(TRUE))
        return HIC_ERROR_LOST;
    s->decode();
    int reply = 0;
    if (!(s->route(reply) && s->skiprecord()))
        return HIC_ERROR_LOST;
    // End of transmission.
    if (conn.writeHeader(0, 0)) {
        s->encode();
        s->endofrecord(TRUE);
    }
    return reply == 1 ? 0 : HIC_ERROR_REFUSED;
}

// Returns the number of machines that failed; 0 also when there is no payload.
int HierarchicalCommunique::send()
{
    if (data_ == nullptr)
        return 0;
    // The payload may carry errors from an earlier send, which must not be reported again.
    data_->clearErrorMachines();
    int failed = 0;
    for (const string& m : dest_) {
        int err = sendOne(m);
        if (err == 0) {
            dprintfx(D_FULLDEBUG, "HierarchicalCommunique: %s for step %s sent to %s.\n", data_->type_name(),
                     data_->step_id.data(), m.data());
            continue;
        }
        string text;
        HierarchicalData::hicErrorString(err, text);
        dprintfx(D_ALWAYS, "HierarchicalCommunique: %s for step %s not delivered to %s: %s.\n", data_->type_name(),
                 data_->step_id.data(), m.data(), text.data());
        data_->addErrorMachine(m, err);
        failed++;
    }
    if (failed > 0) {
        // The failure handling changes the daemon's records: it runs holding the control
        // token, as the daemon's transactions do.
        int took = Thread::gainControl();
        data_->reportFailure();
        // The token is given back only if gainControl answered non-zero.
        if (took)
            Thread::loseControl();
    }
    return failed;
}

void HierarchicalCommunique::threadBody(void* self, void*)
{
    HierarchicalCommunique* hc = static_cast<HierarchicalCommunique*>(self);
    if (hc->data_ != nullptr)
        dprintfx(D_HIERARCHICAL | D_THREAD, "HierarchicalCommunique::rootSend: %s for step %s to %d machine(s).\n",
                 hc->data_->type_name(), hc->data_->step_id.data(), static_cast<int>(hc->dest_.size()));
    hc->send();
    // The thread owns the object, which must therefore have been made with new.
    delete hc;
}

// Returns 1 when the thread was started, which says nothing about delivery. After 1 the object
// belongs to the thread and may already be deleted, so the caller must not touch it; after 0 it is
// still the caller's.
int HierarchicalCommunique::rootSend(int* rcOut)
{
    static char name[] = "HierarchicalCommunique::rootSend";
    int rc = Thread::start(ThreadAttrs::defaults(), &HierarchicalCommunique::threadBody, this, nullptr, 0, name);
    if (rcOut != nullptr)
        *rcOut = rc;
    if (rc < 0)
        return 0;
    return 1;
}
