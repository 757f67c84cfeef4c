// The records of commands between clusters on the wire: the remote part of a command
// (RemoteCmdParms) inside a checkpoint order and a checkpoint update, the answers to a
// waiting command (ReturnData, CkptReturnData), and a step's copy of the remote part, which
// only its spool form keeps.
#include <gtest/gtest.h>

#include <string>

#include "ckpt_parms.h"
#include "element.h"
#include "job_step.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/xdr_stream.h"
#include "stream.h"

namespace {

// Writes e, reads it back; the record read (the caller discards it), or null.
template <class T>
T* roundTrip(Element* e, unsigned int routeFlag = 0)
{
    // The sender's record e stays with the caller, and the tests discard or release it themselves
    // once this returns.
    QvMemoryStream out;
    // Both streams get the same flag, because the flag decides which form of a record is written
    // and read: the step test below gets different fields back for different flags.
    out.setRouteFlag(routeFlag);
    out.encode();
    EXPECT_EQ(out.route(e), 1);
    EXPECT_TRUE(out.endofrecord(TRUE));
    QvMemoryStream in(out.data(), out.size());
    in.setRouteFlag(routeFlag);
    in.decode();
    // A null target makes route_decode() create the record from what the wire names, instead of
    // filling an object the caller already has.
    Element* got = nullptr;
    if (!Element::route_decode(in, got) || got == nullptr)
        return nullptr;
    // A record of another type is discarded here, since the caller sees only null and would have
    // no pointer left to free it by.
    T* t = dynamic_cast<T*>(got);
    if (t == nullptr)
        Element::discard(got);
    return t;
}

// The record comes back holding one reference under "test", which the caller must give up with
// rel_ref("test"). The port and the command number are different and nonzero, so a dropped or
// swapped integer shows up in expectRemotePart().
RemoteCmdParms* remotePart()
{
    RemoteCmdParms* r = new RemoteCmdParms();
    r->get_ref("test");
    r->origcluster = "alpha";
    r->remotecluster = "beta";
    r->origcmdhost = "as1";
    r->socketport = 40999;
    r->localoutboundschedd = "as2";
    r->remoteinboundschedd = "bs2";
    r->jobschedd = "bs1";
    r->querycmd = 31;
    r->updatereturnhost = "bs2";
    return r;
}

// The ASSERT leaves only this helper when the part is null, so the calling test goes on and still
// releases its records.
void expectRemotePart(const RemoteCmdParms* r)
{
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->origcluster, "alpha");
    EXPECT_EQ(r->remotecluster, "beta");
    EXPECT_EQ(r->origcmdhost, "as1");
    EXPECT_EQ(r->socketport, 40999);
    EXPECT_EQ(r->localoutboundschedd, "as2");
    EXPECT_EQ(r->remoteinboundschedd, "bs2");
    EXPECT_EQ(r->jobschedd, "bs1");
    EXPECT_EQ(r->querycmd, 31);
    EXPECT_EQ(r->updatereturnhost, "bs2");
}

TEST(RemoteRecords, TheRemotePartTravelsWithAnOrderAndAnUpdate)
{
    // One remote part serves both the order and the update. The test's own reference keeps it
    // usable for the update after the order that carried it is discarded.
    RemoteCmdParms* r = remotePart();
    CkptParms* p = new CkptParms();
    p->step_id = "bs1.4.0";
    p->user_name = "qvtest";
    p->setRemoteParms(r);
    CkptParms* gotOrder = roundTrip<CkptParms>(p);
    Element::discard(p);
    ASSERT_NE(gotOrder, nullptr);
    EXPECT_EQ(gotOrder->step_id, "bs1.4.0");
    EXPECT_EQ(gotOrder->user_name, "qvtest");
    expectRemotePart(gotOrder->remote_parms);
    // The order's copy is a copy: the receiver's order owns its own.
    CkptParms copy;
    copy.copyOrder(*gotOrder);
    // The source goes away before the copy is checked, so the values compared next must be held by
    // the copy itself.
    Element::discard(gotOrder);
    expectRemotePart(copy.remote_parms);

    CkptUpdateData* u = new CkptUpdateData();
    u->step_id = "bs1.4.0";
    u->event = CkptUpdateData::END;
    u->setRemoteParms(r);
    CkptUpdateData* gotUpdate = roundTrip<CkptUpdateData>(u);
    Element::discard(u);
    ASSERT_NE(gotUpdate, nullptr);
    EXPECT_EQ(gotUpdate->event, CkptUpdateData::END);
    expectRemotePart(gotUpdate->remote_parms);
    Element::discard(gotUpdate);
    r->rel_ref("test");

    // Without one, none arrives.
    CkptParms* plain = new CkptParms();
    plain->step_id = "node1.1.0";
    CkptParms* gotPlain = roundTrip<CkptParms>(plain);
    Element::discard(plain);
    ASSERT_NE(gotPlain, nullptr);
    // An absent part must come back as null, not as a record with empty fields, so a receiver can
    // tell the two apart by the pointer.
    EXPECT_EQ(gotPlain->remote_parms, nullptr);
    Element::discard(gotPlain);
}

TEST(RemoteRecords, AnswersKeepTheirFields)
{
    ReturnData* d = new ReturnData();
    // The starting values are checked first because each of these fields is then given a different
    // one. A field lost on the wire would show its default again, for example rc 1 where -9 was
    // sent.
    EXPECT_EQ(d->rc, 1);
    EXPECT_EQ(d->socketport, -1);
    EXPECT_EQ(d->cmd, -1);
    EXPECT_EQ(d->type, 0);
    d->rc = -9;
    d->desthostname = "as1";
    d->origcluster = "alpha";
    d->socketport = 40999;
    d->cmd = 135;
    d->type = 1;
    d->flags = 1;
    d->timestamp = 1700000000;
    d->messages = "RemoteCmd: 2539-846 A host name is missing.\n";
    ReturnData* got = roundTrip<ReturnData>(d);
    Element::discard(d);
    ASSERT_NE(got, nullptr);
    // roundTrip<ReturnData> would also accept a class derived from ReturnData, so this checks that
    // a plain answer does not come back as the checkpoint kind.
    EXPECT_EQ(dynamic_cast<CkptReturnData*>(got), nullptr);
    EXPECT_EQ(got->rc, -9);
    EXPECT_EQ(got->desthostname, "as1");
    EXPECT_EQ(got->origcluster, "alpha");
    EXPECT_EQ(got->socketport, 40999);
    EXPECT_EQ(got->cmd, 135);
    EXPECT_EQ(got->type, 1);
    EXPECT_EQ(got->flags, 1);
    EXPECT_EQ(got->timestamp, 1700000000);
    EXPECT_EQ(got->messages, "RemoteCmd: 2539-846 A host name is missing.\n");
    Element::discard(got);

    CkptUpdateData u;
    u.step_id = "bs1.4.0";
    u.event = CkptUpdateData::END_FAILED;
    u.start_time = 100;
    u.end_time = 110;
    u.return_code = -1;
    u.error_text = "no room";
    CkptReturnData* c = new CkptReturnData();
    c->fromUpdate(u);
    // These are set after fromUpdate(), so the test does not depend on what that call does with
    // them. Here rc is 0 while return_code is -1, which shows that the two results travel
    // separately.
    c->rc = 0;
    c->flags = 1;
    c->socketport = 40999;
    CkptReturnData* gotC = roundTrip<CkptReturnData>(c);
    Element::discard(c);
    ASSERT_NE(gotC, nullptr);
    EXPECT_EQ(gotC->step_id, "bs1.4.0");
    EXPECT_EQ(gotC->event, CkptUpdateData::END_FAILED);
    EXPECT_EQ(gotC->start_time, 100);
    EXPECT_EQ(gotC->end_time, 110);
    EXPECT_EQ(gotC->return_code, -1);
    EXPECT_EQ(gotC->error_text, "no room");
    EXPECT_EQ(gotC->rc, 0);
    EXPECT_EQ(gotC->flags, 1);
    EXPECT_EQ(gotC->socketport, 40999);
    Element::discard(gotC);
}

// A step keeps the remote part of its checkpoint order across a restart of the schedd (the
// spool form), and never hands it to another daemon.
TEST(RemoteRecords, AStepKeepsItsOrdersRemotePartInTheSpoolOnly)
{
    RemoteCmdParms* r = remotePart();
    // The same step is sent under both flags. Only the spool form is expected to bring the remote
    // part back; under the other flag the pointer must be null.
    for (unsigned int flag : {static_cast<unsigned int>(QV_ROUTE_FLAG_SPOOL), 0x32000003u}) {
        // Adds the flag to the failure messages, which would otherwise not tell which of the two
        // passes failed.
        SCOPED_TRACE(flag);
        Step* st = Step::allocate();
        st->get_ref("test");
        st->step_id = "bs1.4.0";
        st->ckpt_waiting_port = 40999;
        qv_set_remote_parms(st->ckpt_remote_parms, r);
        Step* got = roundTrip<Step>(st, flag);
        st->rel_ref("test");
        ASSERT_NE(got, nullptr);
        // The test takes its own reference on the decoded step, to pair with the rel_ref() at the
        // end of the pass.
        got->get_ref("test");
        if (flag == static_cast<unsigned int>(QV_ROUTE_FLAG_SPOOL))
            expectRemotePart(got->ckpt_remote_parms);
        else
            EXPECT_EQ(got->ckpt_remote_parms, nullptr);
        got->rel_ref("test");
    }
    // Released only after the loop, because each pass hands the same remote part to a new step.
    r->rel_ref("test");
}

}  // namespace
