// The local cluster's include and exclude lists for jobs from other clusters.
#include "qvapi/cluster_access.h"

#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"
#include "qvapi/step_parts.h"

namespace {

// Decides by user, class and group whether a job from another cluster may run here. Each check
// tests the job's names against the include and exclude lists of the local cluster record; the
// first refused name adds a line to message, is logged and gives 1, while 0 lets the job pass.
// Without a local record nothing is refused.
const char* const kLabel = "checkClusterExcludeInclude";

bool listed(const Vector<string>& list, const string& name)
{
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name)
            return true;
    return false;
}

// kind: "user", "class", "group".
int refuse(string& message, const char* kind, const string& name, const string& cluster)
{
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER, "The %s %s is not allowed to run jobs on cluster %s.\n", kind,
                 name.data(), cluster.data());
    // Appended, so that the text of earlier checks stays in message.
    message += text;
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kLabel, text.data());
    return 1;
}

enum Which { USERS, CLASSES, GROUPS };

// Runs check over the local stanza's pair of lists; 0 without a local stanza.
template <class Check>
int with_lists(Which which, Check check)
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return 0;
    // These references point into the local record, so it is released only after check has
    // returned.
    const Vector<string>& inc = which == USERS     ? local->include_users
                                : which == CLASSES ? local->include_classes
                                                   : local->include_groups;
    const Vector<string>& exc = which == USERS     ? local->exclude_users
                                : which == CLASSES ? local->exclude_classes
                                                   : local->exclude_groups;
    int rc = check(inc, exc, local->id());
    local->rel_ref(kLabel);
    return rc;
}

}  // namespace

int qv_cluster_list_refuses(const Vector<string>& include, const Vector<string>& exclude, const string& name)
{
    // Exclusion wins over inclusion, and an empty include list admits everyone not excluded. With
    // include {ann}, bob gives 1; with include empty and exclude {bob}, ann gives 0; a name in
    // both lists gives 1.
    if (listed(exclude, name))
        return 1;
    return include.size() == 0 || listed(include, name) ? 0 : 1;
}

int checkClusterUserExcludeInclude(Job* job, string& message)
{
    // A missing job or credential does not end this check: a default name is tested instead. The
    // class and group checks return 0 for a null job.
    Credential* c = job != nullptr ? job->credential() : nullptr;
    string user = c != nullptr ? c->user_name : string();
    return with_lists(USERS, [&](const Vector<string>& inc, const Vector<string>& exc, const string& cluster) {
        return qv_cluster_list_refuses(inc, exc, user) ? refuse(message, "user", user, cluster) : 0;
    });
}

int checkClusterClassExcludeInclude(Job* job, string& message)
{
    if (job == nullptr)
        return 0;
    return with_lists(CLASSES, [&](const Vector<string>& inc, const Vector<string>& exc, const string& cluster) {
        UiLink<Step>* cur = nullptr;
        for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur)) {
            // The class in the step variables takes precedence over the step's own field. One
            // refused step refuses the whole job.
            string cls = s->stepVars().step_class.empty() ? s->step_class : s->stepVars().step_class;
            if (qv_cluster_list_refuses(inc, exc, cls))
                return refuse(message, "class", cls, cluster);
        }
        return 0;
    });
}

int checkClusterGroupExcludeInclude(Job* job, string& message)
{
    if (job == nullptr)
        return 0;
    return with_lists(GROUPS, [&](const Vector<string>& inc, const Vector<string>& exc, const string& cluster) {
        // The credential's group is tested first, then the group of each step; without a
        // credential only the steps count.
        Credential* c = job->credential();
        if (c != nullptr && qv_cluster_list_refuses(inc, exc, c->group_name))
            return refuse(message, "group", c->group_name, cluster);
        UiLink<Step>* cur = nullptr;
        for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur)) {
            const string& g = s->stepVars().group;
            // A step that names no group is skipped rather than held against the include list.
            if (!g.empty() && qv_cluster_list_refuses(inc, exc, g))
                return refuse(message, "group", g, cluster);
        }
        return 0;
    });
}
