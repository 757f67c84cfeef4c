// The administrators' requests of the client API that make one call and report it:
//
// qv_run_scheduler(340, &error) asks the central manager for one scheduling cycle now
// (RunScheduler, 209: no record; the central manager takes it only from a user in
// QUORV_ADMIN, by the connection's MUNGE identity, and answers 1, or -1 for a refusal).
//
// qv_cluster_auth(340, &error, records) takes a NULL-terminated array that holds one
// QvClusterAuthRecord. Operation 0 creates, for the local cluster's multicluster stanza, a
// private key at its ssl_key_file (mode 0600), a self-signed certificate for this machine at
// its ssl_certificate_file (0644) and the authorized-keys directory "authorized_keys" beside
// the key file (0700). Nothing that exists already is overwritten: the call then fails and
// names it. Whatever it made before a failure it removes again.
//
// Both start with an error object that is NULL; on success or failure they may leave a text
// there (print it with qv_error). 0 is success, else one of the negative codes below.
#ifndef QVAPI_ADMIN_REQUESTS_H
#define QVAPI_ADMIN_REQUESTS_H

class QvError;

enum {
    QV_ADMIN_REQ_BAD_ARGUMENT = -1,   // version, record list or operation
    QV_ADMIN_REQ_REFUSED = -2,        // the central manager refused (not an administrator)
    QV_ADMIN_REQ_NO_CM = -3,          // no configuration, no central manager or no answer
    QV_ADMIN_REQ_NO_MCLUSTER = -4,    // no multicluster stanza, or no key or certificate file named
    QV_ADMIN_REQ_EXISTS = -5,         // a file or the directory exists already
    QV_ADMIN_REQ_SYSTEM = -6,         // a system call or OpenSSL failed
};

int qv_run_scheduler(int version, QvError** error);

struct QvClusterAuthRecord {
    int operation;   // 0: create the key, the certificate and the authorized-keys directory
};

int qv_cluster_auth(int version, QvError** error, void** records);

// The name of the authorized-keys directory, beside the key file.
extern const char QV_AUTHORIZED_KEYS_DIR[];

#endif
