// Requirement expressions as postfix token lists, for readers that take an expression apart
// rather than evaluate it (the job builder): "(Arch == "x86_64") && (Memory >= 64)" gives
// Arch "x86_64" == Memory 64 >= && and the end marker. Sets of values {"n1" "n2"} are one
// token. The evaluation stack holds texts with a code while such a list is reduced.
//
//   QvPostfix* p = scan_postfix(text);            // NULL: not an expression
//   for (int i = 0; i < p->count; i++) ... parse_display_elem(&p->tokens[i]) ...
//   free_postfix(p);
#ifndef QVAPI_EXPR_POSTFIX_H
#define QVAPI_EXPR_POSTFIX_H

#include <vector>

// Token kinds.
enum QvTokenKind {
    QV_TOK_END = -1,
    QV_TOK_LT = 1, QV_TOK_LE = 2, QV_TOK_GT = 3, QV_TOK_GE = 4, QV_TOK_EQ = 5, QV_TOK_NE = 6,
    QV_TOK_AND = 7, QV_TOK_OR = 8, QV_TOK_NOT = 9,
    QV_TOK_PLUS = 10, QV_TOK_MINUS = 11, QV_TOK_TIMES = 12, QV_TOK_DIVIDE = 13, QV_TOK_MOD = 14,
    QV_TOK_NEGATE = 15,
    QV_TOK_NAME = 17, QV_TOK_FLOAT = 19, QV_TOK_INTEGER = 20, QV_TOK_SET = 25, QV_TOK_STRING = 26
};

struct QvToken {
    int kind;      // QvTokenKind
    char* text;    // the token as written (a string with its quotes, a set "{"a" "b"}")
    double number; // integers and floats
};

struct QvPostfix {
    int count;        // tokens, the end marker included
    QvToken* tokens;
};

// The postfix list of an expression; NULL for anything that is not one (or longer than
// QV_EXPR_MAX_TEXT characters).
QvPostfix* scan_postfix(const char* text);
void free_postfix(QvPostfix* list);
// A token's text ("" for the end marker).
const char* parse_display_elem(const QvToken* token);

// The evaluation stack: each entry a text (owned by the stack while on it) and a code.
struct QvStackEntry {
    char* text;
    int code;
};
struct QvParseStack {
    std::vector<QvStackEntry> entries;
};
void parse_Push(QvParseStack* stack, char* text, int code);
// The top entry, its text now the caller's; {NULL, -1} when the stack is empty.
QvStackEntry parse_Pop(QvParseStack* stack);
void parse_FreeStack(QvParseStack* stack);

#endif
