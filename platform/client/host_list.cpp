// HostList: the host terms of a command line and their match against machine names.
#include "qvapi/host_list.h"

#include <cerrno>
#include <cstring>

// Cuts a text at blanks, tabs and commas into terms and matches names against them, by equality or
// as extended regular expressions. A negative length means the text runs to its terminator.
// compiled_ runs parallel to terms_, so one index serves both.
HostList::HostList(const char* text, int length, int flags) : regex_((flags & HOSTLIST_REGEX) != 0)
{
    int n = text == nullptr ? 0 : (length < 0 ? static_cast<int>(strlen(text)) : static_cast<int>(strnlen(text, length)));
    int i = 0;
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == ','))
            i++;
        int start = i;
        while (i < n && text[i] != ' ' && text[i] != '\t' && text[i] != ',')
            i++;
        if (i > start)
            terms_.push_back(string(text + start, i - start));
    }
    if (!regex_)
        return;
    compiled_.reserve(terms_.size());
    for (const string& term : terms_) {
        // The group makes the anchors cover all alternatives: "a|b" becomes "^(a|b)$".
        string anchored = "^(";
        anchored += term;
        anchored += ")$";
        regex_t re;
        int rc = regcomp(&re, anchored.data(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            // The destructor does not run when a constructor throws, so the expressions compiled
            // so far are released here.
            for (regex_t& r : compiled_)
                regfree(&r);
            compiled_.clear();
            throw static_cast<int>(rc == REG_ESPACE ? ENOMEM : EINVAL);
        }
        compiled_.push_back(re);
    }
}

HostList::~HostList()
{
    for (regex_t& r : compiled_)
        regfree(&r);
}

int HostList::match(const char* name) const
{
    if (name == nullptr)
        return -1;
    for (size_t i = 0; i < terms_.size(); i++) {
        bool hit = regex_ ? regexec(&compiled_[i], name, 0, nullptr, 0) == 0 : terms_[i] == name;
        if (hit)
            return static_cast<int>(i);
    }
    return -1;
}
