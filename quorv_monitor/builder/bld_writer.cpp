// The job command file writer: the requirement and preference expressions composed from their
// parts, and every step written as "# @ keyword = value" lines closed by a queue statement,
// followed by the job's script.
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bld_model.h"
#include "qvapi/base/names.h"
#include "qvapi/identity.h"

namespace {

// Builds the text of a job command file from the step records. write_job puts out the job-wide
// lines, calls write_step for each step in list order and ends with the script. write_step first
// lets compose rebuild the requirement strings, then prints the fields, leaving out those that are
// null. Problems in the settings raise found_errors but do not stop the writing; the submitting
// and saving code acts on that flag. bld_write_job_fd and cmdSaveJob are the ways in, for an open
// descriptor and for a path.
bool empty(const char* t)
{
    return t == nullptr || *t == '\0';
}

// Runs of blanks and tabs count as one separator, so no empty word is returned and a blank text
// gives an empty list.
std::vector<std::string> words(const char* text)
{
    std::vector<std::string> out;
    std::string w;
    for (const char* c = text; *c != '\0'; c++) {
        if (*c == ' ' || *c == '\t') {
            if (!w.empty())
                out.push_back(w);
            w.clear();
        } else {
            w += *c;
        }
    }
    if (!w.empty())
        out.push_back(w);
    return out;
}

// Equality terms "(name == <q>word<q>)" joined by " && ".
std::string joined_terms(const char* text, const char* name, const char* quote)
{
    // For the text "a b", the name Feature and a double quote this gives (Feature == "a") &&
    // (Feature == "b").
    std::string out;
    for (const std::string& w : words(text)) {
        if (!out.empty())
            out += " && ";
        out += std::string("(") + name + " == " + quote + w + quote + ")";
    }
    return out;
}

// Appends one part, " && " before every part but the first.
void add_part(std::string& expr, const std::string& part)
{
    // Parts that were not filled in arrive empty and are dropped, so no stray " && " is left in
    // the expression.
    if (part.empty())
        return;
    if (!expr.empty())
        expr += " && ";
    expr += part;
}

// An empty value yields an empty part without the surrounding text, which add_part then skips.
std::string wrap(const char* before, const char* value, const char* after)
{
    return empty(value) ? std::string() : std::string(before) + value + after;
}

// Copies the allocated result of cmdStringToSet into a string and frees it, so that compose has
// nothing to release.
std::string set_part(const char* value, const char* name)
{
    if (empty(value))
        return std::string();
    char* s = cmdStringToSet(value, name);
    std::string out = s;
    free(s);
    return out;
}

std::string reqpref_part(const char* value, const char* name)
{
    if (empty(value))
        return std::string();
    char* s = cmdStringToReqPref(value, name);
    std::string out = s;
    free(s);
    return out;
}

// An empty value is stored as null rather than "", because Writer::line prints a keyword for an
// empty string and omits it for null.
void store(char** field, const std::string& value)
{
    free(*field);
    *field = value.empty() ? nullptr : strdup(value.c_str());
}

// Rebuilds the requirements and preferences from their parts on each write, replacing the strings
// of the previous one. With req_feature "a" and req_disk "500" the result is (Feature == "a") &&
// (Disk >= 500); the second blank comes from the part's own text.
void compose(BuildStepRecord* s)
{
    std::string r;
    add_part(r, set_part(s->req_arch, "Arch"));
    add_part(r, set_part(s->req_opsys, "OpSys"));
    add_part(r, wrap(" (Disk >= ", s->req_disk, ")"));
    add_part(r, wrap(" (Memory >= ", s->req_memory, ")"));
    add_part(r, wrap(" (LargePageMemory >= ", s->req_large_memory, ")"));
    add_part(r, wrap(" (TotalMemory >= ", s->req_total_memory, ")"));
    add_part(r, set_part(s->req_machine, "Machine"));
    add_part(r, set_part(s->req_feature, "Feature"));
    // Pool values are compared without quotes, unlike the quoted words that set_part produces.
    add_part(r, reqpref_part(s->req_pool, "Pool"));
    add_part(r, wrap(" (QV_Version >= \"", s->req_version, "\")"));
    add_part(r, wrap(" (Connectivity >= ", s->req_connectivity, ")"));
    add_part(r, wrap(" (", s->req_expression, ")"));
    store(&s->p.requirements, r);

    std::string p;
    add_part(p, set_part(s->pref_arch, "Arch"));
    add_part(p, set_part(s->pref_opsys, "OpSys"));
    add_part(p, wrap("(Disk >= ", s->pref_disk, ")"));
    add_part(p, wrap("(Memory >= ", s->pref_memory, ")"));
    add_part(p, wrap("(LargePageMemory >= ", s->pref_large_memory, ")"));
    add_part(p, wrap("(TotalMemory >= ", s->pref_total_memory, ")"));
    add_part(p, set_part(s->pref_machine, "Machine"));
    add_part(p, set_part(s->pref_feature, "Feature"));
    add_part(p, reqpref_part(s->pref_pool, "Pool"));
    add_part(p, wrap(" (QV_Version == \"", s->pref_version, "\")"));
    add_part(p, wrap(" (Connectivity >= ", s->pref_connectivity, ")"));
    add_part(p, wrap("(", s->pref_expression, ")"));
    store(&s->p.preferences, p);
    store(&s->p.submit_host, qv_local_hostname());
}

// The option list of a network statement.
std::string net_options(const char* u, const char* m, const char* l, const char* i, const char* r)
{
    // The options are positional, so the commas of skipped ones must stay whenever a later one is
    // present. Usage "shared" with mode "IP" gives ",shared,IP"; adding instances "2" gives
    // ",shared,IP,,instances=2". The tests run from the last option to the first, and the first
    // one filled decides how long the list gets.
    std::string U = u != nullptr ? u : "";
    std::string M = m != nullptr ? m : "";
    // The level counts only in US mode; for another mode its place is left empty.
    bool us = m != nullptr && strcasecmp(m, "US") == 0;
    std::string L = (us && l != nullptr) ? l : "";
    // Without instances the comma for their place is still written: "shared", "US", "high" and
    // blocks "4" give ",shared,US,high,,rcxtblocks=4".
    if (!empty(r))
        return "," + U + "," + M + "," + L + (empty(i) ? std::string(",") : ",instances=" + std::string(i)) +
               ",rcxtblocks=" + r;
    if (!empty(i))
        return "," + U + "," + M + "," + L + ",instances=" + i;
    if (us && !empty(l))
        return "," + U + "," + M + "," + L;
    if (!empty(m))
        return "," + U + "," + M;
    if (!empty(u))
        return "," + U;
    return std::string();
}

// Prints to a FILE that it does not own; whoever opened the file closes it.
class Writer {
public:
    explicit Writer(FILE* f) : f_(f) {}
    void line(const char* keyword, const char* value)
    {
        // Null means not set and writes nothing, while an empty string still writes the keyword
        // with no value.
        if (value != nullptr)
            fprintf(f_, "# @ %s = %s\n", keyword, value);
    }
    void raw(const char* text) { fputs(text, f_); }
    FILE* f_;
};

// Writes the node and task lines for the chosen node model, then the network lines. The flag a
// admits task counts and network statements, b admits blocking and task geometry; write_step
// derives both from the scheduler type.
void write_nodes(Writer& w, BuildStepRecord* s, bool a, bool b)
{
    // Minimum 2 and maximum 4 give "# @ node = 2,4", a maximum alone "# @ node = ,4" and a minimum
    // alone "# @ node = 2". With neither set no line is started.
    auto node_line = [&]() {
        if (s->min_nodes >= 0)
            fprintf(w.f_, "# @ node = %d", s->min_nodes);
        if (s->max_nodes >= 0)
            fprintf(w.f_, s->min_nodes >= 0 ? ",%d\n" : "# @ node = ,%d\n", s->max_nodes);
        else if (s->min_nodes >= 0)
            w.raw("\n");
    };
    switch (s->node_model) {
    case 1:
        node_line();
        if (a)
            w.line("tasks_per_node", s->tasks_per_node);
        break;
    case 2:
        // This model takes a single node count, so the maximum is ignored.
        if (s->min_nodes >= 0)
            fprintf(w.f_, "# @ node = %d\n", s->min_nodes);
        if (a)
            w.line("total_tasks", s->total_tasks);
        break;
    case 3:
        // Kind 2 writes the entered blocking value and a higher kind writes "unlimited"; 0 and 1
        // write nothing.
        if (b && s->blocking_kind > 1)
            w.line("blocking", s->blocking_kind == 2 ? s->blocking : "unlimited");
        if (a)
            w.line("total_tasks", s->total_tasks);
        break;
    case 4:
        if (b)
            w.line("task_geometry", s->task_geometry);
        break;
    default:
        node_line();
        break;
    }
    if (!a)
        return;
    if (s->mpi_protocol != nullptr && strcasecmp(s->mpi_protocol, "MPI") == 0) {
        std::string opts = net_options(s->mpi_usage, s->mpi_mode, s->mpi_level, s->mpi_instances, s->mpi_rcxtblocks);
        // Both formats take the same two strings, so only the keyword differs. The combined
        // MPI_DRAV statement stands for both protocols, which is why the DRAV line below requires
        // mpi_drav to be 0.
        fprintf(w.f_, s->mpi_drav != 0 ? "# @ network.MPI_DRAV = %s%s\n" : "# @ network.MPI = %s%s\n",
                s->mpi_network != nullptr ? s->mpi_network : "", opts.c_str());
    }
    if (s->drav_protocol != nullptr && strcmp(s->drav_protocol, "DRAV") == 0 && s->mpi_drav == 0) {
        std::string opts =
            net_options(s->drav_usage, s->drav_mode, s->drav_level, s->drav_instances, s->drav_rcxtblocks);
        fprintf(w.f_, "# @ network.DRAV = %s%s\n", s->drav_network != nullptr ? s->drav_network : "", opts.c_str());
    }
}

void write_meshvale(Writer& w, BuildStepRecord* s)
{
    // This composes mv_requirements for BuilderProcs, not for s, so write_job must have made s the
    // current step before the call.
    set_mv_proc();
    switch (s->mv_request) {
    case 1:
        if (s->p.mv_size >= 0)
            fprintf(w.f_, "# @ mv_size = %d\n", s->p.mv_size);
        // A size of 0 is still written, but it opens the window where it can be corrected and sets
        // found_errors, so that cmdBuildJob asks before submitting. A negative size writes no
        // line.
        if (s->p.mv_size == 0) {
            bld_hooks()->openWindow(BLD_WIN_MESHVALE);
            found_errors = 1;
        }
        break;
    case 2:
        // The first dimension decides for all three: when it is 0 no shape is written.
        if (s->p.mv_shape_x != 0)
            fprintf(w.f_, "# @ mv_shape = %dx%dx%d\n", s->p.mv_shape_x, s->p.mv_shape_y, s->p.mv_shape_z);
        if (s->p.mv_rotate == 1)
            w.raw("# @ mv_rotate = true\n");
        else if (s->p.mv_rotate == 2)
            w.raw("# @ mv_rotate = false\n");
        break;
    case 3:
        w.line("mv_partition", s->p.mv_partition);
        break;
    default:
        break;
    }
    if (s->mv_request == 1 || s->mv_request == 2) {
        // Slot 0 is only a placeholder that lets the stored code 1 to 3 serve as the index; the
        // range test keeps other values out.
        static const char* const conn[] = {nullptr, "torus", "mesh", "prefer_torus"};
        if (s->p.mv_connection >= 1 && s->p.mv_connection <= 3)
            w.line("mv_connection", conn[s->p.mv_connection]);
    }
    if (s->mv_request != 0) {
        if (s->p.mv_node_mode == 1)
            w.raw("# @ mv_node_mode = CO\n");
        else if (s->p.mv_node_mode == 2)
            w.raw("# @ mv_node_mode = VN\n");
    }
    w.line("mv_requirements", s->p.mv_requirements);
}

// Writes one step; true when its checkpoint group was written.
bool write_step(Writer& w, BuildStepRecord* s)
{
    s->p.version = 10;
    s->p.submit_time = static_cast<int32_t>(time(nullptr));
    s->p.completion_time = 0;
    s->p.status = 0;
    char buf[4096];
    struct passwd pw;
    // The lookup only tests that the user is known. If it fails, compose is skipped and the step
    // is written with the expressions it already held.
    if (getpwuid_qv(getuid(), &pw, buf, sizeof buf) != 0)
        bld_hooks()->message("Cannot find your userid in /etc/passwd.\n");
    else
        compose(s);

    w.line("job_type", s->job_type);
    w.line("executable", s->p.executable);
    w.line("arguments", s->p.arguments);
    w.line("input", s->p.input);
    w.line("output", s->p.output);
    w.line("error", s->p.error);
    for (int i = 0; i < s->cluster_output_count && s->cluster_output_files != nullptr; i++) {
        const char* f = s->cluster_output_files[i];
        // An entry holding a single blank counts as empty, so it produces no line.
        if (!empty(f) && strcmp(f, " ") != 0)
            w.line("cluster_output_file", f);
    }
    for (int i = 0; i < s->cluster_input_count && s->cluster_input_files != nullptr; i++)
        w.line("cluster_input_file", s->cluster_input_files[i]);
    w.line("initialdir", s->p.initialdir);
    w.line("notify_user", s->p.notify_user);
    // Either half may stand alone: a date without a clock time still gives a complete line, and so
    // does a time without a date.
    if (s->start_date != nullptr || s->start_clock != nullptr) {
        w.raw("# @ startdate =");
        if (s->start_date != nullptr)
            fprintf(w.f_, " %s", s->start_date);
        if (s->start_clock != nullptr)
            fprintf(w.f_, " %s", s->start_clock);
        w.raw("\n");
    }
    // Init_Proc sets -1 for no priority, and 0 is a real value, so the test is for zero or more.
    if (s->p.user_priority >= 0)
        fprintf(w.f_, "# @ user_priority = %d\n", s->p.user_priority);
    w.line("image_size", s->image_size);
    w.line("class", s->p.step_class);
    w.line("hold", s->hold);
    w.line("account_no", s->p.account != nullptr ? s->p.account->account_no : nullptr);
    w.line("environment", s->p.environment);
    w.line("env_copy", s->env_copy);
    w.line("shell", s->p.shell);
    w.line("group", s->p.group);
    w.line("step_name", s->p.step_name);
    w.line("dependency", s->p.dependency);
    if (s->p.number != 0)
        fprintf(w.f_, "# @ number = %d\n", s->p.number);
    w.line("comment", s->p.comment);
    static const char* const notes[] = {"always", "complete", "error", "never", "start"};
    // The stored number is the index into notes, so 1 writes "complete"; a number outside the
    // table writes nothing.
    if (s->p.notification >= 0 && s->p.notification <= 4)
        w.line("notification", notes[s->p.notification]);

    bool meshvale = s->job_type_code == BLD_MESHVALE;
    // Meshvale jobs get neither these checkpoint lines nor the checkpoint group further down.
    if (!meshvale) {
        static const char* const ckpt[] = {"no", "yes", "interval"};
        if (s->checkpoint >= 0 && s->checkpoint <= 2)
            w.line("checkpoint", ckpt[s->checkpoint]);
        w.line("restart_from_ckpt", s->p.restart_from_ckpt);
    }
    w.line("restart", s->restart);
    w.line("restart_on_same_nodes", s->p.restart_on_same_nodes);
    // Unlike most settings this one is written in both states, so the file states the choice
    // explicitly.
    w.raw(s->p.coschedule != 0 ? "# @ coschedule = yes \n" : "# @ coschedule = no \n");
    w.line("requirements", s->p.requirements);
    w.line("preferences", s->p.preferences);
    w.line("Cpu_Limit", s->cpu_limit);
    w.line("Core_Limit", s->core_limit);
    w.line("Data_Limit", s->data_limit);
    w.line("As_Limit", s->as_limit);
    w.line("Nproc_Limit", s->nproc_limit);
    w.line("Memlock_Limit", s->memlock_limit);
    w.line("Locks_Limit", s->locks_limit);
    w.line("Nofile_Limit", s->nofile_limit);
    w.line("File_Limit", s->file_limit);
    w.line("Stack_Limit", s->stack_limit);
    w.line("Rss_Limit", s->rss_limit);
    w.line("job_cpu_limit", s->job_cpu_limit);
    w.line("wall_clock_limit", s->wall_clock_limit);
    w.line("node_usage", s->node_usage);
    w.line("resources", s->step_resources);

    if (s->job_type_code == BLD_PARALLEL || s->job_type_code == BLD_MPICH) {
        const char* type = bld_hooks()->schedulerType();
        // With no scheduler type known, a is true and b false: task counts are written, but
        // blocking and geometry are not. BACKFILL and GANG make both true, QV_DEFAULT makes both
        // false.
        bool a = type == nullptr || strcasecmp(type, "QV_DEFAULT") != 0;
        bool b = type != nullptr && (strcasecmp(type, "BACKFILL") == 0 || strcasecmp(type, "GANG") == 0);
        write_nodes(w, s, a, b);
    }
    if (meshvale)
        write_meshvale(w, s);

    bool ckptGroup = false;
    // The group is needed when the step takes checkpoints or restarts from one. The result travels
    // through write_job to cmdSaveJob, which then makes the saved file executable.
    if (!meshvale && (s->checkpoint != 0 ||
                      (s->p.restart_from_ckpt != nullptr && strcasecmp(s->p.restart_from_ckpt, "yes") == 0))) {
        w.line("ckpt_file", s->p.ckpt_file);
        w.line("ckpt_dir", s->p.ckpt_dir);
        w.line("ckpt_execute_dir", s->p.ckpt_execute_dir);
        w.line("ckpt_time_limit", s->ckpt_time_limit);
        ckptGroup = true;
    }
    static const char* const pages[] = {nullptr, "Y", "M", "N"};
    // 0 and values above 3 have no keyword text, so the line is left out.
    if (s->p.large_page >= 1 && s->p.large_page <= 3)
        w.line("large_page", pages[s->p.large_page]);
    w.line("bulkxfer", s->bulkxfer);
    w.line("rset", s->p.rset);
    // The options apply only to this one rset value, and at least one must differ from -1, or the
    // line would start with nothing to follow.
    if (s->p.rset != nullptr && strcasecmp(s->p.rset, "rset_mcm_affinity") == 0 &&
        (s->p.mcm_mem_affinity != -1 || s->p.mcm_sni_affinity != -1 || s->p.mcm_task_affinity != -1)) {
        static const char* const mem[] = {" mcm_mem_req", " mcm_mem_pref", " mcm_mem_none"};
        static const char* const sni[] = {" mcm_sni_req", " mcm_sni_pref", " mcm_sni_none"};
        static const char* const task[] = {" mcm_distribute", " mcm_accumulate"};
        w.raw("# @ mcm_affinity_options =");
        if (s->p.mcm_mem_affinity >= 0 && s->p.mcm_mem_affinity <= 2)
            w.raw(mem[s->p.mcm_mem_affinity]);
        // The three affinities use separate code ranges, 0 to 2, 3 to 5 and 6 to 7, so the start
        // of the range is subtracted: a value of 4 picks entry 1, " mcm_sni_pref".
        if (s->p.mcm_sni_affinity >= 3 && s->p.mcm_sni_affinity <= 5)
            w.raw(sni[s->p.mcm_sni_affinity - 3]);
        if (s->p.mcm_task_affinity == 6 || s->p.mcm_task_affinity == 7)
            w.raw(task[s->p.mcm_task_affinity - 6]);
        w.raw("\n");
    }
    w.line("smt", s->smt);
    // This must remain the last line of a step, since whatever is printed after it falls into the
    // next step's section.
    w.raw("# @ queue\n\n");
    return ckptGroup;
}

}  // namespace

// Returns an allocated expression for the caller to free, or an allocated empty string for empty
// text. One word "n1" for Machine gives (Machine == "n1"), and several words take one of the two
// forms below.
char* cmdStringToSet(const char* text, const char* name)
{
    if (empty(text))
        return strdup("");
    if (strchr(text, ' ') == nullptr)
        return strdup((std::string("(") + name + " == \"" + text + "\")").c_str());
    // Machine names are gathered in one set instead of being joined with &&: "n1 n2" becomes
    // (Machine == {"n1" "n2"} ).
    if (strcasecmp(name, "Machine") == 0) {
        std::string out = std::string("(") + name + " == {\"";
        bool first = true;
        for (const std::string& w : words(text)) {
            if (!first)
                out += " \"";
            out += w + "\"";
            first = false;
        }
        out += "} )";
        return strdup(out.c_str());
    }
    return strdup(joined_terms(text, name, "\"").c_str());
}

// The unquoted counterpart of cmdStringToSet: "1 2" for Pool gives (Pool == 1) && (Pool == 2). The
// caller frees the result.
char* cmdStringToReqPref(const char* text, const char* name)
{
    if (empty(text))
        return strdup("");
    return strdup(joined_terms(text, name, "").c_str());
}

// Joins the memory limit and the free expression of the current step. With neither filled in,
// store leaves null and the writer omits the line.
void set_mv_proc()
{
    bld_ensure_job();
    BuildStepRecord* s = BuilderProcs;
    std::string out;
    if (!empty(s->mv_req_memory))
        out = std::string("(Memory >= ") + s->mv_req_memory + ")";
    if (!empty(s->mv_requirement)) {
        if (!out.empty())
            out += " && ";
        out += std::string(" (") + s->mv_requirement + ")";
    }
    store(&s->p.mv_requirements, out);
}

static void save_ok(void*, char* path)
{
    really_save(nullptr, path);
}

// Takes ownership of path in spite of the const and frees it after saving, so callers must pass an
// allocated string and not use it again.
void really_save(const void*, const char* path)
{
    cmdSaveJob(path, 0);
    free(const_cast<char*>(path));
}

namespace {

// Writes the job to f; true when a step's checkpoint group makes the file executable. False
// in *ok when the first line could not be written.
bool write_job(FILE* f, const char* path, bool* ok)
{
    *ok = true;
    // A restart from a checkpoint needs the file's name. The problem is reported and flagged, but
    // the job is still written, leaving the decision to the question asked before submitting.
    if (First_Proc->job_type_code != BLD_MESHVALE && First_Proc->p.restart_from_ckpt != nullptr &&
        strcasecmp(First_Proc->p.restart_from_ckpt, "yes") == 0 && empty(First_Proc->p.ckpt_file)) {
        bld_hooks()->openWindow(BLD_WIN_CKPT);
        bld_hooks()->dialog(BLD_DLG_ERROR,
                            "2539-182 When Restart From Ckpt is specified, Ckpt File must also be specified.", 0xdf);
        found_errors = 1;
    }
    // Output is buffered, so the flush forces the first line out and makes an unwritable file show
    // up here, before the steps are worked through.
    if (fputs("#!/bin/ksh\n", f) == EOF || fflush(f) != 0) {
        std::string text = std::string("2539-102 Unable to write to file ") + path + ".";
        bld_hooks()->openWindow(BLD_WIN_BUILDER);
        bld_hooks()->dialog(BLD_DLG_ERROR, text.c_str(), 0);
        *ok = false;
        return false;
    }
    // The loop moves BuilderProcs through the list because set_mv_proc works on the current step;
    // the user's step is put back at the end.
    BuildStepRecord* remembered = BuilderProcs;
    Writer w(f);
    w.line("job_name", First_Proc->p.job_name);
    w.line("cluster_list", First_Proc->cluster_list);
    bool executable = false;
    for (BuildStepRecord* s = First_Proc; s != nullptr; s = s->next) {
        BuilderProcs = s;
        // write_step stands on the left of || so that it runs for each step; the other way round,
        // steps after the first true result would not be written.
        executable = write_step(w, s) || executable;
    }
    w.raw("\n");
    // The lines go out exactly as stored, so each one has to carry its own newline.
    if (First_Proc->script_lines != nullptr)
        for (char** l = First_Proc->script_lines; *l != nullptr; l++)
            w.raw(*l);
    BuilderProcs = remembered;
    return executable;
}

}  // namespace

bool bld_write_job_fd(int fd, const char* path)
{
    bld_ensure_job();
    // fclose also closes the descriptor beneath the stream, so the stream gets a duplicate and the
    // caller remains responsible for closing fd.
    int copy = dup(fd);
    FILE* f = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (f == nullptr) {
        if (copy >= 0)
            close(copy);
        std::string text = std::string("2539-102 Unable to write to file ") + path + ".";
        bld_hooks()->dialog(BLD_DLG_ERROR, text.c_str(), 0);
        return false;
    }
    bool ok = true;
    write_job(f, path, &ok);
    // fclose comes first so that the stream is closed even after a failed write. It also reports
    // errors from output that was still buffered.
    return fclose(f) == 0 && ok;
}

void cmdSaveJob(const char* path, int quiet)
{
    bld_ensure_job();
    // The flag was raised by an earlier write. It is cleared before the question, so when save_ok
    // comes back here through really_save the save goes ahead instead of asking again.
    if (quiet == 0 && found_errors != 0) {
        found_errors = 0;
        // When the hooks cannot prompt, the file is saved without a question.
        if (bld_hooks()->prompt()) {
            bld_hooks()->question("Errors occurred during creation of cmd file.  Do you really want to save it?",
                                  "Continue Save", "verify", save_ok, nullptr, strdup(path));
            return;
        }
    }
    // The mask can only be read by setting it, so it is set to 0 and restored at once.
    mode_t mask = umask(0);
    umask(mask);
    FILE* f = fopen(path, "w+");
    if (f == nullptr) {
        int e = errno;
        std::string text = std::string("2539-101 Open failed for file ") + path + ", errno = " + std::to_string(e) + ".";
        bld_hooks()->openWindow(BLD_WIN_BUILDER);
        bld_hooks()->dialog(BLD_DLG_ERROR, text.c_str(), 0);
        return;
    }
    bool ok = true;
    bool executable = write_job(f, path, &ok);
    fclose(f);
    // write_job has already shown the error, so the message about the written file is skipped.
    if (!ok)
        return;
    // The user's mask is applied by hand, since chmod ignores it: a mask of 022 gives mode 0755.
    if (executable)
        chmod(path, 0777 & ~mask);
    if (quiet == 0) {
        std::string text = std::string("File ") + path + " was written.\n";
        bld_hooks()->message(text.c_str());
    }
}
