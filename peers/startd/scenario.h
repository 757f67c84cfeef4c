// The scenario of the simulated startd (Quorv_startd --simulate [--scenario FILE], or the
// keyword STARTD_SCENARIO): per step, the states it reports and how it answers.
//
// One rule a line ('#' starts a comment); the first rule whose pattern matches the step id
// (and, with @MACHINE, this startd's machine) applies:
//     STEP-GLOB [@MACHINE] : ITEM; ITEM; ...
// Events (D: seconds after the previous event, a decimal number):
//     setup D  running D  confirmed D  vacated D  ended D  preempted D  removed D
//     complete D EXIT      Completed with wait status 256 x EXIT
//     signal D SIG         Completed with wait status SIG (ended by that signal)
//     reject D TEXT        Rejected, TEXT as the status message at level 2
//     silent               nothing is reported for the step
// Answers:
//     refuse-start         the start order is answered 0
//     refuse-exec          InitiateExecutable (64) is answered -1
//     refuse-vacate        StartdVacate (56) is answered -1 (the step given up)
//     unknown-complete     CompleteJob (89) is answered 0 (unknown step)
//     drop                 HierarchicalCmd is read and the connection closed unanswered
//     stale                reports carry the order's dispatch time - 1
//     hier                 reports go as HierarchicalStatusCmd (158) instead of JobStatus (63)
//     report-failure CODE MACHINE BITS
//                          on payload CODE (149 start order, else a job command code)
//                          send HierarchicalFailureCmd (102) naming MACHINE with error BITS
//     mail CLUSTER USER SUBJECT
//                          on the start order, mail USER of cluster CLUSTER (SUBJECT, the
//                          text "Step ID started on MACHINE.") through the remote mailer
//     on CODE EVENT, ...   the events played when job command CODE arrives, instead of the
//                          default answer ("on 95 ignore": nothing); also for the single
//                          CompleteJob (89) order
//     on 156 unknown|ended|drop
//                          a spool move's schedd update (MoveSpoolJobsCmd) is answered 2
//                          (unknown step), 3 (ended step), or read and left unanswered
// Checkpoint orders (CkptOrder, 94; without one of these: ckpt 1):
//     ckpt D               the start at once, the end with result 0 after D s; then Removed for
//                          type 2, Vacated for types 3 and 5
//     ckpt-fail D TEXT     the start, after D s the end failed with TEXT (type 5 still vacates)
//     ckpt-startfail TEXT  a start failure with TEXT
//     ckpt-silent          the order is taken; nothing is reported
//     refuse-ckpt          the order is answered 0
// An abort (type 6) ends a running checkpoint as failed at once.
// Without a matching rule: setup 0.2; running 0; confirmed 0; complete after the step's wall
// clock limit (or 1 s) with exit 0.
#ifndef QV_PEERS_STARTD_SCENARIO_H
#define QV_PEERS_STARTD_SCENARIO_H

#include <map>
#include <string>
#include <vector>

struct SimEvent {
    int state = 0;           // per-machine state reported
    double delay = 0;        // seconds after the previous event
    int waitStatus = 0;
    std::string message;     // status message (level 2), for reject
    bool completeAtLimit = false;   // the default completion: after the wall clock limit
    int ckptEvent = 0;       // not 0: a checkpoint event of that kind instead of a state
    int ckptResult = 0;
};

// How the step answers checkpoint orders.
struct SimCkpt {
    enum Kind { NORMAL, FAIL, START_FAIL, SILENT, REFUSE };
    Kind kind = NORMAL;
    double delay = 1;
    std::string text;
};

struct SimFailure {
    int code = 0;            // payload code that triggers the report
    std::string machine;
    int bits = 0;
};

struct SimMail {
    std::string cluster, user, subject;
};

struct SimPlan {
    std::vector<SimEvent> events;
    bool silent = false;
    bool refuseStart = false;
    bool refuseExec = false;
    bool refuseVacate = false;
    bool unknownComplete = false;
    bool drop = false;
    int moveSpool = 0;       // on 156: 0 take it, 2 unknown, 3 ended, -1 drop
    bool stale = false;
    bool hier = false;
    std::vector<SimFailure> failures;
    std::vector<SimMail> mails;
    SimCkpt ckpt;
    // Job command code -> its events (empty: ignore).
    std::map<int, std::vector<SimEvent> > on;
};

class Scenario {
public:
    // Reads FILE: false with *error (the line and what is wrong) for a bad file.
    bool load(const std::string& path, std::string* error);
    // Parses the text of a scenario (lines as in a file).
    bool parse(const std::string& text, std::string* error);
    // The plan of the step on machine (the default plan when no rule matches).
    SimPlan plan(const std::string& stepId, const std::string& machine) const;
    static SimPlan defaultPlan();

private:
    struct Rule {
        std::string glob;
        std::string machine;
        SimPlan plan;
    };
    std::vector<Rule> rules_;
};

#endif
