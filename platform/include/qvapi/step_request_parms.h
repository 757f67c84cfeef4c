// The request records of the job-step commands to the central manager: favor (qvfavorjob,
// qvfavoruser; Favor 207), priority (qvprio; 38) and preempt (qvpreempt; Preempt 208). The
// modify request of qvmodify travels as a QvModifyParms record (35, qvapi/modify_parms.h).
#ifndef QVAPI_STEP_REQUEST_PARMS_H
#define QVAPI_STEP_REQUEST_PARMS_H

#include "qvapi/cmd_parms.h"

enum {
    QV_SUBTYPE_FAVORJOB_PARMS = 110,
    QV_SUBTYPE_FAVORUSER_PARMS = 111,
    QV_SUBTYPE_PRIO_PARMS = 112,
    QV_SUBTYPE_PREEMPT_PARMS = 113
};

enum QvFavorjobType { QV_FAVOR_JOB = 0, QV_UNFAVOR_JOB = 1 };
enum QvFavoruserType { QV_FAVOR_USER = 0, QV_UNFAVOR_USER = 1 };
enum QvPrioType { QV_PRIO_ABSOLUTE = 0, QV_PRIO_ADJUST = 1 };

// The setters take copies of NULL-terminated arrays (NULL: none) and answer 0 when they
// accept their arguments, -1 for an unknown type or when no step, job or user is named.

class QvFavorjobParms : public CmdParms {
public:
    QvFavorjobParms() : favor_type(0) {}
    int sub_type() const override { return QV_SUBTYPE_FAVORJOB_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    int setQvFavorjobParms(QvFavorjobType type, char** steps_, char** jobs_);

    int favor_type;
    Vector<string> steps;
    Vector<string> jobs;
};

class QvFavoruserParms : public CmdParms {
public:
    QvFavoruserParms() : favor_type(0) {}
    int sub_type() const override { return QV_SUBTYPE_FAVORUSER_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    int setQvFavoruserParms(QvFavoruserType type, char** users_);

    int favor_type;
    Vector<string> users;
};

class QvPrioParms : public CmdParms {
public:
    QvPrioParms() : prio_type(0), value(0) {}
    int sub_type() const override { return QV_SUBTYPE_PRIO_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    int setQvPrioParms(QvPrioType type, int value_, char** steps_, char** jobs_);

    int prio_type;   // QvPrioType
    int value;       // the new priority, or the amount added
    Vector<string> steps;
    Vector<string> jobs;
};

// The preempt request as qv_preempt_jobs sends it: full step and job ids, or the users and
// the machines the steps run on; schedds limits the users' steps to those of the named
// schedds (a user list alone: the local machine's).
class QvPreemptParms : public CmdParms {
public:
    QvPreemptParms() : request(0), method(-1) {}
    int sub_type() const override { return QV_SUBTYPE_PREEMPT_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    int request;     // 0 preempt, 1 resume
    int method;      // QvPreemptMethod, -1 the default (suspend)
    Vector<string> users;
    Vector<string> hosts;
    Vector<string> schedds;
    Vector<string> steps;
    Vector<string> jobs;
};

#endif
