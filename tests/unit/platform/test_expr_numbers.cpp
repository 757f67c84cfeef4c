// The expression language (create_context, scan, store_stmt_c, eval_c) and the number and
// keyword texts of the command lines (IsStringOfDigits, isint, atoix, atoi64, atoi32x,
// get_keyword_value_pair).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvapi/base/number_text.h"
#include "qvapi/expr.h"

namespace {

// The value of "V = <text>" in a context that also holds the extra statements; its type, 0
// when it has none (the text does not parse or its value is an error).
struct Result {
    // Stays 0 unless value() gets an element back, so a row that expects no value compares against
    // this default.
    int type = 0;
    long long i = 0;
    double f = 0;
    std::string s;
};

// Builds a new context for each call, stores the extra statements and then "V = <text>", and
// evaluates V by its name. The result is copied out before the element and the context are freed,
// so the caller owns everything it gets. A caller that passes its own extra list replaces the
// default one: Memory and Arch then exist only if that list sets them.
Result value(const std::string& text, const std::vector<std::string>& extra = {"Memory = 512", "Arch = \"x86\""})
{
    QvExprContext* c = create_context();
    for (const std::string& e : extra)
        EXPECT_EQ(store_stmt_c(scan(e.c_str()), c), 0) << e;
    Result r;
    // The text goes through scan as the right side of a statement, so its length counts with the
    // four characters of "V = " in front. Null means it did not parse; evaluation is then skipped
    // and the type stays 0.
    QvExprStmt* st = scan(("V = " + text).c_str());
    if (st != nullptr) {
        store_stmt_c(st, c);
        QvExprElem* e = eval_c("V", c);
        if (e != nullptr) {
            r.type = e->type;
            r.i = e->i_val;
            r.f = e->f_val;
            // Copied into a std::string here because free_elem releases the element a few lines
            // below. The pointer is tested first because constructing a string from null is
            // undefined.
            if (e->s_val != nullptr)
                r.s = e->s_val;
        }
        // Also reached with a null element, when the text parsed but its evaluation gave no value.
        free_elem(e);
    }
    free_context(c);
    return r;
}

TEST(ExpressionLanguage, ValuesOfExpressions)
{
    // Booleans are expected as 0 or 1 in i. The arithmetic rows fix precedence and grouping: "10 -
    // 4 - 3" is 3 because it groups from the left, where grouping from the right would give 9.
    // "-Memory / 2 % 7" runs -512, then -256, then -4, as the remainder takes the sign of the
    // dividend.
    struct Case {
        const char* text;
        int type;
        long long i;
    } cases[] = {
        {"(Memory >= 512)", QV_EXPR_BOOL, 1},
        {"Memory > 512", QV_EXPR_BOOL, 0},
        {"Memory >= 256 && Arch == \"x86\"", QV_EXPR_BOOL, 1},
        {"Memory < 256 || !(Arch != \"x86\")", QV_EXPR_BOOL, 1},
        {"!(Memory == 512)", QV_EXPR_BOOL, 0},
        {"1 + 2 * 3", QV_EXPR_INTEGER, 7},
        {"(1 + 2) * 3", QV_EXPR_INTEGER, 9},
        {"10 - 4 - 3", QV_EXPR_INTEGER, 3},
        {"-Memory / 2 % 7", QV_EXPR_INTEGER, -256 % 7},
        {"Memory * 2 == 1024", QV_EXPR_BOOL, 1},
        {"1.5 < 2", QV_EXPR_BOOL, 1},
        {"\"abc\" < \"abd\"", QV_EXPR_BOOL, 1},
        {"(1 < 2) == (3 < 4)", QV_EXPR_BOOL, 1},
        // Errors of evaluation: no value.
        {"Disk > 1", 0, 0},                     // a name the context does not hold
        {"Memory / 0", 0, 0},
        {"9223372036854775807 + 1", 0, 0},      // overflow
        {"Arch > 1", 0, 0},                     // a string against a number
        {"Memory && 1 < 2", 0, 0},              // && of a number
        {"!Memory", 0, 0},
        {"1.5 % 2", 0, 0},
        // Not expressions.
        {"", 0, 0},
        {"(Memory >= 512", 0, 0},
        {"Memory >= 512)", 0, 0},
        {"1 < 2 < 3", 0, 0},
        {"Memory = 3", 0, 0},
        {"Memory & 1", 0, 0},
        {"12abc", 0, 0},
        {"\"open", 0, 0},
        {"Memory >= 512 $", 0, 0},
        {"99999999999999999999", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result r = value(c.text);
        EXPECT_EQ(r.type, c.type);
        // The number is compared only where the row expects a boolean or an integer. For rows of
        // type 0 the absence of a value is the whole check.
        if (c.type == QV_EXPR_BOOL || c.type == QV_EXPR_INTEGER)
            EXPECT_EQ(r.i, c.i);
    }
    // One real operand makes the division real: 512 / 2.0 is the float 256.0, not an integer.
    Result real = value("Memory / 2.0");
    EXPECT_EQ(real.type, QV_EXPR_FLOAT);
    EXPECT_DOUBLE_EQ(real.f, 256.0);
    Result text = value("Arch");
    EXPECT_EQ(text.type, QV_EXPR_STRING);
    EXPECT_EQ(text.s, "x86");
}

// Texts beyond 4,096 characters, nesting beyond 64 levels and statements that name each
// other in a circle are refused without a crash; a later statement replaces an earlier one.
TEST(ExpressionLanguage, LimitsAndStatements)
{
    // Exactly 64 open parentheses around "1" still evaluate; the next check wraps one more pair
    // around them and gets no value.
    std::string deep(64, '(');
    deep += "1" + std::string(64, ')');
    EXPECT_EQ(value(deep).type, QV_EXPR_INTEGER);
    EXPECT_EQ(value("(" + deep + ")").type, 0);
    // This text breaks both limits at once, nesting and length, and must come back as a plain
    // refusal without exhausting the stack.
    EXPECT_EQ(value(std::string(100000, '(')).type, 0);
    // Negations count as nesting too: 70 of them pass the 64 levels although the text has just one
    // pair of parentheses.
    EXPECT_EQ(value(std::string(70, '!') + "(1 < 2)").type, 0);

    std::string sum = "1";
    // Grows by four characters a turn from 1 and stops at 4,089 for a limit of 4,096. With "V = "
    // that makes 4,093, which still fits. The 1,022 additions it holds also show that a long flat
    // sum is not taken for deep nesting.
    while (sum.size() + 8 <= QV_EXPR_MAX_TEXT)
        sum += " + 1";
    EXPECT_EQ(value(sum).type, QV_EXPR_INTEGER);
    EXPECT_EQ(value(sum + " + 1 + 1").type, 0);   // "V = " makes it longer than the limit

    // V leads to A, A to B and B back to A, so without a bound the lookup would never end.
    EXPECT_EQ(value("A", {"A = B", "B = A"}).type, 0);
    // Each name twice the one before: 2^40 visits are cut short; 2^10 are not.
    std::vector<std::string> doubling = {"X0 = 1"};
    // Statement k adds the name before it to itself, so Xk is worth 2^k, while looking it up
    // naively takes about as many visits.
    for (int k = 1; k <= 40; k++)
        doubling.push_back("X" + std::to_string(k) + " = X" + std::to_string(k - 1) + " + X" + std::to_string(k - 1));
    EXPECT_EQ(value("X40", doubling).type, 0);
    // Uses the same 41 statements as the refused X40. X10 reaches only X0 to X10, so the cost
    // depends on the names visited and not on how many the context holds.
    Result small = value("X10", doubling);
    EXPECT_EQ(small.type, QV_EXPR_INTEGER);
    EXPECT_EQ(small.i, 1024);
    // With the first statement still in force this would be 0 > 1 and give 0; the second makes it
    // 2 > 1.
    EXPECT_EQ(value("Memory > 1", {"Memory = 0", "Memory = 2"}).i, 1);
    // A statement needs a name on its left: neither nothing nor a number will do.
    EXPECT_EQ(scan("= 1"), nullptr);
    EXPECT_EQ(scan("3 = 1"), nullptr);
    EXPECT_EQ(scan(nullptr), nullptr);
    EXPECT_EQ(store_stmt_c(nullptr, nullptr), -1);
    EXPECT_EQ(eval_c("X", nullptr), nullptr);
}

// Each text runs through the digit test, the integer test and the three conversions, so one row
// shows where they disagree. "7 " converts to 7 but is no string of digits, and "2147483648" is
// all digits yet fits only the 64-bit conversion.
TEST(NumberTexts, ConversionsAndDigitTests)
{
    // A conversion that fails sets its error to 1 and returns 0. The smallest int is written as
    // -2147483647 - 1 because 2147483648 alone does not fit an int before the minus is applied.
    struct Case {
        const char* text;
        int digits;
        int err32;
        int v32;
        int err64;
        long long v64;
    } cases[] = {
        {"42", 1, 0, 42, 0, 42},
        {"-5", 0, 0, -5, 0, -5},
        {"+5", 0, 0, 5, 0, 5},
        {" -5", 0, 0, -5, 0, -5},
        {"7 ", 0, 0, 7, 0, 7},
        {"2147483647", 1, 0, 2147483647, 0, 2147483647LL},
        {"2147483648", 1, 1, 0, 0, 2147483648LL},
        {"-2147483648", 0, 0, -2147483647 - 1, 0, -2147483648LL},
        {"9223372036854775808", 1, 1, 0, 1, 0},
        {"", 0, 1, 0, 1, 0},
        {"-", 0, 1, 0, 1, 0},
        {"+-3", 0, 1, 0, 1, 0},
        {"12x", 0, 1, 0, 1, 0},
        {"0x10", 0, 1, 0, 1, 0},
        {"1 2", 0, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(IsStringOfDigits(c.text), c.digits);
        // isint has no column of its own: it must accept exactly the texts that the 32-bit
        // conversion accepts.
        EXPECT_EQ(isint(c.text), c.err32 == 0 ? 1 : 0);
        // Starts at a value that no row expects, so atoi32x has to write the error on success as
        // well as on failure.
        int err = -1;
        EXPECT_EQ(atoi32x(c.text, &err), c.v32);
        EXPECT_EQ(err, c.err32);
        EXPECT_EQ(atoix(c.text, &err), c.v32);
        EXPECT_EQ(err, c.err32);
        EXPECT_EQ(atoi64(c.text, &err), c.v64);
        EXPECT_EQ(err, c.err64);
    }
    EXPECT_EQ(IsStringOfDigits(nullptr), 0);
    EXPECT_EQ(isint(nullptr), 0);
}

// The split is at the first "=", so "a=b=c" gives "a" and "b=c". Blanks around the keyword are
// dropped, but the value keeps its leading blank, as " -5" shows. An empty or blank keyword, an
// empty value or a missing "=" is refused.
TEST(NumberTexts, KeywordValuePairs)
{
    struct Case {
        const char* text;
        int ok;
        const char* keyword;
        const char* value;
    } cases[] = {
        {"class=big", 1, "class", "big"},
        {" sysprio = -5", 1, "sysprio", " -5"},
        {"mv_requirements=(Memory >= 512)", 1, "mv_requirements", "(Memory >= 512)"},
        {"a=b=c", 1, "a", "b=c"},
        {"class=", 0, nullptr, nullptr},
        {"=big", 0, nullptr, nullptr},
        {"  =big", 0, nullptr, nullptr},
        {"classbig", 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both pointers start as a non-null junk address, so a refused text must set them to null
        // itself. The free calls at the end of the loop rely on that, since freeing the junk
        // address would be undefined.
        char* k = reinterpret_cast<char*>(1);
        char* v = reinterpret_cast<char*>(1);
        EXPECT_EQ(get_keyword_value_pair(c.text, &k, &v), c.ok);
        if (c.ok) {
            EXPECT_STREQ(k, c.keyword);
            EXPECT_STREQ(v, c.value);
        } else {
            EXPECT_EQ(k, nullptr);
            EXPECT_EQ(v, nullptr);
        }
        // After a success the caller owns both strings and releases them with free.
        free(k);
        free(v);
    }
}

}  // namespace
