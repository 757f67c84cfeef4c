// Checkpoint order parameters and checkpoint progress reports.
#ifndef QV_CORE_CKPT_PARMS_H
#define QV_CORE_CKPT_PARMS_H

#include "context.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/step_parts.h"

class Step;

// A checkpoint order: the step, what to do after the checkpoint and the time limit of the
// checkpoint (CkptOrder, 94).
class CkptParms : public CmdParms {
public:
    // The order types: checkpoint and continue (0, 1), then remove (2), then vacate (3, 4),
    // on a flush (5), abort the checkpoint in progress (6).
    enum ckpt_type {
        CKPT_ONLY = 0, CKPT_AND_CONTINUE = 1, CKPT_AND_REMOVE = 2, CKPT_AND_VACATE = 3,
        CKPT_AND_SYSTEM_VACATE = 4, CKPT_AND_FLUSH = 5, CKPT_ABORT = 6
    };
    CkptParms() : ckpt_type_(CKPT_AND_CONTINUE), origin(0), waiting_port(-1), permission_mark(0), reply_word(1) {}
    ~CkptParms() override {}
    int sub_type() const override { return 83; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    Element* fetch(const char* n) override { return Context::fetch(n); }
    using CmdParms::fetch;
    // The schedd's checkpoint order overrides this.
    virtual void ckptOrderFailure() {}

    int ckptType() const { return ckpt_type_; }
    // The printable name of the type ("CKPT_AND_VACATE", ...; "UNKNOWN" for another value).
    const char* typeName() const;
    static const char* typeName(int type);
    // Copies the order's own fields (not the reference count).
    void copyOrder(const CkptParms& o);

    string step_id;
    int ckpt_type_;
    string limit_name;           // the checkpoint time limit: its name, hard and soft value
    QvLimit ckpt_limit;
    // Who asked and who waits: the order's origin (0 a user's order, 3 the central
    // manager's), the host and port of the command that waits for the outcome (-1: nobody),
    // 1 when the user was let through as an administrator, and the word that lets a start
    // failure be answered to a remote requester (1).
    int origin;
    string requester_host;
    int waiting_port;
    int permission_mark;
    int reply_word;
};

// A checkpoint event (CkptUpdate, 93): a request to checkpoint (kind 0), a start (1), an
// end found by the starter (2), the result of a checkpoint program (3) or a checkpoint that
// could not be started (4).
class CkptUpdateData : public Context {
public:
    enum { REQUEST = 0, START = 1, END_FAILED = 2, END = 3, START_FAILED = 4 };
    CkptUpdateData() {}
    CkptUpdateData(const CkptUpdateData&) = delete;
    CkptUpdateData& operator=(const CkptUpdateData&) = delete;
    ~CkptUpdateData() override;
    int sub_type() const override { return 84; }
    int encode(QvStream& s) override;
    int decode(QV_Specification code, QvStream& s) override;
    // The remote part becomes a copy of r (none for null).
    void setRemoteParms(const RemoteCmdParms* r);
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    Element* fetch(const char* n) override { return Context::fetch(n); }
    using Context::fetch;
    // The library's bookkeeping on the step: a start marks it checkpointing since the
    // event's start time; an end clears that and, on success, records the start as the last
    // good checkpoint. Subclasses run these first and add their own.
    virtual int processCkptStart(Step* step);
    virtual int processCkptEnd(Step* step);
    virtual int processCkptStartFail(Step* step);
    virtual int requestCkpt(Step*) { return 1; }
    // Calls the operation that matches the kind; a request's answer goes into accepted.
    int processData(Step* step);
    void copyEvent(const CkptUpdateData& o);
    // The printable name of the kind ("CKPT_START", ...; "UNKNOWN" for another value).
    const char* eventName() const { return eventName(event); }
    static const char* eventName(int event);

    string step_id;
    int event = START;
    int start_time = 0;
    int end_time = 0;
    int return_code = 0;
    int primary_error = 0;
    int secondary_error[2] = {0, 0};
    string error_text;
    int accepted = 0;
    int tasks_ending = 0;
    // An update for a command of another cluster: the order's remote part (owned).
    RemoteCmdParms* remote_parms = nullptr;

protected:
    int encodeRemote(QvStream& s);
};

#endif
