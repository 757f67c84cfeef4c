// What the job manager's files share: configured values, the host name of its messages,
// the job owner's credential and the way back to the daemon account.
#ifndef QV_STARTER_JOB_MGR_IDS_H
#define QV_STARTER_JOB_MGR_IDS_H

#include "qvapi/base/string.h"

class Credential;
class Job;

// The configured value of keyword ("" when not set).
string jobmgr_config(const char* keyword);
// The directory of the starter's helper programs (qvcheckpriv, qvckptstarter, the zobr
// helpers): the directory part of the configured STARTER path; "" when there is none.
string jobmgr_helper_dir();
// The local host name ("on %s" of the messages).
const char* jobmgr_host();
// The job's credential (its owner), or null.
Credential* jobmgr_owner(Job* job);
// The daemon account as effective identity again (the starter's working identity).
void jobmgr_daemon_ids();

#endif
