// The expression language of requirement texts (qvapi/expr.h): a tokenizer, a recursive
// descent parser into a small tree, and its evaluation against the statements of a context.
#include "qvapi/expr.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Turns a statement text "name = expression" into an owned tree and later computes its value. scan
// runs the tokenizer, hands the token list to Parser, and keeps the tree in a statement;
// store_stmt_c files that statement in a context under its name. eval_c looks a name up there and
// walks its tree, following other names through the same context, so a name is resolved when it is
// evaluated and not when it is scanned. One set of kinds serves both the tokens and the tree
// nodes. Failures while evaluating travel as a Value of type 0, which eval_c turns into a null
// result.
enum class Tok { End, Name, Int, Real, Str, LParen, RParen, Not, Minus, Plus, Times, Divide, Mod,
                 Lt, Le, Gt, Ge, Eq, Ne, And, Or, Assign, Bad };

// text is filled for names and strings (without the quotes), i for Int and f for Real. A default
// token is already the End marker.
struct Token {
    Tok kind = Tok::End;
    std::string text;
    long long i = 0;
    double f = 0;
};

bool name_start(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The tokens of text, ending with End; false at the first character that starts no token.
bool tokenize(const char* text, std::vector<Token>& out)
{
    const char* p = text;
    for (;;) {
        while (isspace(static_cast<unsigned char>(*p)))
            p++;
        Token t;
        // Pushing End even for empty text gives the parser a last token to stop on, so it can look
        // at the current token without a bounds check.
        if (*p == '\0') {
            out.push_back(t);
            return true;
        }
        if (name_start(*p)) {
            const char* a = p;
            while (name_char(*p))
                p++;
            t.kind = Tok::Name;
            t.text.assign(a, p);
        } else if (isdigit(static_cast<unsigned char>(*p)) ||
                   (*p == '.' && isdigit(static_cast<unsigned char>(p[1])))) {
            const char* a = p;
            bool real = false;
            while (isdigit(static_cast<unsigned char>(*p)))
                p++;
            if (*p == '.') {
                real = true;
                p++;
                while (isdigit(static_cast<unsigned char>(*p)))
                    p++;
            }
            // The exponent is read ahead through q and accepted only if a digit follows: "2e5"
            // becomes the real 200000, while "2e+" leaves p on the 'e' and is refused by the
            // name_char test below.
            if (*p == 'e' || *p == 'E') {
                const char* q = p + 1;
                if (*q == '+' || *q == '-')
                    q++;
                if (isdigit(static_cast<unsigned char>(*q))) {
                    real = true;
                    p = q;
                    while (isdigit(static_cast<unsigned char>(*p)))
                        p++;
                }
            }
            if (name_char(*p))
                return false;   // "12abc"
            std::string num(a, p);
            // strtod and strtoll set errno on a range error but do not clear it on success, so an
            // old value would otherwise reject a good number.
            errno = 0;
            if (real) {
                t.kind = Tok::Real;
                t.f = strtod(num.c_str(), nullptr);
                if (errno != 0 || !std::isfinite(t.f))
                    return false;
            } else {
                t.kind = Tok::Int;
                t.i = strtoll(num.c_str(), nullptr, 10);
                if (errno != 0)
                    return false;
            }
        } else if (*p == '"') {
            // There are no escapes: the string runs to the next quote, may be empty, and is
            // refused when the text ends first.
            const char* a = ++p;
            while (*p != '\0' && *p != '"')
                p++;
            if (*p != '"')
                return false;
            t.kind = Tok::Str;
            t.text.assign(a, p);
            p++;
        } else {
            // Reading p[1] is in bounds because *p is not the terminator here; at the last
            // character d is simply '\0'.
            char c = *p, d = p[1];
            int len = 1;
            switch (c) {
            case '(': t.kind = Tok::LParen; break;
            case ')': t.kind = Tok::RParen; break;
            case '+': t.kind = Tok::Plus; break;
            case '-': t.kind = Tok::Minus; break;
            case '*': t.kind = Tok::Times; break;
            case '/': t.kind = Tok::Divide; break;
            case '%': t.kind = Tok::Mod; break;
            // The comma expression sets len to 2 while choosing the kind, so "<=" is consumed
            // whole and "<" takes one character.
            case '<': t.kind = d == '=' ? (len = 2, Tok::Le) : Tok::Lt; break;
            case '>': t.kind = d == '=' ? (len = 2, Tok::Ge) : Tok::Gt; break;
            case '=': t.kind = d == '=' ? (len = 2, Tok::Eq) : Tok::Assign; break;
            case '!': t.kind = d == '=' ? (len = 2, Tok::Ne) : Tok::Not; break;
            case '&': t.kind = d == '&' ? (len = 2, Tok::And) : Tok::Bad; break;
            case '|': t.kind = d == '|' ? (len = 2, Tok::Or) : Tok::Bad; break;
            default: t.kind = Tok::Bad; break;
            }
            if (t.kind == Tok::Bad)
                return false;
            p += len;
        }
        out.push_back(t);
    }
}

// A node owns its operands. Minus is used for both subtraction and negation; a null right marks
// the negation.
struct Node {
    Tok kind;                 // Name, Int, Real, Str, or the operator
    std::string text;
    long long i = 0;
    double f = 0;
    std::unique_ptr<Node> left, right;   // right only for binary operators
    explicit Node(Tok k) : kind(k) {}
};

class Parser {
public:
    // Only a reference is kept, so the tokens must outlive the parser, and the list must end with
    // End.
    explicit Parser(const std::vector<Token>& t) : t_(t) {}

    std::unique_ptr<Node> expression() { return binary(0); }
    bool at(Tok k) const { return t_[pos_].kind == k; }
    // The position stops at the last token, so taking at the end returns End again instead of
    // running off the list.
    const Token& take() { return t_[pos_ < t_.size() - 1 ? pos_++ : pos_]; }
    bool failed() const { return failed_; }

private:
    // Precedence levels from the loosest: ||, &&, comparisons, + -, * / %.
    static int level(Tok k)
    {
        switch (k) {
        case Tok::Or: return 0;
        case Tok::And: return 1;
        case Tok::Lt: case Tok::Le: case Tok::Gt: case Tok::Ge: case Tok::Eq: case Tok::Ne: return 2;
        case Tok::Plus: case Tok::Minus: return 3;
        case Tok::Times: case Tok::Divide: case Tok::Mod: return 4;
        // -1 matches none of the levels 0 to 4, so any other token ends the operator loops in
        // binary.
        default: return -1;
        }
    }

    std::unique_ptr<Node> fail()
    {
        // The flag stays set once raised, which lets scan reject the text whatever pointer the
        // outer calls return.
        failed_ = true;
        return nullptr;
    }

    // Parses one precedence level: operands come from the next tighter level, and past level 4
    // from unary. Folding each result back into left makes operators group to the left, so "10 - 4
    // - 3" is (10 - 4) - 3 = 3, and "1 + 2 * 3" takes 2 * 3 as the right operand of the plus.
    std::unique_ptr<Node> binary(int min)
    {
        if (min > 4)
            return unary();
        std::unique_ptr<Node> left = binary(min + 1);
        while (left != nullptr && level(t_[pos_].kind) == min) {
            Tok op = take().kind;
            std::unique_ptr<Node> right = binary(min + 1);
            if (right == nullptr)
                return fail();
            std::unique_ptr<Node> n(new Node(op));
            n->left = std::move(left);
            n->right = std::move(right);
            left = std::move(n);
            // One comparison per level: "a < b < c" is refused.
            if (min == 2 && level(t_[pos_].kind) == 2)
                return fail();
        }
        return left;
    }

    // Each parenthesis and each unary operator is one level of nesting.
    std::unique_ptr<Node> unary()
    {
        if (!at(Tok::Not) && !at(Tok::Minus)) {
            std::unique_ptr<Node> out = primary();
            return out != nullptr ? std::move(out) : fail();
        }
        // The limit bounds the recursion of the parser. depth_ counts only what is open at the
        // moment, so "(a) + (b)" never goes beyond one level.
        if (++depth_ > QV_EXPR_MAX_DEPTH)
            return fail();
        Tok op = take().kind;
        // The operand is another unary and not a whole expression, so "!a == b" means (!a) == b,
        // and "!!a" nests.
        std::unique_ptr<Node> operand = unary();
        depth_--;
        if (operand == nullptr)
            return fail();
        std::unique_ptr<Node> out(new Node(op));
        out->left = std::move(operand);
        return out;
    }

    std::unique_ptr<Node> primary()
    {
        // The token is consumed before its kind is known; an operator or End in this place ends in
        // fail().
        const Token& t = take();
        switch (t.kind) {
        case Tok::Name:
        case Tok::Int:
        case Tok::Real:
        case Tok::Str: {
            std::unique_ptr<Node> n(new Node(t.kind));
            n->text = t.text;
            n->i = t.i;
            n->f = t.f;
            return n;
        }
        case Tok::LParen: {
            if (++depth_ > QV_EXPR_MAX_DEPTH)
                return fail();
            std::unique_ptr<Node> inner = expression();
            depth_--;
            // The inner expression stops at the first token it cannot use, which has to be the
            // closing parenthesis.
            if (inner == nullptr || !at(Tok::RParen))
                return fail();
            take();
            return inner;
        }
        default: return fail();
        }
    }

    const std::vector<Token>& t_;
    size_t pos_ = 0;
    int depth_ = 0;
    bool failed_ = false;
};

// A boolean is held in i as 0 or 1. Only the field that belongs to type is meaningful.
struct Value {
    int type = 0;   // 0: error
    long long i = 0;
    double f = 0;
    std::string s;
};

Value error_value() { return Value(); }
Value bool_value(bool b)
{
    Value v;
    v.type = QV_EXPR_BOOL;
    v.i = b ? 1 : 0;
    return v;
}
bool numeric(const Value& v) { return v.type == QV_EXPR_INTEGER || v.type == QV_EXPR_FLOAT; }
double as_real(const Value& v) { return v.type == QV_EXPR_INTEGER ? static_cast<double>(v.i) : v.f; }

}  // namespace

class QvExprStmt {
public:
    std::string name;
    std::unique_ptr<Node> expr;
};

// The map owns its statements, so deleting the context frees every statement stored in it.
class QvExprContext {
public:
    std::map<std::string, std::unique_ptr<QvExprStmt>> stmts;
};

namespace {

Value eval(const Node* n, const QvExprContext* c, int depth);

// Reduces both operands to a sign in cmp and then applies the operator to it. Numbers mix freely,
// strings compare only with strings by byte order ("10" < "9" is true), and booleans allow only ==
// and !=. Other pairs, including an operand that is already an error, give an error.
Value compare(Tok op, const Value& a, const Value& b)
{
    int cmp = 0;
    if (numeric(a) && numeric(b)) {
        // Two integers are compared as integers because a double cannot hold every value above
        // 2^53; converted, 2^53 + 1 would equal 2^53.
        if (a.type == QV_EXPR_INTEGER && b.type == QV_EXPR_INTEGER)
            cmp = a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
        else
            cmp = as_real(a) < as_real(b) ? -1 : as_real(a) > as_real(b) ? 1 : 0;
    } else if (a.type == QV_EXPR_STRING && b.type == QV_EXPR_STRING) {
        cmp = a.s.compare(b.s);
    } else if (a.type == QV_EXPR_BOOL && b.type == QV_EXPR_BOOL && (op == Tok::Eq || op == Tok::Ne)) {
        cmp = a.i == b.i ? 0 : 1;
    } else {
        return error_value();
    }
    switch (op) {
    case Tok::Lt: return bool_value(cmp < 0);
    case Tok::Le: return bool_value(cmp <= 0);
    case Tok::Gt: return bool_value(cmp > 0);
    case Tok::Ge: return bool_value(cmp >= 0);
    case Tok::Eq: return bool_value(cmp == 0);
    default: return bool_value(cmp != 0);
    }
}

// Two integers give an integer, so 7 / 2 is 3; with a real on either side the result is real, so 7
// / 2.0 is 3.5. Overflow, a zero divisor and operands that are not numbers give an error.
Value arithmetic(Tok op, const Value& a, const Value& b)
{
    if (!numeric(a) || !numeric(b))
        return error_value();
    Value v;
    if (a.type == QV_EXPR_INTEGER && b.type == QV_EXPR_INTEGER) {
        v.type = QV_EXPR_INTEGER;
        bool over = false;
        switch (op) {
        case Tok::Plus: over = __builtin_add_overflow(a.i, b.i, &v.i); break;
        case Tok::Minus: over = __builtin_sub_overflow(a.i, b.i, &v.i); break;
        case Tok::Times: over = __builtin_mul_overflow(a.i, b.i, &v.i); break;
        default:
            // Both cases are undefined for integer division and can trap: a zero divisor, and
            // LLONG_MIN / -1, whose result does not fit. The remainder needs the same guard.
            if (b.i == 0 || (a.i == LLONG_MIN && b.i == -1))
                return error_value();
            v.i = op == Tok::Divide ? a.i / b.i : a.i % b.i;
            break;
        }
        return over ? error_value() : v;
    }
    double x = as_real(a), y = as_real(b);
    v.type = QV_EXPR_FLOAT;
    switch (op) {
    case Tok::Plus: v.f = x + y; break;
    case Tok::Minus: v.f = x - y; break;
    case Tok::Times: v.f = x * y; break;
    case Tok::Divide:
        if (y == 0)
            return error_value();
        v.f = x / y;
        break;
    default: return error_value();   // no remainder of reals
    }
    // An overflow to infinity ends here as an error, so later comparisons never meet an infinity
    // or a NaN.
    return std::isfinite(v.f) ? v : error_value();
}

Value eval_name(const std::string& name, const QvExprContext* c, int depth)
{
    // depth counts the names followed so far, not the tree levels. It ends cycles such as "a = a",
    // which would otherwise recurse without limit.
    if (c == nullptr || depth > QV_EXPR_MAX_DEPTH)
        return error_value();
    auto it = c->stmts.find(name);
    if (it == c->stmts.end())
        return error_value();
    return eval(it->second->expr.get(), c, depth + 1);
}

// Nodes one evaluation may visit: names that refer to each other more than once can make the
// work grow exponentially; past this the value is an error.
const long kEvalBudget = 200000;
// Each thread has its own count. eval_c refills it before an evaluation, and every call of eval
// takes one from it.
thread_local long t_budget = 0;

// Computes a node from its operands. No separate error check is needed after an operand, because
// type 0 fails the type tests of compare, arithmetic and the logical operators.
Value eval(const Node* n, const QvExprContext* c, int depth)
{
    if (n == nullptr || --t_budget < 0)
        return error_value();
    Value v;
    switch (n->kind) {
    case Tok::Int:
        v.type = QV_EXPR_INTEGER;
        v.i = n->i;
        return v;
    case Tok::Real:
        v.type = QV_EXPR_FLOAT;
        v.f = n->f;
        return v;
    case Tok::Str:
        v.type = QV_EXPR_STRING;
        v.s = n->text;
        return v;
    case Tok::Name: return eval_name(n->text, c, depth);
    case Tok::Not: {
        Value a = eval(n->left.get(), c, depth);
        return a.type == QV_EXPR_BOOL ? bool_value(a.i == 0) : error_value();
    }
    case Tok::Minus:
        if (n->right == nullptr) {
            Value a = eval(n->left.get(), c, depth);
            if (a.type == QV_EXPR_INTEGER) {
                // The negative of LLONG_MIN does not fit in a long long, so negating it would
                // overflow.
                if (a.i == LLONG_MIN)
                    return error_value();
                a.i = -a.i;
                return a;
            }
            if (a.type == QV_EXPR_FLOAT) {
                a.f = -a.f;
                return a;
            }
            return error_value();
        }
        return arithmetic(n->kind, eval(n->left.get(), c, depth), eval(n->right.get(), c, depth));
    case Tok::And:
    case Tok::Or: {
        Value a = eval(n->left.get(), c, depth);
        if (a.type != QV_EXPR_BOOL)
            return error_value();
        // The left side decides alone when it can, and the right is then not evaluated: "1 == 2 &&
        // x" is false even if x is undefined. Otherwise the right side must be a boolean too.
        if ((n->kind == Tok::And && a.i == 0) || (n->kind == Tok::Or && a.i != 0))
            return a;
        Value b = eval(n->right.get(), c, depth);
        return b.type == QV_EXPR_BOOL ? b : error_value();
    }
    case Tok::Plus:
    case Tok::Times:
    case Tok::Divide:
    case Tok::Mod: return arithmetic(n->kind, eval(n->left.get(), c, depth), eval(n->right.get(), c, depth));
    // Of the kinds the parser builds, only the six comparisons are left for this case.
    default: return compare(n->kind, eval(n->left.get(), c, depth), eval(n->right.get(), c, depth));
    }
}

}  // namespace

QvExprContext* create_context()
{
    return new QvExprContext;
}

void free_context(QvExprContext* context)
{
    delete context;
}

// Accepts exactly one assignment and returns a statement the caller owns, or null. The shortest
// valid text, such as "a = 1", has four tokens counting End.
QvExprStmt* scan(const char* text)
{
    if (text == nullptr || strlen(text) > QV_EXPR_MAX_TEXT)
        return nullptr;
    std::vector<Token> tokens;
    if (!tokenize(text, tokens) || tokens.size() < 4 || tokens[0].kind != Tok::Name || tokens[1].kind != Tok::Assign)
        return nullptr;
    Parser p(tokens);
    p.take();
    p.take();
    std::unique_ptr<Node> e = p.expression();
    // An expression that stops early is not enough: "a = 1 2" parses the 1 and is refused because
    // the 2 is still there.
    if (e == nullptr || p.failed() || !p.at(Tok::End))
        return nullptr;
    QvExprStmt* s = new QvExprStmt;
    s->name = tokens[0].text;
    s->expr = std::move(e);
    return s;
}

void free_stmt(QvExprStmt* stmt)
{
    delete stmt;
}

// Takes ownership of stmt in every case, even when it returns -1, so the caller must not free or
// use it afterwards unless through the context.
int store_stmt_c(QvExprStmt* stmt, QvExprContext* context)
{
    if (stmt == nullptr || context == nullptr) {
        delete stmt;
        return -1;
    }
    // Storing a name again frees the earlier statement and puts the new one in its place.
    context->stmts[stmt->name].reset(stmt);
    return 0;
}

// Returns a new element to be released with free_elem, or null when the name is unknown, its value
// is an error, or memory runs out.
QvExprElem* eval_c(const char* name, QvExprContext* context)
{
    if (name == nullptr)
        return nullptr;
    t_budget = kEvalBudget;
    Value v = eval_name(name, context, 0);
    if (v.type == 0)
        return nullptr;
    // The zeroed element leaves s_val null for values that are not strings, which free_elem can
    // pass to free.
    QvExprElem* e = static_cast<QvExprElem*>(calloc(1, sizeof(QvExprElem)));
    if (e == nullptr)
        return nullptr;
    e->type = v.type;
    e->i_val = v.i;
    e->f_val = v.f;
    if (v.type == QV_EXPR_STRING && (e->s_val = strdup(v.s.c_str())) == nullptr) {
        free(e);
        return nullptr;
    }
    return e;
}

void free_elem(QvExprElem* elem)
{
    if (elem == nullptr)
        return;
    free(elem->s_val);
    free(elem);
}
