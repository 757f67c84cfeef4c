// The class checks of a scale-across step on the cluster it was distributed to, and the
// class's default resources that such a step takes there.
#include "class_checks.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "qm_job.h"
#include "qv_config.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/resource_req.h"
#include "qvapi/records.h"
#include "qvapi/step_parts.h"

namespace {

// The stanza of the class, else the "default" class stanza; one reference for the caller.
QvConfig* class_stanza(const string& name)
{
    QvConfig* c = QvConfig::find_stanza(name, QV_STANZA_CLASS);
    if (c == nullptr)
        c = QvConfig::find_stanza(string("default"), QV_STANZA_CLASS);
    return c;
}

// One signed 64-bit number of seconds; false for anything else.
bool parse_seconds(const std::string& text, long long& v)
{
    // Blanks around the number are trimmed so that the end test below can demand that the whole
    // text was used: " 3600 " gives 3600, while "3600s" and "1:00:00" fail. v may be overwritten
    // on failure too, so callers test the result first.
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    if (b == std::string::npos)
        return false;
    std::string t = text.substr(b, e - b + 1);
    // strtoll reports overflow through errno and does not reset it on success, so an old value
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    v = std::strtoll(t.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0' && end != t.c_str();
}

// Appends to both lists in step, so index i of one belongs to index i of the other. Null text or a
// failed parse adds nothing, and entries marked in dup are skipped.
void parse_resources(const char* text, std::vector<string>& names, std::vector<long long>& amounts)
{
    if (text == nullptr)
        return;
    std::vector<int> dup, none;
    std::vector<string> n;
    std::vector<long long> a;
    if (!ParseConsumableResourceNameCount(string(text), 1, n, a, dup, none))
        return;
    for (size_t i = 0; i < n.size(); i++)
        if (!dup[i]) {
            names.push_back(n[i]);
            amounts.push_back(a[i]);
        }
}

}  // namespace

// 3661 gives "01:01:01" and 360000 gives "100:00:00"; a negative value is shown as zero.
string FormatTimeLimit(long long seconds)
{
    if (seconds < 0)
        seconds = 0;
    return string::format("%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

int parse_get_class_allow_scale_across(const string& className)
{
    QvConfig* c = class_stanza(className);
    if (c == nullptr)
        return 0;
    const char* v = c->value("allow_scale_across");
    int allowed = v != nullptr && (strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0);
    // The value is compared before the reference is given back, because v may point into the
    // stanza.
    c->rel_ref("int parse_get_class_allow_scale_across(const string&)");
    return allowed;
}

QmClassRules qm_class_rules(const string& className)
{
    QmClassRules r;
    QvConfig* c = class_stanza(className);
    if (c == nullptr)
        return r;
    r.found = true;
    if (const char* v = c->value("wall_clock_limit")) {
        std::string text = v;
        size_t comma = text.find(',');
        long long n = 0;
        // "7200, 3600" gives hard 7200 and soft 3600. Without a comma the whole text is the hard
        // limit and soft stays -1. A part that does not parse leaves its limit at -1, which the
        // check treats as no limit.
        if (parse_seconds(text.substr(0, comma), n))
            r.hard_limit = n;
        if (comma != std::string::npos && parse_seconds(text.substr(comma + 1), n))
            r.soft_limit = n;
    }
    parse_resources(c->value("default_resources"), r.default_names, r.default_amounts);
    parse_resources(c->value("default_node_resources"), r.node_default_names, r.node_default_amounts);
    c->rel_ref("QmClassRules qm_class_rules(const string&)");
    return r;
}

int QmStep::validClass(string& message)
{
    if (parse_get_class_allow_scale_across(step_class))
        return 1;
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER, "Class %s does not allow jobs that require scale-across scheduling.\n",
                 step_class.data());
    return 0;
}

// Returns 1 when the limits hold and 0 with the reason in message. Both limits are checked before
// returning, so one message can report both.
int QmStep::validWallClockLimit(string& message)
{
    QmClassRules r = qm_class_rules(step_class);
    if (!r.found) {
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza for class %s.\n", "int QmStep::validWallClockLimit(string&)",
                 step_class.data());
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER, "Unable to find class stanza for class %s.\n",
                     step_class.data());
        return 0;
    }
    const QvLimit& mine = stepVars().wall_clock_limit;
    string text;
    struct Check {
        const char* which;
        long long step, cls;
    } checks[] = {{"hard", mine.hard, r.hard_limit}, {"soft", mine.soft, r.soft_limit}};
    for (const Check& c : checks) {
        // -1 is a limit the step did not set. Reaching the class limit exactly is allowed: with a
        // class limit of 3600, a step with 3600 passes and one with 3601 fails.
        if (c.step == -1 || c.cls < 0 || c.step <= c.cls)
            continue;
        text += string::format("The %s wall clock limit, %s, for step %s, exceeds the %s wall clock limit, %s, for class %s. ",
                               c.which, FormatTimeLimit(c.step).data(), step_id.data(), c.which,
                               FormatTimeLimit(c.cls).data(), step_class.data());
    }
    if (text.empty())
        return 1;
    dprintfToBuf(message, D_ALWAYS | D_NOHEADER, "%s", text.data());
    return 0;
}

void QmStep::applyClassDefaultResources()
{
    if (step_class.empty())
        return;
    QmClassRules r = qm_class_rules(step_class);
    if (r.default_names.empty() && r.node_default_names.empty())
        return;
    // The whole step is surveyed before anything is added; in a single pass, defaults given to the
    // first node would look like the step's own requests at the next. One node request other than
    // RDMA turns the node defaults off for all nodes, and one task request does the same for the
    // task defaults.
    bool namesNode = false, namesTask = false;
    UiLink<Node>* nc = nullptr;
    while (Node* n = nodes.list.next(nc)) {
        UiLink<QvResourceReq>* rc = nullptr;
        while (QvResourceReq* q = n->resource_reqs.list.next(rc))
            if (q->name != "RDMA")
                namesNode = true;
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list.next(tc))
            if (t->resource_reqs.count() > 0)
                namesTask = true;
    }
    nc = nullptr;
    while (Node* n = nodes.list.next(nc)) {
        if (!namesNode)
            for (size_t i = 0; i < r.node_default_names.size(); i++)
                n->resource_reqs.add(r.node_default_names[i], r.node_default_amounts[i]);
        if (namesTask)
            continue;
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list.next(tc)) {
            // In a step of job type 1, tasks of type 1 take no defaults.
            if (job_type == 1 && t->type == 1)
                continue;
            for (size_t i = 0; i < r.default_names.size(); i++)
                t->addResourceReq(r.default_names[i], r.default_amounts[i]);
        }
    }
}

bool qm_check_scale_across_steps(Job* job, bool distributedHere, string& error)
{
    QvCluster* local = QvConfig::this_cluster;
    const bool mainCluster = local != nullptr && local->isScaleAcrossMain();
    bool ok = true;
    UiLink<Step>* cur = nullptr;
    // The first failure ends the loop, so error describes that step alone, and earlier steps keep
    // the default resources they were given.
    for (Step* s = job->firstStep(cur); s != nullptr && ok; s = job->nextStep(cur)) {
        QmStep* qs = dynamic_cast<QmStep*>(s);
        if (qs == nullptr)
            continue;
        qs->contextLock(nullptr);
        if (distributedHere)
            qs->stepVars().sv_flags |= QM_SV_SA_DISTRIBUTED;
        const bool distributed = (qs->stepVars().sv_flags & QM_SV_SA_DISTRIBUTED) != 0;
        // On the main cluster a step without the distributed bit is checked for class permission
        // alone; its limits and resources are left as they are.
        if (mainCluster || distributed)
            ok = qs->validClass(error) != 0;
        if (ok && distributed) {
            ok = qs->validWallClockLimit(error) != 0;
            if (ok)
                qs->applyClassDefaultResources();
        }
        // Failures are carried in ok instead of returning early, so the lock is released on this
        // path as well.
        qs->contextUnLock(nullptr);
    }
    return ok;
}
