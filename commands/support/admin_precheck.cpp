// The administrator security pre-check: the steps once, the commands' subsets as a table.
#include "admin_precheck.h"

#include <strings.h>

#include "cmd_frame.h"
#include "qvapi/api.h"

namespace {

// Which text a step prints for a command (0: the step does not run).
enum Text { NONE = 0, ONE_BLANK = 1, TWO_BLANKS = 2 };

// The rules differ in whether step 2 still runs once DCE is enabled, and whether it also asks for
// the services group. With both DCE and NMSEC on, qvhold skips the step while qvacctmrg makes it.
enum NmsecRule {
    NMSEC_ADMIN_ALSO_AFTER_DCE = 1,       // 2.1 whenever the mechanism is NMSEC
    NMSEC_BOTH_ALSO_AFTER_DCE = 2,        // 2.1 and 2.2 whenever the mechanism is NMSEC
    NMSEC_ADMIN_WITHOUT_DCE = 3           // 2.1 only when DCE is not enabled
};

// How verdictStep treats the result of verifyConfig. 0 passes under every rule.
enum Verdict {
    VERDICT_NOT_USED = 0,                 // called, result ignored
    VERDICT_ALL_ROWS = 1,                 // every row; another result: exit 1 without a message
    VERDICT_TO_MINUS_4 = 2                // rows 0 to -4; another result passes
};

// Selects the wording in adminRefusalMessage. "Kept" means g_group as the last pre-check left it,
// where the other rules read the settings again.
enum Refusal {
    REFUSAL_NMSEC_UNIX = 0,               // 2512-193 with "NMSEC", "UNIX" and the NMSEC group
    REFUSAL_CTL = 1,                      // that text under NMSEC, 2512-025 otherwise
    REFUSAL_NMSEC_TWICE = 2,              // "NMSEC", "NMSEC" and the group kept
    REFUSAL_NMSEC_UNIX_KEPT = 3           // "NMSEC", "UNIX" and the group kept (qvhold)
};

// One command's subset of the steps. The numbers are those of the step list in the header; the
// functions below fix the order, so a row can leave a step out but not move it.
struct Row {
    const char* program;
    bool identity;          // 1.2
    Text adminGroupSet;     // 1.3
    bool adminGroupExists;  // 1.4
    bool servicesGroup;     // 1.5, 1.6
    Text localAdmin;        // 1.7
    bool earlyLifetime;     // 1.8
    NmsecRule nmsec;        // 2
    bool unixAdmin;         // 3
    Verdict verdict;        // 4
    bool lateLifetime;      // 5
    Refusal refusal;        // 6
};

// Indexed directly by PreCheckVariant, so the rows must stand in the order of that enum. The
// program text plays no part in finding a row.
const Row kPreCheckVariants[] = {
    {"qvctl", true, TWO_BLANKS, true, true, NONE, false, NMSEC_BOTH_ALSO_AFTER_DCE, false, VERDICT_ALL_ROWS, true,
     REFUSAL_CTL},
    {"qvacctmrg", false, ONE_BLANK, false, false, NONE, false, NMSEC_ADMIN_ALSO_AFTER_DCE, false, VERDICT_TO_MINUS_4,
     false, REFUSAL_NMSEC_TWICE},
    {"qvhold", false, ONE_BLANK, false, false, NONE, false, NMSEC_ADMIN_WITHOUT_DCE, false, VERDICT_NOT_USED, false,
     REFUSAL_NMSEC_UNIX_KEPT},
    {"qvfavorjob", true, ONE_BLANK, false, false, ONE_BLANK, true, NMSEC_ADMIN_WITHOUT_DCE, true, VERDICT_NOT_USED,
     false, REFUSAL_NMSEC_UNIX},
    {"qvfavoruser", true, ONE_BLANK, false, false, TWO_BLANKS, true, NMSEC_ADMIN_WITHOUT_DCE, true, VERDICT_NOT_USED,
     false, REFUSAL_NMSEC_UNIX},
};

// Filled by adminPreCheckSetCalls. A null member selects the library's function, and each member
// is tested on its own, so a test can replace just one call.
PreCheckCalls g_calls;
// The group examined last. It outlives the pre-check because the refusal message is printed later,
// once the daemon has answered.
string g_group;

QvSecuritySettings settingsOf(ApiProcess* p)
{
    return g_calls.settings != nullptr ? g_calls.settings(p) : qv_security_settings(p);
}
int identityOf(ApiProcess* p, string& n, string& u)
{
    return g_calls.dceIdentity != nullptr ? g_calls.dceIdentity(p, n, u) : get_my_dce_identity(p, n, u);
}
int isAdmin(ApiProcess* p)
{
    return g_calls.isAdministrator != nullptr ? g_calls.isAdministrator(p) : user_is_qv_administrator(p);
}
int credLife(ApiProcess* p)
{
    return g_calls.credentialLife != nullptr ? g_calls.credentialLife(p) : remaining_dce_cred_life(p);
}
// 0 means the group was found; dceSteps takes any other result as "existence not determined".
int groupShow(const char* g)
{
    return g_calls.groupShow != nullptr ? g_calls.groupShow(g) : qv_dcecp_group_show(g);
}

// Compares the whole mechanism text without regard to case, so a setting that lists several
// mechanisms matches none.
bool is(const string& mech, const char* name)
{
    return strcasecmp(mech.data(), name) == 0;
}

// The two texts share one catalog number and differ only in a blank before the keyword. Anything
// but TWO_BLANKS gives the single blank.
void msg191(const char* program, Text text, const char* mech, const char* keyword)
{
    if (text == TWO_BLANKS)
        dprintfx(CMD_MSG, 8, 35,
                 "%1$s: 2512-191 %2$s is enabled for this Quorvane cluster. The  %3$s keyword of the configuration "
                 "file must be assigned a value.\n",
                 program, mech, keyword);
    else
        dprintfx(CMD_MSG, 8, 35,
                 "%1$s: 2512-191 %2$s is enabled for this Quorvane cluster. The %3$s keyword of the configuration "
                 "file must be assigned a value.\n",
                 program, mech, keyword);
}

// a is the mechanism reported as enabled and b the kind of group; the two can differ, as in
// "NMSEC" with a "UNIX" group. TWO_BLANKS adds a blank in two places here.
void msg193(const char* program, Text text, const char* a, const char* b, const char* group)
{
    if (text == TWO_BLANKS)
        dprintfx(CMD_MSG, 8, 36,
                 "%1$s: 2512-193  %2$s is enabled for this Quorvane cluster. Only members of the  %3$s group %4$s "
                 "are permitted to issue this command.\n",
                 program, a, b, group);
    else
        dprintfx(CMD_MSG, 8, 36,
                 "%1$s: 2512-193 %2$s is enabled for this Quorvane cluster. Only members of the %3$s group %4$s "
                 "are permitted to issue this command.\n",
                 program, a, b, group);
}

void msg194(const char* program)
{
    dprintfx(CMD_MSG, 8, 32,
             "%1$s: 2512-194 The requested operation did not complete since the remaining lifetimes of your DCE "
             "credentials are less than 5 minutes.\n",
             program);
}

void msg195(const char* program, const char* group, const char* keyword)
{
    dprintfx(CMD_MSG, 8, 33,
             "%1$s: 2512-195 Unable to determine the existence of the DCE group %2$s associated with the %3$s "
             "keyword.\n",
             program, group, keyword);
}

void msg025(const char* program)
{
    dprintfx(CMD_MSG, 1, 23, "%1$s: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n",
             program);
}

// Step 1; false after a failure (message printed).
bool dceSteps(const char* program, const Row& row, ApiProcess* p, const QvSecuritySettings& s)
{
    // The keyword named in a message depends on how DCE was switched on: with DCE as the mechanism
    // it is SEC_ADMIN_GROUP, with only the DCE flag set it is DCE_ADMIN_GROUP.
    bool dceNames = is(s.mechanism, "DCE");
    const char* adminKey = dceNames ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
    const char* servicesKey = dceNames ? "SEC_SERVICES_GROUP" : "DCE_SERVICES_GROUP";
    if (row.identity) {
        // Only the success of the call counts; the name and uuid are dropped.
        string name, uuid;
        if (identityOf(p, name, uuid) != 0) {
            dprintfx(CMD_MSG, 8, 28,
                     "%1$s: 2512-190 DCE is enabled for this Quorvane cluster. However, %2$s is unable to determine "
                     "your DCE identity. Your DCE credentials may have expired.\n",
                     program, program);
            return false;
        }
    }
    // Kept before the tests, so that verdict -4 and adminPreCheckGroup can name the group later.
    g_group = s.dce_admin_group;
    if (s.dce_admin_group.empty()) {
        msg191(program, row.adminGroupSet, "DCE", adminKey);
        return false;
    }
    // Comes after the empty test, so groupShow is not asked about an empty name.
    if (row.adminGroupExists && groupShow(s.dce_admin_group.data()) != 0) {
        msg195(program, s.dce_admin_group.data(), adminKey);
        return false;
    }
    if (row.servicesGroup) {
        if (s.dce_services_group.empty()) {
            msg191(program, ONE_BLANK, "DCE", servicesKey);
            return false;
        }
        if (groupShow(s.dce_services_group.data()) != 0) {
            msg195(program, s.dce_services_group.data(), servicesKey);
            return false;
        }
    }
    if (row.localAdmin != NONE && isAdmin(p) == 0) {
        msg193(program, row.localAdmin, "DCE", "DCE", s.dce_admin_group.data());
        return false;
    }
    // 299 seconds fail and 300 pass, which is the "less than 5 minutes" of the message.
    if (row.earlyLifetime && credLife(p) <= 299) {
        msg194(program);
        return false;
    }
    return true;
}

// Step 4; false when the program is to end (message printed, or none for qvctl's other rows).
bool verdictStep(const char* program, const Row& row, QvCommandObject* cmd, const char* firstKeyword)
{
    // Without a command object the verdict counts as -1, configuration data not obtained. For a
    // VERDICT_NOT_USED row even that passes.
    int rc = cmd != nullptr ? cmd->verifyConfig() : -1;
    if (row.verdict == VERDICT_NOT_USED || rc == 0)
        return true;
    switch (rc) {
    case -1:
        dprintfx(CMD_MSG, 1, 21, "%1$s: 2512-023 Could not obtain configuration data.\n", program);
        return false;
    case -2:
        dprintfx(CMD_MSG, 1, 8,
                 "%1$s: 2512-007 QUORV_ADMIN not specified in configuration file!\nNo administrator commands are "
                 "permitted.\n",
                 program);
        return false;
    case -3:
        // Lets a qvctl caller who is not an administrator go on when the first keyword is "start",
        // in any case of letters. A null keyword does not match.
        if (row.verdict == VERDICT_ALL_ROWS && firstKeyword != nullptr && strcasecmp(firstKeyword, "start") == 0)
            return true;
        msg025(program);
        return false;
    case -4:
        msg193(program, ONE_BLANK, "DCE", "DCE", g_group.data());
        return false;
    case -8:
        if (row.verdict == VERDICT_ALL_ROWS) {
            // cmd is not null here, as a null one gives -1. An object that is not a ControlCommand
            // leaves the file name empty in the message.
            ControlCommand* ctl = dynamic_cast<ControlCommand*>(cmd);
            string file = ctl != nullptr ? ctl->masterPath() : string("");
            dprintfx(CMD_MSG, 1, 31, "%1$s: 2512-034 File %2$s not found.\n", program, file.data());
            return false;
        }
        return true;
    default:
        // For any other result, say -5, qvctl ends without a message while qvacctmrg goes on.
        return row.verdict != VERDICT_ALL_ROWS;
    }
}

}  // namespace

// Replaces all five calls at once; a default PreCheckCalls brings the library's back.
void adminPreCheckSetCalls(const PreCheckCalls& calls)
{
    g_calls = calls;
}

// Refers to the kept text itself, so the next pre-check changes what the caller sees. Copy it to
// keep it longer.
const string& adminPreCheckGroup()
{
    return g_group;
}

int adminSecurityPreCheckSteps(const char* program, QvCommandObject* cmd, PreCheckVariant variant,
                               const char* firstKeyword)
{
    const Row& row = kPreCheckVariants[variant];
    // Without a command object the process-wide ApiProcess supplies the settings.
    ApiProcess* p = cmd != nullptr ? cmd->process() : ApiProcess::theApiProcess;
    QvSecuritySettings s = settingsOf(p);
    // Cleared first, so a run that examines no group does not leave the name from an earlier run.
    g_group = "";
    bool dce = s.dce_flag == 1;
    if (dce && !dceSteps(program, row, p, s))
        return 1;
    bool nmsec = is(s.mechanism, "NMSEC");
    // Skipped only when the rule is NMSEC_ADMIN_WITHOUT_DCE and DCE is enabled; the DCE group from
    // step 1 then stays in g_group. Otherwise the NMSEC group replaces it.
    if (nmsec && (row.nmsec != NMSEC_ADMIN_WITHOUT_DCE || !dce)) {
        g_group = s.sec_admin_group;
        if (s.sec_admin_group.empty()) {
            msg191(program, ONE_BLANK, "NMSEC", "SEC_ADMIN_GROUP");
            return 1;
        }
        if (row.nmsec == NMSEC_BOTH_ALSO_AFTER_DCE && s.sec_services_group.empty()) {
            msg191(program, ONE_BLANK, "NMSEC", "SEC_SERVICES_GROUP");
            return 1;
        }
    }
    // The fallback when neither DCE nor NMSEC applies; with either of them on, the group steps
    // take its place.
    if (row.unixAdmin && !dce && !nmsec && isAdmin(p) == 0) {
        msg025(program);
        return 1;
    }
    return verdictStep(program, row, cmd, firstKeyword) ? 0 : 1;
}

void adminSecurityPreCheck(const char* program, QvCommandObject* cmd, PreCheckVariant variant,
                           const char* firstKeyword)
{
    if (adminSecurityPreCheckSteps(program, cmd, variant, firstKeyword) != 0)
        cmd_frame_end(1);
}

int adminLateCredentialCheck(const char* program, QvCommandObject* cmd, bool startOperation)
{
    ApiProcess* p = cmd != nullptr ? cmd->process() : ApiProcess::theApiProcess;
    // The credentials are asked for only when the answer matters: not without DCE and not for a
    // start operation.
    if (settingsOf(p).dce_flag != 1 || startOperation)
        return 0;
    if (credLife(p) > 299)
        return 0;
    msg194(program);
    return 1;
}

void adminRefusalMessage(const char* program, PreCheckVariant variant)
{
    const Row& row = kPreCheckVariants[variant];
    // There is no command object here, so the settings come from the process-wide ApiProcess.
    QvSecuritySettings s = settingsOf(ApiProcess::theApiProcess);
    switch (row.refusal) {
    case REFUSAL_CTL:
        if (is(s.mechanism, "NMSEC"))
            msg193(program, ONE_BLANK, "NMSEC", "UNIX", s.sec_admin_group.data());
        else
            msg025(program);
        break;
    // This case and the next use the group kept by the pre-check, so the pre-check must have run
    // before them in the same process.
    case REFUSAL_NMSEC_TWICE:
        msg193(program, ONE_BLANK, "NMSEC", "NMSEC", g_group.data());
        break;
    case REFUSAL_NMSEC_UNIX_KEPT:
        msg193(program, ONE_BLANK, "NMSEC", "UNIX", g_group.data());
        break;
    default:
        msg193(program, ONE_BLANK, "NMSEC", "UNIX", s.sec_admin_group.data());
        break;
    }
}
