// The checkpoint records on the wire and on their step, and the choice of the current
// checkpoint generation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <typeinfo>

#include "ckpt_parms.h"
#include "element.h"
#include "job_step.h"
#include "qvapi/cancel_parms.h"
#include "qvapi/ckpt_files.h"
#include "qvapi/hold_parms.h"
#include "qvapi/step_parts.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/temp_tree.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Defines do_command so that the transaction can be instantiated; the tests call receiveData
// directly and need no command behind it.
struct OrderIn : CkptOrderInboundTransaction {
    explicit OrderIn(QvStream* s) : CkptOrderInboundTransaction(s, nullptr) {}
    void do_command() override {}
};
// The same for events: only receiveData is exercised, so do_command stays empty.
struct EventIn : CkptUpdateInboundTransaction {
    explicit EventIn(QvStream* s) : CkptUpdateInboundTransaction(s, nullptr) {}
    void do_command() override {}
};

// Writes one element as a complete record: direction first, then the element, then the end of the
// record, without which a reader would not find the record closed. A failed ASSERT leaves only
// this function, not the test that called it.
void put(QvMemoryStream& out, Element* e)
{
    out.encode();
    ASSERT_EQ(out.route(e), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
}

// Sends orders through memory and decodes them as a receiver would. Values that differ from the
// defaults show that a field was really carried, and a fresh object shows what holds when the
// sender set nothing. Wrong and empty input must give a non-zero result.
TEST(CkptRecords, OrderTravelsWithItsTypeAndLimit)
{
    CkptParms* p = new CkptParms();
    // A new order already has type 1 and no hard limit, so the 3 and the 600 expected after
    // decoding can only come from the stream.
    EXPECT_EQ(p->ckptType(), 1);   // before decoding
    EXPECT_EQ(p->ckpt_limit.hard, -1);
    p->step_id = "node1.3.0";
    p->ckpt_type_ = CkptParms::CKPT_AND_VACATE;
    p->limit_name = "ckpt_time_limit";
    p->ckpt_limit.hard = 600;
    p->ckpt_limit.soft = 300;
    p->user_name = "qvtest";
    QvMemoryStream out;
    put(out, p);
    Element::discard(p);

    // A second stream over the bytes of the first takes the place of the network connection.
    QvMemoryStream in(out.data(), out.size());
    OrderIn t(&in);
    CkptParms got;
    ASSERT_EQ(t.receiveData(&got), 0);
    EXPECT_EQ(got.step_id, "node1.3.0");
    EXPECT_EQ(got.ckptType(), 3);
    EXPECT_STREQ(got.typeName(), "CKPT_AND_VACATE");
    EXPECT_EQ(got.limit_name, "ckpt_time_limit");
    EXPECT_EQ(got.ckpt_limit.hard, 600);
    EXPECT_EQ(got.ckpt_limit.soft, 300);
    EXPECT_EQ(got.user_name, "qvtest");
    // The static form takes any number and answers a fixed text for one it does not know.
    EXPECT_STREQ(CkptParms::typeName(42), "UNKNOWN");
    // Nobody waits and nobody asked, until the sender says so.
    EXPECT_EQ(got.origin, 0);
    EXPECT_EQ(got.waiting_port, -1);
    EXPECT_EQ(got.permission_mark, 0);
    EXPECT_EQ(got.reply_word, 1);
    EXPECT_TRUE(got.requester_host.empty());

    // The requester's fields travel with the order.
    CkptParms* w = new CkptParms();
    // Each requester field gets a value other than its default, reply_word included, which goes
    // from 1 to 0; a field left out of the routing would show its default in wgot.
    w->step_id = "node1.4.0";
    w->origin = 3;
    w->requester_host = "node2";
    w->waiting_port = 40123;
    w->permission_mark = 1;
    w->reply_word = 0;
    QvMemoryStream wout;
    put(wout, w);
    Element::discard(w);
    QvMemoryStream wbin(wout.data(), wout.size());
    OrderIn tw(&wbin);
    CkptParms wgot;
    ASSERT_EQ(tw.receiveData(&wgot), 0);
    EXPECT_EQ(wgot.origin, 3);
    EXPECT_EQ(wgot.requester_host, "node2");
    EXPECT_EQ(wgot.waiting_port, 40123);
    EXPECT_EQ(wgot.permission_mark, 1);
    EXPECT_EQ(wgot.reply_word, 0);

    // An event where an order is expected is not an order.
    CkptUpdateData* d = new CkptUpdateData();
    QvMemoryStream wrong;
    put(wrong, d);
    Element::discard(d);
    QvMemoryStream win(wrong.data(), wrong.size());
    OrderIn t2(&win);
    CkptParms none;
    EXPECT_NE(t2.receiveData(&none), 0);
    // The refused record must leave the receiving order as it was, still with the default type 1.
    EXPECT_EQ(none.ckptType(), 1);
    // Nothing at all.
    QvMemoryStream empty("", 0);
    OrderIn t3(&empty);
    EXPECT_NE(t3.receiveData(&none), 0);
}

// The first half sends an event through a stream and compares its fields; the second applies
// events to a step without any stream. One event object is reused there, so values set earlier,
// such as start_time 500, stay in force for the later kinds until they are overwritten.
TEST(CkptRecords, EventTravelsAndActsOnItsStep)
{
    CkptUpdateData* d = new CkptUpdateData();
    EXPECT_EQ(d->event, CkptUpdateData::START);   // until the sender sets the kind
    d->step_id = "node1.3.0";
    d->event = CkptUpdateData::END;
    d->start_time = 1000;
    d->end_time = 1010;
    d->return_code = 7;
    d->primary_error = 4;
    d->secondary_error[0] = 0x11;
    d->secondary_error[1] = 0x22;
    d->error_text = "it failed";
    d->tasks_ending = 1;
    QvMemoryStream out;
    put(out, d);
    Element::discard(d);
    QvMemoryStream in(out.data(), out.size());
    EventIn t(&in);
    CkptUpdateData got;
    ASSERT_EQ(t.receiveData(&got), 0);
    EXPECT_EQ(got.step_id, "node1.3.0");
    // The kind arrives as its number: END is 3.
    EXPECT_EQ(got.event, 3);
    EXPECT_EQ(got.start_time, 1000);
    EXPECT_EQ(got.end_time, 1010);
    EXPECT_EQ(got.return_code, 7);
    EXPECT_EQ(got.primary_error, 4);
    EXPECT_EQ(got.secondary_error[0], 0x11);
    EXPECT_EQ(got.secondary_error[1], 0x22);
    EXPECT_EQ(got.error_text, "it failed");
    EXPECT_EQ(got.tasks_ending, 1);

    // The library's bookkeeping, by kind.
    Step* step = Step::allocate();
    CkptUpdateData e;
    e.event = CkptUpdateData::START;
    e.start_time = 500;
    // START marks the step as checkpointing and copies the event's start time to it.
    e.processData(step);
    EXPECT_EQ(step->checkpointing, 1);
    EXPECT_EQ(step->ckpt_start_time, 500);
    EXPECT_EQ(step->ckpt_start_data, 1);
    e.event = CkptUpdateData::END;
    // A return code other than 0 means the checkpoint failed: END still clears the running state
    // and the start time, but good_ckpt_time stays 0.
    e.return_code = 7;
    e.processData(step);
    EXPECT_EQ(step->checkpointing, 0);
    EXPECT_EQ(step->ckpt_start_time, 0);
    EXPECT_EQ(step->good_ckpt_time, 0);   // a failed checkpoint is no good one
    e.return_code = 0;
    e.event = CkptUpdateData::END_FAILED;
    e.processData(step);
    // With return code 0 this kind records a good checkpoint too. The 500 is the start time still
    // held by the event, as the step's own ckpt_start_time was cleared by the END before.
    EXPECT_EQ(step->good_ckpt_time, 500);
    // Set by hand because the earlier events cleared it; otherwise the 0 expected after
    // START_FAILED would prove nothing.
    step->checkpointing = 1;
    e.event = CkptUpdateData::START_FAILED;
    e.processData(step);
    EXPECT_EQ(step->checkpointing, 0);
    e.event = CkptUpdateData::REQUEST;
    EXPECT_EQ(e.processData(step), 1);   // the library accepts
    EXPECT_EQ(e.accepted, 1);
    Element::discard(step);
}

// Creates a file with a chosen modification time. The time is set after fclose, because flushing
// the buffered text would set it to the present again.
void write_at(const std::string& path, const std::string& text, time_t when)
{
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    struct utimbuf t = {when, when};
    ASSERT_EQ(utime(path.c_str(), &t), 0);
}

// Runs each case against both layouts, "job.ckpt.0" and "job.ckpt.1" beside each other, and
// "ckpt_0" and "ckpt_1" inside a directory. Both functions must pick the same generation: times
// 100 and 200 give tag 1, 300 and 200 give tag 0, and -1 means that there is no usable one.
TEST(CkptRecords, CurrentGenerationIsTheNewerCompleteFile)
{
    struct Case {
        const char* name;
        long t0;   // -1 missing, 0 empty, else the modification time
        long t1;
        int tag;
    };
    const Case cases[] = {
        {"none", -1, -1, -1},     {"only 0", 100, -1, 0},   {"only 1", -1, 100, 1},
        {"1 newer", 100, 200, 1}, {"0 newer", 300, 200, 0}, {"empty 1 is not complete", 100, 0, 0},
        {"both empty", 0, 0, -1},
    };
    for (const Case& c : cases) {
        qvtest::TempTree tree("ckpttag");
        std::string base = tree.sub("job.ckpt");
        tree.mkdir("zobr.ckpt");
        std::string zbase = tree.sub("zobr.ckpt");
        long t[2] = {c.t0, c.t1};
        for (int i = 0; i < 2; i++) {
            // A negative time leaves the generation out altogether, unlike 0, which creates it
            // without content.
            if (t[i] < 0)
                continue;
            std::string text = t[i] > 0 ? "image" : "";
            // An empty file is dated 50, since 0 in the table marks emptiness and is not meant as
            // a time.
            write_at(base + "." + std::to_string(i), text, t[i] > 0 ? t[i] : 50);
            write_at(zbase + "/ckpt_" + std::to_string(i), text, t[i] > 0 ? t[i] : 50);
        }
        EXPECT_EQ(getCkptFileTag(string(base.c_str())), c.tag) << c.name;
        EXPECT_EQ(getFenwarpCkptTag(string(zbase.c_str())), c.tag) << c.name;
    }
    // A directory in the place of a generation does not count.
    qvtest::TempTree tree("ckpttag");
    // The name fits generation 0, but the entry is a directory, so the answer is the same as for
    // no file.
    tree.mkdir("d.0");
    EXPECT_EQ(getCkptFileTag(string(tree.sub("d").c_str())), -1);
}

}  // namespace

// The step keeps who waits for its checkpoint across a restart of the schedd: the requester,
// the port (only routed while somebody waits) and the pending type.
TEST(CkptRecords, StepKeepsItsCheckpointRequesterInTheSpoolForm)
{
    // With an empty host the port is not routed, so the -1 expected back has to be the new step's
    // own default. Port 0 together with a host must come back as 0 and not as unset.
    struct Case {
        const char* host;
        int port;
        int type;
    } cases[] = {{"node1", 40001, 3}, {"", -1, 0}, {"node2", 0, 5}};
    for (const Case& c : cases) {
        Step* step = Step::allocate();
        step->step_id = "node1.5.0";
        step->ckpt_requester_host = c.host;
        step->ckpt_waiting_port = c.port;
        step->pending_ckpt_type = c.type;
        QvMemoryStream out;
        put(out, step);
        Element::discard(step);
        QvMemoryStream in(out.data(), out.size());
        in.decode();
        // Starts as null so that route_decode makes the object from the type in the stream; the
        // cast below then proves that it made a Step.
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(in, e)) << c.port;
        Step* got = dynamic_cast<Step*>(e);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->ckpt_requester_host, c.host);
        EXPECT_EQ(got->ckpt_waiting_port, c.port);
        EXPECT_EQ(got->pending_ckpt_type, c.type);
        Element::discard(e);
    }
}

// Every parameter record that decodes in one program has a sub type of its own: a decoder
// that links the hold, cancel and checkpoint records makes each one as itself.
TEST(CkptRecords, ParameterRecordsKeepTheirOwnSubTypes)
{
    QvHoldParms hold;
    QvCancelParms cancel;
    CkptParms order;
    CkptUpdateData event;
    // One object of each record type, looked at through the common base, so the same checks run
    // for all of them.
    Context* kinds[] = {&hold, &cancel, &order, &event};
    for (Context* k : kinds) {
        SCOPED_TRACE(k->sub_type());
        for (Context* other : kinds)
            if (other != k)
                EXPECT_NE(other->sub_type(), k->sub_type());
        Context* made = Context::allocate_context(k->sub_type());
        // Has to stop here on null, since typeid of a dereferenced null pointer throws.
        ASSERT_NE(made, nullptr);
        // typeid on the dereferenced pointers compares the real classes, not Context; two records
        // sharing a sub type would come back as the wrong one.
        EXPECT_EQ(typeid(*made), typeid(*k));
        Element::discard(made);
    }
}

// The step's checkpoint directory goes with its step variables when set.
TEST(CkptRecords, CheckpointDirectoryTravelsWithTheStepVariables)
{
    // The empty directory is tried as well: the step must still decode, with ckpt_dir empty.
    for (const char* dir : {"/home/qvtest/ckpt", ""}) {
        Step* step = Step::allocate();
        step->step_id = "node1.6.0";
        step->stepVars().ckpt_dir = dir;
        QvMemoryStream out;
        put(out, step);
        Element::discard(step);
        QvMemoryStream in(out.data(), out.size());
        in.decode();
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(in, e)) << dir;
        Step* got = dynamic_cast<Step*>(e);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->stepVars().ckpt_dir, dir);
        Element::discard(e);
    }
}
