// QmClusterAttribute: what the schedd knows of one scale-across step in one participating
// cluster: the machines that cluster's central manager assigned (each with its status), the
// step's state there, the dispatch time the cluster reported, and the job map and credential
// map its negotiator sent (opaque bytes, stored and forwarded unread).
//
// Wire form (attribute codes 41501-41505), by the stream's route flag:
//   0x26000000 (the job-queue spool): 41501 state, 41502 machines, 41505 dispatch time, then
//              41503 and the job map's bytes and 41504 and the credential map's bytes, each
//              only when present;
//   0x2100001f (answering a querying client): 41502 only;
//   anything else: nothing.
// A state read back under 41501 is taken as the state (insert itself takes it under 40006).
#ifndef QV_SCHEDD_QM_CLUSTER_ATTRIBUTE_H
#define QV_SCHEDD_QM_CLUSTER_ATTRIBUTE_H

#include <gdbm.h>   // datum

#include "cluster_attribute.h"
#include "job_step.h"

enum {
    QM_CLATTR_STATE = 41501,
    QM_CLATTR_MACHINES = 41502,
    QM_CLATTR_JOB_MAP = 41503,
    QM_CLATTR_CREDENTIAL_MAP = 41504,
    QM_CLATTR_DISPATCH_TIME = 41505,
    QM_CLATTR_STATE_IN = 40006
};

enum : unsigned int { QM_ROUTE_QUERY_ANSWER = 0x2100001fu };

class QmClusterAttribute : public QvClusterAttribute {
public:
    QmClusterAttribute();
    // Frees both maps (traced under D_TESSEL), then the machine list lets its entries go.
    ~QmClusterAttribute() override;

    int encode(QvStream& s) override;
    // 41503 and 41504 read the map's bytes; 41501 is read as the state; 41502 into the
    // machine list; anything else as Context does it.
    int decode(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    // 40006 sets the state, 41505 the dispatch time; every element is taken (and freed).
    int insert(QV_Specification code, Element* e) override;

    // Hand a map buffer over (owned from then on; null: none). The old one is freed first.
    void replaceJobMap(datum* m);
    void replaceCredentialMap(datum* m);
    int hasJobMap() const { return job_map != nullptr; }

    // Frees the bytes of m with an XDR free pass and then the holder; m becomes null.
    // what names the buffer in the trace ("job", "cred").
    static void freeMap(datum*& m, const char* what);
    // A copy of the bytes as a new holder (null for none).
    static datum* copyMap(const datum* m);

    static Context* createNew();

    // Moves m to the front of the machine list: true when the list holds it.
    bool moveMachineToFront(QvMachine* m);
    // Empties the machine list; state and dispatch time back to 0.
    void clearResources();

    AttributedList<QvMachine, Status> machines;   // the cluster's machines of the step
    int state;                   // the step's state in that cluster
    int dispatch_time;           // the dispatch time the cluster reported (0: unknown)
    datum* job_map;              // owned, or null
    datum* credential_map;       // owned, or null

private:
    int routeMap(QvStream& s, QV_Specification code, datum* m, const char* fn);
    int readMap(QvStream& s, datum*& m);
};

#endif
