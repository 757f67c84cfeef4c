// Fuzz target: arbitrary bytes as statements of the expression language. The first line is a
// statement stored in the context (when it parses), the rest the statement "V = ..." that is
// evaluated. Parsing and evaluation must refuse or answer, never crash, and a value is of one
// of the language's types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qvapi/expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;
    size_t nl = text.find('\n');
    std::string first = nl == std::string::npos ? std::string() : text.substr(0, nl);
    std::string rest = nl == std::string::npos ? text : text.substr(nl + 1);
    QvExprContext* c = create_context();
    store_stmt_c(scan(first.c_str()), c);
    store_stmt_c(scan(("V = " + rest).c_str()), c);
    QvExprElem* e = eval_c("V", c);
    if (e != nullptr && e->type != QV_EXPR_INTEGER && e->type != QV_EXPR_FLOAT && e->type != QV_EXPR_STRING &&
        e->type != QV_EXPR_BOOL)
        abort();
    if (e != nullptr && e->type == QV_EXPR_BOOL && e->i_val != 0 && e->i_val != 1)
        abort();
    free_elem(e);
    free_context(c);
    return 0;
}
