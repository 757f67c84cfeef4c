// The run state of the schedd: DrainSchedd (45), ResumeSchedd (46), FlushSchedd (47) and
// CM_Notify (67), by which the master names a new central manager.
//
// The four commands are answered with nothing. They run with the configuration lock held
// for writing (log_trans_start exchanges the shared hold every transaction runs with for
// the exclusive one, log_trans_end exchanges it back), so no other transaction runs while
// the run state or the central manager changes. While it holds the write lock a run-state
// transaction does not hold the control token either: a thread waiting for the token may
// hold the configuration lock shared, and one holding the token may be waiting for it.
//
// Who may send them (refused in commandFilter, before any lock changes hands):
//   45, 46, 47  an administrator (a client whose MUNGE user is listed in QUORV_ADMIN), the
//               master daemon of this machine, or the current central manager;
//   67          the master daemon of this machine.
// The spool failure's own drain and resume (DrainLocalScheddCommand and
// ResumeLocalScheddCommand, spool.h) run the same daemon operations from the local queue.
#ifndef QV_SCHEDD_RUN_STATE_H
#define QV_SCHEDD_RUN_STATE_H

#include "qvapi/base/string.h"
#include "transaction.h"

class PeerIdentity;

// The configuration-lock exchange of the run-state transactions (traces with label).
void qm_config_to_write(const char* label, int* hadControl);
void qm_config_to_read(const char* label, int hadControl);

// The identity of the peer whose command the current thread serves, or null.
const PeerIdentity* qm_caller_identity();

// Is the caller the master daemon of this machine / the current central manager?
bool qm_caller_is_local_master(const PeerIdentity* who);
bool qm_caller_is_current_cm(const PeerIdentity* who);

class DrainInboundTransaction : public InboundTransAction {
public:
    DrainInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~DrainInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    int hadControl = 0;
};

class ResumeInboundTransaction : public InboundTransAction {
public:
    ResumeInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~ResumeInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    int hadControl = 0;
};

class FlushInboundTransaction : public InboundTransAction {
public:
    FlushInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~FlushInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    int hadControl = 0;
};

// CM_Notify (67): the new central manager's name.
class CMnotifyInboundTransaction : public InboundTransAction {
public:
    CMnotifyInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~CMnotifyInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

    string cm_name;

private:
    int hadControl = 0;
};

#endif
