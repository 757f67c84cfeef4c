// HostList: a host list given on a command line, matched against machine names.
//
//   HostList hosts(text, -1, HOSTLIST_REGEX);   // throws an errno value (int) on a bad term
//   if (hosts.match(name) >= 0) ...              // index of the first matching term, or -1
//
// The text holds one or more terms separated by blanks or commas. With HOSTLIST_REGEX every
// term is an extended regular expression that must match the whole name (it is compiled as
// "^(term)$" with REG_EXTENDED | REG_NOSUB); without it a term matches a name equal to it.
// A length of -1 takes the whole text, otherwise its first length bytes.
#ifndef QVAPI_HOST_LIST_H
#define QVAPI_HOST_LIST_H

#include <regex.h>

#include <vector>

#include "qvapi/base/string.h"

#define HOSTLIST_REGEX 8192

class HostList {
public:
    // Throws EINVAL when a term does not compile, ENOMEM when the matcher runs out of memory.
    HostList(const char* text, int length, int flags);
    ~HostList();
    HostList(const HostList&) = delete;
    HostList& operator=(const HostList&) = delete;

    int match(const char* name) const;
    int count() const { return static_cast<int>(terms_.size()); }

private:
    std::vector<string> terms_;
    std::vector<regex_t> compiled_;
    bool regex_ = false;
};

#endif
