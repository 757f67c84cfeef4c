// Host name service.
#include "qvapi/base/names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Turns host names into full names and addresses, asking an in-process registry first and the
// system resolver second. Entries sit in one vector, and two maps lead from lower-case names and
// aliases to positions in it. One mutex guards the vector, the maps and the cached local name;
// find_registered and set_local_locked expect their caller to hold it. Normalising and comparing
// names both build on qv_names_resolve.
char OfficialHostname[256] = "";

namespace {

struct Entry {
    std::string name;     // full name as registered
    std::string address;  // may be empty
    std::vector<std::string> aliases;
};

std::mutex& names_mutex() {
    static std::mutex m;
    return m;
}
std::vector<Entry>& registry() {
    static std::vector<Entry> r;
    return r;
}
// Positions in the registry by lower-case name and by lower-case alias (the first entry
// that has it), so that large administration files register and resolve in linear time.
std::unordered_map<std::string, size_t>& by_name() {
    static std::unordered_map<std::string, size_t> m;
    return m;
}
std::unordered_map<std::string, size_t>& by_alias() {
    static std::unordered_map<std::string, size_t> m;
    return m;
}
bool g_local_done = false;

std::string lower(const std::string& s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string first_component(const std::string& s) {
    size_t d = s.find('.');
    return d == std::string::npos ? s : s.substr(0, d);
}

// Look name up in the registry (full names and aliases, case-insensitive; a short name
// matches a registered full name with the same first component).
const Entry* find_registered(const std::string& name) {
    // The result points into the registry vector, so it is good only while the caller holds
    // names_mutex(); a later registration may move the entries.
    std::string n = lower(name);
    bool shortName = n.find('.') == std::string::npos;
    // The first entry whose name or one of whose aliases is n.
    auto bn = by_name().find(n);
    auto ba = by_alias().find(n);
    size_t at = registry().size();
    if (bn != by_name().end()) at = bn->second;
    // The earlier entry wins whichever way it matched: a name at position 5 and an alias at
    // position 2 give entry 2.
    if (ba != by_alias().end() && ba->second < at) at = ba->second;
    if (at < registry().size()) return &registry()[at];
    // Only a name without a dot reaches this scan, where "a" finds "a.b.c". It walks the whole
    // registry, unlike the map lookups above.
    if (shortName) {
        for (const Entry& e : registry()) {
            if (lower(first_component(e.name)) == n) return &e;
            for (const std::string& a : e.aliases)
                if (lower(first_component(a)) == n) return &e;
        }
    }
    return nullptr;
}

int system_resolve(const char* name, std::string& official, std::string& address) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing the same address once for each
    // type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    // On failure official and address are left as the caller had them.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return -1;
    official = res->ai_canonname ? res->ai_canonname : name;
    std::string v4, v6;
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN];
        if (a->ai_family == AF_INET && v4.empty()) {
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
            v4 = buf;
        } else if (a->ai_family == AF_INET6 && v6.empty()) {
            inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
            v6 = buf;
        }
    }
    freeaddrinfo(res);
    // The first IPv4 address is preferred whatever the order of the results; IPv6 serves only when
    // there is none.
    address = !v4.empty() ? v4 : v6;
    return 0;
}

void set_local_locked() {
    std::string name;
    const char* env = std::getenv("QUORV_HOSTNAME");
    if (env && *env) {
        name = env;  // taken as given: the simulated machine's own name
    } else {
        char buf[256];
        if (gethostname(buf, sizeof buf) != 0) buf[0] = '\0';
        // gethostname need not terminate a name that it had to cut.
        buf[sizeof buf - 1] = '\0';
        name = buf;
        // A dotted name is kept as it is. A short one takes the registered full name, or else the
        // system's answer, but only if that answer has a dot.
        if (name.find('.') == std::string::npos) {
            const Entry* e = find_registered(name);
            std::string official, address;
            if (e)
                name = e->name;
            else if (system_resolve(name.c_str(), official, address) == 0 && official.find('.') != std::string::npos)
                name = official;
        }
    }
    std::snprintf(OfficialHostname, sizeof OfficialHostname, "%s", name.c_str());
    g_local_done = true;
}

}  // namespace

// The name is worked out on the first call and then cached. The returned pointer stays the same,
// and qv_names_refresh rewrites the text behind it.
const char* qv_local_hostname() {
    std::lock_guard<std::mutex> g(names_mutex());
    if (!g_local_done) set_local_locked();
    return OfficialHostname;
}

// Needed after a change of QUORV_HOSTNAME or of the registry, since the cached local name does not
// follow either by itself.
void qv_names_refresh() {
    std::lock_guard<std::mutex> g(names_mutex());
    set_local_locked();
}

void qv_names_register(const char* name, const char* address, const char* aliases) {
    if (!name || !*name) return;
    std::lock_guard<std::mutex> g(names_mutex());
    Entry e;
    e.name = name;
    e.address = address ? address : "";
    if (aliases) {
        const char* p = aliases;
        while (*p) {
            while (*p == ' ' || *p == '\t' || *p == ',') ++p;
            const char* b = p;
            while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
            // Trailing separators leave an empty last piece, which is dropped here: "a, b," gives
            // "a" and "b".
            if (p > b) e.aliases.emplace_back(b, static_cast<size_t>(p - b));
        }
    }
    // A later registration of the same name replaces the earlier one.
    auto it = by_name().find(lower(e.name));
    if (it != by_name().end()) {
        // The entry keeps its position, so by_name stays valid. The alias map is rebuilt in full
        // because the old aliases must go, and one of them may now belong to a later entry.
        registry()[it->second] = e;
        by_alias().clear();
        for (size_t i = 0; i < registry().size(); i++)
            for (const std::string& a : registry()[i].aliases) by_alias().emplace(lower(a), i);
        return;
    }
    size_t at = registry().size();
    registry().push_back(e);
    by_name().emplace(lower(e.name), at);
    // emplace leaves an existing key alone, so an alias used twice stays with the earlier entry.
    for (const std::string& a : e.aliases) by_alias().emplace(lower(a), at);
}

void qv_names_clear() {
    std::lock_guard<std::mutex> g(names_mutex());
    registry().clear();
    by_name().clear();
    by_alias().clear();
}

int qv_names_resolve(const char* name, string& official, string& address) {
    // These defaults are what the caller sees on failure: the name as given and no address.
    official = name ? name : "";
    address = "";
    if (!name || !*name) return -1;
    std::string off, addr;
    {
        // The entry is copied out under the lock, and the lock is dropped before the system
        // resolver is asked, so a slow lookup does not hold up other threads.
        std::lock_guard<std::mutex> g(names_mutex());
        const Entry* e = find_registered(name);
        if (e) {
            off = e->name;
            addr = e->address;
        }
    }
    if (!off.empty()) {
        // An entry registered without an address borrows the system's. The registered name stays
        // official, and the call succeeds even if no address is found.
        if (addr.empty()) {
            std::string o2;
            system_resolve(off.c_str(), o2, addr);
        }
        official = off.c_str();
        address = addr.c_str();
        return 0;
    }
    if (system_resolve(name, off, addr) != 0) return -1;
    official = off.c_str();
    address = addr.c_str();
    return 0;
}

void formFullHostname(string& name) {
    if (name.empty()) return;
    string official, address;
    if (qv_names_resolve(name.data(), official, address) == 0 && !official.empty()) name = official;
}

string formFullHostname(const char* name) {
    string s(name);
    formFullHostname(s);
    return s;
}

void adjustHostName(string& name) {
    name.trim();
    while (name.length() > 1 && name[name.length() - 1] == '.') name = name.substr(0, name.length() - 1);
    // Lower-casing comes again after the lookup because the official name arrives in the case it
    // was registered with.
    name.toLower();
    formFullHostname(name);
    name.toLower();
}

// Gives 0 for the same host and 1 otherwise, so it is no sort order. A null on either side counts
// as different.
int qv_hostname_compare(const char* a, const char* b) {
    if (!a || !b) return 1;
    if (strcasecmp(a, b) == 0) return 0;
    string fa(a), fb(b);
    adjustHostName(fa);
    adjustHostName(fb);
    if (strcasecmp(fa.data(), fb.data()) == 0) return 0;
    std::string sa(fa.data()), sb(fb.data());
    // If either name is still short, only the first components count: "a" equals "a.b", while
    // "a.b" and "a.c" differ.
    if (sa.find('.') == std::string::npos || sb.find('.') == std::string::npos)
        return lower(first_component(sa)) == lower(first_component(sb)) ? 0 : 1;
    return 1;
}
