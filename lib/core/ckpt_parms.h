// Checkpoint order parameters and checkpoint progress reports.
#ifndef QV_CORE_CKPT_PARMS_H
#define QV_CORE_CKPT_PARMS_H

#include "context.h"
#include "qvapi/cmd_parms.h"

class Step;

class CkptParms : public CmdParms {
public:
    CkptParms() {}
    ~CkptParms() override {}
    int sub_type() const override { return 83; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    using CmdParms::fetch;
    // The schedd's checkpoint order overrides this.
    virtual void ckptOrderFailure() {}
};

class CkptUpdateData : public Context {
public:
    CkptUpdateData() {}
    ~CkptUpdateData() override {}
    int sub_type() const override { return 84; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    using Context::fetch;
    // The schedd's own record defines these.
    virtual void processCkptStart(Step*) {}
    virtual void processCkptEnd(Step*) {}
    virtual void processCkptStartFail(Step*) {}
    virtual int requestCkpt(Step*) { return 1; }
};

#endif
