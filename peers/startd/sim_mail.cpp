// The simulated startd's mail to a user of another cluster (sim_mail.h).
#include "sim_mail.h"

#include "qvapi/base/dprintf.h"
#include "qvapi/remote_mailer.h"

// Fills a RemoteMailer with user, subject, cluster and one line of text, sends it and logs the
// outcome; the caller gets no result, so a mail that was not queued shows only in the log.
void sim_send_mail(const SimMail& m, const std::string& step, const std::string& machine)
{
    RemoteMailer mail;
    mail.initialize(string(m.user.c_str()), string(machine.c_str()), string(m.subject.c_str()));
    mail.setCluster(string(m.cluster.c_str()));
    mail.append_line("Step %s started on %s.", step.c_str(), machine.c_str());
    int rc = mail.send();
    dprintfx(D_ALWAYS, "STARTD: mail for %s of cluster %s: %s.\n", m.user.c_str(), m.cluster.c_str(),
             rc == 0 ? "queued" : "not queued");
}
