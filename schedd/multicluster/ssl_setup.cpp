// Multicluster TLS at the schedd: the security environment made at start-up from the local
// cluster stanza, the failure mail when it cannot be made, and the TLS listener on the
// cluster's secure_schedd_port.
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/mailers.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"
#include "qvapi/ssl_security.h"

namespace {

const int kTailLines = 50;

// The administrators, each followed by a blank.
string administrators()
{
    // Each QUORV_ADMIN entry may itself hold several names joined by commas, so it is cut again
    // here. An entry "ann,,bob" adds "ann bob ": the empty piece between the commas is dropped.
    string out;
    for (const string& w : ConfigReader::process().getList("QUORV_ADMIN")) {
        std::string word(w.data());
        size_t start = 0;
        // The test is <= because start may equal the length after a trailing comma; the last piece
        // is then empty and the search ends the loop.
        while (start <= word.size()) {
            size_t comma = word.find(',', start);
            std::string part = word.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!part.empty()) {
                out += part.c_str();
                out += " ";
            }
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return out;
}

}  // namespace

// The last lines of the daemon's log, appended to a mail.
void qm_tail_log_into_mail(QmDaemon* d, Mailer& mail, int lines)
{
    // Reads the whole log but holds no more than the wanted number of lines at a time, dropping
    // the oldest as new ones arrive. When the log cannot be opened, the mail says so and is still
    // sent by the caller.
    string path;
    d->form_logfilename(path);
    FILE* f = path.empty() ? nullptr : fopen(path.data(), "r");
    if (f == nullptr) {
        mail.append_line("(the log %s cannot be read)", path.data());
        return;
    }
    std::deque<std::string> tail;
    char buf[4096];
    std::string line;
    while (fgets(buf, sizeof buf, f) != nullptr) {
        // fgets returns a line longer than the buffer in pieces, so they are joined until the
        // newline comes.
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            tail.push_back(line);
            if (static_cast<int>(tail.size()) > lines)
                tail.pop_front();
            line.clear();
        }
    }
    // A last line without a newline is kept too, under the same limit.
    if (!line.empty()) {
        tail.push_back(line);
        if (static_cast<int>(tail.size()) > lines)
            tail.pop_front();
    }
    fclose(f);
    // The log text goes through "%s", so percent signs in it are not taken as a format.
    for (const std::string& l : tail)
        mail.append_line("%s", l.c_str());
}

// Returns 0 once the environment is in place and -1 when multicluster is off, the local stanza is
// missing or the set-up fails. Only the last case mails the administrators and turns multicluster
// off.
int QmDaemon::initSslSecurity()
{
    const char* label = "virtual void QmDaemon::init_params()";
    if (!qv_multicluster_enabled())
        return -1;
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return -1;
    SslSecurity* ssl = new SslSecurity();
    int rc = ssl->initializeSsl(local->ssl_certificate_file.data(), local->ssl_key_file.data(),
                                local->ssl_ca_file.data(), local->ssl_cipher_list.data(),
                                daemon_uid);
    // Released only now, because the file names passed above point into the stanza's own strings.
    local->rel_ref(label);
    if (rc != 0) {
        // The error text belongs to ssl, so it is logged before the delete; logging it first also
        // puts it ahead of the mail that quotes the log's tail.
        dprintfx(D_ALWAYS, "%s: %s\n", label, ssl->error().data());
        delete ssl;
        sendSslFailureMail();
        dprintfx(D_ALWAYS, "%s: Unable to initialize the SSL security environment. Multi-cluster "
                           "processing will be disabled.\n", label);
        qv_multicluster_disable();
        return -1;
    }
    // The daemon and the process-wide setting share this one object, so it has to outlive both
    // uses.
    ssl_security = ssl;
    SslSecurity::setProcess(ssl);
    return 0;
}

void QmDaemon::sendSslFailureMail()
{
    dprintfx(D_TESSEL, "Reporting SSL initialization failure to administrators.\n");
    LocalMailer mail;
    mail.initialize(administrators(), string(""), string("Quorvane Problem\n"));
    mail.append_line("Quorvane is unable to initialize the SSL security environment on machine "
                     "%s.\nMulticluster processing will be disabled on the machine.\n",
                     qv_local_hostname());
    qm_tail_log_into_mail(this, mail, kTailLines);
    mail.send();
}

void QmDaemon::startSslConnectionThread()
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return;
    // The port is copied out so that the stanza can be released before the listener starts.
    sslListener.port = local->secure_schedd_port;
    local->rel_ref("void QmDaemon::startSslConnectionThread()");
    sslListener.socket_type = QV_SOCKET_SSL;
    sslListener.ident = "";
    if (NetProcess::startStreamConnectionThread(&sslListener) > 0)
        dprintfx(D_ALWAYS, "%s: TLS listener on port %d.\n", myName(), sslListener.port);
}
