// The simulated startd's mail to a user of another cluster (the scenario's "mail" item).
#ifndef QV_PEERS_STARTD_SIM_MAIL_H
#define QV_PEERS_STARTD_SIM_MAIL_H

#include <string>

#include "scenario.h"

// Sends "Step <step> started on <machine>." to m.user of cluster m.cluster with m.subject
// through the remote mailer (a startd is no gateway: the mail goes to a local outbound schedd
// as ForwardMail). Logs "STARTD: mail for <user> of cluster <cluster>: queued|not queued."
void sim_send_mail(const SimMail& m, const std::string& step, const std::string& machine);

#endif
