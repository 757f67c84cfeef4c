// Credential: who a job runs as (owner, uid, gid, group) and the host it was submitted from.
// Routable and reference counted; a job holds one reference on each of its credentials.
// Credentials travel to the spool and between daemons, never to querying clients or into the
// history file.
#ifndef QVAPI_CREDENTIAL_H
#define QVAPI_CREDENTIAL_H

#include <sys/types.h>

#include "context.h"

enum { QV_SUBTYPE_CREDENTIAL = 40 };

class GetDceProcess;
class Step;

class Credential : public Context {
public:
    Credential() : uid(-1), gid(-1), proxy_flag(0) {}
    ~Credential() override {}

    int sub_type() const override { return QV_SUBTYPE_CREDENTIAL; }
    const char* type_name() const override { return "Credential"; }
    using Element::type_name;

    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    int routeFastPath(QvStream& s) override;

    // Fills owner, uid, gid and group from the password and group databases (by uid);
    // 0 when the uid is unknown.
    int fromUid(int uid);
    // Loads the named user from the local password and group databases: 0 when loaded, 1
    // when the name is not a user here (the numeric ids of any other machine never count).
    int getCredentials(const string& name);

    // Takes over the credentials the submitter delegated or exported with the job: 0 when
    // there is nothing to take over (this build has no delegated credentials), more than 0
    // when the credential changed and must be stored again, less than 0 on failure.
    // Test builds only: a credential fails this receive while the environment variable
    // QV_TEST_CREDENTIAL_RECEIVE is "fail".
    virtual int receiveExportedCreds();

    // The identity a DCE or NMSEC security context token carries (job arrival takes it over
    // into the job's credential when the stream has such a token). Neither mechanism exists
    // in this build: both log that they are not supported, change nothing and answer -1.
    virtual int getDceIdentity(void* token);
    virtual int getNmSecIdentity(void* token);

    // Starts a credential proxy process for step (proxy_flag set): the process, with one
    // reference handed to the caller, or null. This build has no proxy program: it logs that
    // proxies are not supported and answers null.
    virtual GetDceProcess* startProxy(Step* step);
    // Ends the proxy processes started for the credential's job (called when the job ends).
    // Nothing to do in this build, which starts none.
    virtual void proxyPurge();

    // ---- the job owner's identity on the execution machine (credential_identity.cpp) ----
    // Return codes: 0 success; the failures of the look-ups and switches below carry their
    // explanation in errorMsg(code) (and error_text).
    enum {
        CRED_USER_UNKNOWN = 1,     // the user name does not resolve here
        CRED_UID_MISMATCH = 2,     // it resolves to another uid
        CRED_GID_MISMATCH = 3,     // the gid is not the user's
        CRED_SWITCH_FAILED = 4,    // an identity switch failed
        CRED_NO_USER_LIMITS = 25   // no per-user limits in this build
    };
    // 1 when the owner is root.
    int isPrivileged();
    // The user name resolved in the local databases must give uid (verifyUid) and the
    // gid must be the user's primary group (verifyGid); the supplementary groups are taken
    // then. 0, or the failure code.
    int verifyUid();
    int verifyGid();
    // Switches of the calling process (each takes root back first where it must):
    //   setUserEuid          effective gid and uid the owner's (the starter works as them)
    //   setUserRgidEgid      real and effective gid the owner's
    //   setGroups            the owner's supplementary groups
    //   setUserRuidEuid      real, effective and saved uid the owner's; root cannot be regained
    //   setProcessCredentials the whole switch (groups, gids, uids), root cannot be regained
    int setUserEuid();
    int setUserRgidEgid();
    int setGroups();
    int setUserRuidEuid();
    int setProcessCredentials(int flags);
    // The owner's own process limits: none in this build (CRED_NO_USER_LIMITS).
    int setLimitCredentials();
    // Authorisation of the job's credentials: every owner is (0).
    int authorized(string& reason);
    // Delegated security credentials: nothing to set or remove here (0).
    int setCredentials();
    void removeCredentials();
    // The explanation of a failure code.
    string errorMsg(int code);
    // Credential lines for the start mail and the status message: none here (text emptied).
    void mailMsg(const char* program, string& text);
    string getSupplimentalMsg();

    string user_name;        // owner
    int uid;
    int gid;
    string group_name;
    string submitting_host;
    // Set when the credential needs a proxy process while the job's steps run. This build's
    // submit path never sets it; it is not routed.
    int proxy_flag;
    // Set by verifyUid/verifyGid (not routed).
    string error_text;
    gid_t groups[256];
    int group_count = -1;
};

// AFS process authentication group: there is no AFS here, so nothing to join; 0.
int afs_SetPag();

#endif
