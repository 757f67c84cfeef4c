// qvmodify's modifications and the tests of their values.
#include "modify_values.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvapi/base/number_text.h"
#include "qvapi/expr.h"
#include "qvapi/resource_req.h"

namespace {

// Longest text value sent.
const size_t kMaxText = 4096;

// Each value picks one case of test_value. A value added here needs a case there, since the
// fall-through at the end of that function refuses the input.
enum Test { DIGITS, DIGITS64, TEXT, PREEMPTABLE_YES_NO, SYSPRIO, SHAPE, CONNECTION, PARTITION_TYPE, ROTATE,
            REQUIREMENTS };

// A row ties a keyword to the code that goes into ModifyValue::code and to the test its value must
// pass. With exactCase false, "CLASS" matches class; with it true, "Resources" does not match
// resources.
struct Keyword {
    const char* name;
    int code;
    bool exactCase;
    Test test;
};

// The -k keywords in the order they are matched.
const Keyword kKeywords[] = {
    {"consumableCpus", 1, false, DIGITS},     {"consumableMemory", 2, false, DIGITS64},
    {"wclimit_add", 3, false, DIGITS},        {"wall_clock_limit", 21, false, TEXT},
    {"startdate", 20, false, TEXT},           {"class", 4, false, TEXT},
    {"account_no", 5, false, TEXT},           {"preemptable", 6, false, PREEMPTABLE_YES_NO},
    {"sysprio", 7, false, SYSPRIO},           {"mv_size", 8, false, DIGITS},
    {"mv_shape", 9, false, SHAPE},            {"mv_connection", 10, false, CONNECTION},
    {"mv_partition_type", 18, false, PARTITION_TYPE}, {"mv_user_list", 19, false, TEXT},
    {"mv_partition", 11, false, TEXT},        {"mv_rotate", 12, false, ROTATE},
    {"mv_requirements", 13, false, REQUIREMENTS}, {"resources", 14, true, TEXT},
    {"dstg_resources", 17, false, TEXT},      {"node_resources", 15, true, TEXT},
    {"cluster_option", 16, true, TEXT},
};

// Returns true so that a test can end in "condition && set_int(...)". The code field is left to
// the caller, which sets it from the option letter or the table row.
bool set_int(ModifyValue* out, int v)
{
    out->kind = ModifyValue::INT;
    out->i32 = v;
    return true;
}

// The text is copied into the std::string, so it outlives v, which modify_keyword_value frees. A
// text of 4096 characters passes; one of 4097 is refused and *out stays as it was.
bool set_text(ModifyValue* out, const char* v)
{
    if (strlen(v) > kMaxText)
        return false;
    out->kind = ModifyValue::TEXT;
    out->text = v;
    return true;
}

// One of the words (any case): its value.
bool word_of(const char* v, const char* const* words, const int* values, int n, ModifyValue* out)
{
    // words and values run in parallel, so n must not exceed the length of either array.
    for (int i = 0; i < n; i++)
        if (strcasecmp(v, words[i]) == 0)
            return set_int(out, values[i]);
    return false;
}

// Writes *out only when the value passes, and then kind together with the field that kind names.
// main later picks the pointer to send from kind, so the two must agree.
bool test_value(Test t, const char* v, ModifyValue* out)
{
    int err = 0;
    switch (t) {
    case DIGITS: {
        if (!IsStringOfDigits(v))
            return false;
        int n = atoix(v, &err);
        return !err && set_int(out, n);
    }
    case DIGITS64: {
        // -k consumableMemory: a 32-bit number widened to 64 bits.
        if (!IsStringOfDigits(v))
            return false;
        // The result goes through int before it is widened, whereas -m in modify_option_value
        // keeps the long long from atoi64.
        int n = atoix(v, &err);
        if (err)
            return false;
        out->kind = ModifyValue::INT64;
        out->i64 = n;
        return true;
    }
    case TEXT: return set_text(out, v);
    case PREEMPTABLE_YES_NO: {
        static const char* const w[] = {"yes", "no"};
        static const int n[] = {1, 0};
        return word_of(v, w, n, 2, out);
    }
    case SYSPRIO: {
        int n = atoi32x(v, &err);
        if (err)
            return false;
        // p serves the digit test alone; n was converted from the whole of v and keeps its sign.
        // For " -20" the digit test sees "20".
        const char* p = v;
        // The cast matters because isspace is undefined for negative char values other than EOF.
        while (isspace(static_cast<unsigned char>(*p)))
            p++;
        if (*p == '-' || *p == '+')
            p++;
        return IsStringOfDigits(p) && set_int(out, n);
    }
    case SHAPE: {
        // dims is scratch space: parseDimension only decides whether the shape is acceptable, and
        // the text is sent as typed.
        int dims[3];
        return parseDimension(v, dims) && set_text(out, v);
    }
    case CONNECTION: {
        static const char* const w[] = {"torus", "mesh", "prefer_torus"};
        // The numbers are not the word positions: prefer_torus, third in the list, gives 3 and not
        // 2.
        static const int n[] = {1, 0, 3};
        return word_of(v, w, n, 3, out);
    }
    case PARTITION_TYPE: {
        static const char* const w[] = {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"};
        static const int n[] = {0, 1, 2, 3, 4};
        return word_of(v, w, n, 5, out);
    }
    case ROTATE: {
        static const char* const w[] = {"true", "false"};
        static const int n[] = {1, 0};
        return word_of(v, w, n, 2, out);
    }
    case REQUIREMENTS: return modify_requirements_ok(v) && set_text(out, v);
    }
    return false;
}

}  // namespace

// Assigns the text to DUMMY in a throwaway context where Memory is 0, then evaluates DUMMY. Only
// the type of the result counts: a comparison such as "Memory > 100" passes as a boolean even
// though it is false for 0.
bool modify_requirements_ok(const char* text)
{
    if (text == nullptr || strlen(text) > kMaxText || strcasestr(text, "Memory") == nullptr)
        return false;
    QvExprContext* c = create_context();
    // Memory has to be defined before DUMMY is evaluated, because the text refers to it.
    store_stmt_c(scan("Memory = 0"), c);
    std::string stmt = std::string("DUMMY = ") + text;
    QvExprStmt* s = scan(stmt.c_str());
    bool ok = false;
    if (s != nullptr) {
        store_stmt_c(s, c);
        QvExprElem* e = eval_c("DUMMY", c);
        ok = e != nullptr && e->type == QV_EXPR_BOOL;
        free_elem(e);
    }
    free_context(c);
    return ok;
}

// The code and *label are set before the value is tested, so the caller can name the option when
// the value is refused. *out may be partly filled after a refusal, so use it only on MODIFY_OK. An
// unknown letter leaves *label untouched.
ModifyCheck modify_option_value(char option, const char* v, ModifyValue* out, const char** label)
{
    int err = 0;
    bool ok = false;
    switch (option) {
    case 'c':
        out->code = 1;
        *label = "ConsumableCpus";
        ok = test_value(DIGITS, v, out);
        break;
    case 'm': {
        out->code = 2;
        *label = "ConsumableMemory";
        // A text that fails the digit test skips the conversion: the comma expression sets err to
        // 1 and yields 0.
        long long n = IsStringOfDigits(v) ? atoi64(v, &err) : (err = 1, 0);
        ok = !err;
        out->kind = ModifyValue::INT64;
        out->i64 = n;
        break;
    }
    case 'W': {
        // The plain decimal conversion, no digit test.
        out->code = 3;
        *label = "wclimit_add_min";
        int n = atoix(v, &err);
        ok = !err && set_int(out, n);
        break;
    }
    case 'C':
        out->code = 4;
        *label = "job_class";
        ok = set_text(out, v);
        break;
    case 'a':
        out->code = 5;
        *label = "account_no";
        ok = set_text(out, v);
        break;
    case 's': {
        out->code = 7;
        *label = "q_sysprio";
        int n = atoi32x(v, &err);
        // Just a leading '-' is skipped here; blanks and '+' stay in the text given to the digit
        // test, unlike the SYSPRIO case of test_value.
        ok = !err && IsStringOfDigits(v[0] == '-' ? v + 1 : v) && set_int(out, n);
        break;
    }
    case 'p':
        out->code = 6;
        *label = "Preemptable";
        if (strcasecmp(v, "preempt") == 0)
            ok = set_int(out, 1);
        else if (strcasecmp(v, "nopreempt") == 0)
            ok = set_int(out, 0);
        break;
    default: break;
    }
    return ok ? MODIFY_OK : MODIFY_BAD_VALUE;
}

// Fills *keyword and *value as soon as the pair is split, so both are available even when the
// keyword or its value is refused. If the split fails, all three outputs stay untouched.
ModifyCheck modify_keyword_value(const char* arg, ModifyValue* out, std::string* keyword, std::string* value)
{
    char* k = nullptr;
    char* v = nullptr;
    if (!get_keyword_value_pair(arg, &k, &v))
        return MODIFY_NOT_A_PAIR;
    *keyword = k;
    *value = v;
    const Keyword* row = nullptr;
    for (const Keyword& w : kKeywords) {
        if (w.exactCase ? strcmp(k, w.name) == 0 : strcasecmp(k, w.name) == 0) {
            row = &w;
            break;
        }
    }
    ModifyCheck rc = MODIFY_BAD_KEYWORD;
    if (row != nullptr) {
        out->code = row->code;
        rc = test_value(row->test, v, out) ? MODIFY_OK : MODIFY_BAD_VALUE;
    }
    free(k);
    free(v);
    return rc;
}
