// Internal to the message printing of the base library.
#ifndef QV_PLATFORM_BASE_PRINT_INTERNAL_H
#define QV_PLATFORM_BASE_PRINT_INTERNAL_H

#include <nl_types.h>

#include <cstdarg>
#include <mutex>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/string.h"

namespace qv_print {

// The one lock around formatting and writing of messages (recursive: a sink may print).
std::recursive_mutex& mutex();

// Format a message: with D_NLS in mask the next arguments are set, number and the default
// text (the text of catd, or of the process catalog when catd is (nl_catd)-1, is used when
// its conversions agree with the default's); otherwise the format. No header.
void format(string& out, qv_mask_t mask, nl_catd catd, va_list ap);

// Catalog text or dflt (conversion check included).
const char* lookup(nl_catd catd, int set, int number, const char* dflt);

// Do two printf formats take the same arguments (by position)?
bool same_arguments(const char* a, const char* b);

}  // namespace qv_print

#endif
