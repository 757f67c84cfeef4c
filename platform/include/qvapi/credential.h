// Credential: who a job runs as (owner, uid, gid, group) and the host it was submitted from.
// Routable and reference counted; a job holds one reference on each of its credentials.
// Credentials travel to the spool and between daemons, never to querying clients or into the
// history file.
#ifndef QVAPI_CREDENTIAL_H
#define QVAPI_CREDENTIAL_H

#include "context.h"

enum { QV_SUBTYPE_CREDENTIAL = 40 };

class Credential : public Context {
public:
    Credential() : uid(-1), gid(-1) {}
    ~Credential() override {}

    int sub_type() const override { return QV_SUBTYPE_CREDENTIAL; }
    const char* type_name() const override { return "Credential"; }
    using Element::type_name;

    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    int routeFastPath(QvStream& s) override;

    // Fills owner, uid, gid and group from the password and group databases (by uid);
    // 0 when the uid is unknown.
    int fromUid(int uid);

    // Takes over the credentials the submitter delegated or exported with the job: 0 when
    // there is nothing to take over (this build has no delegated credentials), more than 0
    // when the credential changed and must be stored again, less than 0 on failure.
    int receiveExportedCreds();

    string user_name;        // owner
    int uid;
    int gid;
    string group_name;
    string submitting_host;
};

// AFS process authentication group: there is no AFS here, so nothing to join; 0.
int afs_SetPag();

#endif
