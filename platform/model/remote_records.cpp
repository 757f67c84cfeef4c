// The remote part of a user command (RemoteCmdParms), the answers to a waiting command
// (ReturnData, CkptReturnData), and the remote part as it travels with a command's
// parameters, a checkpoint update and a step's checkpoint fields.
#include "ckpt_parms.h"
#include "job_step.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/query_return_data.h"
#include "qvapi/remote_cmd_parms.h"
#include "record_codec.h"

namespace {

// Carries the remote part of a command and the answers sent back to a waiting command. The plain
// attributes go through one field table per class, and the two derived answer classes put their
// own table on top of ReturnData's. A RemoteCmdParms travels as a nested context under a code that
// depends on its carrier: command parameters, a checkpoint update or a step. Each carrier slot
// owns one reference to a private copy or a freshly decoded object, and replacing the slot
// releases the old one.
template <class T>
Context* make() { return new T(); }

// Runs during static initialization, so the factory can create these answer and parameter types by
// sub type before any stream is decoded in main.
struct RegisterRemoteRecords {
    RegisterRemoteRecords()
    {
        context_factory()->add_context_allocator(QV_SUBTYPE_REMOTE_CMD_PARMS, make<RemoteCmdParms>);
        context_factory()->add_context_allocator(QV_SUBTYPE_RETURN_DATA, make<ReturnData>);
        context_factory()->add_context_allocator(QV_SUBTYPE_CKPT_RETURN_DATA, make<CkptReturnData>);
        context_factory()->add_context_allocator(QV_SUBTYPE_MODIFY_RETURN_DATA, make<ModifyReturnData>);
        qv_register_query_return_data();
    }
} registerRemoteRecords;

// The rows drive encode, insert and fetch, but copy() lists the members by hand: a member added
// here must be added there as well, or setRemoteParms loses it.
const QvField<RemoteCmdParms> kRemote[] = {
    qf<RemoteCmdParms>(13101, &RemoteCmdParms::origcluster),
    qf<RemoteCmdParms>(13102, &RemoteCmdParms::remotecluster),
    qf<RemoteCmdParms>(13103, &RemoteCmdParms::origcmdhost),
    qf<RemoteCmdParms>(13104, &RemoteCmdParms::socketport),
    qf<RemoteCmdParms>(13105, &RemoteCmdParms::localoutboundschedd),
    qf<RemoteCmdParms>(13106, &RemoteCmdParms::remoteinboundschedd),
    qf<RemoteCmdParms>(13107, &RemoteCmdParms::jobschedd),
    qf<RemoteCmdParms>(13108, &RemoteCmdParms::querycmd),
    qf<RemoteCmdParms>(13109, &RemoteCmdParms::updatereturnhost),
};

// The derived answers send these attributes too, so their own tables must use codes that do not
// occur here.
const QvField<ReturnData> kReturn[] = {
    qf<ReturnData>(13201, &ReturnData::rc),
    qf<ReturnData>(13202, &ReturnData::desthostname),
    qf<ReturnData>(13203, &ReturnData::origcluster),
    qf<ReturnData>(13204, &ReturnData::socketport),
    qf<ReturnData>(13205, &ReturnData::cmd),
    qf<ReturnData>(13206, &ReturnData::type),
    qf<ReturnData>(13207, &ReturnData::flags),
    qf<ReturnData>(13208, &ReturnData::timestamp),
    qf<ReturnData>(13209, &ReturnData::messages),
};

const QvField<CkptReturnData> kCkptReturn[] = {
    qf<CkptReturnData>(13301, &CkptReturnData::step_id),
    qf<CkptReturnData>(13302, &CkptReturnData::event),
    qf<CkptReturnData>(13303, &CkptReturnData::start_time),
    qf<CkptReturnData>(13304, &CkptReturnData::end_time),
    qf<CkptReturnData>(13305, &CkptReturnData::return_code),
    qf<CkptReturnData>(13306, &CkptReturnData::error_text),
};

// These rows follow the ReturnData attributes on the stream.
const QvField<ModifyReturnData> kModifyReturn[] = {
    qf<ModifyReturnData>(13401, &ModifyReturnData::codes),
    qf<ModifyReturnData>(13402, &ModifyReturnData::step_ids),
    qf<ModifyReturnData>(13403, &ModifyReturnData::reasons),
};

// The remote part inside a command's parameters, a checkpoint update and (spool only) a step.
const int kCmdRemote = 9005;
const int kUpdateRemote = 84011;
// Used for the spool file only; see qv_step_encode_remote.
const int kStepRemote = 441;

// Reads a remote part into *slot (an earlier one is dropped).
int decode_remote(QvStream& s, RemoteCmdParms*& slot)
{
    // Decodes into a new object instead of the one in the slot, so a failed read leaves the
    // earlier remote part whole.
    RemoteCmdParms* r = new RemoteCmdParms();
    r->get_ref("decode_remote");
    if (!qv_decode_into(s, r)) {
        // Gives back the only reference, which disposes of the half-read object.
        r->rel_ref("decode_remote");
        return 0;
    }
    if (slot != nullptr)
        slot->rel_ref("decode_remote");
    // The slot takes over the reference obtained above; no further get_ref is needed.
    slot = r;
    return 1;
}

}  // namespace

// ---- RemoteCmdParms ----

int RemoteCmdParms::encode(QvStream& s)
{
    return qv_encode_fields(this, "RemoteCmdParms", kRemote, s, "virtual int RemoteCmdParms::encode(QvStream&)");
}

// Consumes e even when the code has no row, so unknown attributes are dropped without an error.
int RemoteCmdParms::insert(QV_Specification code, Element* e) { return qv_insert_known_fields(this, kRemote, code, e); }

Element* RemoteCmdParms::fetch(QV_Specification code) { return qv_fetch_fields(this, kRemote, code); }

RemoteCmdParms* RemoteCmdParms::copy() const
{
    RemoteCmdParms* c = new RemoteCmdParms();
    // The copy is handed out with one reference, which the caller owns and must release or store.
    c->get_ref("RemoteCmdParms::copy");
    c->origcluster = origcluster;
    c->remotecluster = remotecluster;
    c->origcmdhost = origcmdhost;
    c->socketport = socketport;
    c->localoutboundschedd = localoutboundschedd;
    c->remoteinboundschedd = remoteinboundschedd;
    c->jobschedd = jobschedd;
    c->querycmd = querycmd;
    c->updatereturnhost = updatereturnhost;
    return c;
}

void qv_set_remote_parms(RemoteCmdParms*& slot, const RemoteCmdParms* from)
{
    // The copy is made before the old part is released, so from may be the very object in the
    // slot. A null from simply empties the slot.
    RemoteCmdParms* c = from != nullptr ? from->copy() : nullptr;
    if (slot != nullptr)
        slot->rel_ref("qv_set_remote_parms");
    slot = c;
}

// ---- ReturnData, CkptReturnData ----

int ReturnData::encode(QvStream& s)
{
    return qv_encode_fields(this, "ReturnData", kReturn, s, "virtual int ReturnData::encode(QvStream&)");
}

int ReturnData::insert(QV_Specification code, Element* e) { return qv_insert_known_fields(this, kReturn, code, e); }

Element* ReturnData::fetch(QV_Specification code) { return qv_fetch_fields(this, kReturn, code); }

int CkptReturnData::encode(QvStream& s)
{
    // The base attributes go first, and a failure there stops the encode before any attribute of
    // this class is written.
    return ReturnData::encode(s) &&
           qv_encode_fields(this, "CkptReturnData", kCkptReturn, s, "virtual int CkptReturnData::encode(QvStream&)");
}

int CkptReturnData::insert(QV_Specification code, Element* e)
{
    // The lookup has to come first: qv_insert_known_fields discards an element whose code it does
    // not know, so base attributes would be lost. A null element falls through to the base, which
    // returns 0.
    if (e != nullptr && qv_find_field(kCkptReturn, code) != nullptr)
        return qv_insert_known_fields(this, kCkptReturn, code, e);
    return ReturnData::insert(code, e);
}

Element* CkptReturnData::fetch(QV_Specification code)
{
    // Null here means the code has no row in this table, so the base table is asked next.
    Element* e = qv_fetch_fields(this, kCkptReturn, code);
    return e != nullptr ? e : ReturnData::fetch(code);
}

int ModifyReturnData::encode(QvStream& s)
{
    // Same order as in CkptReturnData: base attributes, then the three of this class.
    return ReturnData::encode(s) && qv_encode_fields(this, "ModifyReturnData", kModifyReturn, s,
                                                     "virtual int ModifyReturnData::encode(QvStream&)");
}

int ModifyReturnData::insert(QV_Specification code, Element* e)
{
    // Only codes of this table are handled here; the others must reach ReturnData with their
    // element still intact.
    if (e != nullptr && qv_find_field(kModifyReturn, code) != nullptr)
        return qv_insert_known_fields(this, kModifyReturn, code, e);
    return ReturnData::insert(code, e);
}

Element* ModifyReturnData::fetch(QV_Specification code)
{
    Element* e = qv_fetch_fields(this, kModifyReturn, code);
    return e != nullptr ? e : ReturnData::fetch(code);
}

// ---- the remote part with its carriers ----

CmdParms::~CmdParms()
{
    // Releases the reference the slot got from decode_remote or qv_set_remote_parms.
    if (remote_parms != nullptr)
        remote_parms->rel_ref("CmdParms::~CmdParms");
}

// Stores a copy, so later changes to r do not show in the command, and the caller keeps its own
// reference.
void CmdParms::setRemoteParms(const RemoteCmdParms* r) { qv_set_remote_parms(remote_parms, r); }

// Having no remote part is a success and writes nothing, so the receiver's decode never meets the
// code and its slot stays as it was.
int CmdParms::encodeRemote(QvStream& s)
{
    return remote_parms == nullptr ||
           qv_route_context(s, kCmdRemote, remote_parms, "virtual int CmdParms::encode(QvStream&)");
}

int CmdParms::decode(QV_Specification code, QvStream& s)
{
    // The remote part is intercepted because it is read into a typed slot; other codes take the
    // general path of Context.
    return code == kCmdRemote ? decode_remote(s, remote_parms) : Context::decode(code, s);
}

CkptUpdateData::~CkptUpdateData()
{
    if (remote_parms != nullptr)
        remote_parms->rel_ref("CkptUpdateData::~CkptUpdateData");
}

void CkptUpdateData::setRemoteParms(const RemoteCmdParms* r) { qv_set_remote_parms(remote_parms, r); }

int CkptUpdateData::encodeRemote(QvStream& s)
{
    // The same contract as CmdParms::encodeRemote, under the code of the checkpoint update.
    return remote_parms == nullptr ||
           qv_route_context(s, kUpdateRemote, remote_parms, "virtual int CkptUpdateData::encode(QvStream&)");
}

int CkptUpdateData::decode(QV_Specification code, QvStream& s)
{
    return code == kUpdateRemote ? decode_remote(s, remote_parms) : Context::decode(code, s);
}

// Copies the six checkpoint values only. The inherited ReturnData members keep their values, and
// the update's remote part is not carried over.
void CkptReturnData::fromUpdate(const CkptUpdateData& u)
{
    step_id = u.step_id;
    event = u.event;
    start_time = u.start_time;
    end_time = u.end_time;
    return_code = u.return_code;
    error_text = u.error_text;
}

int qv_step_encode_remote(Step* st, QvStream& s)
{
    // For a receiver other than the spool file the remote part is skipped and success returned, so
    // the step's encode carries on.
    if (st->ckpt_remote_parms == nullptr || qv_route_direction(s) != QV_ROUTE_SPOOL)
        return 1;
    return qv_route_context(s, kStepRemote, st->ckpt_remote_parms, "virtual int Step::encode(QvStream&)");
}

int qv_step_decode_remote(Step* st, QV_Specification code, QvStream& s)
{
    // The -1 says the code is a different one and nothing was read, so the caller can go on with
    // it; 0 means the remote part itself failed.
    return code == kStepRemote ? decode_remote(s, st->ckpt_remote_parms) : -1;
}
