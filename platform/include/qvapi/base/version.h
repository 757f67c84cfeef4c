// The version line that every program prints for -v:
//   program name (left-aligned in 16 columns), product version, build name,
//   build date, operating-system level of the build, protocol level.
#ifndef QVAPI_BASE_VERSION_H
#define QVAPI_BASE_VERSION_H

#include <cstddef>
#include <cstdio>

#include "qvapi/base/string.h"

// Message catalog entry of the version line (set 1, number 1) and its default text.
#define QV_VERSION_MSG_SET 1
#define QV_VERSION_MSG_NUM 1
#define QV_VERSION_FORMAT "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"

const char* qv_product_version();
const char* qv_build_name();
const char* qv_build_date();
const char* qv_os_level();
int qv_protocol_level();

// Formats the version line of program into buf (snprintf rules: always terminated when
// size > 0) and returns the length of the whole line.
int qv_version_text(const char* program, char* buf, std::size_t size);
// The version line as a string.
string qv_version_string(const char* program);
// Writes the version line to fp and flushes it; returns the fprintf result.
int qv_print_version(const char* program, FILE* fp);
// Prints the version line through the default printer with D_ALWAYS | D_NOHEADER | D_NLS,
// catalog set 1, number 1 (falls back to the compiled text).
void qv_dprint_version(const char* program);

#endif
