/*
 * Builds message text by taking a format from the catalog and filling it into a 4096-byte stack
 * buffer, so a longer result is cut to 4095 characters.
 */
#include "starter_text.h"

#include <cstdarg>
#include <cstdio>

#include "qvapi/base/dprintf.h"
#include "starter.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
string catalogText(int set, int number, const char* dflt, ...)
{
    const char* fmt = dprintf_catgets(set, number, dflt);
    char buf[4096];
    va_list ap;
    va_start(ap, dflt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return string(buf);
}
#pragma GCC diagnostic pop

const char* programName()
{
    Starter* s = Starter::theStarter;
    return s != nullptr && s->program_name != nullptr ? s->program_name : "Quorv_starter";
}
