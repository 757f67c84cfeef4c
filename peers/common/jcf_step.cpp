/*
 * Turns one parsed step of a job command file into the fields of a Step. jcf_fill_step copies the
 * keywords that every job step shares, resolving the directories and translating words into codes
 * and flag bits. jcf_fill_resources comes later, because it walks the step's nodes and tasks,
 * which must exist by then, and reads the job type that jcf_fill_step has set. Neither changes the
 * JcfStep, so one parsed step can fill several job steps.
 */
#include "jcf_step.h"

#include <cctype>

#include "job_step.h"
#include "qvapi/resource_req.h"
#include "qvapi/step_parts.h"

std::string jcf_lowered(std::string v)
{
    // The cast matters: tolower is undefined for negative values other than EOF, which a plain
    // char above 127 can become.
    for (char& c : v)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
}

// With dir "/home/u", "out" gives "/home/u/out" and "/tmp" stays "/tmp". An empty path stays
// empty, so an unset value does not turn into the directory itself.
std::string jcf_absolute_path(const std::string& path, const std::string& dir)
{
    if (path.empty() || path[0] == '/')
        return path;
    return dir + "/" + path;
}

int jcf_notification_code(const std::string& v)
{
    if (v == "always")
        return 0;
    if (v == "error")
        return 1;
    if (v == "start")
        return 2;
    if (v == "never")
        return 3;
    // Any word not matched above ends here too, so an unknown value counts as complete.
    return 4;
}

std::string jcf_fill_step(Step* s, const JcfStep& js, const std::string& base)
{
    s->step_name = js.name.c_str();
    s->job_type = js.job_type() == JcfJobType::Serial ? 0 : 1;
    s->step_class = js.value("class").c_str();
    s->requirements = js.value("requirements").c_str();
    StepVars& v = s->stepVars();
    std::string dir = jcf_absolute_path(js.value("initialdir", base), base);
    v.initial_dir = dir.c_str();
    v.std_in = js.value("input", "/dev/null").c_str();
    v.std_out = js.value("output", "/dev/null").c_str();
    v.std_err = js.value("error", "/dev/null").c_str();
    v.step_class = js.value("class").c_str();
    v.account = js.value("account_no").c_str();
    // The parser keeps just the hard limit, so both fields get the same number; -1 (not given or
    // unlimited) passes through unchanged.
    v.wall_clock_limit.hard = js.wall_clock_limit();
    v.wall_clock_limit.soft = js.wall_clock_limit();
    v.notification = jcf_notification_code(js.value("notification", "complete"));
    v.notify_user = js.value("notify_user").c_str();
    v.environment = js.value("environment").c_str();
    if (js.job_type() == JcfJobType::Mpich)
        v.checkpoint_flags |= QV_STEPVARS_MPICH;
    // The default "yes" sets the mark when the keyword is absent; any value but yes in some letter
    // case leaves the bit as it was.
    if (jcf_lowered(js.value("restart", "yes")) == "yes")
        v.checkpoint_flags |= QV_STEPVARS_RESTARTABLE;
    if (jcf_lowered(js.value("coschedule", "no")) == "yes")
        s->flags |= QV_STEP_FLAG_COSCHEDULE;
    s->ckpt_file = js.value("ckpt_file").c_str();
    v.ckpt_dir = jcf_absolute_path(js.value("ckpt_dir", dir), base).c_str();
    return dir;
}

namespace {

// The "name(count) ..." entries of a keyword's value (duplicates and counts of 0 left out);
// false when the value does not parse.
bool resource_entries(const std::string& text, std::vector<string>& names, std::vector<long long>& counts)
{
    std::vector<string> n;
    std::vector<long long> c;
    std::vector<int> dup, none;
    if (!ParseConsumableResourceNameCount(string(text.c_str()), 1, n, c, dup, none))
        return false;
    // dup and none run parallel to n and c, one flag per entry. From "a(2) b(0)" just a with 2 is
    // passed on.
    for (size_t i = 0; i < n.size(); i++)
        if (dup[i] == 0 && none[i] == 0) {
            names.push_back(n[i]);
            counts.push_back(c[i]);
        }
    return true;
}

}  // namespace

void jcf_fill_resources(Step* s, const JcfStep& js)
{
    std::vector<string> nodeNames, taskNames;
    std::vector<long long> nodeCounts, taskCounts;
    if (js.has("node_resources"))
        resource_entries(js.value("node_resources"), nodeNames, nodeCounts);
    if (js.has("resources"))
        resource_entries(js.value("resources"), taskNames, taskCounts);
    const bool parallel = s->job_type == 1;
    UiLink<Node>* nc = nullptr;
    // A null cursor starts the walk at the first node, and next() moves it on; the inner loop
    // needs a fresh cursor for each node's task list.
    while (Node* n = s->nodes.list.next(nc)) {
        for (size_t i = 0; i < nodeNames.size(); i++)
            n->resource_reqs.add(nodeNames[i], nodeCounts[i]);
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list.next(tc)) {
            // Type 1 marks the master task. In a serial step the test is off, so its tasks get the
            // resources whatever their type.
            if (parallel && t->type == 1)
                continue;
            for (size_t i = 0; i < taskNames.size(); i++)
                t->addResourceReq(taskNames[i], taskCounts[i]);
        }
    }
}
