// Cluster mail at the schedd: the daemon's mail hook, ForwardMail (149) from a daemon of
// this cluster, RemoteMail (139) from a schedd of another cluster, and the administrators'
// mail about a cluster that could not be reached.
#include <cctype>
#include <cstring>

#include "inbound_transactions.h"
#include "mcluster_transactions.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/mailers.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/remote_mailer.h"
#include "qvapi/thread.h"
#include "stream.h"

namespace {

// Passes mail between clusters and delivers it in the cluster where the user is. A daemon's
// ForwardMail is read, acknowledged and repackaged as an outbound RemoteMail, queued to a schedd
// of the target cluster; a RemoteMail arriving from another cluster goes to sendRemoteMail with a
// null cluster, which selects local delivery. Both receivers acknowledge before they check the
// addressee, so the acknowledgement says nothing about whether mail was sent. The filters judge
// the peer identity of the current thread and give 0 when the caller meets their conditions, 1
// otherwise.
const PeerIdentity* caller()
{
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    return t != nullptr ? t->identity : nullptr;
}

// Takes 1 to 64 letters, digits, dots, underscores or hyphens, with no hyphen in front: "j.doe-2"
// passes, while "", "-x" and "a b" do not.
bool plainAccount(const string& user)
{
    const char* p = user.data();
    if (*p == '\0' || *p == '-')
        return false;
    // The cast matters because isalnum is undefined for negative values, which a plain char
    // holding a byte above 127 can have.
    for (; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '_' && *p != '-')
            return false;
    return user.length() <= 64;
}

// Unlike an account, a host may be empty, and it may not contain an underscore or begin with a
// dot; the limit is 255 characters.
bool hostName(const string& host)
{
    const char* p = host.data();
    if (*p == '\0')
        return true;   // no submit host: the local user
    if (*p == '-' || *p == '.')
        return false;
    for (; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '-')
            return false;
    return host.length() <= 255;
}

// Reads the five strings, logging each one that cannot be read; what was read is kept.
void readMail(QvStream& s, string f[5], const char* const errors[5], const char* label)
{
    // The order is fixed: cluster, user, submit host, subject, message. Callers index f by these
    // positions, and a failed field does not stop the loop, so they must check what they use.
    s.decode();
    for (int i = 0; i < 5; i++)
        if (!s.route(f[i]))
            dprintfx(D_ALWAYS, errors[i], label);
    s.skiprecord();
}

// Turns the stream round to sending and writes a single 1 as a record of its own. The result is
// nonzero only if both the value and the end of the record went out.
int answerOne(QvStream& s)
{
    s.encode();
    int one = 1;
    return s.route(one) && s.endofrecord(TRUE);
}

string administrators()
{
    // A blank follows each name, so two administrators give "root ops " with a trailing blank, and
    // an empty list gives "".
    string out;
    for (const string& w : ConfigReader::process().getList("QUORV_ADMIN")) {
        out += w;
        out += " ";
    }
    return out;
}

}  // namespace

void QmDaemon::sendRemoteMail(string& user, string& submitHost, string& subject, string& message,
                              string* cluster)
{
    dprintfx(D_TESSEL, "(TESSEL) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n",
             "virtual void QmDaemon::sendRemoteMail(string&, string&, string&, string&, string*)",
             user.data(), submitHost.data(), subject.data(), message.data());
    // A null or empty cluster name counts as local, so callers without cluster information still
    // get the mail delivered here.
    if (cluster == nullptr || cluster->empty() || isThisMyLocalCluster(*cluster)) {
        LocalMailer mail;
        mail.initialize(user, submitHost, subject);
        // The message is an argument to "%s" and not the format itself, so percent signs in the
        // user's text stay literal.
        mail.append_line("%s", message.data());
        mail.send();
        return;
    }
    RemoteMailer mail;
    mail.initialize(user, submitHost, subject);
    mail.setCluster(*cluster);
    mail.append_line("%s", message.data());
    mail.send();
}

// The user and submit host arguments are ignored: this mail goes to the configured administrators,
// with an empty submit host.
void QmDaemon::sendLocalMailAdmin(string& cluster, string&, string&, string& text, string& original)
{
    string subject = string::format("An error occurred while trying to contact cluster %s.",
                                    cluster.data());
    LocalMailer mail;
    mail.initialize(administrators(), string(""), subject);
    mail.append_line("%s", text.data());
    mail.append_line("\nOriginal message:\n");
    // Only the first 4095 bytes of the original are quoted; an original of 5000 bytes loses its
    // last 905.
    std::string cut(original.data(), original.length() > 4095 ? 4095 : original.length());
    mail.append_line("%s", cut.c_str());
    mail.send();
}

// ---- ForwardMail (149) ----

int ForwardMailInboundTransaction::commandFilter()
{
    // All four conditions are needed: a known caller, the TCP transport, a daemon identity and one
    // that is not transient.
    const PeerIdentity* who = caller();
    return (who != nullptr && who->transport == PEER_TRANSPORT_TCP && who->isDaemon() &&
            !who->transient)
               ? 0
               : 1;
}

void ForwardMailInboundTransaction::do_command()
{
    const char* label = "virtual void ForwardMailInboundTransaction::do_command()";
    qm_record_served(this, "ForwardMailInboundTransaction");
    dprintfx(D_TESSEL, "%s: Receiving ForwardMailCmd.\n", label);
    static const char* const errors[5] = {
        "%s: Error receiving cluster.\n", "%s: Error receiving user.\n",
        "%s: Error receiving submitHost.\n", "%s: Error receiving subject.\n",
        "%s: Error receiving message.\n"};
    string f[5];
    readMail(*stream, f, errors, label);
    if (!answerOne(*stream))
        dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", label);
    // The sender already has its acknowledgement by now, so a refusal shows up only in this
    // schedd's log.
    if (!plainAccount(f[1]) || !hostName(f[2])) {
        dprintfx(D_ALWAYS, "%s: mail for user \"%s\" at \"%s\" not forwarded: not a plain "
                           "account and host name.\n", label, f[1].data(), f[2].data());
        return;
    }
    SimpleVector<QvMachine*> list;
    if (getRemoteScheddList(f[0], list, nullptr) != 0)
        return;
    // Names are copied out of the machine records so that each record's reference can be dropped
    // at once, before the transaction is built.
    Vector<string> names;
    for (int i = 0; i < list.size(); i++) {
        names.insert(list[i]->name);
        list[i]->rel_ref(label);
    }
    // The transaction receives the whole list of schedd names although it is queued to the first
    // one.
    RemoteMailOutboundTransaction* t =
        new RemoteMailOutboundTransaction(names, f[0], f[1], f[2], f[3], f[4]);
    dprintfx(D_TESSEL, "(TESSEL) RemoteMailOutboundTransaction: user = %s, submitHost = %s , "
                       "message = %s and subject = %s\n",
             f[1].data(), f[2].data(), f[4].data(), f[3].data());
    qv_queue_to_schedd(names[0], t);
}

// ---- RemoteMail (139) ----

int RemoteMailInboundTransaction::commandFilter()
{
    // Being a schedd over TLS is not enough: the caller's cluster must be configured here, and its
    // machine must be among that cluster's inbound or outbound hosts.
    const PeerIdentity* who = caller();
    if (who == nullptr || who->transport != PEER_TRANSPORT_TLS || who->kind != PEER_KIND_SCHEDD)
        return 1;
    QvCluster* cl = QvConfig::this_cluster;
    QvMCluster* c = cl != nullptr ? cl->getRemoteCluster(who->cluster) : nullptr;
    if (c == nullptr)
        return 1;
    int listed = 0;
    // The comparison with 0 binds tighter than |=, so one matching host sets listed and later
    // mismatches leave it set.
    for (int i = 0; i < c->inbound_hosts.size(); i++)
        listed |= qv_hostname_compare(c->inbound_hosts[i].data(), who->machine.data()) == 0;
    for (int i = 0; i < c->outbound_hosts.size(); i++)
        listed |= qv_hostname_compare(c->outbound_hosts[i].data(), who->machine.data()) == 0;
    c->rel_ref("virtual int RemoteMailInboundTransaction::commandFilter()");
    return listed ? 0 : 1;
}

void RemoteMailInboundTransaction::do_command()
{
    qm_record_served(this, "RemoteMailInboundTransaction");
    dprintfx(D_TESSEL, "(TESSEL) RemoteMailInboundTransaction: Receiving RemoteMailCmd.\n");
    dprintfx(D_PERF, "@@@ RemoteMailCmd\n");
    static const char* const names[5] = {"cluster", "user", "submitHost", "subject", "message"};
    string f[5];
    QvStream& s = *stream;
    s.decode();
    for (int i = 0; i < 5; i++) {
        if (s.route(f[i]))
            dprintfx(D_TESSEL, "(TESSEL) RemoteMailInboundTransaction: Received %s %s.\n", names[i],
                     f[i].data());
        else
            dprintfx(D_TESSEL, "(TESSEL) RemoteMailInboundTransaction: Error routing %s.\n", names[i]);
    }
    s.skiprecord();
    if (!answerOne(s))
        dprintfx(D_ALWAYS, "(TESSEL) RemoteMailInboundTransaction: Error sending ack to remote "
                           "inbound Schedd.\n");
    if (!plainAccount(f[1]) || !hostName(f[2])) {
        dprintfx(D_ALWAYS, "(TESSEL) RemoteMailInboundTransaction: mail for user \"%s\" at \"%s\" "
                           "not delivered: not a plain account and host name.\n",
                 f[1].data(), f[2].data());
        return;
    }
    QmDaemon* d = QmDaemon::theQmDaemon;
    // The null cluster forces local delivery, so mail received from another cluster is never sent
    // on to a further one.
    if (d != nullptr)
        d->sendRemoteMail(f[1], f[2], f[3], f[4], nullptr);
}
