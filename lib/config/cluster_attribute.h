// QvClusterAttribute: the per-cluster attribute record of a multicluster step (state,
// machines, job and credential maps of one cluster). The scale-across record
// QmClusterAttribute derives from it.
#ifndef QV_CONFIG_CLUSTER_ATTRIBUTE_H
#define QV_CONFIG_CLUSTER_ATTRIBUTE_H

#include "context.h"
#include "qvapi/base/dprintf.h"

enum { QV_SUBTYPE_CLUSTER_ATTRIBUTE = 76 };

class QvClusterAttribute : public Context {
public:
    QvClusterAttribute() {}
    ~QvClusterAttribute() override {}

    int sub_type() const override { return QV_SUBTYPE_CLUSTER_ATTRIBUTE; }

    // Reference count; traced when D_REFCOUNT and D_TESSEL are both set.
    int get_ref(const char* label) override
    {
        ref_lock.p();
        int n = ++ref_count;
        ref_lock.v();
        if (dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_TESSEL))
            dprintfx(D_ALWAYS, "+REF(QVCLUSTERATTRIBUTE): count incremented to %d, label %s.\n", n,
                     label != nullptr ? label : "NULL");
        return n;
    }
    int rel_ref(const char* label) override
    {
        ref_lock.p();
        int n = --ref_count;
        ref_lock.v();
        if (n < 0)
            abort();
        if (n == 0)
            delete this;
        if (dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_TESSEL))
            dprintfx(D_ALWAYS, "-REF(QVCLUSTERATTRIBUTE): count decremented to %d, label %s.\n", n,
                     label != nullptr ? label : "NULL");
        return n;
    }

    // A new integer Element holding 0; no key ever matches.
    virtual Element* key() { return Element::allocate_int(0); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }
};

#endif
