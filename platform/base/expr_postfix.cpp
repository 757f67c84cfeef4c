// Requirement expressions in postfix order: a tokenizer that knows sets of values, and the
// operator-precedence ordering of its tokens.
#include "qvapi/expr_postfix.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvapi/expr.h"

namespace {

// Reorders an infix expression so that each operator follows its operands. The text is first cut
// into tokens in full; scan_postfix then moves them between an output list and a stack of waiting
// operators, using level to decide which operator leaves the stack first. The result is a C-style
// array closed by an end token, released with free_postfix. Nothing is evaluated here, and names
// are not looked up. The parse_ functions at the end are a separate stack of text and code pairs
// that owns the texts it holds.
struct Tok {
    int kind;
    std::string text;
    double number = 0;
};
// Parentheses only steer the ordering in scan_postfix; they never reach the returned list.
const int kLParen = 100, kRParen = 101;

bool nameStart(char c)
{
    return isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool nameChar(char c)
{
    // A dot continues a name, so "a.b" is one token and not two.
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// A number at s[p]: its length (0 for none), kind and value.
size_t number(const std::string& s, size_t p, int* kind, double* value)
{
    const char* b = s.c_str() + p;
    char* e = nullptr;
    double v = strtod(b, &e);
    if (e == b)
        return 0;
    // The kind follows the spelling and not the value: "3" is an integer, "3.0" and "3e2" are
    // floats.
    std::string t(b, static_cast<size_t>(e - b));
    *kind = t.find_first_of(".eE") != std::string::npos ? QV_TOK_FLOAT : QV_TOK_INTEGER;
    *value = v;
    return t.size();
}

// A quoted string at s[p] (s[p] == '"'): its length with both quotes, 0 when unclosed.
size_t quoted(const std::string& s, size_t p)
{
    size_t e = s.find('"', p + 1);
    return e == std::string::npos ? 0 : e - p + 1;
}

bool tokenize(const std::string& s, std::vector<Tok>& out)
{
    size_t p = 0;
    while (p < s.size()) {
        char c = s[p];
        if (isspace(static_cast<unsigned char>(c))) {
            p++;
            continue;
        }
        Tok t;
        size_t len = 1;
        char d = p + 1 < s.size() ? s[p + 1] : '\0';
        if (nameStart(c)) {
            while (p + len < s.size() && nameChar(s[p + len]))
                len++;
            t.kind = QV_TOK_NAME;
        } else if (isdigit(static_cast<unsigned char>(c)) || (c == '.' && isdigit(static_cast<unsigned char>(d)))) {
            len = number(s, p, &t.kind, &t.number);
            if (len == 0)
                return false;
        } else if (c == '"') {
            len = quoted(s, p);
            if (len == 0)
                return false;
            t.kind = QV_TOK_STRING;
        } else if (c == '{') {
            // Items (strings, names, numbers) separated by blanks or commas.
            std::string items;
            size_t q = p + 1;
            for (;;) {
                while (q < s.size() && (isspace(static_cast<unsigned char>(s[q])) || s[q] == ','))
                    q++;
                if (q == s.size())
                    return false;
                if (s[q] == '}')
                    break;
                size_t n = 0;
                int k = 0;
                double v = 0;
                // Each branch leaves the item's length in n, and 0 means that no item starts here
                // or a quote is not closed. The kind and value of a number are dropped, as a set
                // keeps only text.
                if (s[q] == '"')
                    n = quoted(s, q);
                else if (nameStart(s[q]))
                    while (q + n < s.size() && nameChar(s[q + n]))
                        n++;
                else
                    n = number(s, q, &k, &v);
                if (n == 0)
                    return false;
                // Items are copied as written but joined by one blank, so {1,2  "x"} is stored as
                // {1 2 "x"}.
                items += (items.empty() ? "" : " ") + s.substr(q, n);
                q += n;
            }
            // q stands on the closing brace, so the length includes both braces.
            len = q - p + 1;
            t.kind = QV_TOK_SET;
            t.text = "{" + items + "}";
        } else {
            switch (c) {
            case '(': t.kind = kLParen; break;
            case ')': t.kind = kRParen; break;
            case '+': t.kind = QV_TOK_PLUS; break;
            case '-': t.kind = QV_TOK_MINUS; break;
            case '*': t.kind = QV_TOK_TIMES; break;
            case '/': t.kind = QV_TOK_DIVIDE; break;
            case '%': t.kind = QV_TOK_MOD; break;
            case '<': t.kind = d == '=' ? (len = 2, QV_TOK_LE) : QV_TOK_LT; break;
            case '>': t.kind = d == '=' ? (len = 2, QV_TOK_GE) : QV_TOK_GT; break;
            case '=':
                // A single '=' is refused, as this grammar has no assignment.
                if (d != '=')
                    return false;
                len = 2;
                t.kind = QV_TOK_EQ;
                break;
            case '!': t.kind = d == '=' ? (len = 2, QV_TOK_NE) : QV_TOK_NOT; break;
            case '&':
                if (d != '&')
                    return false;
                len = 2;
                t.kind = QV_TOK_AND;
                break;
            case '|':
                if (d != '|')
                    return false;
                len = 2;
                t.kind = QV_TOK_OR;
                break;
            default: return false;
            }
        }
        // Only a set has its text by now. Other tokens keep their source spelling, strings with
        // their quotes.
        if (t.text.empty())
            t.text = s.substr(p, len);
        out.push_back(t);
        p += len;
    }
    return true;
}

bool operand(int kind)
{
    return kind == QV_TOK_NAME || kind == QV_TOK_FLOAT || kind == QV_TOK_INTEGER || kind == QV_TOK_SET ||
           kind == QV_TOK_STRING;
}
bool unary(int kind)
{
    return kind == QV_TOK_NOT || kind == QV_TOK_NEGATE;
}
// A higher level binds tighter, and 0 means the kind is not an operator. Equality is looser than
// the order comparisons, so "a == b < c" becomes a b c < ==.
int level(int kind)
{
    switch (kind) {
    case QV_TOK_OR: return 1;
    case QV_TOK_AND: return 2;
    case QV_TOK_EQ:
    case QV_TOK_NE: return 3;
    case QV_TOK_LT:
    case QV_TOK_LE:
    case QV_TOK_GT:
    case QV_TOK_GE: return 4;
    case QV_TOK_PLUS:
    case QV_TOK_MINUS: return 5;
    case QV_TOK_TIMES:
    case QV_TOK_DIVIDE:
    case QV_TOK_MOD: return 6;
    case QV_TOK_NOT:
    case QV_TOK_NEGATE: return 7;
    default: return 0;
    }
}

}  // namespace

// Operands go straight to out while operators wait in ops until one of lower or equal level, a
// closing parenthesis or the end releases them. "a + b * c" gives a b c * +, and "(a + b) * c"
// gives a b + c *. Any misplaced token returns null.
QvPostfix* scan_postfix(const char* text)
{
    if (text == nullptr || strlen(text) > QV_EXPR_MAX_TEXT)
        return nullptr;
    std::vector<Tok> in;
    if (!tokenize(text, in) || in.empty())
        return nullptr;
    std::vector<Tok> out, ops;
    // True where an operand must come next. The flag tells a negation from a subtraction and
    // rejects texts like "a b" or "a + * b".
    bool wantOperand = true;
    int depth = 0;
    for (Tok& t : in) {
        if (wantOperand) {
            if (operand(t.kind)) {
                out.push_back(t);
                wantOperand = false;
            } else if (t.kind == kLParen) {
                if (++depth > QV_EXPR_MAX_DEPTH)
                    return nullptr;
                ops.push_back(t);
            } else if (t.kind == QV_TOK_NOT || t.kind == QV_TOK_MINUS) {
                if (t.kind == QV_TOK_MINUS)
                    t.kind = QV_TOK_NEGATE;
                // Prefix operators are pushed without releasing others, since their operand has
                // not come yet; "-!a" therefore gives a, then the not, then the negation.
                ops.push_back(t);
            } else {
                return nullptr;
            }
            continue;
        }
        if (t.kind == kRParen) {
            while (!ops.empty() && ops.back().kind != kLParen) {
                out.push_back(ops.back());
                ops.pop_back();
            }
            if (ops.empty())
                return nullptr;
            // The matching opening parenthesis is dropped. wantOperand stays false because the
            // closed group acts as an operand.
            ops.pop_back();
            depth--;
        } else if (level(t.kind) > 0 && !unary(t.kind)) {
            // Releasing equal levels too makes operators group to the left: "a - b - c" gives a b
            // - c -.
            while (!ops.empty() && ops.back().kind != kLParen && level(ops.back().kind) >= level(t.kind)) {
                out.push_back(ops.back());
                ops.pop_back();
            }
            ops.push_back(t);
            wantOperand = true;
        } else {
            return nullptr;
        }
    }
    if (wantOperand)
        return nullptr;
    while (!ops.empty()) {
        // An opening parenthesis still waiting here was never closed.
        if (ops.back().kind == kLParen)
            return nullptr;
        out.push_back(ops.back());
        ops.pop_back();
    }
    QvPostfix* list = static_cast<QvPostfix*>(calloc(1, sizeof(QvPostfix)));
    // The count includes the end token, so "a + b" yields 4.
    list->count = static_cast<int>(out.size()) + 1;
    list->tokens = static_cast<QvToken*>(calloc(static_cast<size_t>(list->count), sizeof(QvToken)));
    for (size_t i = 0; i < out.size(); i++) {
        list->tokens[i].kind = out[i].kind;
        list->tokens[i].text = strdup(out[i].text.c_str());
        list->tokens[i].number = out[i].number;
    }
    list->tokens[out.size()].kind = QV_TOK_END;
    // Even the end token gets a heap copy, so free_postfix can free every text alike.
    list->tokens[out.size()].text = strdup("");
    return list;
}

void free_postfix(QvPostfix* list)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < list->count; i++)
        free(list->tokens[i].text);
    free(list->tokens);
    free(list);
}

const char* parse_display_elem(const QvToken* token)
{
    // The returned text still belongs to the token and must not be freed by the caller.
    return token != nullptr && token->text != nullptr ? token->text : "";
}

void parse_Push(QvParseStack* stack, char* text, int code)
{
    // The pointer itself is stored. parse_FreeStack passes it to free, so it must come from malloc
    // or be null.
    stack->entries.push_back(QvStackEntry{text, code});
}

QvStackEntry parse_Pop(QvParseStack* stack)
{
    if (stack->entries.empty())
        return QvStackEntry{nullptr, -1};
    // The popped text leaves the stack's care, and the caller becomes responsible for freeing it.
    QvStackEntry e = stack->entries.back();
    stack->entries.pop_back();
    return e;
}

void parse_FreeStack(QvParseStack* stack)
{
    for (QvStackEntry& e : stack->entries)
        free(e.text);
    stack->entries.clear();
}
