// The Jobs pane's selection: the Select menu, its prompts and callbacks, the parsing of a
// selection into the query parameters, the pattern matching and Show Selection.
#include <grp.h>
#include <pwd.h>
#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvapi/api.h"
#include "qvapi/base/string.h"
#include "qvapi/client_config.h"
#include "qvapi/identity.h"
#include "qvapi/proc_id.h"
#include "xq_callbacks.h"
#include "xq_job_query.h"
#include "xq_jobs.h"
#include "xq_machines.h"
#include "xq_main_window.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

// Turns a selection code and the text typed for it into the query fields of QuParms and then has
// the Jobs pane refreshed. JobSelect saves the current code, stores the new one and either parses
// at once or opens a prompt whose callback does the parsing. cmdParseQueryParms takes the code
// from JobSelectionParameters, not from an argument, so the code must be set before the parse. An
// accepted text is kept as a heap copy and handed to the next prompt of its kind, while
// JobResetSelect brings back the saved code.
int JobSelectionParameters = XQ_SEL_ALL;
int oldJobSelectionParameters = XQ_SEL_ALL;
char* JobUserSelectionString = nullptr;
char* JobHostSelectionString = nullptr;
char* JobGroupSelectionString = nullptr;
char* JobSelectionString = nullptr;
char* JobGroupCompareString = nullptr;
char** QuParms_procstring = nullptr;

namespace {

// Splits at blanks, tabs and newlines. Runs of separators yield no empty words, and NULL or blank
// text gives an empty vector, which the callers use as their test for "nothing entered".
std::vector<std::string> words_of(const char* text)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; p++) {
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// The calloc of one extra slot leaves a NULL behind the last word; free_list and other readers of
// the list rely on that end mark. The array and its strings belong to whoever stores the result.
char** list_of(const std::vector<std::string>& words)
{
    char** l = static_cast<char**>(calloc(words.size() + 1, sizeof(char*)));
    for (size_t i = 0; i < words.size(); i++)
        l[i] = strdup(words[i].c_str());
    return l;
}

// Takes the address of the list so that the caller's pointer becomes NULL too; a second call on
// the same list then does nothing.
void free_list(char*** l)
{
    if (*l == nullptr)
        return;
    for (char** p = *l; *p != nullptr; p++)
        free(*p);
    free(*l);
    *l = nullptr;
}

void free_procs()
{
    if (QuParms.procs != nullptr) {
        // The array has no stored length: an entry with job 0 ends it. The host strings belong to
        // the entries and must go before the array that holds their pointers.
        for (PROC_ID* p = QuParms.procs; p->job != 0; p++)
            free(p->host);
        free(QuParms.procs);
        QuParms.procs = nullptr;
    }
    // The printable ids are built from procs, so both are dropped together and cannot disagree.
    free_list(&QuParms_procstring);
}

void set_string(char** var, const char* text)
{
    // Copying before freeing keeps this correct even when text is the string that *var already
    // points to.
    char* copy = strdup(text);
    free(*var);
    *var = copy;
}

// The machines the Machines pane can match a pattern against: the configured machines.
std::vector<std::string> known_machines()
{
    std::vector<std::string> out;
    for (int i = 0; i < config_info.machine_count && config_info.machines != nullptr; i++)
        if (config_info.machines[i] != nullptr)
            out.push_back(config_info.machines[i]);
    return out;
}

// The machine names matching the expression, each followed by a blank.
std::string matching_machines(const char* pattern)
{
    std::string names;
    for (const std::string& m : known_machines()) {
        int rc = regmatch(m.c_str(), pattern);
        if (rc == 1)
            continue;
        // Any result other than 0 or 1 is a compile error of the pattern, which would come back
        // for every further machine, so the loop ends at the first one and names is still empty.
        if (rc != 0) {
            xquorv_dprintf(XQ_MSG, 0, catd, 33, 155, "2539-044 Error returned on reg expr match.\n");
            break;
        }
        names += m + " ";
    }
    return names;
}

// Fills QuParms.procs and QuParms_procstring from the typed ids and returns 1, or returns 0 when
// no word is left or one id cannot be converted. One bad id rejects the whole text. The caller
// must have run free_procs before, because both pointers are overwritten here.
int parse_ids(const char* text)
{
    char* converted = convert_stepname(text);
    std::vector<std::string> words = words_of(converted);
    bool blank = strcmp(converted, " ") == 0;
    free(converted);
    if (blank || words.empty())
        return 0;
    // The zeroed extra entry has job 0 and so serves as the end mark for the loops over procs.
    PROC_ID* ids = static_cast<PROC_ID*>(calloc(words.size() + 1, sizeof(PROC_ID)));
    for (size_t i = 0; i < words.size(); i++) {
        PROC_ID* id = ConvertToProcId(words[i].c_str());
        if (id == nullptr) {
            // Only the entries before i have been filled, so just their hosts are released;
            // QuParms.procs has not been assigned yet and stays NULL.
            for (size_t k = 0; k < i; k++)
                free(ids[k].host);
            free(ids);
            return 0;
        }
        // The structure is copied with its host pointer, so the array now holds that string and
        // free_procs releases it later.
        ids[i] = *id;
    }
    QuParms.procs = ids;
    std::vector<std::string> strings;
    for (PROC_ID* p = ids; p->job != 0; p++) {
        char buf[64];
        // A negative step stands for the whole job: host node1 with job 12 gives "node1.12", and
        // with step 3 it gives "node1.12.3".
        if (p->step >= 0)
            snprintf(buf, sizeof buf, ".%d.%d", p->job, p->step);
        else
            snprintf(buf, sizeof buf, ".%d", p->job);
        strings.push_back(std::string(p->host != nullptr ? p->host : "") + buf);
    }
    QuParms_procstring = list_of(strings);
    QuParms.flags = QUERY_STEPID;
    return 1;
}

// Puts the saved code back and then reports why, using message number of set 33 with text as the
// default wording.
void restore(int number, const char* text)
{
    JobResetSelect();
    xquorv_dprintf(XQ_MSG, 0, catd, 33, number, text);
}

bool empty_text(const char* text)
{
    return text == nullptr || words_of(text).empty();
}

// The common path of the user, machine and group prompts.
void pattern_selected(const char* text, char** stored, int empty_number, const char* empty_text_msg)
{
    if (empty_text(text)) {
        restore(empty_number, empty_text_msg);
        return;
    }
    // A leading parenthesis marks the text as a regular expression instead of a list of names. It
    // is compiled once here so that a syntax error is reported before the query parameters are
    // touched.
    if (text[0] == '(' && regcheck(text) != 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 130, "2539-014 The selection parameter was not changed.\n");
        return;
    }
    if (cmdParseQueryParms(text) == 1) {
        // Stored only after the parse has accepted the text, so a refused entry never replaces the
        // last good one.
        set_string(stored, text);
        JobRefresh();
    } else {
        JobResetSelect();
    }
}

const char* pattern_or_empty(const char* s)
{
    return s != nullptr ? s : "";
}

}  // namespace

// Compiles the pattern anew for each call and searches anywhere in the string, so "(node1)" also
// matches "node10" unless the pattern has anchors. NULL arguments count as empty strings.
int regmatch(const char* string, const char* pattern)
{
    regex_t re;
    int rc = regcomp(&re, pattern != nullptr ? pattern : "", REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 194, "2539-086 Problem with regular expression, regex.h error no. = %1$ld\n",
                       static_cast<long>(rc));
        return rc;
    }
    int found = regexec(&re, string != nullptr ? string : "", 0, nullptr, 0);
    regfree(&re);
    return found == 0 ? 0 : 1;
}

int regcheck(const char* pattern)
{
    regex_t re;
    int rc = regcomp(&re, pattern != nullptr ? pattern : "", REG_EXTENDED | REG_NOSUB);
    if (rc == 0) {
        regfree(&re);
        return 0;
    }
    // regerror supplies a readable reason; the bare error number is printed only if that text
    // comes back empty. No regfree is needed on this path because the compile failed.
    char text[512] = "";
    regerror(rc, &re, text, sizeof text);
    if (text[0] != '\0')
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 195, "2539-087 Problem with regular expression:\n\t%s\n", text);
    else
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 194, "2539-086 Problem with regular expression, regex.h error no. = %1$ld\n",
                       static_cast<long>(rc));
    return rc;
}

// Rebuilds the text word by word. With a listed step named mystep that has job 12 and step number
// 3, "node1.12.mystep" is cut into "node1.12" and "mystep", the 12 is looked up in cmd_ProcList,
// and the result is "node1.12.3 ".
char* convert_stepname(const char* text)
{
    std::string out;
    for (const std::string& w : words_of(text)) {
        size_t dot = w.rfind('.');
        std::string last = dot == std::string::npos ? w : w.substr(dot + 1);
        // A last part that begins with a digit is taken as a job or step number, and the word
        // passes through unchanged.
        if (!last.empty() && last[0] >= '0' && last[0] <= '9') {
            out += w;
        } else if (dot != std::string::npos) {
            std::string cut = w.substr(0, dot);
            size_t prev = cut.rfind('.');
            std::string number = prev == std::string::npos ? cut : cut.substr(prev + 1);
            char* end = nullptr;
            long job = strtol(number.c_str(), &end, 10);
            // The part before the step name must be a number in full. For "node1.mystep" it is
            // "node1", so the list is not searched.
            bool numeric = !number.empty() && end != nullptr && *end == '\0';
            for (int i = 0; numeric && i < cmd_Nprocs && cmd_ProcList != nullptr; i++) {
                const ProcRecord* r = cmd_ProcList[i];
                if (r != nullptr && r->job_no == job && r->step_name != nullptr && last == r->step_name) {
                    out += cut + "." + std::to_string(r->step_no);
                    break;
                }
            }
        }
        // Added even when no step was found. An unresolved name thus leaves just the blank, which
        // is why parse_ids checks for a result without words.
        out += " ";
    }
    return strdup(out.c_str());
}

// Each branch first frees the lists it is about to replace, then sets the one query flag that fits
// its kind. Running, idle and all variants of a kind produce the same query here; the difference
// remains only in the selection code.
int cmdParseQueryParms(const char* pattern)
{
    free_procs();
    int code = JobSelectionParameters;
    if (code >= XQ_SEL_USER_RUNNING && code <= XQ_SEL_USER_ALL) {
        free_list(&QuParms.users);
        // A user expression is not expanded into names: users stays NULL and the query is widened
        // to all steps.
        if (pattern != nullptr && pattern[0] == '(') {
            QuParms.flags = QUERY_ALL;
            return 1;
        }
        std::vector<std::string> w = words_of(pattern);
        if (w.empty())
            return 0;
        QuParms.users = list_of(w);
        QuParms.flags = QUERY_USER;
        return 1;
    }
    if (code >= XQ_SEL_HOST_RUNNING && code <= XQ_SEL_HOST_ALL) {
        free_list(&QuParms.hosts);
        std::string names = pattern != nullptr ? pattern : "";
        // Unlike users, a machine expression is resolved at once into the names of the configured
        // machines that match it.
        if (pattern != nullptr && pattern[0] == '(') {
            names = matching_machines(pattern);
            // An expression without a matching machine is still an accepted selection: hosts stays
            // NULL and the host bit is taken out of the flags.
            if (names.empty()) {
                QuParms.flags &= ~QUERY_HOST;
                return 1;
            }
        }
        std::vector<std::string> w = words_of(names.c_str());
        if (w.empty())
            return 0;
        QuParms.hosts = list_of(w);
        QuParms.flags = QUERY_HOST;
        return 1;
    }
    if (code == XQ_SEL_JOBID) {
        free_list(&QuParms.users);
        free_list(&QuParms.hosts);
        return parse_ids(pattern);
    }
    if ((code >= XQ_SEL_RUNNING && code <= XQ_SEL_ALL) || (code >= XQ_SEL_GROUP_RUNNING && code <= XQ_SEL_GROUP_ALL)) {
        free_list(&QuParms.users);
        free_list(&QuParms.hosts);
        QuParms.flags = QUERY_ALL;
        // Groups are queried as all steps too, and the group condition is kept apart in
        // JobGroupCompareString.
        if (code >= XQ_SEL_GROUP_RUNNING) {
            std::string expr;
            if (pattern != nullptr && pattern[0] == '(') {
                expr = pattern;
            } else {
                // Plain names become one anchored alternation so that each must match in full:
                // "staff dev" turns into "(^staff$|^dev$)", which does not match "staff2".
                for (const std::string& w : words_of(pattern))
                    expr += (expr.empty() ? "^" : "|^") + w + "$";
                expr = "(" + expr + ")";
            }
            set_string(&JobGroupCompareString, expr.c_str());
        }
        return 1;
    }
    return 1;
}

// A configured group name is returned directly. For "Unix_Group" the path goes from the user's
// password entry to its group id and from there to the group's name; a failed lookup at either
// stage gives NULL.
char* cmdGetGroupDefault(const char* user)
{
    string group;
    if (get_user_group(user, group) != 0 || group.empty())
        return nullptr;
    if (strcmp(group.data(), "Unix_Group") != 0)
        return strdup(group.data());
    struct passwd pw;
    char pwbuf[1024];
    if (getpwnam_qv(user, &pw, pwbuf, sizeof pwbuf) != 0)
        return nullptr;
    // The struct keyword is required because the local string named group hides the type of the
    // same name.
    struct group gr;
    char grbuf[1024];
    if (getgrgid_qv(pw.pw_gid, &gr, grbuf, sizeof grbuf) != 0 || gr.gr_name == nullptr)
        return nullptr;
    // Duplicated because gr and its buffer are locals that end with this function. The caller
    // frees the copy.
    return strdup(gr.gr_name);
}

void cmdShowQueryParms()
{
    const char* user = pattern_or_empty(JobUserSelectionString);
    const char* host = pattern_or_empty(JobHostSelectionString);
    const char* group = pattern_or_empty(JobGroupSelectionString);
    switch (JobSelectionParameters) {
    case 0: xquorv_dprintf(XQ_MSG, 0, catd, 33, 82, "Show all running jobs owned by %1$s.\n", user); break;
    case 1: xquorv_dprintf(XQ_MSG, 0, catd, 33, 83, "Show all jobs not in running state owned by %1$s.\n", user); break;
    case 2: xquorv_dprintf(XQ_MSG, 0, catd, 33, 84, "Show all jobs owned by %1$s.\n", user); break;
    case 3: xquorv_dprintf(XQ_MSG, 0, catd, 33, 85, "Show all running jobs submitted to %1$s.\n", host); break;
    case 4:
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 86, "Show all jobs not in running state submitted to %1$s.\n", host);
        break;
    case 5: xquorv_dprintf(XQ_MSG, 0, catd, 33, 87, "Show all jobs submitted to %1$s.\n", host); break;
    case 6:
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 91, "Show the following jobs:\n");
        // Without parsed ids the last accepted text is shown as it was typed, or an empty line
        // body if there is none.
        if (QuParms.procs == nullptr) {
            xquorv_dprintf(XQ_PLAIN_NOHDR, 0, "   %s\n", pattern_or_empty(JobSelectionString));
            break;
        }
        for (PROC_ID* p = QuParms.procs; p->job != 0; p++) {
            if (p->step >= 0)
                xquorv_dprintf(XQ_PLAIN_NOHDR, 0, "   %s.%d.%d\n", pattern_or_empty(p->host), p->job, p->step);
            else
                xquorv_dprintf(XQ_PLAIN_NOHDR, 0, "   %s.%d\n", pattern_or_empty(p->host), p->job);
        }
        break;
    case 7: xquorv_dprintf(XQ_MSG, 0, catd, 33, 79, "Show all running jobs.\n"); break;
    case 8: xquorv_dprintf(XQ_MSG, 0, catd, 33, 80, "Show all jobs not running.\n"); break;
    case 9: xquorv_dprintf(XQ_MSG, 0, catd, 33, 81, "Show all jobs.\n"); break;
    case 10: xquorv_dprintf(XQ_MSG, 0, catd, 33, 88, "Show all running jobs in group %1$s.\n", group); break;
    case 11:
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 89, "Show all jobs not in running state in group %1$s.\n", group);
        break;
    case 12: xquorv_dprintf(XQ_MSG, 0, catd, 33, 90, "Show all jobs in group %1$s.\n", group); break;
    default: break;
    }
}

void JobShowQueryParms(Widget, XtPointer, XtPointer)
{
    cmdShowQueryParms();
}

// Restores the code alone; QuParms and the stored patterns are left as they are.
void JobResetSelect()
{
    JobSelectionParameters = oldJobSelectionParameters;
}

void cmdResetSelectionCb(Widget, XtPointer which, XtPointer)
{
    // JobSelect passes 1 as the reset value of its prompts, which leads to the job selection;
    // other values reset the machine selection.
    if (reinterpret_cast<long>(which) == 1)
        JobResetSelect();
    else
        cmdResetMachineSelection();
}

void JobUserSelectCb(const char* text, int)
{
    pattern_selected(text, &JobUserSelectionString, 131, "2539-015 No user specified. No selection performed.\n");
}

void JobHostSelectCb(const char* text, int)
{
    pattern_selected(text, &JobHostSelectionString, 129, "2539-013 No host specified. No selection performed.\n");
}

void JobGroupSelectCb(const char* text, int)
{
    pattern_selected(text, &JobGroupSelectionString, 132, "2539-016 No group specified. No selection performed.\n");
}

// Job ids skip the expression check of the other prompts, and a refused entry is answered with a
// dialogue in place of a message line.
void JobSelectCb(const char* text, int)
{
    if (empty_text(text)) {
        restore(133, "2539-017 No job specified. No selection performed.\n");
        return;
    }
    if (cmdParseQueryParms(text) == 1) {
        set_string(&JobSelectionString, text);
        JobRefresh();
        return;
    }
    JobResetSelect();
    const char* format = xq_catgets(catd, 34, 175, "The selection is not changed. %1$s is not a valid job identifier.");
    // The text replaces the longer placeholder in the format, so both lengths plus one for the
    // terminator are enough room.
    std::vector<char> message(strlen(format) + strlen(text) + 1);
    snprintf(message.data(), message.size(), format, text);
    tkInformationDialogue(main_window, "select_by_jobid", xq_catgets(catd, 34, 176, "Select by Job ID"), message.data(),
                          nullptr, nullptr, 6);
}

void JobSelect(Widget, XtPointer data, XtPointer)
{
    int code = static_cast<int>(reinterpret_cast<long>(data));
    // The old code must be saved before the new one is stored, since JobResetSelect has nothing
    // else to return to. The range check can therefore come after the assignment.
    oldJobSelectionParameters = JobSelectionParameters;
    JobSelectionParameters = code;
    if (code < 0 || code > XQ_SEL_GROUP_ALL) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 134, "2539-018 Internal error: %1$ld is not a valid filter.\n",
                       static_cast<long>(code));
        JobResetSelect();
        return;
    }
    // These codes need no pattern, so the query is set and refreshed immediately. The codes below
    // only open a prompt, and the work continues in its callback.
    if (code >= XQ_SEL_RUNNING && code <= XQ_SEL_ALL) {
        if (cmdParseQueryParms(nullptr) == 1)
            JobRefresh();
        return;
    }
    XtPointer reset = reinterpret_cast<XtPointer>(1L);
    // The comparisons rely on the ascending order of the codes. As 7 to 9 have already returned,
    // the last branch is left with the group codes 10 to 12.
    if (code <= XQ_SEL_USER_ALL)
        tkPrompt(main_window, 74, JobUserSelectionString, JobUserSelectCb, nullptr, reset,
                 xq_catgets(catd, 34, 52, "Select by User"), 86);
    else if (code <= XQ_SEL_HOST_ALL)
        tkPrompt(main_window, 75, JobHostSelectionString, JobHostSelectCb, nullptr, reset,
                 xq_catgets(catd, 34, 53, "Select by Machine"), 87);
    else if (code == XQ_SEL_JOBID)
        tkPrompt(main_window, 76, JobSelectionString, JobSelectCb, nullptr, reset, xq_catgets(catd, 34, 55, "By Job ID"),
                 88);
    else
        tkPrompt(main_window, 173, JobGroupSelectionString, JobGroupSelectCb, nullptr, reset,
                 xq_catgets(catd, 34, 54, "Select by Group"), 174);
}
