// User commands across clusters at the schedd. RemoteCmd (135) from a command of this
// cluster: as the outbound schedd, forward the record as ScheddRemoteCmd (142) to an inbound
// schedd of the target cluster. ScheddRemoteCmd (142) from an outbound schedd of another
// cluster: as the inbound schedd, map the user and carry the command out here (the central
// manager's cancel 39, hold 40, priority 38; remote_user_cmds.cpp; a checkpoint order to the
// job's schedd, remote_ckpt_cmd.cpp). RemoteReturnCmd (136):
// an answer from the target cluster, passed on to the waiting command.
#ifndef QV_SCHEDD_REMOTE_CMD_TRANSACTIONS_H
#define QV_SCHEDD_REMOTE_CMD_TRANSACTIONS_H

#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "transaction.h"

class CmdParms;
class QvMachine;
class RemoteCmdParms;

// The route header of the trace lines of a remote query.
string makeQueryDebugHeader(RemoteCmdParms* r);

// 135: only from a client of this cluster (MUNGE) whose identity is the record's user.
class RemoteCmdInboundTransaction : public InboundTransAction {
public:
    RemoteCmdInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~RemoteCmdInboundTransaction() override {}
    void do_command() override;
};

// 142: only from a schedd of another cluster (TLS).
class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
public:
    ScheddRemoteCmdInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~ScheddRemoteCmdInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
    // The record's user resolved here (through the mapper exit when one is configured): 0,
    // or -1 when the command has been answered with the failure.
    int RemoteCmdUserMapper(CmdParms* p);
    // The users a cancel or hold selects, through the mapper exit: 0 or -1 as above.
    int RemoteCmdUserListMapper(CmdParms* p);
};

// 136: only from a schedd of another cluster (TLS).
class RemoteReturnInboundTransaction : public InboundTransAction {
public:
    RemoteReturnInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~RemoteReturnInboundTransaction() override {}
    int commandFilter() override;
    void do_command() override;
};

// The outbound transactions that carry a parameter record (owned: released by the
// destructor), with tries, a try limit and one word of the subclass's own.
class RemoteParmsOutboundTransaction : public OutboundTransAction {
public:
    RemoteParmsOutboundTransaction(int code, CmdParms* p, int limit);
    ~RemoteParmsOutboundTransaction() override;
    void do_command() override = 0;

    CmdParms* parms;
    int tries = 0;
    int try_limit;
    int word = 0;
};

// 142 to the inbound schedds of the target cluster in list order, four attempts each; the
// word is the index of the machine being tried.
class RemoteCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    RemoteCmdOutboundTransaction(CmdParms* p, const SimpleVector<QvMachine*>& machines);
    ~RemoteCmdOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    SimpleVector<QvMachine*> machines;   // one reference each
};

// 38, 39 or 40 to this cluster's central manager; the word is the result (0 sent, -1 a
// send step failed).
class UserCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    UserCmdOutboundTransaction(int code, CmdParms* p) : RemoteParmsOutboundTransaction(code, p, 3) {}
    ~UserCmdOutboundTransaction() override {}
    void do_command() override;
    _reinit_rc reInit(int) override;
};

// 35 to this cluster's central manager (remote_modify_cmd.cpp); the word is the result (0
// sent, -1 a send step failed, -2 refused: the answer carries the central manager's lists).
class ModifyCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    ModifyCmdOutboundTransaction(CmdParms* p) : RemoteParmsOutboundTransaction(35, p, 3) {}
    ~ModifyCmdOutboundTransaction() override {}
    void do_command() override;
    _reinit_rc reInit(int) override;
};

// 94, a checkpoint order of another cluster's user, to the schedd of this cluster that holds
// the job (remote_ckpt_cmd.cpp); the word is the result (0 sent, -1 not sent). With the
// order's reply word 0 the command is told the order was sent; otherwise its progress
// answers it later.
class CkptCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    CkptCmdOutboundTransaction(CmdParms* p) : RemoteParmsOutboundTransaction(94, p, 3) {}
    ~CkptCmdOutboundTransaction() override {}
    void do_command() override;
    _reinit_rc reInit(int) override;
};

// The mapper exit of the local cluster stanza (cluster_user_mapper): runs path user
// cluster 1 as the administrator account; 0 with mapped set, or -1 with message set.
int qm_user_mapper_process(const string& path, const string& user, const string& cluster, string& mapped,
                           string& message);

#endif
