// The host file of the reservation requests.
#include "host_file_read.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const size_t kMaxHostFile = 1 << 20;

bool host_word(const std::string& h)
{
    if (h.empty() || h.size() > 255)
        return false;
    for (char c : h)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

}  // namespace

// The names of a host file (read as the calling user: this process is the user's); false
// with why set when it cannot be read or a line is not a host name.
bool read_host_file(const char* path, Vector<string>& hosts, std::string& why)
{
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        why = std::string("cannot open the host file ") + path + ": " + strerror(errno);
        return false;
    }
    std::string body;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        body.append(buf, n);
        if (body.size() > kMaxHostFile) {
            fclose(f);
            why = std::string("the host file ") + path + " is larger than 1 MiB";
            return false;
        }
    }
    fclose(f);
    size_t pos = 0;
    int lineNo = 0;
    while (pos < body.size()) {
        size_t nl = body.find('\n', pos);
        std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? body.size() : nl + 1;
        lineNo++;
        size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos || line[a] == '#')
            continue;
        size_t b = line.find_last_not_of(" \t\r");
        std::string name = line.substr(a, b - a + 1);
        if (!host_word(name)) {
            why = std::string("line ") + std::to_string(lineNo) + " of the host file " + path + " is not a host name";
            return false;
        }
        hosts.insert(string(name.c_str()));
    }
    if (hosts.size() == 0) {
        why = std::string("the host file ") + path + " names no machine";
        return false;
    }
    return true;
}
