// The version line shared by every program.
#include "qvapi/base/version.h"

#include <cstdio>
#include <vector>

#include "qv_build_info.h"
#include "qvapi/base/dprintf.h"

namespace {
// Fills one version format with the build constants and a program name, for a caller's buffer, a
// string, a stream or the debug log; a null name prints as empty text.
const char* name_or_empty(const char* program) { return program ? program : ""; }
}  // namespace

const char* qv_product_version() { return QV_PRODUCT_VERSION; }
const char* qv_build_name() { return QV_BUILD_NAME; }
const char* qv_build_date() { return QV_BUILD_DATE; }
const char* qv_os_level() { return QV_OS_LEVEL; }
int qv_protocol_level() { return QV_PROTOCOL_LEVEL; }

// Returns the full length without the terminator, even if size was too small and the text was cut;
// negative means a formatting error.
int qv_version_text(const char* program, char* buf, std::size_t size) {
    return std::snprintf(buf, size, QV_VERSION_FORMAT, name_or_empty(program), QV_PRODUCT_VERSION,
                         QV_BUILD_NAME, QV_BUILD_DATE, QV_OS_LEVEL, QV_PROTOCOL_LEVEL);
}

string qv_version_string(const char* program) {
    char small[256];
    int n = qv_version_text(program, small, sizeof small);
    if (n < 0) return string();
    // A length of 255 still fits with its terminator; 256 takes the second pass with a 257-byte
    // buffer.
    if (static_cast<std::size_t>(n) < sizeof small) return string(small, n);
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    qv_version_text(program, big.data(), big.size());
    return string(big.data(), n);
}

// Returns the characters written, or a negative value on a null stream or write error.
int qv_print_version(const char* program, FILE* fp) {
    if (!fp) return -1;
    int n = std::fprintf(fp, QV_VERSION_FORMAT, name_or_empty(program), QV_PRODUCT_VERSION,
                         QV_BUILD_NAME, QV_BUILD_DATE, QV_OS_LEVEL, QV_PROTOCOL_LEVEL);
    // Flushed at once so the line does not linger in the stream's buffer.
    std::fflush(fp);
    return n;
}

void qv_dprint_version(const char* program) {
    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, QV_VERSION_MSG_SET, QV_VERSION_MSG_NUM, QV_VERSION_FORMAT,
             name_or_empty(program), QV_PRODUCT_VERSION, QV_BUILD_NAME, QV_BUILD_DATE, QV_OS_LEVEL,
             QV_PROTOCOL_LEVEL);
}
