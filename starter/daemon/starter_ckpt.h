// The starter's checkpoint records and the event it sends to its startd (CkptUpdate, 93).
#ifndef QV_STARTER_STARTER_CKPT_H
#define QV_STARTER_STARTER_CKPT_H

#include "ckpt_parms.h"
#include "starter_outbound.h"

// The order as the starter receives it.
class StarterCkptParms : public CkptParms {
public:
    StarterCkptParms() {}
    ~StarterCkptParms() override {}
};

// A checkpoint event that came in on the command socket (CkptUpdate, 93).
class StarterCkptUpdateData : public CkptUpdateData {
public:
    StarterCkptUpdateData() {}
    ~StarterCkptUpdateData() override {}
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;
    int requestCkpt(Step* step) override;
};

// One checkpoint event to the local startd. A request (kind 0) is answered: the startd's
// int goes into the event's accepted field. The transaction holds a reference on the event.
class CkptUpdateOutboundTransaction : public StarterOutboundTransaction {
public:
    explicit CkptUpdateOutboundTransaction(CkptUpdateData* event);
    ~CkptUpdateOutboundTransaction() override;
    void do_command() override;

    CkptUpdateData* event;
};

// Sends event to the startd; 1 when the send failed.
int send_ckpt_event(CkptUpdateData* event);

#endif
