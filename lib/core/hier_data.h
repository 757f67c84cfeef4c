// Payloads of the hierarchical fan-out (HierarchicalCommunique): start orders, job commands
// and the master port. deliver() releases the semaphore the fan-out passes to it.
//
// Each payload is a context (sub types 149, 150, 151) with its own attributes:
//   JobStartOrder  111001 step id, 111002 the job (a Job context), 111003 first flag
//   HierJobCmd     111011 step id, 111012 command code, 111013 dispatch time,
//                  111014 passive machines (only when not empty)
//   HierMasterPort 111021 step id, 111022 port, 111023 master host
// The machines the fan-out could not serve travel with a payload only in a failure report
// (HierarchicalFailureCmd, 102); in the process they are kept on the payload with their
// error words until its reportFailure() has run.
#ifndef QV_CORE_HIER_DATA_H
#define QV_CORE_HIER_DATA_H

#include <mutex>
#include <utility>
#include <vector>

#include "context.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "semaphore.h"

class HierarchicalCommunique;
class Job;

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
    // A failure report that a startd sent about this payload (HierarchicalFailureCmd): 1 to
    // take it, after dropping from errors the machines it may not report; 0 refuses it. The
    // library's payloads refuse every report; the daemon's payloads decide by their step.
    virtual int admitFailureReport(const string& reporter, std::vector<std::pair<string, int> >& errors);

    // ---- the machines that could not be served ----
    int errorCount() const;                                                  // platform
    // Machine i and its error word: 1, or 0 when there is no machine i.
    int getErrorMachine(int i, string& name, int& error) const;              // platform
    void addErrorMachine(const string& name, int error);                    // platform
    void clearErrorMachines();                                               // platform
    // The printable text of an error word.
    static void hicErrorString(int error, string& text);                     // platform

    string step_id;

private:
    mutable std::mutex error_lock_;
    std::vector<std::pair<string, int> > errors_;
};

class JobStartOrder : public HierarchicalData {
public:
    explicit JobStartOrder(int first = 0) : first(first), job_(nullptr) {}
    ~JobStartOrder() override;                                               // platform
    int sub_type() const override { return 149; }
    const char* type_name() const override { return "JobStartOrder"; }
    using Element::type_name;
    int encode(QvStream& s) override;                                        // platform
    int decode(QV_Specification code, QvStream& s) override;                 // platform
    int decode_field(QV_Specification code, QvStream& s) override;           // platform
    int insert(QV_Specification code, Element* e) override;                 // platform
    Element* fetch(QV_Specification code) override;                          // platform
    Element* fetch(const char* n) override { return Context::fetch(n); }
    // Releases the previous job and takes a reference on j (may be null).
    void setJob(Job* j);                                                     // platform
    Job* job() const { return job_; }
    static JobStartOrder* (*_allocFcn)();

    int first;   // 1 for the first (or only) start order of a step

private:
    Job* job_;
};

class HierJobCmd : public HierarchicalData {
public:
    HierJobCmd() : command(0), dispatch_time(0) {}
    int sub_type() const override { return 150; }
    const char* type_name() const override { return "HierJobCmd"; }
    using Element::type_name;
    int encode(QvStream& s) override;                                        // platform
    int decode_field(QV_Specification code, QvStream& s) override;           // platform
    int insert(QV_Specification code, Element* e) override;                 // platform
    Element* fetch(QV_Specification code) override;                          // platform
    Element* fetch(const char* n) override { return Context::fetch(n); }
    static HierJobCmd* (*_allocFcn)();

    int command;
    int dispatch_time;
    Vector<string> passive;
};

class HierMasterPort : public HierarchicalData {
public:
    HierMasterPort() : port(0) {}
    int sub_type() const override { return 151; }
    const char* type_name() const override { return "HierMasterPort"; }
    using Element::type_name;
    int encode(QvStream& s) override;                                        // platform
    int decode_field(QV_Specification code, QvStream& s) override;           // platform
    int insert(QV_Specification code, Element* e) override;                 // platform
    Element* fetch(QV_Specification code) override;                          // platform
    Element* fetch(const char* n) override { return Context::fetch(n); }
    static HierMasterPort* (*_allocFcn)();

    int port;
    string master_host;
};

#endif
