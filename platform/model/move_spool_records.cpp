// The result record of a spool move: ReturnData with the id of the job it belongs to.
#include "qvapi/move_spool.h"
#include "record_codec.h"

namespace {

// Keeps its one extra field in a table that encode, insert and fetch share. encode writes the
// ReturnData part first and stops if that fails, while insert and fetch look in the table before
// they turn to ReturnData. A static object registers the type with the context factory.
Context* make_move_spool_return() { return new MoveSpoolReturnData(); }

struct RegisterMoveSpoolRecords {
    RegisterMoveSpoolRecords()
    {
        context_factory()->add_context_allocator(QV_SUBTYPE_MOVE_SPOOL_RETURN_DATA, make_move_spool_return);
    }
} registerMoveSpoolRecords;

const QvField<MoveSpoolReturnData> kMoveSpoolReturn[] = {
    qf<MoveSpoolReturnData>(13801, &MoveSpoolReturnData::job_id),
};

}  // namespace

int MoveSpoolReturnData::encode(QvStream& s)
{
    return ReturnData::encode(s) && qv_encode_fields(this, "MoveSpoolReturnData", kMoveSpoolReturn, s,
                                                     "virtual int MoveSpoolReturnData::encode(QvStream&)");
}

int MoveSpoolReturnData::insert(QV_Specification code, Element* e)
{
    // Both tests must hold before the table takes the element, so a null one is left for
    // ReturnData to answer.
    if (e != nullptr && qv_find_field(kMoveSpoolReturn, code) != nullptr)
        return qv_insert_known_fields(this, kMoveSpoolReturn, code, e);
    return ReturnData::insert(code, e);
}

Element* MoveSpoolReturnData::fetch(QV_Specification code)
{
    Element* e = qv_fetch_fields(this, kMoveSpoolReturn, code);
    return e != nullptr ? e : ReturnData::fetch(code);
}
