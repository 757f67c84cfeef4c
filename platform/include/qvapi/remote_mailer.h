// Mail for a user of another cluster.
//
// RemoteMailer: a gateway schedd of this cluster (one in the local inbound_hosts or
// outbound_hosts) sends RemoteMail (139) over TLS to the target cluster's schedds; any
// other daemon hands the mail to a local outbound schedd as ForwardMail (149, MUNGE).
// Both carry five strings: cluster, user, submit host, subject, message.
//
// RemoteMailOutboundTransaction (139): four attempts per target schedd, then the next one;
// when every one failed the process's sendLocalMailAdmin reports to the administrators
// with the mail as the original message.
#ifndef QVAPI_REMOTE_MAILER_H
#define QVAPI_REMOTE_MAILER_H

#include <string>

#include "mailer.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "transaction.h"

class RemoteMailer : public Mailer {
public:
    RemoteMailer() {}
    ~RemoteMailer() override {}
    void initialize(string to, string host, string subject) override;
    __attribute__((format(printf, 2, 3))) void append_line(const char* fmt, ...) override;
    // 0 queued, -1 no way to the cluster (logged).
    int send() override;
    void setCluster(const string& cluster) { cluster_ = cluster; }

private:
    string to_, host_, subject_, cluster_;
    std::string body_;
};

class RemoteMailOutboundTransaction : public OutboundTransAction {
public:
    RemoteMailOutboundTransaction(const Vector<string>& targets, const string& cluster,
                                  const string& user, const string& submitHost,
                                  const string& subject, const string& message);
    ~RemoteMailOutboundTransaction() override {}
    void do_command() override;
    _reinit_rc reInit(int failures) override;

    int first;                  // 0
    Vector<string> targets;     // the target schedds, tried in order
    int attempt;                // failed attempts on the current target
    int retry_limit;            // 3: four attempts per target
    int current;                // index of the current target
    string cluster, user, submit_host, subject, message;
};

// ForwardMail (149) to a local outbound schedd.
class ForwardMailOutboundTransaction : public OutboundTransAction {
public:
    ForwardMailOutboundTransaction(const string& cluster, const string& user,
                                   const string& submitHost, const string& subject,
                                   const string& message);
    ~ForwardMailOutboundTransaction() override {}
    void do_command() override;
    _reinit_rc reInit(int failures) override;

    string cluster, user, submit_host, subject, message;
};

// Queues t on the schedd queue of the named machine: 1, or 0 (t released).
int qv_queue_to_schedd(const string& machine, OutboundTransAction* t);

#endif
