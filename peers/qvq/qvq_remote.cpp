// qvq -X and -s (qvq_remote.h).
#include "qvq_remote.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "job_step.h"
#include "qvq_fields.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/commands.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/step_cluster_view.h"

namespace {

const int kSummaryFlag = 0x1000;
// Field code passed to qvq_int for the step's hold type; qvq.cpp has its own constant of the same
// value, so change both together.
const int kStepHoldType = 412;

}  // namespace

bool qvq_remote_option(const std::string& a, int& i, int argc, char** argv, QvqRemoteOptions& o)
{
    if (a == "-s") {
        o.summary = true;
        return true;
    }
    // A trailing -X without a value is not taken here, so main goes on to reject it with the usage
    // text.
    if (a == "-X" && i + 1 < argc) {
        o.cluster = argv[++i];
        // Overwrites an inherited value, and a later -X replaces an earlier one. It happens while
        // main parses the arguments, before ApiProcess::create.
        setenv("QV_CLUSTER_LIST", o.cluster.c_str(), 1);
        return true;
    }
    return false;
}

int qvq_remote_summary(const QvqRemoteOptions& o, const char* host, const std::vector<std::string>& jobIds,
                       const std::vector<std::string>& stepIds)
{
    QueryParms* q = new QueryParms;
    // The query is reference counted: this reference is held across the send and given back by
    // rel_ref, with no delete.
    q->get_ref("qvq");
    q->query_type = 31;
    q->query_flags = kSummaryFlag;
    // Job ids and step ids travel in separate lists, 5 and 4; both stay empty when no ids were
    // given.
    for (const std::string& id : jobIds)
        q->lists[5].insert(string(id.c_str()));
    for (const std::string& id : stepIds)
        q->lists[4].insert(string(id.c_str()));
    // A private copy, because o is const and the call is handed a pointer to writable characters.
    std::string cluster = o.cluster;
    ReturnData* last = nullptr;
    int sent = sendRemoteQuery(q, &cluster[0], 31, host, &last);
    q->rel_ref("qvq");
    // The missing answer decides the failure; sent only picks which message explains it.
    if (last == nullptr) {
        fprintf(stderr, "qvq: %s\n", sent == -1 ? "The Schedd of this machine refused the remote query."
                                                : "No answer came from the remote cluster.");
        return 1;
    }
    // Copied out because last must not be read after its reference is released below. Any nonzero
    // code becomes exit status 1, with the messages on standard error.
    int rc = last->rc;
    fputs(last->messages.data(), rc == 0 ? stdout : stderr);
    last->rel_ref("qvq");
    return rc == 0 ? 0 : 1;
}

void qvq_print_summary(QV_element* query, QV_element* job)
{
    int steps = 0;
    // query must be the one job came from, since qv_next_obj continues its walk. The objects stay
    // with the caller, which frees them.
    for (; job != nullptr; job = qv_next_obj(query)) {
        std::string owner = qvq_text(job, QV_JobOwner);
        QV_element* step = nullptr;
        if (qv_get_data(job, QV_JobGetFirstStep, &step) != 0)
            continue;
        while (step != nullptr) {
            int state = qvq_int(step, QV_StepState, 0);
            // An idle step (state 0) with any hold type is shown as state 17, as in the table
            // form.
            if (state == 0 && qvq_int(step, kStepHoldType, 0) != 0)
                state = 17;
            std::string cls = qvq_text(step, QV_StepClass);
            std::string on = qvq_machine_names(step, " ");
            printf("=============== Step %s ===============\n", qvq_text(step, QV_StepId).c_str());
            printf("        Owner: %s\n", owner.c_str());
            printf("        Class: %s\n", cls.empty() ? "-" : cls.c_str());
            printf("        State: %s\n", Step::stateName(state));
            printf("     Machines: %s\n", on.empty() ? "-" : on.c_str());
            // A scale-across step: the clusters that took it, each with its machines.
            Step* st = dynamic_cast<Step*>(static_cast<Element*>(step));
            // The cast gives null when the object is not a Step, and the Clusters line is then
            // left out, as it is for a step without a cluster view.
            QvStepClusterView* v = st != nullptr ? qv_step_cluster_view(st) : nullptr;
            if (v != nullptr) {
                std::string clusters;
                // Each entry is name(machines), with a negative count shown as 0: counts of 3 and
                // -1 for east and west give "east(3) west(0)".
                std::vector<string> names = v->names();
                for (size_t i = 0; i < names.size(); i++)
                    clusters += (i == 0 ? "" : " ") + std::string(names[i].data()) + "(" +
                                std::to_string(std::max(v->machinesOf(static_cast<int>(i)), 0)) + ")";
                printf("     Clusters: %s\n", clusters.c_str());
            }
            printf("\n");
            steps++;
            if (qv_get_data(job, QV_JobGetNextStep, &step) != 0)
                break;
        }
    }
    if (steps == 0)
        printf("qvq: There is currently no job status to report.\n");
    fflush(stdout);
}
