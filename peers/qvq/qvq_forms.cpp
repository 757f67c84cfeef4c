// qvq's long, extended and resource-use forms, all read through the client API.
#include "qvq_forms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "job_step.h"
#include "qvapi/spec_codes.h"
#include "qvapi/step_machine_status.h"

namespace {

// The value of a scalar or text-list attribute as text; false when the object has none.
bool valueText(QV_element* obj, const QvAttrInfo& row, std::string* out)
{
    // Each case returns false when qv_get_data fails, and fields() then leaves the line out; a
    // field that is there but zero still gets its line.
    char buf[64];
    switch (row.type) {
    case QV_INTEGER: {
        int v = 0;
        if (qv_get_data(obj, row.code, &v) != 0)
            return false;
        snprintf(buf, sizeof buf, "%d", v);
        *out = buf;
        return true;
    }
    case QV_INT64: {
        long long v = 0;
        if (qv_get_data(obj, row.code, &v) != 0)
            return false;
        snprintf(buf, sizeof buf, "%lld", v);
        *out = buf;
        return true;
    }
    case QV_FLOAT: {
        double v = 0;
        if (qv_get_data(obj, row.code, &v) != 0)
            return false;
        snprintf(buf, sizeof buf, "%g", v);
        *out = buf;
        return true;
    }
    case QV_STRING: {
        // The text comes back as a malloc'd copy that must be freed here. A null text still counts
        // as present and becomes "".
        char* v = nullptr;
        if (qv_get_data(obj, row.code, &v) != 0)
            return false;
        *out = v != nullptr ? v : "";
        free(v);
        return true;
    }
    // The vector is a null-terminated array whose strings and the array itself are freed here.
    // Clearing out first matters, because its being empty is what suppresses the blank before the
    // first word: "a", "b" gives "a b".
    case QV_STRING_VECTOR: {
        char** v = nullptr;
        if (qv_get_data(obj, row.code, &v) != 0)
            return false;
        out->clear();
        for (char** p = v; p != nullptr && *p != nullptr; p++) {
            *out += (out->empty() ? "" : " ") + std::string(*p);
            free(*p);
        }
        free(v);
        return true;
    }
    // Types without a text form, such as object links, are skipped by fields().
    default: return false;
    }
}

// "   member: value" for every field of the class the object gives to clients.
void fields(QV_element* obj, const char* class_name, const char* indent, std::string* out)
{
    int n = 0;
    const QvAttrInfo* rows = qv_attr_table(&n);
    for (int i = 0; i < n; i++) {
        const QvAttrInfo& r = rows[i];
        // The table holds the rows of more than one class, so a row must match class_name, have a
        // member name other than "none", and carry at least one of the wire and client route bits.
        if (strcmp(r.class_name, class_name) != 0 || strcmp(r.member, "none") == 0 ||
            !(r.directions & (QV_ROUTE_WIRE | QV_ROUTE_CLIENT)))
            continue;
        std::string v;
        if (valueText(obj, r, &v))
            *out += std::string(indent) + r.member + ": " + v + "\n";
    }
}

// Accepts a null obj and gives "" for it, so callers need not test for a missing status. The free
// is outside the test because free(nullptr) does nothing.
std::string text(QV_element* obj, int code)
{
    char* v = nullptr;
    std::string s;
    if (obj != nullptr && qv_get_data(obj, code, &v) == 0 && v != nullptr)
        s = v;
    free(v);
    return s;
}

int number(QV_element* obj, int code)
{
    int v = 0;
    return obj != nullptr && qv_get_data(obj, code, &v) == 0 ? v : 0;
}

long long number64(QV_element* obj, int code)
{
    long long v = 0;
    return obj != nullptr && qv_get_data(obj, code, &v) == 0 ? v : 0;
}

// Calls each(machine, status) for every machine of the step.
template <typename F>
void machines(QV_element* step, F each)
{
    // The step keeps the position of the walk: the status is asked of the step, not of m, so it
    // must be read before QV_StepGetNextMachine moves on. Its return code is ignored; on failure
    // st stays null and each() has to cope with that.
    QV_element* m = nullptr;
    if (qv_get_data(step, QV_StepGetFirstMachine, &m) != 0)
        return;
    while (m != nullptr) {
        QV_element* st = nullptr;
        qv_get_data(step, QV_StepGetMachineStatus, &st);
        each(m, st);
        // Leaving on failure matters because m may still point to the machine just handled, and
        // the loop would visit it again.
        if (qv_get_data(step, QV_StepGetNextMachine, &m) != 0)
            break;
    }
}

// The fraction is padded to six digits, so 2000042 microseconds reads "2.000042" and not "2.42".
std::string seconds(long long usec)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%lld.%06lld", usec / 1000000, usec % 1000000);
    return buf;
}

}  // namespace

bool qvq_form_option(const std::string& arg, int* form)
{
    // The bits accumulate, so "-l -x" and "-x -l" both give 3. An argument that is not a form
    // leaves *form as it was.
    if (arg == "-l")
        *form |= QVQ_LONG;
    else if (arg == "-x")
        *form |= QVQ_EXTENDED;
    else if (arg == "-w")
        *form |= QVQ_USAGE;
    else if (arg == "-b")
        *form |= QVQ_MESHVALE;
    else
        return false;
    return true;
}

std::string qvq_form_header(int form)
{
    // An equality test, not a bit test: -x with -l gives 3, which prints blocks and needs no
    // column header.
    if (form != QVQ_EXTENDED)
        return "";
    char buf[256];
    // The column widths must stay equal to those of the status line at the end of qvq_form_step.
    snprintf(buf, sizeof buf, "%-28s %-10s %-16s %-10s %-8s %-6s %s\n", "Id", "Owner", "State", "Class", "Priority",
             "Tasks", "Running On");
    return buf;
}

std::string qvq_form_step(int form, QV_element* job, QV_element* step)
{
    std::string out;
    std::string id = text(step, QV_StepId);
    // The order of the tests sets the precedence: usage wins over long, and long over the status
    // line. With -w -l the form is 5 and only the usage block is printed.
    if (form & QVQ_USAGE) {
        out += "===== Step " + id + " =====\n";
        int shown = 0;
        // A machine without a status is still listed, with zero times and size, since number64
        // returns 0 for a null object.
        machines(step, [&](QV_element* m, QV_element* st) {
            out += "  Machine: " + text(m, QV_MachineName) + "\n";
            out += "    User time (s): " + seconds(number64(st, QV_STATUS_USER_TIME_USEC)) + "\n";
            out += "    System time (s): " + seconds(number64(st, QV_STATUS_SYSTEM_TIME_USEC)) + "\n";
            out += "    Max resident size (KB): " + std::to_string(number64(st, QV_STATUS_MAX_RSS)) + "\n";
            shown++;
        });
        if (shown == 0)
            out += "  No resource use: the step has not run on a machine.\n";
        return out;
    }
    if (form & QVQ_LONG) {
        out += "===== Step " + id + " =====\n";
        fields(job, "Job", "  ", &out);
        fields(step, "Step", "  ", &out);
        if (form & QVQ_EXTENDED)
            machines(step, [&](QV_element* m, QV_element* st) {
                out += "  Machine: " + text(m, QV_MachineName) + "\n";
                // Without a status only the machine's name is printed; number() would otherwise
                // turn the null into state 0.
                if (st != nullptr) {
                    out += "    Status: " + std::string(Step::stateName(number(st, QV_STATUS_STATE))) + "\n";
                    fields(st, "Status", "    ", &out);
                }
            });
        out += "\n";
        return out;
    }
    // The extended status line.
    std::string on;
    // Goes up once per machine visited, including one whose name is empty.
    int tasks = 0;
    machines(step, [&](QV_element* m, QV_element*) {
        on += (on.empty() ? "" : ",") + text(m, QV_MachineName);
        tasks++;
    });
    std::string cls = text(step, QV_StepClass);
    char buf[1024];
    snprintf(buf, sizeof buf, "%-28s %-10s %-16s %-10s %-8d %-6d %s\n", id.c_str(), text(job, QV_JobOwner).c_str(),
             Step::stateName(number(step, QV_StepState)), cls.empty() ? "-" : cls.c_str(),
             number(step, QV_STEP_PRIORITY), tasks, on.c_str());
    return buf;
}
