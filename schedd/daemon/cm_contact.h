// The schedd's outbound transactions to the central manager and the master daemon.
#ifndef QV_SCHEDD_CM_CONTACT_H
#define QV_SCHEDD_CM_CONTACT_H

#include "qvapi/base/string.h"
#include "semaphore.h"
#include "stream.h"
#include "transaction.h"

class QvMachine;
class QvMemoryStream;

// SendQvMachine (19): the machine record, encoded when the transaction is made; the reply is
// the central manager's FAIR_SHARE_INTERVAL. Given up when it cannot be delivered.
class SendQvMachineOutboundTransaction : public OutboundTransAction {
public:
    explicit SendQvMachineOutboundTransaction(QvMachine* m);
    ~SendQvMachineOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

    QvMachine* machine;            // not owned
    datum buffer;                  // the encoded record, owned
    QvMemoryStream* buffer_stream; // encodes into buffer
};

// ResetCM (22): header only; sent again when it cannot be delivered.
class ResetCMOutboundTransaction : public OutboundTransAction {
public:
    ResetCMOutboundTransaction() : OutboundTransAction(22, 1) {}
    ~ResetCMOutboundTransaction() override {}
    void do_command() override;
};

// ScheddShutdown (24): header only; releases the semaphore shutdown waits on when it has been
// sent or given up.
class ScheddShutdownOutboundTransaction : public OutboundTransAction {
public:
    explicit ScheddShutdownOutboundTransaction(Semaphore* s) : OutboundTransAction(24, 1), done(s) {}
    ~ScheddShutdownOutboundTransaction() override {}
    void do_command() override;
    _reinit_rc reInit(int) override;

    Semaphore* done;   // not owned
};

// CMtimeout (66) to the master daemon of this host: the silent central manager's name.
class CMtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit CMtimeoutOutboundTransaction(const string& name)
        : OutboundTransAction(66, 1), cm_name(name) {}
    ~CMtimeoutOutboundTransaction() override {}
    void do_command() override;

    string cm_name;
};

#endif
