// Fuzz target: arbitrary bytes as the records the schedd reads, decoded by the real classes
// with the schedd's own subclasses made by the factories (QmJob, QmStep, ScheddMachine, the
// fan-out payloads and the cluster attribute), as the daemon sets them up.
//
// The first byte chooses the route flag of the stream (high nibble) and what is read (low
// nibble): a new element of the type on the wire, or an existing job, step, job list, machine
// list (both forms), step machine list (fast form), machine or query record decoded in place.
// A record that decoded is written again to every receiver, so the encoders meet decoded
// values too. Every decode must fail or succeed cleanly: no crash, no leak, no undefined
// behaviour.
#include <cstddef>
#include <cstdint>

#include "context.h"
#include "element.h"
#include "hier_data.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv/attributed_list.h"
#include "qv/context_list.h"
#include "qv_machine.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/records.h"
#include "qvapi/status.h"
#include "qvapi/xdr_stream.h"
#include "schedd_payloads.h"

namespace {

const unsigned kFlags[] = {
    0u,            // no flag: a plain wire stream
    0x12000022u,   // a client's JobArrived to the schedd
    0x1200001fu,   // a client's query
    0x26000000u,   // the job queue spool
    0x27000000u,   // the history file
    0x32000000u,   // to the central manager
    0x52000000u,   // to the starter
    0x22000000u,   // to another daemon
};
const int kFlagCount = sizeof kFlags / sizeof kFlags[0];

void setup()
{
    // What the schedd's constructor sets up (QmDaemon::QmDaemon) without the daemon.
    Machine::_allocFcn = &QmDaemon::allocateMachine;
    Job::_allocFcn = &QmJob::createQmJob;
    Step::_allocFcn = &QmStep::createQmStep;
    JobStartOrder::_allocFcn = &ScheddJobStartOrder::allocDefault;
    HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
    HierMasterPort::_allocFcn = &ScheddMasterPort::allocScheddMasterPort;
    context_factory()->add_context_allocator(76, &QmClusterAttribute::createNew);
}

// Writes e to a stream of every receiver; the bytes are thrown away.
void reencode(Element* e)
{
    for (unsigned flag : kFlags) {
        QvMemoryStream out;
        out.route_flag = flag;
        out.route(e);
        out.endofrecord(TRUE);
    }
}

template <class T>
void decode_in_place(QvStream& s, T* target)
{
    target->get_ref("fuzz");
    T* p = target;
    if (Element::route_decode(s, p))
        reencode(target);
    target->rel_ref("fuzz");
}

template <class List>
void decode_list_fast(QvStream& s, List* list)
{
    list->get_ref("fuzz");
    if (list->decodeFastPath(s)) {
        QvMemoryStream out;
        list->encodeFastPath(out);
    }
    list->rel_ref("fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = (setup(), true);
    (void)once;
    if (size < 1)
        return 0;
    // Two machines the lists can find by name.
    for (const char* name : {"node1", "node2"}) {
        Element* key = Element::allocate_string(name);
        QvMachine::allocate(*key);
        key->deallocate();
    }
    QvMemoryStream s(reinterpret_cast<const char*>(data + 1), static_cast<unsigned>(size - 1));
    s.route_flag = kFlags[(data[0] >> 4) % kFlagCount];
    switch (data[0] % 10) {
    case 0:
    case 1: {   // new elements, as a transaction reads its records
        for (int i = 0; i < 4; i++) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e))
                break;
            reencode(e);
            Element::discard(e);
        }
        break;
    }
    case 2:
        decode_in_place(s, Job::allocate());
        break;
    case 3:
        decode_in_place(s, Step::allocate());
        break;
    case 4:
        decode_in_place(s, new ContextList<Job>());
        break;
    case 5: {
        ContextList<QvMachine>* l = new ContextList<QvMachine>();
        l->ownsElements = 0;
        decode_in_place(s, l);
        break;
    }
    case 6: {
        ContextList<QvMachine>* l = new ContextList<QvMachine>();
        l->ownsElements = 0;
        decode_list_fast(s, l);
        break;
    }
    case 7:
        decode_list_fast(s, new AttributedList<QvMachine, Status>());
        break;
    case 8: {
        Element* key = Element::allocate_string("node1");
        QvMachine* m = QvMachine::locate(*key);
        key->deallocate();
        if (m != nullptr) {
            QvMachine* p = m;
            if (Element::route_decode(s, p))
                reencode(m);
            m->rel_ref("static QvMachine* QvMachine::locate(Element&)");
        }
        break;
    }
    case 9:
        decode_in_place(s, new QueryParms());
        break;
    }
    QvMachine::clear_registry();
    return 0;
}
