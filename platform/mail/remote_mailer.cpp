// Mail for a user of another cluster (see remote_mailer.h).
#include "qvapi/remote_mailer.h"

#include <cstdarg>
#include <cstdio>

#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/peer_identity.h"
#include "stream.h"

// Carries a finished mail towards a user of another cluster by way of a schedd. RemoteMailer
// collects the text, and its send picks the transaction: on a gateway machine, inside a schedd,
// the mail goes straight to a schedd of the target cluster, elsewhere to an outbound schedd of the
// local one. Both transactions send the same five strings and want the int 1 as answer, but only
// the direct one moves on to further targets and finally notifies the administrator. A 0 from send
// means that the mail was queued, not that it arrived.
int qv_net_receiver_kind(NetProcess* p);   // platform/net: the daemon kind of p

namespace {

int routeMail(QvStream& s, string& cluster, string& user, string& host, string& subject,
              string& message)
{
    // This order is the wire format, so the receiver must read the strings in the same order. The
    // chain stops at the first string that fails.
    return s.route(cluster) && s.route(user) && s.route(host) && s.route(subject) &&
           s.route(message);
}

// Sends the five strings and reads the answer (one int in a record of its own).
int sendAndAck(QvStream* s, string& cluster, string& user, string& host, string& subject,
               string& message)
{
    if (s == nullptr)
        return 0;
    s->encode();
    if (!routeMail(*s, cluster, user, host, subject, message) || !s->endofrecord(TRUE))
        return 0;
    s->decode();
    int ack = 0;
    if (!s->route(ack))
        return 0;
    s->skiprecord();
    // Only the answer 1 is success; an answer of 0 or 2 counts as a failure just like a broken
    // stream.
    return ack == 1;
}

}  // namespace

int qv_queue_to_schedd(const string& machine, OutboundTransAction* t)
{
    // locate returns a reference that is given back once t is queued. With an unknown machine, t
    // gets one reference that is dropped again at once; the callers here do not touch t after the
    // call in either case.
    QvMachine* m = QvMachine::locate(machine.data());
    if (m == nullptr) {
        t->get_ref("qv_queue_to_schedd");
        t->rel_ref("qv_queue_to_schedd");
        return 0;
    }
    t->receiver_kind = PEER_KIND_SCHEDD;
    int rc = m->queueStreamSchedd(t);
    m->rel_ref("qv_queue_to_schedd");
    return rc;
}

// ---- RemoteMail (139) ----

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(const Vector<string>& t,
                                                             const string& c, const string& u,
                                                             const string& h, const string& s,
                                                             const string& m)
    : OutboundTransAction(139, 1), first(0), targets(t), attempt(0), retry_limit(3), current(0),
      cluster(c), user(u), submit_host(h), subject(s), message(m)
{
}

void RemoteMailOutboundTransaction::do_command()
{
    dprintfx(D_TESSEL, "(TESSEL) RemoteMailOutboundTransaction: user = %s, submitHost = %s , "
                       "message = %s and subject = %s\n",
             user.data(), submit_host.data(), message.data(), subject.data());
    status = sendAndAck(stream, cluster, user, submit_host, subject, message);
}

_reinit_rc RemoteMailOutboundTransaction::reInit(int)
{
    // Counts its own tries and ignores the argument. With a limit of 3, calls one to three give 1,
    // 2 and 3 and retry; the fourth gives 4 and moves on to the next target.
    if (++attempt <= retry_limit)
        return REINIT_RETRY;
    // The next target schedd, four attempts again.
    attempt = 0;
    // A fresh transaction takes over for the next target, starting with attempt 0. Targets that
    // cannot be queued are passed over: with a, b and c and current 0, b is tried first, then c.
    // This transaction ends even when a successor was queued.
    while (++current < targets.size()) {
        RemoteMailOutboundTransaction* next = new RemoteMailOutboundTransaction(
            targets, cluster, user, submit_host, subject, message);
        // Must be set before queueing; otherwise the successor would believe it is at target 0 and
        // later go over the same targets again.
        next->current = current;
        if (qv_queue_to_schedd(targets[current], next))
            return REINIT_GIVE_UP;
    }
    dprintfx(D_ALWAYS, "RemoteMailOutboundTransaction: no schedd of cluster %s took the mail "
                       "for %s.\n", cluster.data(), user.data());
    // Reached only when the list is used up. Without a process object the log line is the only
    // trace of the lost mail.
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (p != nullptr) {
        string text = string::format("The mail for user %s could not be delivered to cluster %s.",
                                     user.data(), cluster.data());
        string none;
        p->sendLocalMailAdmin(cluster, none, none, text, message);
    }
    return REINIT_GIVE_UP;
}

// ---- ForwardMail (149) ----

ForwardMailOutboundTransaction::ForwardMailOutboundTransaction(const string& c, const string& u,
                                                               const string& h,
                                                               const string& s, const string& m)
    : OutboundTransAction(149, 1), cluster(c), user(u), submit_host(h), subject(s), message(m)
{
}

void ForwardMailOutboundTransaction::do_command()
{
    // status becomes 1 only on an acknowledged mail, and 0 otherwise.
    status = sendAndAck(stream, cluster, user, submit_host, subject, message);
}

_reinit_rc ForwardMailOutboundTransaction::reInit(int failures)
{
    // Uses the caller's count, so 1 to 3 retry and 4 gives up. There is no second target and no
    // notice to the administrator here.
    if (failures < 4)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "ForwardMailOutboundTransaction: the mail for user %s of cluster %s "
                       "was not taken by an outbound schedd.\n", user.data(), cluster.data());
    return REINIT_GIVE_UP;
}

// ---- the mailer ----

void RemoteMailer::initialize(string to, string host, string subject)
{
    // The fields are kept as given, without the clean-up of line breaks that LocalMailer does.
    // cluster_ is not touched.
    to_ = to;
    host_ = host;
    subject_ = subject;
    body_.clear();
}

void RemoteMailer::append_line(const char* fmt, ...)
{
    char small[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // n leaves out the terminating null, so 1023 characters still fit the buffer, while 1024 take
    // the second pass with a buffer of the exact size.
    if (static_cast<size_t>(n) < sizeof small) {
        body_.append(small, static_cast<size_t>(n));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        // The first pass used up the arguments, so they are started anew.
        va_start(ap, fmt);
        vsnprintf(&big[0], big.size(), fmt, ap);
        va_end(ap);
        body_.append(big.data(), static_cast<size_t>(n));
    }
    // Added even when the text already ends in a line break, so "a\n" leaves an empty line after
    // it.
    body_ += '\n';
}

int RemoteMailer::send()
{
    string message(body_.c_str());
    QvMachine* me = QvMachine::locate(qv_local_hostname());
    bool gateway = me != nullptr && me->amIGatewayMachine() &&
                   QvNetProcess::theQvNetProcess != nullptr &&
                   qv_net_receiver_kind(QvNetProcess::theQvNetProcess) == PEER_KIND_SCHEDD;
    if (me != nullptr)
        me->rel_ref("int RemoteMailer::send()");
    SimpleVector<QvMachine*> list;
    Vector<string> names;
    int rc;
    if (gateway) {
        rc = getRemoteScheddList(cluster_, list, nullptr);
    } else {
        string local;
        rc = getLocalOutboundScheddList(local, list);
    }
    // Runs before rc is tested, so that the references on the machines are given back on the
    // failure path too.
    for (int i = 0; i < list.size(); i++) {
        names.insert(list[i]->name);
        list[i]->rel_ref("int RemoteMailer::send()");
    }
    if (rc != 0 || names.size() == 0) {
        dprintfx(D_ALWAYS, "RemoteMailer: no schedd to send the mail for %s to cluster %s.\n",
                 to_.data(), cluster_.data());
        return -1;
    }
    OutboundTransAction* t;
    if (gateway)
        t = new RemoteMailOutboundTransaction(names, cluster_, to_, host_, subject_, message);
    else
        t = new ForwardMailOutboundTransaction(cluster_, to_, host_, subject_, message);
    // Index 0 matches the starting value of current in the direct transaction, whose reInit goes
    // on with index 1.
    return qv_queue_to_schedd(names[0], t) ? 0 : -1;
}
