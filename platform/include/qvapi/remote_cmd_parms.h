// The remote part of a user command aimed at another cluster, and the answers that travel
// back to a waiting command (ReturnData, CkptReturnData).
#ifndef QVAPI_REMOTE_CMD_PARMS_H
#define QVAPI_REMOTE_CMD_PARMS_H

#include "context.h"

class CkptUpdateData;

enum { QV_SUBTYPE_REMOTE_CMD_PARMS = 131, QV_SUBTYPE_RETURN_DATA = 132, QV_SUBTYPE_CKPT_RETURN_DATA = 133,
       QV_SUBTYPE_MODIFY_RETURN_DATA = 134 };

// Where a remote command comes from and where its answers go. The command's cluster and
// host and the port it waits on; the outbound schedd of the command's cluster (set when it
// forwards the command), the inbound schedd of the target cluster (set there), the schedd
// that is to carry the command out (may be empty), the query's command code, and the schedd
// of the target cluster to which checkpoint updates are returned.
class RemoteCmdParms : public Context {
public:
    RemoteCmdParms() {}
    ~RemoteCmdParms() override {}
    int sub_type() const override { return QV_SUBTYPE_REMOTE_CMD_PARMS; }
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;
    // A copy of the fields, with one reference for the caller.
    RemoteCmdParms* copy() const;                                   // platform

    string origcluster;             // the command's cluster ("cluster name")
    string remotecluster;           // the cluster the command is aimed at
    string origcmdhost;             // the host of the waiting command ("OrigHostName")
    int socketport = -1;            // the port it waits on ("SocketPort")
    string localoutboundschedd;     // the outbound schedd of the command's cluster
    string remoteinboundschedd;     // the inbound schedd of the target cluster
    string jobschedd;               // the schedd that is to carry the command out
    int querycmd = 0;               // the query's command code
    string updatereturnhost;        // the schedd to which checkpoint updates are returned
};

// Makes slot a copy of from (none for null), dropping what it held.
void qv_set_remote_parms(RemoteCmdParms*& slot, const RemoteCmdParms* from);   // platform

// An answer to a waiting command (ReturnData, 201 within the cluster; 136 across clusters):
// its result, the host and port of the command, the command code, the data type (1 final
// answer, 0 a progress message), flags, time stamp and the text for the user.
class ReturnData : public Context {
public:
    ReturnData() {}
    ~ReturnData() override {}
    int sub_type() const override { return QV_SUBTYPE_RETURN_DATA; }
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;

    int rc = 1;
    string desthostname;
    string origcluster;
    int socketport = -1;
    int cmd = -1;
    int type = 0;
    int flags = 0;
    int timestamp = 0;
    string messages;
};

// The answer that carries a checkpoint update back to the command that ordered the
// checkpoint from another cluster: the update's fields beside the answer's.
class CkptReturnData : public ReturnData {
public:
    CkptReturnData() {}
    ~CkptReturnData() override {}
    int sub_type() const override { return QV_SUBTYPE_CKPT_RETURN_DATA; }
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;
    // The update's own fields (not its remote part).
    void fromUpdate(const CkptUpdateData& u);                       // platform

    string step_id;
    int event = 1;
    int start_time = 0;
    int end_time = 0;
    int return_code = 0;
    string error_text;
};

// The answer to a modify of another cluster's step that its central manager refused: the
// modification codes, the step ids and the reasons of its refusal (rc -2, no messages).
class ModifyReturnData : public ReturnData {
public:
    ModifyReturnData() {}
    ~ModifyReturnData() override {}
    int sub_type() const override { return QV_SUBTYPE_MODIFY_RETURN_DATA; }
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;

    Vector<int> codes;
    Vector<string> step_ids;
    Vector<string> reasons;
};

#endif
