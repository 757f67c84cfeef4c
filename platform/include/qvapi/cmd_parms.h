// Command parameters: the requests clients send (query, hold, cancel, checkpoint, ...).
#ifndef QVAPI_CMD_PARMS_H
#define QVAPI_CMD_PARMS_H

#include "context.h"
#include "qv/vector.h"

enum { QV_SUBTYPE_CMD_PARMS = 80, QV_SUBTYPE_QUERY_PARMS = 81, QV_SUBTYPE_CTL_PARMS = 82 };

class CmdParms : public Context {
public:
    CmdParms() : uid(-1), flags(0) {}
    ~CmdParms() override {}
    int sub_type() const override { return QV_SUBTYPE_CMD_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    int uid;                 // the requesting user
    string user_name;
    string host_name;
    int flags;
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

// A control request (qvctl): the operation and its words (host names, class names, ...).
class CtlParms : public CmdParms {
public:
    CtlParms() : operation(0) {}
    int sub_type() const override { return QV_SUBTYPE_CTL_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    int operation;
    Vector<string> words;
};

#endif
