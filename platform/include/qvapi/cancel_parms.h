// QvCancelParms: a cancel request of qvcancel to the central manager (Cancel, 39). Steps are
// selected by the step and job lists, or by the user and host lists; with force set (qvcancel
// -f) the host list names crashed machines whose running steps are cleared.
#ifndef QVAPI_CANCEL_PARMS_H
#define QVAPI_CANCEL_PARMS_H

#include "qvapi/cmd_parms.h"

enum { QV_SUBTYPE_CANCEL_PARMS = 15 };   // 84 is the checkpoint update (CkptUpdateData)

class QvCancelParms : public CmdParms {
public:
    QvCancelParms() : force(0) {}
    int sub_type() const override { return QV_SUBTYPE_CANCEL_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    // Takes copies of the four NULL-terminated arrays (any may be NULL; an array whose first
    // entry is NULL counts as none). 0 when accepted; -1 when there is no list at all.
    int setQvCancelParms(char** users, char** hosts, char** steps, char** jobs);

    Vector<string> users;
    Vector<string> hosts;
    Vector<string> steps;
    Vector<string> jobs;
    int force;   // 1: clear the jobs of the crashed machines in hosts
};

// Copies a NULL-terminated array (NULL: nothing) onto the end of v.
void qv_copy_string_array(char** from, Vector<string>& v);

#endif
