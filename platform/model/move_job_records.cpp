// The job-move record (qvapi/move_job.h).
#include "qvapi/move_job.h"
#include "record_codec.h"

namespace {

// Adds two fields, codes 14601 and 14602, to the CmdParms record and registers the type with the
// context factory during static initialization. encode writes the CmdParms part first and then the
// table's fields. insert and fetch try the table first and leave the rest to the base class.
Context* make_move_job() { return new QvMoveJobParms(); }

struct RegisterMoveJobRecords {
    RegisterMoveJobRecords() { context_factory()->add_context_allocator(QV_SUBTYPE_MOVE_JOB_PARMS, make_move_job); }
} registerMoveJobRecords;

const QvField<QvMoveJobParms> kMoveJob[] = {
    qf<QvMoveJobParms>(14601, &QvMoveJobParms::job_id),
    qf<QvMoveJobParms>(14602, &QvMoveJobParms::target_cluster),
};

}  // namespace

int QvMoveJobParms::encode(QvStream& s)
{
    return CmdParms::encode(s) &&
           qv_encode_fields(this, "QvMoveJobParms", kMoveJob, s, "virtual int QvMoveJobParms::encode(QvStream&)");
}

int QvMoveJobParms::insert(QV_Specification code, Element* e)
{
    // A null element goes to CmdParms even when its code is in the table.
    if (e != nullptr && qv_find_field(kMoveJob, code) != nullptr)
        return qv_insert_known_fields(this, kMoveJob, code, e);
    return CmdParms::insert(code, e);
}

Element* QvMoveJobParms::fetch(QV_Specification code)
{
    Element* e = qv_fetch_fields(this, kMoveJob, code);
    return e != nullptr ? e : CmdParms::fetch(code);
}
