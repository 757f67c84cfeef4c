// The task geometry: the check of an expression and its composition from node rows.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <set>

#include "bld_parse.h"

namespace {

// Validates a task geometry such as {(0,1)(2)} and builds one from the id text of each node.
// build_check_geometry scans the groups twice: the first pass checks the parentheses and counts
// the ids, and the second uses that count as the limit for each id. Its failures go through fail,
// which reports them unless silent is set. bld_compose_geometry shows nothing itself and hands its
// error text to the caller. Both keep a set of the ids seen and require them to run from 0 without
// gaps or repeats.
const char* const kGeometryError[] = {
    "2539-166 For Task Geometry, task ID(s) have to be specified.",
    "2539-167 For Task Geometry, the expression must start with a \"{\".",
    "2539-168 For Task Geometry, the expression must end with a \"}\".",
    "2539-169 For Task Geometry, extra character(s) are found after \"}\".",
    "2539-170 For Task Geometry, left parenthesis cannot be nested.",
    "2539-171 For Task Geometry, expected \"(\", but another character is encountered.",
    "2539-172 For Task Geometry, \"(\" is encountered without a corresponding \")\".",
    "2539-173 For Task Geometry, task ID(s) have to be specified within parentheses.",
    "2539-174 For Task Geometry, the specification of task ID(s) within the parentheses is not valid.",
    "2539-175 For Task Geometry, a task ID has to be an unsigned integer.",
    "2539-176 For Task Geometry, the range of task IDs (0 - %d) is not complete.",
    "2539-177 For Task Geometry, duplicate task IDs are specified.",
    "2539-178 For Task Geometry, a non-blank character is found between \")\" and \"}\".",
};
const int kNodesHelp = 205;
const int kMissingShown = 64;

bool blankChar(char c)
{
    return c == ' ' || c == '\t';
}

// A decimal number that fits an int; false for anything else.
bool toId(const std::string& s, int* value)
{
    // strtol alone would accept leading blanks, a sign or trailing text, so anything but digits is
    // refused first.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for this one.
    errno = 0;
    long v = strtol(s.c_str(), nullptr, 10);
    if (errno != 0 || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// Returns -1 on every path, so that callers can return its result directly. A nonzero silent also
// leaves found_errors unchanged.
int fail(int silent, int number, long arg = 0)
{
    if (silent != 0)
        return -1;
    char text[256];
    // The message number is the table index plus 166, so the table's order must match the numbers.
    // Only 176 has a %d; the others ignore the extra argument.
    snprintf(text, sizeof text, kGeometryError[number - 166], static_cast<int>(arg));
    bld_hooks()->openWindow(BLD_WIN_NODES);
    bld_hooks()->dialog(BLD_DLG_ERROR, text, kNodesHelp);
    found_errors = 1;
    return -1;
}

}  // namespace

int build_check_geometry(BuildStepRecord* step, const char* text, int silent)
{
    // step is used only here and may be null. A valid, non-empty text leaves the flag as it was.
    if (text == nullptr || *text == '\0') {
        if (step != nullptr)
            step->p.task_geometry_flag = 0;
        return 0;
    }
    std::string t = text;
    size_t p = 0;
    while (p < t.size() && blankChar(t[p]))
        p++;
    if (p == t.size())
        return fail(silent, 166);
    if (t[p] != '{')
        return fail(silent, 167);
    // The first closing brace ends the expression, so "{(0)}}" fails with 169.
    size_t close = t.find('}', p + 1);
    if (close == std::string::npos)
        return fail(silent, 168);
    for (size_t i = close + 1; i < t.size(); i++)
        if (!blankChar(t[i]))
            return fail(silent, 169);
    const std::string inner = t.substr(p + 1, close - p - 1);

    // First pass: the groups and the ids they hold.
    int groups = 0;
    long ids = 0;
    bool open = false, inId = false;
    for (char c : inner) {
        if (c == '(') {
            if (open)
                return fail(silent, 170);
            open = true;
            groups++;
        } else if (c == ')' || c == ',') {
            if (!open)
                return fail(silent, 171);
            // A comma keeps the group open; only a right parenthesis closes it.
            open = c == ',';
        } else if (open && !blankChar(c) && !inId) {
            // Counts an id at its first character only: "(12,3)" adds 2, not 3.
            ids++;
        }
        inId = open && !blankChar(c) && c != '(' && c != ',';
    }
    if (open)
        return fail(silent, 172);
    if (groups == 0 || ids == 0)
        return fail(silent, 173);

    // Second pass: each group's ids, every one below the count and given once.
    std::set<int> seen;
    int largest = 0;
    size_t q = 0;
    for (int g = 0; g < groups; g++) {
        while (q < inner.size() && blankChar(inner[q]))
            q++;
        // The first pass ignores other characters outside the parentheses, so "{x(0)}" gets this
        // far and is refused here.
        if (q == inner.size() || inner[q] != '(')
            return fail(silent, 173);
        q++;
        for (;;) {
            while (q < inner.size() && blankChar(inner[q]))
                q++;
            size_t b = q;
            while (q < inner.size() && !blankChar(inner[q]) && inner[q] != ',' && inner[q] != ')')
                q++;
            std::string id = inner.substr(b, q - b);
            // An empty group beside a filled one, or a comma with no id after it as in "(0,)",
            // ends here.
            if (id.empty())
                return fail(silent, 174);
            int value = 0;
            if (!toId(id, &value))
                return fail(silent, 175);
            if (value > largest)
                largest = value;
            // When as many distinct ids as were counted all lie below that count, they must be
            // exactly 0 to count - 1. For "{(0,1)(3)}" the count is 3, so 3 is refused and the
            // message names the range 0 - 3.
            if (value >= ids)
                return fail(silent, 176, largest);
            if (!seen.insert(value).second)
                return fail(silent, 177);
            while (q < inner.size() && blankChar(inner[q]))
                q++;
            // With neither a comma nor a right parenthesis next, the loop reads another id, so
            // blanks separate ids too: "(0 1)" holds two.
            if (q < inner.size() && inner[q] == ',') {
                q++;
                continue;
            }
            if (q < inner.size() && inner[q] == ')') {
                q++;
                break;
            }
        }
    }
    for (; q < inner.size(); q++)
        if (!blankChar(inner[q]))
            return fail(silent, 178);
    return 0;
}

// Each element of nodes becomes one parenthesised group, in order. *expression is written only on
// success and *error only on failure.
bool bld_compose_geometry(const std::vector<std::string>& nodes, std::string* expression, std::string* error)
{
    std::set<int> seen;
    int highest = 0;
    std::string out = "{";
    for (size_t j = 0; j < nodes.size(); j++) {
        const std::string& text = nodes[j];
        std::vector<int> ids;
        size_t p = 0;
        // Text without a digit is refused at once; otherwise a field of blanks or commas would
        // give an empty group.
        bool missing = text.find_first_of("0123456789") == std::string::npos;
        while (!missing && p < text.size()) {
            size_t b = text.find_first_not_of(" ,", p);
            if (b == std::string::npos)
                break;
            size_t e = text.find_first_of(" ,", b);
            if (e == std::string::npos)
                e = text.size();
            int id = 0;
            // One bad word rejects the whole node; the 0 pushed for it is never used, because the
            // function returns below.
            missing = !toId(text.substr(b, e - b), &id);
            ids.push_back(id);
            p = e;
        }
        if (missing) {
            *error = "2539-163 A task ID is needed for Node " + std::to_string(j + 1) + ".";
            return false;
        }
        out += "(";
        for (size_t i = 0; i < ids.size(); i++) {
            // The set spans all nodes, so a repeat is found within one node as well as between
            // two.
            if (!seen.insert(ids[i]).second) {
                *error = "2539-164 Task ID " + std::to_string(ids[i]) + " on Node " + std::to_string(j + 1) +
                         " is a duplicate.";
                return false;
            }
            if (ids[i] > highest)
                highest = ids[i];
            out += (i != 0 ? "," : "") + std::to_string(ids[i]);
        }
        out += ")";
    }
    out += "}";
    // Distinct ids from 0 to highest without a gap number highest + 1. Nodes "0,3" and "1" give 3
    // ids against 4, so 2 is listed as missing. With no nodes at all, 0 is listed.
    if (seen.size() != static_cast<size_t>(highest) + 1) {
        // A huge id must not make a huge text: the first missing ids only.
        std::string list;
        int listed = 0;
        for (int id = 0; id <= highest && listed < kMissingShown; id++)
            if (seen.count(id) == 0) {
                list += std::to_string(id) + " ";
                listed++;
            }
        // A single id 100 leaves 100 ids missing; 0 to 63 are listed and the dots stand for the
        // rest. The wider type keeps highest + 1 from overflowing at INT_MAX.
        if (static_cast<long long>(highest) + 1 - static_cast<long long>(seen.size()) > listed)
            list += "... ";
        *error = "2539-165 These task IDs are missing from the specified range: " + list;
        return false;
    }
    *expression = out;
    return true;
}
