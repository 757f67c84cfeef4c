// Command parameters: the requests clients send (query, hold, cancel, checkpoint, ...).
#ifndef QVAPI_CMD_PARMS_H
#define QVAPI_CMD_PARMS_H

#include "context.h"
#include "qv/vector.h"

class RemoteCmdParms;

enum { QV_SUBTYPE_CMD_PARMS = 80, QV_SUBTYPE_QUERY_PARMS = 81, QV_SUBTYPE_CTL_PARMS = 82 };

class CmdParms : public Context {
public:
    CmdParms() : uid(-1), flags(0), remote_parms(nullptr) {}
    CmdParms(const CmdParms&) = delete;
    CmdParms& operator=(const CmdParms&) = delete;
    ~CmdParms() override;
    int sub_type() const override { return QV_SUBTYPE_CMD_PARMS; }
    int encode(QvStream& s) override;
    int decode(QV_Specification code, QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    // The remote part becomes a copy of r (none for null).
    void setRemoteParms(const RemoteCmdParms* r);

    int uid;                 // the requesting user
    string user_name;
    string host_name;
    int flags;
    RemoteCmdParms* remote_parms;   // a command from another cluster: its remote part (owned)

protected:
    int encodeRemote(QvStream& s);
};

// A query: ten lists of names and its integers.
class QueryParms : public CmdParms {
public:
    QueryParms() : query_type(0), query_flags(0), data_filter(0) {}
    int sub_type() const override { return QV_SUBTYPE_QUERY_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    int query_type;
    int query_flags;
    int data_filter;
    Vector<string> lists[10];   // users, hosts, jobs, steps, classes, groups, ...
};

// The operations of a control request (qvctl): what setCtlParms makes of the keyword.
enum QvCtlOperation {
    QV_CTL_START = 0,
    QV_CTL_RECONFIG = 1,
    QV_CTL_STOP = 2,
    QV_CTL_RECYCLE = 3,
    QV_CTL_DUMPLOGS = 4,
    QV_CTL_FLUSH = 5,
    QV_CTL_SUSPEND = 6,
    QV_CTL_DRAIN_STARTD_CLASSES = 7,    // drain startd <classes> | allclasses
    QV_CTL_DRAIN = 8,                   // drain: the schedd and the startd
    QV_CTL_PURGE = 9,
    QV_CTL_DRAIN_SCHEDD = 10,
    QV_CTL_DRAIN_STARTD = 11,
    QV_CTL_RESUME = 12,
    QV_CTL_RESUME_SCHEDD = 13,
    QV_CTL_RESUME_STARTD_CLASSES = 14,  // resume startd <classes> | allclasses
    QV_CTL_RESUME_STARTD = 15,
    QV_CTL_VERSION = 16,
    QV_CTL_CAPTURE = 17,
    QV_CTL_START_DRAINED = 18
};

// A control request (qvctl): the operation and its words (host names, class names, ...).
class CtlParms : public CmdParms {
public:
    CtlParms() : operation(0) {}
    // The operation and the words from the command line: argv[keyword] is the keyword, the
    // words after it its arguments. 0 done; -1 purge without machines; -2 a keyword (or a
    // word of it) that is not valid; -3 capture without an event name.
    int setCtlParms(int argc, char** argv, int keyword);
    int sub_type() const override { return QV_SUBTYPE_CTL_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    int operation;
    Vector<string> words;
};

#endif
