// Quorv_negotiator: the central-manager stand-in.
//
//   Quorv_negotiator --passive
//
// Passive mode accepts what a schedd sends to its central manager and answers as the schedd
// expects, but never schedules:
//   ResetCM (22), ScheddShutdown (24)          header only; recorded; ResetCM makes the
//                                              central manager ask that schedd for all its
//                                              jobs (send_all_jobs.cpp), as do its own start
//                                              (every schedd_host) and the first report of a
//                                              schedd it has not asked
//   SendQvMachine (19)                         the buffered machine record; answered with
//                                              one int, the configured FAIR_SHARE_INTERVAL
//                                              (0 when unset: fair share off); logged with
//                                              "NEGOTIATOR: schedd <machine> run state <n>."
//                                              and a line of the step counts
//   JobArrived (7)                             the job; answered with one int (1)
//   RecurringJobArrived (171)                  the job; answered with the occurrence the
//                                              job is bound to (recurring_arrival.h) and
//                                              one int (1), or,
//                                              when NEGOTIATOR_FAIL_CODES lists 171, the
//                                              connection is closed without an answer
//   SendFairShareData (153)                    the fair-share table; answered with one int,
//                                              FAIR_SHARE_INTERVAL (tests set another answer
//                                              with NEGOTIATOR_FAIR_SHARE_ANSWER); each entry
//                                              logged (fair_share.cpp)
//   QueryFairShare (212), FairShare (210)      the fair-share query and request of qvfs
//                                              (fair_share.cpp)
//   step reports 114, 9, 99, 10, 11, 8, 12, 98 the step id first; answered with one int
//   Query (31) from clients                   relayed to every schedd (query_relay.cpp)
//   QueryCluster (18), QueryMachines (32)     qvstatus's queries; SendQvMachine and
//                                              ScheddShutdown also update what they show
//                                              (machine_status.cpp)
// Every command is recorded with one log line in NEGOTIATOR_LOG:
//   "NEGOTIATOR: received <name> (<code>) from <machine>."
// which is what the tests read. The listener is on CM_PORT (9614) at the machine's address.
//
//   Quorv_negotiator
//   Quorv_negotiator --command CODE STEP [ARG...]
//   Quorv_negotiator --fence HOST | --unfence HOST
//
// Without --passive it schedules as well (scheduler.cpp, machines.cpp); --command is the
// administrators' client of the trigger CmStepCommand (215); --fence and --unfence of
// FenceSchedd (217, move_spool.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "client_requests.h"
#include "cm_helpers.h"
#include "command_driver.h"
#include "context.h"
#include "fair_share_hashtable.h"
#include "qvapi/fair_share.h"
#include "job_step.h"
#include "listen.h"
#include "machine.h"
#include "machine_status.h"
#include "meshvale_fixture.h"
#include "move_spool.h"
#include "job_move.h"
#include "multicluster.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/xdr_stream.h"
#include "recurring_arrival.h"
#include "reservation_clock.h"
#include "reservations.h"
#include "run_scheduler.h"
#include "scale_across.h"
#include "send_all_jobs.h"
#include "scheduler.h"
#include "stream.h"
#include "transaction.h"

// SendFairShareData (153), QueryFairShare (212) and FairShare (210): fair_share.cpp.
int negotiator_fair_share_data(QvStream& s, const std::string& schedd, std::string& detail);
int negotiator_query_fair_share(QvStream& s, Machine* m, void* data);
int negotiator_fair_share_request(QvStream& s, Machine* m, void* data);

namespace {

const char* command_label(int code)
{
    switch (code) {
    case 7: return "JobArrived";
    case 19: return "SendQvMachine";
    case 22: return "ResetCM";
    case 24: return "ScheddShutdown";
    case 153: return "SendFairShareData";
    case 171: return "RecurringJobArrived";
    case 183: return "DistributeFail";
    default: break;
    }
    const char* n = transaction_name(code);
    return n != nullptr ? n : "StepReport";
}

// The job element that opens an arrival record: detail names the job (" job <id>"), or
// says it did not decode (false).
bool decode_job(QvStream& s, std::string& detail, Machine* arrivedFrom = nullptr)
{
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) {
        detail = " job not decoded";
        return false;
    }
    Job* j = dynamic_cast<Job*>(e);
    detail = std::string(" job ") + (j != nullptr ? j->id.data() : "?");
    if (arrivedFrom != nullptr)
        negotiator_scale_across_arrived(j, peer_name(arrivedFrom));
    Element::discard(e);
    return true;
}

// Every command the passive central manager serves.
class PassiveCommand : public InboundTransAction {
public:
    PassiveCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~PassiveCommand() override {}

    void do_command() override
    {
        int code = arrivalCode();
        QvStream& s = *stream;
        std::string detail;
        int ok = 1;
        switch (code) {
        case 22:   // ResetCM: the schedd's jobs are asked for again
            if (peer != nullptr)
                negotiator_send_all_jobs_after_reset(peer->getMyName());
            break;
        case 24:   // ScheddShutdown
            negotiator_status_schedd_down();
            break;
        case 19: { // SendQvMachine
            datum d;
            d.dptr = nullptr;
            d.dsize = 0;
            s.decode();
            ok = s.route(&d);
            if (ok) {
                QvMemoryStream buf(d);
                QvMachine* m = nullptr;
                if (Element::route_decode(buf, m) && m != nullptr) {
                    string n = m->getMyName();
                    detail = std::string(" machine ") + n.data();
                    // The schedd's report: its run state and step counts.
                    dprintfx(D_ALWAYS, "NEGOTIATOR: schedd %s run state %d.\n", n.data(), m->schedd_run_state);
                    dprintfx(D_ALWAYS,
                             "NEGOTIATOR: schedd %s steps %d: idle %d, pending %d, starting %d, running %d, "
                             "remove pending %d, held %d, completed %d, removed %d, not run %d, "
                             "unexpanded %d.\n",
                             n.data(), m->total_jobs, m->idle_jobs, m->schedd_pending_steps,
                             m->schedd_starting_steps, m->running_jobs, m->schedd_remove_pending_steps,
                             m->held_jobs, m->schedd_completed_steps, m->schedd_removed_steps,
                             m->schedd_notrun_steps, m->schedd_unexpanded_steps);
                    m->get_ref(nullptr);
                    negotiator_status_schedd(m);
                    m->rel_ref(nullptr);
                    if (peer != nullptr)
                        negotiator_send_all_jobs_on_report(peer->getMyName());
                } else {
                    detail = " machine record not decoded";
                }
                free(d.dptr);
                ok = s.skiprecord();
            }
            if (ok)
                ok = reply_int(s, ConfigReader::process().getInt("FAIR_SHARE_INTERVAL", 0));
            break;
        }
        case 153:  // SendFairShareData (fair_share.cpp)
            ok = negotiator_fair_share_data(s, peer_name(peer), detail);
            break;
        case 171: { // RecurringJobArrived: the job element, then the ending integer element
            bool refuse = false;
            for (const string& w : ConfigReader::process().getList("NEGOTIATOR_FAIL_CODES"))
                refuse = refuse || w == "171";
            ok = negotiator_recurring_job_arrived(s, peer_name(peer), refuse, detail);
            break;
        }
        case 183: { // DistributeFail (scale_across.cpp)
            bool refuse = false;
            for (const string& w : ConfigReader::process().getList("NEGOTIATOR_FAIL_CODES"))
                refuse = refuse || w == "183";
            ok = negotiator_distribute_fail(s, detail) && !refuse;
            if (ok)
                ok = reply_int(s, 1);
            break;
        }
        case 7: { // JobArrived: the job element, then the ending integer element
            s.decode();
            if (decode_job(s, detail, peer)) {
                Element* end = nullptr;
                int v = -1;
                if (Element::route_decode(s, end)) {
                    end->to_int(v);
                    Element::discard(end);
                }
                detail += " ending " + std::to_string(v);
            }
            ok = s.skiprecord();
            if (ok)
                ok = reply_int(s, 1);
            break;
        }
        default: { // RecurringJobArrived, step reports: the record is stored whole
            s.decode();
            if (code != 7 && code != 171) {
                string stepId;
                if (s.route(stepId))
                    detail = std::string(" step ") + stepId.data();
            }
            ok = s.skiprecord();
            if (ok)
                ok = reply_int(s, 1);
            break;
        }
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: received %s (%d) from %s%s%s.\n", command_label(code), code,
                 peer_name(peer).c_str(), detail.c_str(), ok ? "" : " (incomplete)");
        if (!ok) {
            status = 0;
            s.close_descriptor();
        }
    }
};

}  // namespace

// CkptUpdate (93) from the schedds (ckpt_updates.cpp).
void negotiator_register_ckpt(QvNetProcess* p);

// Query (31) from clients: relayed to the schedds (query_relay.cpp).
int negotiator_query_relay(QvStream& s, Machine* m, void* data);

namespace {

class NegotiatorProcess : public QvNetProcess {
public:
    explicit NegotiatorProcess(bool passive) : QvNetProcess(1), passive_(passive) {}
    const char* myName() override { return "Quorv_negotiator"; }
    const char* myDebugName() override { return "negotiator_debug"; }
    const char* netprocessService() override { return NegotiatorService; }
    int netprocessStreamPort() override { return ConfigReader::process().getInt("CM_PORT", 9614); }
    void initialize(int argc, char** argv) override
    {
        QvNetProcess::initialize(argc, argv);
        static const int codes[] = {22, 19, 7, 24, 153, 171, 183, 114, 9, 99, 10, 11, 8, 12, 98};
        for (int code : codes)
            registerCommand(code, command_label(code), CommandDriver<PassiveCommand>::run);
        registerCommand(31, "Query", negotiator_query_relay);
        registerCommand(212, "QueryFairShare", negotiator_query_fair_share);
        registerCommand(210, "FairShare", negotiator_fair_share_request);
        negotiator_register_status(this);
        negotiator_register_class_query(this);
        negotiator_register_reservations(this, passive_);
        negotiator_register_meshvale(this);
        negotiator_register_ckpt(this);
        negotiator_register_multicluster(this);
        if (!passive_) {
            negotiator_register_scheduling(this);
            negotiator_register_client_requests(this);
            negotiator_register_job_move(this);
            negotiator_register_run_scheduler(this);
        }
        negotiator_register_move_spool(this);
    }
    void init_queues() override {}
    void init_cm() override {}
    void startThreads() override
    {
        if (NetProcess::startStreamConnectionThread() <= 0) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: cannot listen on port %d.\n", netprocessStreamPort());
            exit(1);
            return;
        }
        negotiator_start_multicluster(this, &tls_listener_);
        negotiator_start_reservation_clock();
        // The scheduling mode asks the schedds for their jobs itself (scheduler.cpp).
        if (passive_)
            negotiator_send_all_jobs_at_start();
        else
            negotiator_start_scheduling();
        dprintfx(D_ALWAYS, "NEGOTIATOR: %s central manager listening on port %d.\n",
                 passive_ ? "passive" : "scheduling", netprocessStreamPort());
    }

private:
    bool passive_;
    InetListenInfo tls_listener_;   // multicluster TLS (multicluster.cpp)
};

}  // namespace

int main(int argc, char** argv)
{
    bool passive = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--passive") == 0) {
            passive = true;
        } else if (strcmp(argv[i], "--meshvale-fixture") == 0 && i + 1 < argc) {
            std::string why;
            if (!negotiator_meshvale_load(argv[++i], why)) {
                fprintf(stderr, "Quorv_negotiator: %s\n", why.c_str());
                return 1;
            }
        } else if ((strcmp(argv[i], "--fence") == 0 || strcmp(argv[i], "--unfence") == 0) && i + 1 < argc) {
            return negotiator_fence_client(argv[i + 1], strcmp(argv[i], "--fence") == 0);
        } else if (strcmp(argv[i], "--command") == 0) {
            int rc = negotiator_job_move_command(argc, argv, i + 1);
            if (rc >= 0)
                return rc;
            rc = negotiator_cluster_command(argc, argv, i + 1);
            if (rc >= 0)
                return rc;
            rc = negotiator_scale_across_command(argc, argv, i + 1);
            if (rc >= 0)
                return rc;
            return negotiator_command_client(argc, argv, i + 1);
        } else {
            fprintf(stderr, "Usage: Quorv_negotiator [--passive] [--meshvale-fixture FILE]\n       Quorv_negotiator --command CODE STEP [ARG...]\n");
            return 1;
        }
    }
    NegotiatorProcess process(passive);
    return process.main(argc, argv);
}
