// The expression language of requirement texts: statements "NAME = expression" stored in a
// context by name, and the value of a name evaluated in that context.
//
//   QvExprContext* c = create_context();
//   QvExprStmt* s = scan("Memory = 0");           // NULL: not a statement
//   store_stmt_c(s, c);                            // c takes s over
//   store_stmt_c(scan("OK = (Memory >= 512) && !(Memory == 3)"), c);
//   QvExprElem* v = eval_c("OK", c);               // NULL: no value
//   if (v != NULL && v->type == QV_EXPR_BOOL) ...
//   free_elem(v); free_context(c);
//
// Expressions: names (letters, digits and '_', starting with a letter or '_'), integers,
// reals ("1.5", "2e3"), strings in double quotes (no escapes), parentheses, unary '!' and
// '-', '*' '/' '%', '+' '-', the comparisons < <= > >= == !=, '&&' and '||'. Integers are 64
// bits; an overflow, a division by zero, a name the context does not hold, or operands of
// the wrong types make the value an error (eval_c gives NULL), and so does an evaluation that
// visits more than 200,000 nodes (names that refer to each other many times over). Texts
// longer than QV_EXPR_MAX_TEXT characters and nesting deeper than QV_EXPR_MAX_DEPTH are
// refused.
#ifndef QVAPI_EXPR_H
#define QVAPI_EXPR_H

enum { QV_EXPR_MAX_TEXT = 4096, QV_EXPR_MAX_DEPTH = 64 };

// Types of a value.
enum QvExprType { QV_EXPR_INTEGER = 18, QV_EXPR_FLOAT = 19, QV_EXPR_STRING = 20, QV_EXPR_BOOL = 21 };

struct QvExprElem {
    int type;           // QvExprType
    long long i_val;    // integer; a boolean as 0 or 1
    double f_val;
    char* s_val;        // malloc'ed (strings only)
};

class QvExprContext;
class QvExprStmt;

QvExprContext* create_context();
void free_context(QvExprContext* context);

// Parses one statement "NAME = expression"; NULL for anything else.
QvExprStmt* scan(const char* text);
void free_stmt(QvExprStmt* stmt);

// Stores stmt in context under its name (replacing a statement of that name); the context
// owns stmt afterwards. 0 stored, -1 for a NULL argument (stmt is freed).
int store_stmt_c(QvExprStmt* stmt, QvExprContext* context);

// The value of name in context; NULL when the name is not there or its value is an error.
QvExprElem* eval_c(const char* name, QvExprContext* context);
void free_elem(QvExprElem* elem);

#endif
