// Payloads of the hierarchical fan-out (HierarchicalCommunique): start orders, job commands
// and the master port. deliver() releases the semaphore the fan-out passes to it.
#ifndef QV_CORE_HIER_DATA_H
#define QV_CORE_HIER_DATA_H

#include "context.h"
#include "semaphore.h"

class HierarchicalCommunique;

class HierarchicalData : public Context {
public:
    HierarchicalData() {}
    ~HierarchicalData() override {}
    virtual void destroy() { delete this; }
    virtual void reportFailure() {}
    virtual void deliver(Semaphore* done, int&, HierarchicalCommunique&)
    {
        if (done != nullptr)
            done->v();
    }
    virtual int enableRoute(Element*) { return 1; }
};

class JobStartOrder : public HierarchicalData {
public:
    int sub_type() const override { return 149; }
    const char* type_name() const override { return "JobStartOrder"; }
    using Element::type_name;
    Element* fetch(const char* n) override { return Context::fetch(n); }
    using Context::fetch;
    static JobStartOrder* (*_allocFcn)();
};

class HierJobCmd : public HierarchicalData {
public:
    int sub_type() const override { return 150; }
    const char* type_name() const override { return "HierJobCmd"; }
    using Element::type_name;
    Element* fetch(const char* n) override { return Context::fetch(n); }
    using Context::fetch;
    static HierJobCmd* (*_allocFcn)();
};

class HierMasterPort : public HierarchicalData {
public:
    int sub_type() const override { return 151; }
    const char* type_name() const override { return "HierMasterPort"; }
    using Element::type_name;
    Element* fetch(const char* n) override { return Context::fetch(n); }
    using Context::fetch;
    static HierMasterPort* (*_allocFcn)();
};

#endif
