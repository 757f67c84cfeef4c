// ConvertToProcId: "[host.]jobid[.stepid]" into a PROC_ID.
#include "qvapi/proc_id.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvapi/base/names.h"

namespace {

// A decimal number of digits only that fits an int; -1 otherwise.
long parseNumber(const std::string& s)
{
    // INT_MAX, 2147483647, has ten digits, so longer text cannot fit. Ten digits can still be too
    // large, as in "9999999999", which the check after strtol catches.
    if (s.empty() || s.size() > 10)
        return -1;
    for (char c : s)
        if (c < '0' || c > '9')
            return -1;
    errno = 0;
    long v = strtol(s.c_str(), nullptr, 10);
    if (errno != 0 || v > INT_MAX)
        return -1;
    return v;
}

// One result per thread, overwritten by the next successful call in that thread.
thread_local PROC_ID t_result;

}  // namespace

// Returns a pointer to t_result, which must not be freed, or null for text that does not parse. A
// missing step is given as -1.
PROC_ID* ConvertToProcId(const char* text)
{
    if (text == nullptr || *text == '\0')
        return nullptr;
    std::string t(text);
    std::string host;
    long job = -1, step = -1;
    size_t last = t.rfind('.');
    if (last == std::string::npos) {
        job = parseNumber(t);
    } else {
        long tail = parseNumber(t.substr(last + 1));
        if (tail < 0)
            return nullptr;
        std::string head = t.substr(0, last);
        size_t prev = head.rfind('.');
        long middle = prev == std::string::npos ? parseNumber(head) : parseNumber(head.substr(prev + 1));
        // "n1.12.3" gives host n1, job 12, step 3. In "n1.12" the part before the dot is no
        // number, so 12 is the job and n1 the host.
        if (middle >= 1) {
            job = middle;                     // [host.]job.step
            step = tail;
            host = prev == std::string::npos ? std::string() : head.substr(0, prev);
            // Marks the host as left out, so "12.3" passes the check below and gets the local host
            // name.
            if (prev == std::string::npos)
                last = std::string::npos;     // no host given
        } else {
            job = tail;                       // host.job
            host = head;
        }
    }
    if (job < 1)
        return nullptr;
    if (host.empty() && last != std::string::npos)
        return nullptr;                       // ".5" or "..5"
    if (host.empty()) {
        const char* h = qv_local_hostname();
        host = h != nullptr ? h : "";
    }
    if (host.empty() || host.find('.') == 0 || host.back() == '.' || host.find("..") != std::string::npos)
        return nullptr;
    char* copy = strdup(host.c_str());
    if (copy == nullptr)
        return nullptr;
    t_result.job = static_cast<int>(job);
    t_result.step = static_cast<int>(step);
    t_result.host = copy;
    return &t_result;
}
