// DaemonInfo (82): the schedd's performance data, one ScheddPerfData record with the steps by
// state, the steps that arrived and ended since the start and the transaction counts summed
// over every machine the schedd talks to. Read-only: open to every authenticated caller.
#include "accounting_commands.h"
#include "inbound_transactions.h"
#include "machine.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/schedd_perf_data.h"
#include "stream.h"

// Answers a request for the schedd's performance figures with a single record. do_command decodes
// the command parameters into parms, which the destructor discards, tests the request bit and
// drops the rest of the input before it hands the stream to performanceDataRequest, whose result
// becomes the transaction's status. The transaction counts are gathered first; the step counters
// are then copied under a share of count_lock, which is given back before anything is sent, so a
// slow caller cannot hold up those who update the counters.
DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction()
{
    if (parms != nullptr)
        Element::discard(parms);
}

void DaemonInfoInboundTransaction::do_command()
{
    qm_record_served(this, "DaemonInfoInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr) {
        status = 0;
        return;
    }
    stream->decode();
    status = Element::route_decode(*stream, parms);
    // A decode that succeeds but leaves parms null counts as a failure too, because the flags are
    // read through it next.
    if (!status || parms == nullptr) {
        status = 0;
        dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
        return;
    }
    dprintfx(D_PERF, "@@@ DaemonInfo\n");
    if ((parms->flags & 0x80) == 0) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
        return;
    }
    stream->skiprecord();
    status = d->performanceDataRequest(*stream);
}

int QmDaemon::performanceDataRequest(QvStream& s)
{
    static const char* const label = "QmDaemon::performanceDataRequest";
    ScheddPerfData* perf = new ScheddPerfData();
    TransActionCounter* total = new TransActionCounter();

    Machine::get_transaction_data(total);
    // The order of this array maps counter types to record slots: slot 11 takes type 0, 12 type 1,
    // 13 type 4, 14 type 5, 15 type 2 and 16 type 3.
    const int types[] = {0, 1, 4, 5, 2, 3};
    for (int i = 0; i < 6; i++)
        perf->counter(11 + i) = total->getCount(types[i]);

    dprintfx(D_LOCKING, "%s: Attempting to get share of count_lock, value = %d\n", label, count_lock.value());
    count_lock.pr();
    dprintfx(D_LOCKING, "%s: Got share of count_lock, value = %d\n", label, count_lock.value());
    // Steps in state 15 are reported as idle: 7 idle steps and 2 in state 15 give 9.
    perf->idle_steps = idle_steps + state15_steps;
    perf->pending_steps = pending_steps;
    perf->starting_steps = starting_steps;
    perf->running_steps = running_steps;
    perf->tree_steps = ScheddStepTree.size();
    perf->arrived_steps = steps_received;
    perf->completed_steps = steps_completed_reported;
    perf->removed_steps = steps_removed_reported;
    perf->vacated_steps = steps_vacated_reported;
    perf->rejected_steps = steps_rejected_reported;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock.value());
    count_lock.v();

    s.encode();
    Element* e = perf;
    int result = s.route(e);
    if (result) {
        result = s.endofrecord(TRUE);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    } else {
        result = 0;
    }
    delete perf;
    delete total;
    return result;
}
