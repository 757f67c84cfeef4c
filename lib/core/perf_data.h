// PerfData: the context a daemon answers a performance-data request with. It routes nothing
// of its own and takes no attribute.
#ifndef QV_CORE_PERF_DATA_H
#define QV_CORE_PERF_DATA_H

#include "context.h"

class PerfData : public Context {
public:
    PerfData() {}
    ~PerfData() override {}

    int encode(QvStream&) override { return 1; }
    Element* fetch(QV_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(QV_Specification, Element*) override { return 0; }
};

#endif
