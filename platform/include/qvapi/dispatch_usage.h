// DispatchUsage: the resource usage of one dispatch of a step on one machine, as the machine's
// startd reports it (AcctUpdate, HierarchicalAcctCmd). A machine's Status holds one.
#ifndef QVAPI_DISPATCH_USAGE_H
#define QVAPI_DISPATCH_USAGE_H

#include "context.h"

enum { QV_SUBTYPE_DISPATCH_USAGE = 68 };

class DispatchUsage : public Context {
public:
    DispatchUsage() : step_utime_usec(0), step_stime_usec(0), starter_utime_usec(0), starter_stime_usec(0), max_rss(0) {}
    ~DispatchUsage() override {}

    int sub_type() const override { return QV_SUBTYPE_DISPATCH_USAGE; }
    const char* type_name() const override { return "DispatchUsage"; }
    using Element::type_name;

    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    // Copies this record's usage into to (nothing for a null to).
    void assign(DispatchUsage* to) const;

    long long step_utime_usec;
    long long step_stime_usec;
    long long starter_utime_usec;
    long long starter_stime_usec;
    long long max_rss;
};

#endif
