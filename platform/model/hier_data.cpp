// Factories of the hierarchical payloads and the checkpoint records.
#include "ckpt_parms.h"
#include "hier_data.h"

namespace {

template <class T>
Context* make_payload()
{
    if (T::_allocFcn != nullptr) {
        T* p = T::_allocFcn();
        if (p != nullptr)
            return p;
    }
    return new T();
}

Context* make_ckpt_parms() { return new CkptParms(); }
Context* make_ckpt_update() { return new CkptUpdateData(); }

struct RegisterPayloads {
    RegisterPayloads()
    {
        context_factory()->add_context_allocator(149, make_payload<JobStartOrder>);
        context_factory()->add_context_allocator(150, make_payload<HierJobCmd>);
        context_factory()->add_context_allocator(151, make_payload<HierMasterPort>);
        context_factory()->add_context_allocator(83, make_ckpt_parms);
        context_factory()->add_context_allocator(84, make_ckpt_update);
    }
} registerPayloads;

}  // namespace

JobStartOrder* (*JobStartOrder::_allocFcn)() = nullptr;
HierJobCmd* (*HierJobCmd::_allocFcn)() = nullptr;
HierMasterPort* (*HierMasterPort::_allocFcn)() = nullptr;
