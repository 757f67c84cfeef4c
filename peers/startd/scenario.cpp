// The scenario file of the simulated startd: parsing and matching (scenario.h).
#include "scenario.h"

#include <fnmatch.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Turns scenario text into rules and picks the plan for a step. load reads the whole file and
// hands it to parse, which cuts each line into a step pattern, an optional machine and items.
// parse_item fills the rule's SimPlan and passes a word that is none of its own keywords to
// parse_event. Both return false with the reason in why, to which parse adds the line number. plan
// then searches the stored rules in file order and returns a copy.
std::string trim(const std::string& s)
{
    // With \r in the set, lines ending in CRLF read like others.
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Keeps empty pieces and gives at least one: "a;;b" yields "a", "" and "b". parse skips an empty
// item, but an empty event in an "on" list fails in parse_event for want of a delay.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(trim(cur));
    return out;
}

bool to_double(const std::string& s, double& v)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    v = strtod(s.c_str(), &end);
    // The range runs from 0 to 365 days. It also turns away "inf" and "nan", which strtod accepts
    // without an error.
    return errno == 0 && *end == '\0' && v >= 0 && v <= 86400.0 * 365;
}

bool to_int(const std::string& s, int& v)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes hexadecimal and octal too: "0x9c" is 156, "010" is 8. v stays untouched on
    // failure.
    long x = strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || x < -2147483647L || x > 2147483647L)
        return false;
    v = static_cast<int>(x);
    return true;
}

// First word of s and the rest.
void first_word(const std::string& s, std::string& word, std::string& rest)
{
    size_t sp = s.find_first_of(" \t");
    word = sp == std::string::npos ? s : s.substr(0, sp);
    rest = sp == std::string::npos ? "" : trim(s.substr(sp + 1));
}

// One event ("setup D", "complete D EXIT", ...): false with why.
bool parse_event(const std::string& text, SimEvent& ev, std::string& why)
{
    static const struct {
        const char* name;
        int state;
    } simple[] = {{"setup", 2}, {"running", 3}, {"confirmed", 4}, {"vacated", 15}, {"ended", 16}, {"preempted", 18},
                  {"removed", 13}};
    std::string word, rest;
    first_word(text, word, rest);
    std::string delay, arg;
    first_word(rest, delay, arg);
    // The delay is checked before the word is looked up, so an unknown word without a delay gets
    // the message about the delay.
    if (!to_double(delay, ev.delay)) {
        why = "a delay in seconds must follow \"" + word + "\"";
        return false;
    }
    for (const auto& s : simple) {
        if (word == s.name) {
            if (!arg.empty()) {
                why = "\"" + word + "\" takes only a delay";
                return false;
            }
            ev.state = s.state;
            return true;
        }
    }
    if (word == "complete" || word == "signal") {
        int v = 0;
        if (!to_int(arg, v) || v < 0 || v > 255) {
            why = "\"" + word + "\" needs a number from 0 to 255 after its delay";
            return false;
        }
        ev.state = 11;
        // Laid out as wait() gives it, the exit code in the second byte: "complete 0 3" gives 768,
        // "signal 0 9" gives 9.
        ev.waitStatus = word == "complete" ? v * 256 : v;
        return true;
    }
    if (word == "reject") {
        ev.state = 12;
        ev.message = arg;
        return true;
    }
    why = "unknown event \"" + word + "\"";
    return false;
}

// On false the plan may be half changed, so the caller must drop it, as parse does. Repeated
// events, failures and mails add up, while a later checkpoint item replaces the kind and text of
// an earlier one.
bool parse_item(const std::string& item, SimPlan& plan, std::string& why)
{
    std::string word, rest;
    first_word(item, word, rest);
    struct Flag {
        const char* name;
        bool SimPlan::*flag;
    };
    // Member pointers tie each keyword to its bool, so the loop below serves them all.
    static const Flag flags[] = {
        {"silent", &SimPlan::silent},           {"refuse-start", &SimPlan::refuseStart},
        {"refuse-exec", &SimPlan::refuseExec},  {"refuse-vacate", &SimPlan::refuseVacate},
        {"unknown-complete", &SimPlan::unknownComplete}, {"drop", &SimPlan::drop},
        {"stale", &SimPlan::stale},             {"hier", &SimPlan::hier},
    };
    for (const Flag& f : flags) {
        if (word == f.name) {
            if (!rest.empty()) {
                why = "\"" + word + "\" takes no argument";
                return false;
            }
            plan.*f.flag = true;
            return true;
        }
    }
    if (word == "ckpt" || word == "ckpt-fail") {
        std::string delay, text;
        first_word(rest, delay, text);
        plan.ckpt.kind = word == "ckpt" ? SimCkpt::NORMAL : SimCkpt::FAIL;
        plan.ckpt.text = text;
        plan.ckpt.delay = 1;
        // The delay may be left out only when nothing follows the keyword: "ckpt" keeps 1 s,
        // "ckpt-fail 2.5 disk full" gives 2.5 and "disk full", and "ckpt-fail disk full" is
        // refused because "disk" is read as the delay.
        if (!delay.empty() && !to_double(delay, plan.ckpt.delay)) {
            why = "a delay in seconds must follow \"" + word + "\"";
            return false;
        }
        if (word == "ckpt" && !text.empty()) {
            why = "\"ckpt\" takes only a delay";
            return false;
        }
        return true;
    }
    if (word == "ckpt-startfail" || word == "ckpt-silent" || word == "refuse-ckpt") {
        plan.ckpt.kind = word == "ckpt-startfail" ? SimCkpt::START_FAIL
                         : word == "ckpt-silent"  ? SimCkpt::SILENT
                                                  : SimCkpt::REFUSE;
        plan.ckpt.text = rest;
        if (word != "ckpt-startfail" && !rest.empty()) {
            why = "\"" + word + "\" takes no argument";
            return false;
        }
        return true;
    }
    if (word == "report-failure") {
        std::istringstream in(rest);
        std::string code, machine, bits, extra;
        in >> code >> machine >> bits >> extra;
        SimFailure f;
        f.machine = machine;
        // A missing word leaves its string empty and fails here; extra catches a fourth word.
        if (!to_int(code, f.code) || machine.empty() || !to_int(bits, f.bits) || !extra.empty()) {
            why = "report-failure needs CODE MACHINE BITS";
            return false;
        }
        plan.failures.push_back(f);
        return true;
    }
    if (word == "mail") {
        std::istringstream in(rest);
        SimMail m;
        in >> m.cluster >> m.user;
        // The subject takes the rest of the item, spaces included. It cannot hold ';' or '#',
        // which parse has already cut at.
        std::getline(in >> std::ws, m.subject);
        if (m.cluster.empty() || m.user.empty() || m.subject.empty()) {
            why = "mail needs CLUSTER USER SUBJECT";
            return false;
        }
        plan.mails.push_back(m);
        return true;
    }
    if (word == "on") {
        std::string code, events;
        first_word(rest, code, events);
        int c = 0;
        if (!to_int(code, c) || events.empty()) {
            why = "on needs a command code and its events";
            return false;
        }
        if (c == 156) {
            // This code selects an answer instead of events, so it goes to moveSpool and not to
            // plan.on. 0 can mark a bad word because no accepted word maps to it.
            plan.moveSpool = events == "unknown" ? 2 : events == "ended" ? 3 : events == "drop" ? -1 : 0;
            if (plan.moveSpool == 0) {
                why = "on 156 needs unknown, ended or drop";
                return false;
            }
            return true;
        }
        // The entry is made before the events are read, so "ignore" leaves the code present with
        // an empty list, which differs from a code that is absent. Clearing it lets a later "on"
        // for the same code replace the earlier one.
        std::vector<SimEvent>& list = plan.on[c];
        list.clear();
        if (events == "ignore")
            return true;
        for (const std::string& e : split(events, ',')) {
            SimEvent ev;
            if (!parse_event(e, ev, why))
                return false;
            list.push_back(ev);
        }
        return true;
    }
    SimEvent ev;
    if (!parse_event(item, ev, why))
        return false;
    plan.events.push_back(ev);
    return true;
}

}  // namespace

SimPlan Scenario::defaultPlan()
{
    SimPlan p;
    SimEvent setup;
    setup.state = 2;
    setup.delay = 0.2;
    SimEvent running;
    running.state = 3;
    SimEvent confirmed;
    confirmed.state = 4;
    SimEvent complete;
    complete.state = 11;
    // The delay stays 0, since the step and its limit are not known here; the flag tells whoever
    // plays the plan to find the time.
    complete.completeAtLimit = true;
    p.events = {setup, running, confirmed, complete};
    return p;
}

bool Scenario::load(const std::string& path, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        if (error != nullptr)
            *error = "cannot read scenario file " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str(), error);
}

bool Scenario::parse(const std::string& text, std::string* error)
{
    std::istringstream in(text);
    std::string line;
    int n = 0;
    // Collected aside and swapped in at the end, so a bad line leaves the rules of an earlier load
    // in force. A text without rules succeeds and clears them.
    std::vector<Rule> rules;
    while (std::getline(in, line)) {
        n++;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty())
            continue;
        std::string why;
        // The first colon ends the head, so a pattern cannot contain one but a later text can: "a*
        // : reject 0 no: full" keeps "no: full".
        size_t colon = line.find(':');
        Rule r;
        if (colon == std::string::npos) {
            why = "a rule is STEP-GLOB [@MACHINE] : ITEM; ...";
        } else {
            std::string head = trim(line.substr(0, colon));
            std::string word, rest;
            first_word(head, word, rest);
            r.glob = word;
            if (!rest.empty()) {
                // Refuses a lone "@" and a second word after the machine.
                if (rest[0] != '@' || rest.size() < 2 || rest.find_first_of(" \t") != std::string::npos)
                    why = "the machine of a rule is @MACHINE";
                else
                    r.machine = rest.substr(1);
            }
            if (r.glob.empty())
                why = "a rule needs a step pattern";
            bool anyEvent = false;
            if (why.empty()) {
                for (const std::string& item : split(line.substr(colon + 1), ';')) {
                    if (item.empty())
                        continue;
                    // Growth of events tells that the item was an event. The events of an "on"
                    // item go to plan.on and do not count, so "a* : on 95 ignore" still gets the
                    // default sequence, while "a* : vacated 5" plays that one event alone.
                    size_t before = r.plan.events.size();
                    if (!parse_item(item, r.plan, why))
                        break;
                    anyEvent = anyEvent || r.plan.events.size() > before;
                }
            }
            // A rule of answers only keeps the default sequence of states.
            if (why.empty() && !anyEvent)
                r.plan.events = defaultPlan().events;
        }
        if (!why.empty()) {
            if (error != nullptr)
                *error = "line " + std::to_string(n) + ": " + why;
            return false;
        }
        rules.push_back(r);
    }
    rules_.swap(rules);
    return true;
}

// A narrow pattern must stand before a wider one, or it is not reached. The step id is matched
// with case, and without flags '*' also runs across '/' and a leading dot. The machine is compared
// as a whole name, ignoring case.
SimPlan Scenario::plan(const std::string& stepId, const std::string& machine) const
{
    for (const Rule& r : rules_) {
        if (fnmatch(r.glob.c_str(), stepId.c_str(), 0) != 0)
            continue;
        if (!r.machine.empty() && strcasecmp(r.machine.c_str(), machine.c_str()) != 0)
            continue;
        return r.plan;
    }
    return defaultPlan();
}
