// Configuration reader: keyword files (global and local) and the stanza-style administration
// file. See qvapi/config_reader.h for the syntax.
#include "qvapi/config_reader.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <netdb.h>
#include <strings.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "qvapi/base/dprintf.h"

namespace {

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char may
// hold.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    // A string of blanks alone moves b up to e and gives an empty result.
    return s.substr(b, e - b);
}

// A value wholly enclosed in one pair of double quotes loses them.
std::string unquote(const std::string& v) {
    // The size test keeps a lone quote from counting as both ends. The next quote after the first
    // must be the last character, so "a b" loses its quotes while "a" "b" stays as written.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"' &&
        v.find('"', 1) == v.size() - 1)
        return v.substr(1, v.size() - 2);
    return v;
}

// Names consist of letters, digits, underscore, dot and hyphen. An empty name or one with a blank
// inside is refused, which catches lines such as "MY KEY = 1".
bool validName(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '_' || c == '.' || c == '-')) return false;
    }
    return true;
}

// The whole text must be one number, with blanks allowed around it. Base 0 accepts C notation:
// "0x10" is 16 and "010" is 8. "10k", an empty text, null and a value that overflows long long
// give false and leave out untouched, so callers can fall back to their default.
bool parseInt(const char* s, long long& out) {
    if (!s) return false;
    while (isBlank(*s)) ++s;
    if (!*s) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 0);
    if (errno != 0 || end == s) return false;
    while (isBlank(*end)) ++end;
    if (*end) return false;
    out = v;
    return true;
}

// The word "true" in any letter case is the one accepted spelling; "yes", "1" and null are false.
bool isTrue(const char* s) { return s && strcasecmp(trim(s).c_str(), "true") == 0; }

std::vector<string> split(const char* text) {
    std::vector<string> out;
    if (!text) return out;
    const char* p = text;
    while (*p) {
        while (*p && isBlank(*p)) ++p;
        const char* b = p;
        while (*p && !isBlank(*p)) ++p;
        if (p > b) out.emplace_back(b, static_cast<int>(p - b));
    }
    return out;
}

// An empty user means the effective user of the process. An unknown user, a failed lookup or a
// missing home directory gives an empty string.
std::string homeOf(const std::string& user) {
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when it has no limit to suggest; 16384 bytes are used then.
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = user.empty() ? getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res)
                          : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc != 0 || !res || !res->pw_dir) return std::string();
    return res->pw_dir;
}

// QUORV_HOSTNAME takes precedence over the system's name, so one machine can run under another
// name. An empty variable counts as not set.
std::string rawHostName() {
    const char* env = std::getenv("QUORV_HOSTNAME");
    if (env && *env) return env;
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return std::string();
    // gethostname need not terminate a name it had to cut, so the last byte is set here.
    buf[sizeof buf - 1] = '\0';
    return buf;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Counts successful loads of all readers together. Each reader has its own mutex, which does not
// cover this counter, so it is atomic.
std::atomic<int> g_configCount{0};

// Keys each stanza type knows besides "type".
const std::map<std::string, std::set<std::string>>& knownKeys() {
    // adminFile() looks up a stanza's type here with at(), which throws for a missing entry, so a
    // type added to its list of types needs an entry here as well. A key missing from its type's
    // set is dropped with a warning and does not fail the load.
    static const std::map<std::string, std::set<std::string>> table = {
        {"machine",
         {"central_manager", "schedd_host", "schedd_runs_here", "startd_runs_here", "submit_only",
          "address", "alias", "class", "feature", "pool_list", "adapter_stanzas", "max_starters",
          "machine_mode", "speed", "cpu_speed_scale", "max_jobs_scheduled",
          "reservation_permitted", "resources", "name_server", "dce_host_name",
          "master_node_exclusive", "machine_list_only", "max_dstg_starters", "prestarted_starters",
          "arch", "opsys", "cluster", "comment"}},
        {"adapter",
         {"adapter_name", "network_type", "interface_address", "interface_name",
          "interface_netmask", "multilink_address", "multilink_list", "switch_node_number",
          "device_driver_name", "logical_id", "adapter_type", "port_number", "physnet", "comment"}},
        {"class",
         {"class_comment", "admin", "include_users", "exclude_users", "include_groups",
          "exclude_groups", "max_processors", "max_node", "max_total_tasks", "maxjobs",
          "max_jobs", "priority", "nice", "wall_clock_limit", "job_cpu_limit", "cpu_limit",
          "core_limit", "data_limit", "file_limit", "rss_limit", "stack_limit", "as_limit",
          "nproc_limit", "memlock_limit", "locks_limit", "nofile_limit", "ckpt_dir",
          "ckpt_time_limit", "default_resources", "node_resources", "exclude_bg",
          "include_bg", "allow_scale_across_jobs", "allow_scale_across", "default_node_resources",
          "max_protocol_instances", "total_tasks",
          "comment"}},
        {"user",
         {"default_class", "default_group", "maxjobs", "maxidle", "maxqueued", "max_processors",
          "max_node", "max_total_tasks", "total_tasks", "priority", "max_reservations",
          "max_reservation_duration", "account", "fair_shares", "comment"}},
        {"group",
         {"admin", "include_users", "exclude_users", "maxjobs", "maxidle", "maxqueued",
          "max_processors", "max_node", "max_total_tasks", "total_tasks", "priority",
          "max_reservations", "max_reservation_duration", "fair_shares", "comment"}},
        {"network",
         {"network_type", "network_id", "adapter_stanzas", "vipserver_host", "vip_pool", "vip_netmask", "comment"}},
        {"feature", {"comment"}},
        {"pool", {"comment"}},
        {"cluster",
         {"local", "inbound_hosts", "outbound_hosts", "inbound_schedd_port",
          "secure_schedd_port", "secure_cm_port", "secure_startd_port", "allow_remote_root", "cluster_user_mapper",
          "ssl_cipher_list", "multicluster_security",
          "ssl_certificate_file", "ssl_key_file", "ssl_ca_file", "main_scale_across_cluster",
          "allow_scale_across_jobs", "include_users", "exclude_users", "include_groups",
          "exclude_groups", "include_classes", "exclude_classes", "comment"}},
    };
    return table;
}

// A redefinition replaces the value but leaves the spelling and the position of the first one.
struct Keyword {
    std::string spelling;  // as first written
    std::string value;
};

struct FileStamp {
    std::string path;
    struct timespec mtime;
};

}  // namespace

// One complete configuration, built by a load and never changed afterwards.
struct ConfigState {
    std::vector<Keyword> keywords;
    // Holds positions, not pointers, because keywords may move its elements when it grows.
    std::map<std::string, size_t> index;  // upper-case name -> keywords[]
    // Each stanza is allocated on its own, so its address stays fixed while the vector grows;
    // defaults_ and the pointers given to callers depend on that.
    std::vector<std::unique_ptr<ConfigStanza>> stanzas;
    // Holds the files that were read. A local file that did not exist is named in localFile but
    // has no entry here, and isUptoDate() uses that difference.
    std::vector<FileStamp> files;
    std::vector<std::string> warnings;
    std::string globalFile, localFile, adminFile;

    const Keyword* find(const std::string& name) const {
        auto it = index.find(upper(name));
        return it == index.end() ? nullptr : &keywords[it->second];
    }
    // The last definition wins. Since load() reads the local file after the global one into the
    // same state, local values override global ones.
    void define(const std::string& name, const std::string& value) {
        std::string key = upper(name);
        auto it = index.find(key);
        if (it != index.end()) {
            keywords[it->second].value = value;
        } else {
            index[key] = keywords.size();
            keywords.push_back(Keyword{name, value});
        }
    }
    // Both comparisons are exact. Types are stored in lower case, so callers must lower theirs
    // first; stanza names keep their case, and "Node1" does not match "node1".
    const ConfigStanza* findStanza(const std::string& type, const std::string& name) const {
        for (const auto& s : stanzas)
            if (s->type_ == type && s->name_ == name) return s.get();
        return nullptr;
    }
};

// The parsing work of one load.
struct ConfigParser {
    ConfigState& st;
    std::string error;
    // Names already warned about in this load, so a macro used on many lines is reported once.
    std::set<std::string> warnedMacros;

    explicit ConfigParser(ConfigState& s) : st(s) {}

    // Logs the text and keeps it for ConfigReader::warnings(); the load goes on.
    void warn(const std::string& text) {
        st.warnings.push_back(text);
        dprintfx(D_ALWAYS, "%s\n", text.c_str());
    }
    static std::string where(const std::string& file, int line) {
        return file + ", line " + std::to_string(line) + ": ";
    }
    // Returns false so that a parsing step can record the error and leave in one statement.
    bool fail(const std::string& file, int line, const std::string& text) {
        error = where(file, line) + text;
        return false;
    }

    struct Line {
        int number;       // line where the logical line starts
        bool column1;     // its first character is not blank
        std::string text; // comments removed, continuations joined, trailing blanks removed
    };

    // Read a file into logical lines. errnoOut is set when it cannot be opened.
    static bool readLines(const std::string& path, std::vector<Line>& out, int& errnoOut) {
        // A failed stream open need not set errno, so it is cleared first and a value still zero
        // afterwards is reported as ENOENT.
        errno = 0;
        std::ifstream in(path);
        if (!in) {
            errnoOut = errno ? errno : ENOENT;
            return false;
        }
        std::string phys;
        int number = 0;
        bool continuing = false;
        while (std::getline(in, phys)) {
            ++number;
            // Strip the comment ("#" outside double quotes).
            bool quoted = false;
            // Quotes are tracked within one physical line: X = "a#b" # note keeps "a#b" and loses
            // the note. An unclosed quote does not carry over to the next line.
            size_t cut = phys.size();
            for (size_t i = 0; i < phys.size(); ++i) {
                if (phys[i] == '"') quoted = !quoted;
                else if (phys[i] == '#' && !quoted) { cut = i; break; }
            }
            std::string text = phys.substr(0, cut);
            while (!text.empty() && isBlank(text.back())) text.pop_back();
            // Tested after the comment and trailing blanks are gone, so a backslash followed by a
            // comment still continues the line.
            bool more = !text.empty() && text.back() == '\\';
            if (more) text.pop_back();
            if (continuing) {
                size_t b = 0;
                while (b < text.size() && isBlank(text[b])) ++b;
                // Leading blanks of a continuation are dropped, but blanks before the backslash
                // stay. "A = 1 \" followed by "   2" becomes "A = 1 2".
                out.back().text += text.substr(b);
            } else {
                // Taken from the raw line, because adminFile() tells headers from keys by this
                // first character. A joined line keeps the flag and number of its first part.
                bool col1 = !phys.empty() && !isBlank(phys[0]);
                out.push_back(Line{number, col1, text});
            }
            continuing = more;
        }
        // Drop lines that hold nothing.
        std::vector<Line> kept;
        // Done after joining, since a line holding just a backslash is empty at first and gets its
        // text from the line that follows.
        for (auto& l : out)
            if (!trim(l.text).empty()) kept.push_back(std::move(l));
        out.swap(kept);
        return true;
    }

    // The account comes from the QUORV_USER keyword, then from the environment variable, then from
    // the effective user. The keyword counts only if it is defined before the line that uses
    // $(tilde).
    std::string tildeValue(const std::string& file, int line) {
        std::string user;
        if (const Keyword* k = st.find("QUORV_USER")) user = trim(k->value);
        if (user.empty()) {
            const char* env = std::getenv("QUORV_USER");
            if (env) user = env;
        }
        std::string home = homeOf(user);
        // insert().second is true the first time, which limits this to one warning per load. The
        // \x01 prefix keeps the entry apart from the upper-case macro names expand() puts in the
        // same set.
        if (home.empty() && warnedMacros.insert("\x01tilde").second)
            warn(where(file, line) + "$(tilde): no home directory for the daemon account \"" +
                 user + "\"");
        return home;
    }

    // Expand $(NAME) macros from the keywords defined so far.
    std::string expand(const std::string& text, const std::string& file, int line) {
        // Expansion happens as each line is read. With A = x, then B = $(A)/y, then A = z, B stays
        // "x/y". A macro naming a keyword that is defined further down expands to nothing.
        std::string out;
        size_t i = 0;
        while (i < text.size()) {
            if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
                // Without a closing parenthesis the "$(" is ordinary text and is copied as it
                // stands.
                size_t close = text.find(')', i + 2);
                if (close != std::string::npos) {
                    std::string name = trim(text.substr(i + 2, close - i - 2));
                    std::string lname = lower(name);
                    // The built-in names are tested before the keywords, so a keyword called HOST
                    // does not change $(host).
                    if (lname == "host") {
                        out += ConfigReader::localHostName().data();
                    } else if (lname == "full_hostname") {
                        out += ConfigReader::fullHostName().data();
                    } else if (lname == "tilde") {
                        out += tildeValue(file, line);
                    } else if (const Keyword* k = st.find(name)) {
                        // Inserted without another scan: the stored value was expanded when it was
                        // defined, so a keyword that refers to itself cannot loop.
                        out += k->value;
                    } else if (warnedMacros.insert(upper(name)).second) {
                        warn(where(file, line) + "macro $(" + name +
                             ") is not defined; it expands to nothing");
                    }
                    i = close + 1;
                    continue;
                }
            }
            out += text[i++];
        }
        return out;
    }

    bool stamp(const std::string& path) {
        struct stat sb;
        FileStamp f{path, {0, 0}};
        // If stat fails the time stays zero, and isUptoDate() will then normally see a difference.
        if (::stat(path.c_str(), &sb) == 0) f.mtime = sb.st_mtim;
        st.files.push_back(f);
        return true;
    }

    // Keyword file. missing is set (and true returned) when it does not exist and missingOk.
    bool keywordFile(const std::string& path, bool missingOk, bool* missing) {
        // Definitions go straight into the state, so an error halfway leaves it partly filled;
        // load() then discards that state.
        std::vector<Line> lines;
        int err = 0;
        if (!readLines(path, lines, err)) {
            // Absence alone is tolerated. A local file that exists but cannot be opened, for
            // example for lack of permission, is an error.
            if (missingOk && err == ENOENT) {
                if (missing) *missing = true;
                return true;
            }
            error = "cannot read the configuration file \"" + path + "\": " + std::strerror(err);
            return false;
        }
        stamp(path);
        for (const Line& l : lines) {
            // The first "=" separates name and value, so "OPTS = a=b" defines OPTS as "a=b".
            size_t eq = l.text.find('=');
            if (eq == std::string::npos)
                return fail(path, l.number, "expected \"KEYWORD = value\": \"" + trim(l.text) + "\"");
            std::string name = trim(l.text.substr(0, eq));
            if (!validName(name))
                return fail(path, l.number, "bad keyword name \"" + name + "\"");
            // Quotes come off last, after macros are expanded and outer blanks trimmed. Macros
            // inside quotes are therefore expanded, and blanks inside them survive: X = " a "
            // keeps both blanks.
            std::string value = unquote(trim(expand(trim(l.text.substr(eq + 1)), path, l.number)));
            st.define(name, value);
        }
        return true;
    }

    // Administration file.
    bool adminFile(const std::string& path) {
        // A line starting in column 1 opens a stanza and an indented line adds a key to it. The
        // open stanza is held in cur until finish() checks it and moves it into the state. The
        // first syntax error ends the parse.
        std::vector<Line> lines;
        int err = 0;
        if (!readLines(path, lines, err)) {
            error = "cannot read the administration file \"" + path + "\" (ADMIN_FILE): " +
                    std::strerror(err);
            return false;
        }
        stamp(path);
        const std::set<std::string> types = {"machine", "adapter", "class", "user", "group",
                                              "network", "cluster", "feature", "pool"};
        // Null until the first header, which is how an indented line outside any stanza is
        // recognized.
        std::unique_ptr<ConfigStanza> cur;
        std::string typeSeen;  // value of type in the current stanza

        // Closes the open stanza, if there is one. Keys are checked here and not as they are read,
        // because the type line may come after other keys.
        auto finish = [&]() -> bool {
            if (!cur) return true;
            if (cur->type_.empty())
                return fail(path, cur->line_, "stanza \"" + cur->name_ + "\" has no type");
            const auto& known = knownKeys().at(cur->type_);
            // Known keys and their line numbers are filtered in step: entry i of keyLines_ must go
            // on describing entry i of keys_.
            std::vector<std::pair<std::string, std::string>> keys;
            std::vector<int> keyLines;
            for (size_t i = 0; i < cur->keys_.size(); ++i) {
                if (!known.count(cur->keys_[i].first)) {
                    warn(where(path, cur->keyLines_[i]) + "unknown key \"" + cur->keys_[i].first +
                         "\" in " + cur->type_ + " stanza \"" + cur->name_ + "\" is ignored");
                    continue;
                }
                keys.push_back(cur->keys_[i]);
                keyLines.push_back(cur->keyLines_[i]);
            }
            cur->keys_.swap(keys);
            cur->keyLines_.swap(keyLines);
            // A repeated stanza is merged into the earlier one. If the first sets nice and
            // priority and the second sets priority, the result has the old nice and the new
            // priority.
            for (auto& s : st.stanzas) {
                if (s->type_ == cur->type_ && s->name_ == cur->name_) {
                    warn(where(path, cur->line_) + cur->type_ + " stanza \"" + cur->name_ +
                         "\" repeats the one at line " + std::to_string(s->line_) +
                         "; its keys replace the earlier ones");
                    for (size_t i = 0; i < cur->keys_.size(); ++i) setKey(*s, cur->keys_[i].first,
                                                                          cur->keys_[i].second,
                                                                          cur->keyLines_[i]);
                    cur.reset();
                    return true;
                }
            }
            // The move leaves cur null, so nothing is stored twice.
            st.stanzas.push_back(std::move(cur));
            return true;
        };

        // Handles one "key = value" pair; the value is the rest of the line. It writes to cur, so
        // a stanza must be open.
        auto keyValue = [&](const std::string& text, int number) -> bool {
            size_t eq = text.find('=');
            if (eq == std::string::npos)
                return fail(path, number, "expected \"key = value\": \"" + trim(text) + "\"");
            std::string key = lower(trim(text.substr(0, eq)));
            if (!validName(key)) return fail(path, number, "bad key name \"" + key + "\"");
            std::string value = unquote(trim(expand(trim(text.substr(eq + 1)), path, number)));
            // The type goes into type_ and not into keys_, so it is not among the enumerated keys;
            // own("type") still answers it. Repeating the same type is accepted, a different one
            // is an error.
            if (key == "type") {
                std::string t = lower(value);
                if (!types.count(t))
                    return fail(path, number, "unknown stanza type \"" + value + "\" in stanza \"" +
                                                  cur->name_ + "\"");
                if (!cur->type_.empty() && cur->type_ != t)
                    return fail(path, number, "stanza \"" + cur->name_ + "\" has two types (\"" +
                                                  cur->type_ + "\" and \"" + t + "\")");
                cur->type_ = t;
                return true;
            }
            setKey(*cur, key, value, number);
            return true;
        };

        for (const Line& l : lines) {
            if (l.column1) {
                // A new header is what ends the stanza before it, so that one is completed first.
                if (!finish()) return false;
                size_t colon = l.text.find(':');
                size_t eq = l.text.find('=');
                // The colon must come before any "=". "path = a:b" in column 1 is therefore
                // refused and not taken for a stanza named "path = a".
                if (colon == std::string::npos || (eq != std::string::npos && eq < colon))
                    return fail(path, l.number, "expected a stanza header \"name:\": \"" +
                                                    trim(l.text) + "\"");
                std::string name = trim(l.text.substr(0, colon));
                if (name.empty() || name.find_first_of(" \t") != std::string::npos)
                    return fail(path, l.number, "bad stanza name \"" + name + "\"");
                cur.reset(new ConfigStanza);
                cur->name_ = name;
                cur->file_ = path;
                cur->line_ = l.number;
                // A first pair may share the header line: "node1: type = machine" opens node1 and
                // sets its type.
                std::string rest = trim(l.text.substr(colon + 1));
                if (!rest.empty() && !keyValue(rest, l.number)) return false;
            } else {
                if (!cur)
                    return fail(path, l.number, "\"" + trim(l.text) + "\" is outside any stanza");
                if (!keyValue(trim(l.text), l.number)) return false;
            }
        }
        // No header follows the last stanza, so it is closed here. Defaults are linked after that,
        // which lets a default stanza stand anywhere in the file, even after the stanzas that use
        // it.
        if (!finish()) return false;
        // Link every stanza to the default stanza of its type.
        for (auto& s : st.stanzas)
            if (!s->isDefault()) s->defaults_ = st.findStanza(s->type_, "default");
        return true;
    }

    // Replaces an existing key in place, with the line it now comes from, or appends to both
    // vectors so that they keep the same length. The comparison is exact; callers pass keys in
    // lower case.
    static void setKey(ConfigStanza& s, const std::string& key, const std::string& value, int line) {
        for (size_t i = 0; i < s.keys_.size(); ++i) {
            if (s.keys_[i].first == key) {
                s.keys_[i].second = value;
                s.keyLines_[i] = line;
                return;
            }
        }
        s.keys_.emplace_back(key, value);
        s.keyLines_.push_back(line);
    }
};

// ---------------------------------------------------------------------------------------------
// ConfigStanza

const char* ConfigStanza::key(int i) const {
    // An index out of range gives null, here and in value().
    return (i >= 0 && i < keyCount()) ? keys_[static_cast<size_t>(i)].first.c_str() : nullptr;
}

const char* ConfigStanza::value(int i) const {
    return (i >= 0 && i < keyCount()) ? keys_[static_cast<size_t>(i)].second.c_str() : nullptr;
}

// Looks in this stanza alone, without its defaults. Stored keys are lower case, so the asked name
// is lowered first. A key set to nothing gives "", which differs from the null of an absent key.
const char* ConfigStanza::own(const char* k) const {
    if (!k) return nullptr;
    std::string lk = lower(k);
    if (lk == "type") return type_.c_str();
    for (const auto& kv : keys_)
        if (kv.first == lk) return kv.second.c_str();
    return nullptr;
}

// The order is this stanza, the default stanza of its type, then dflt. A key set to an empty value
// here counts as found and hides the default stanza's value.
const char* ConfigStanza::get(const char* k, const char* dflt) const {
    if (const char* v = own(k)) return v;
    if (defaults_)
        if (const char* v = defaults_->own(k)) return v;
    return dflt;
}

// dflt covers an absent key and also a value that is not a whole number, such as "unlimited".
int ConfigStanza::getInt(const char* k, int dflt) const {
    long long v;
    return parseInt(get(k), v) ? static_cast<int>(v) : dflt;
}

// dflt applies to an absent key alone; a present value other than "true" is false even when dflt
// is true.
bool ConfigStanza::getBool(const char* k, bool dflt) const {
    const char* v = get(k);
    return v ? isTrue(v) : dflt;
}

std::vector<string> ConfigStanza::getList(const char* k) const { return split(get(k)); }

// ---------------------------------------------------------------------------------------------
// ConfigReader

struct ConfigReader::Impl {
    // Guards the members below. The states that current points to are read without it, since they
    // no longer change once published.
    mutable std::mutex mu;
    ConfigState* current = nullptr;
    // Replaced states are kept until the reader is destroyed, because callers may still hold text
    // or stanza pointers from them. Each successful load therefore adds one.
    std::vector<std::unique_ptr<ConfigState>> states;  // current and retired ones
    std::string error;
    int loads = 0;

    // The current state under the lock; states are never changed after a load, and never
    // freed before the reader, so the pointer stays usable after the lock is released.
    const ConfigState* cur() const {
        std::lock_guard<std::mutex> g(mu);
        return current;
    }
};

ConfigReader::ConfigReader() : lib_(new Impl) {}

ConfigReader::~ConfigReader() { delete lib_; }

ConfigReader& ConfigReader::process() {
    // Reachable for the whole life of the process and never destroyed, so threads that still
    // run during exit can keep reading.
    static ConfigReader* reader = new ConfigReader;
    return *reader;
}

// Searches in order: $QUORV_CONFIG, the file under /etc, then the daemon account's home directory.
// When nothing is found the result is empty and tried lists the places for the error message.
string ConfigReader::findGlobalFile(string* tried) {
    std::string list;
    const char* env = std::getenv("QUORV_CONFIG");
    // A path from the environment is returned without a check that it exists. A wrong one makes
    // load() fail on that path; the other places are not searched instead.
    if (env && *env) {
        if (tried) *tried = (std::string("$QUORV_CONFIG=") + env).c_str();
        return string(env);
    }
    std::string etc = "/etc/quorv/Quorv_config";
#ifdef QV_TEST_PATHS
    // Test builds keep absolute outside paths inside the build tree.
    etc = std::string(QV_TEST_TREE) + etc;
#endif
    list = "$QUORV_CONFIG (not set), " + etc;
    if (fileExists(etc)) return string(etc.c_str());
    const char* user = std::getenv("QUORV_USER");
    // Without QUORV_USER the empty name makes homeOf() use the effective user. The keyword of that
    // name cannot help here, as no file has been read yet.
    std::string home = homeOf(user ? user : "");
    if (!home.empty()) {
        std::string p = home + "/Quorv_config";
        list += ", " + p;
        if (fileExists(p)) return string(p.c_str());
    }
    if (tried) *tried = list.c_str();
    return string();
}

// Builds a new state on the side and publishes it once all files are parsed. If a step fails, the
// configuration loaded earlier stays current and errorText() tells why. A null or empty path
// starts the search of findGlobalFile().
bool ConfigReader::load(const char* globalPath) {
    std::unique_ptr<ConfigState> st(new ConfigState);
    ConfigParser p(*st);
    std::string global;
    if (globalPath && *globalPath) {
        global = globalPath;
    } else {
        string tried;
        string found = findGlobalFile(&tried);
        if (found.empty()) {
            std::lock_guard<std::mutex> g(lib_->mu);
            lib_->error = std::string("cannot find the configuration file Quorv_config (looked at ") +
                          tried.data() + ")";
            return false;
        }
        global = found.data();
    }
    st->globalFile = global;

    bool ok = p.keywordFile(global, false, nullptr);
    if (ok) {
        // Looked up after the whole global file is read, so the last LOCAL_CONFIG in it counts. A
        // LOCAL_CONFIG set inside the local file is not followed.
        if (const Keyword* k = st->find("LOCAL_CONFIG")) {
            std::string local = trim(k->value);
            if (!local.empty()) {
                st->localFile = local;
                bool missing = false;
                ok = p.keywordFile(local, true, &missing);
                if (ok && missing)
                    p.warn("the local configuration file \"" + local +
                           "\" (LOCAL_CONFIG) does not exist; only " + global + " is used");
            }
        }
    }
    if (ok) {
        // Looked up after the local file, which can therefore name another administration file.
        // With none named, the load succeeds without stanzas.
        const Keyword* k = st->find("ADMIN_FILE");
        std::string admin = k ? trim(k->value) : std::string();
        if (!admin.empty()) {
            st->adminFile = admin;
            ok = p.adminFile(admin);
        } else {
            p.warn("No ADMIN_FILE specified in " + global + "; there are no stanzas");
        }
    }

    // The lock is taken after the file work, so readers are not held up while files are parsed and
    // continue with the old state until the switch.
    std::lock_guard<std::mutex> g(lib_->mu);
    if (!ok) {
        lib_->error = p.error;
        return false;
    }
    lib_->error.clear();
    // The raw pointer must be taken before the move below, which leaves st null.
    lib_->current = st.get();
    lib_->states.push_back(std::move(st));
    ++lib_->loads;
    ++g_configCount;
    return true;
}

// The text belongs to the reader and the next load() replaces it, so a caller that wants to keep
// it must copy it. It is empty after a successful load.
const char* ConfigReader::errorText() const {
    std::lock_guard<std::mutex> g(lib_->mu);
    return lib_->error.c_str();
}

bool ConfigReader::isLoaded() const { return lib_->cur() != nullptr; }

int ConfigReader::loadCount() const {
    std::lock_guard<std::mutex> g(lib_->mu);
    return lib_->loads;
}

int ConfigReader::globalConfigCount() { return g_configCount.load(); }

// Null means undefined or nothing loaded; a keyword defined as empty gives "". The pointer stays
// valid across later loads but goes on showing the value of the state it came from.
const char* ConfigReader::value(const char* keyword) const {
    const ConfigState* st = lib_->cur();
    if (!st || !keyword) return nullptr;
    const Keyword* k = st->find(keyword);
    return k ? k->value.c_str() : nullptr;
}

bool ConfigReader::defined(const char* keyword) const { return value(keyword) != nullptr; }

// dflt replaces an undefined keyword, not an empty one. A null dflt gives an empty string.
string ConfigReader::get(const char* keyword, const char* dflt) const {
    const char* v = value(keyword);
    return string(v ? v : (dflt ? dflt : ""));
}

// parseInt() refuses null, so undefined, empty and malformed values all end in dflt.
int ConfigReader::getInt(const char* keyword, int dflt) const {
    long long v;
    return parseInt(value(keyword), v) ? static_cast<int>(v) : dflt;
}

long long ConfigReader::getLong(const char* keyword, long long dflt) const {
    long long v;
    return parseInt(value(keyword), v) ? v : dflt;
}

bool ConfigReader::getBool(const char* keyword, bool dflt) const {
    const char* v = value(keyword);
    // As with stanzas, a defined keyword other than "true" is false, including one defined as
    // empty; dflt is for undefined keywords.
    return v ? isTrue(v) : dflt;
}

std::vector<string> ConfigReader::getList(const char* keyword) const { return split(value(keyword)); }

// Names come in the order of first definition and in the spelling used there.
std::vector<string> ConfigReader::keywordNames() const {
    std::vector<string> out;
    if (const ConfigState* st = lib_->cur())
        for (const Keyword& k : st->keywords) out.emplace_back(k.spelling.c_str());
    return out;
}

int ConfigReader::stanzaCount() const {
    const ConfigState* st = lib_->cur();
    return st ? static_cast<int>(st->stanzas.size()) : 0;
}

// The index follows the order in which the stanzas were first stored. Each call takes the state
// current at that moment, so a load between stanzaCount() and this call can change what an index
// refers to.
const ConfigStanza* ConfigReader::stanza(int index) const {
    const ConfigState* st = lib_->cur();
    if (!st || index < 0 || index >= static_cast<int>(st->stanzas.size())) return nullptr;
    return st->stanzas[static_cast<size_t>(index)].get();
}

// The type may be given in any case; the name must match exactly.
const ConfigStanza* ConfigReader::findStanza(const char* type, const char* name) const {
    const ConfigState* st = lib_->cur();
    if (!st || !type || !name) return nullptr;
    return st->findStanza(lower(type), name);
}

std::vector<string> ConfigReader::stanzaNames(const char* type) const {
    std::vector<string> out;
    const ConfigState* st = lib_->cur();
    if (!st || !type) return out;
    std::string t = lower(type);
    // Default stanzas are left out, since they supply values and are not entries of their own.
    // stanzaCount() and stanza() do include them.
    for (const auto& s : st->stanzas)
        if (s->type_ == t && !s->isDefault()) out.emplace_back(s->name());
    return out;
}

// A named stanza that exists answers through get(), defaults included. If the name is null or
// unknown, the default stanza of the type is asked directly, so an unlisted user still gets the
// defaults for users.
const char* ConfigReader::stanzaValue(const char* type, const char* name, const char* key,
                                      const char* dflt) const {
    const ConfigState* st = lib_->cur();
    if (!st || !type || !key) return dflt;
    std::string t = lower(type);
    if (name)
        if (const ConfigStanza* s = st->findStanza(t, name)) return s->get(key, dflt);
    if (const ConfigStanza* d = st->findStanza(t, "default"))
        if (const char* v = d->own(key)) return v;
    return dflt;
}

int ConfigReader::fileCount() const {
    const ConfigState* st = lib_->cur();
    return st ? static_cast<int>(st->files.size()) : 0;
}

string ConfigReader::fileName(int index) const {
    const ConfigState* st = lib_->cur();
    if (!st || index < 0 || index >= static_cast<int>(st->files.size())) return string();
    return string(st->files[static_cast<size_t>(index)].path.c_str());
}

time_t ConfigReader::fileTime(int index) const {
    const ConfigState* st = lib_->cur();
    if (!st || index < 0 || index >= static_cast<int>(st->files.size())) return 0;
    return st->files[static_cast<size_t>(index)].mtime.tv_sec;
}

// False asks for a reload: nothing is loaded, a file that was read is gone, or its time differs.
bool ConfigReader::isUptoDate() const {
    const ConfigState* st = lib_->cur();
    if (!st) return false;
    for (const FileStamp& f : st->files) {
        struct stat sb;
        if (::stat(f.path.c_str(), &sb) != 0) return false;
        // Tests for a difference and not for a newer time, so putting back an older copy of a file
        // is noticed too. The nanoseconds catch two changes within one second.
        if (sb.st_mtim.tv_sec != f.mtime.tv_sec || sb.st_mtim.tv_nsec != f.mtime.tv_nsec)
            return false;
    }
    // A local file that was missing at load time and has appeared since also counts.
    if (!st->localFile.empty()) {
        bool read = false;
        // A local file without an entry in files was missing when the state was loaded.
        for (const FileStamp& f : st->files) read = read || f.path == st->localFile;
        if (!read && fileExists(st->localFile)) return false;
    }
    return true;
}

string ConfigReader::globalFile() const {
    const ConfigState* st = lib_->cur();
    return st ? string(st->globalFile.c_str()) : string();
}

string ConfigReader::localFile() const {
    const ConfigState* st = lib_->cur();
    return st ? string(st->localFile.c_str()) : string();
}

string ConfigReader::adminFile() const {
    const ConfigState* st = lib_->cur();
    return st ? string(st->adminFile.c_str()) : string();
}

std::vector<string> ConfigReader::warnings() const {
    std::vector<string> out;
    if (const ConfigState* st = lib_->cur())
        for (const std::string& w : st->warnings) out.emplace_back(w.c_str());
    return out;
}

// Cuts at the first dot: "node1.a.b" gives "node1". This is the value of $(host).
string ConfigReader::localHostName() {
    std::string h = rawHostName();
    size_t dot = h.find('.');
    if (dot != std::string::npos) h.resize(dot);
    return string(h.c_str());
}

string ConfigReader::fullHostName() {
    const char* env = std::getenv("QUORV_HOSTNAME");
    if (env && *env) return string(env);  // a simulated machine: no name service lookup
    std::string h = rawHostName();
    // A name that already has a dot is taken as full, which avoids the lookup.
    if (h.find('.') != std::string::npos || h.empty()) return string(h.c_str());
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    // If the lookup fails or has no canonical name, the short name is returned, so callers may get
    // a name without a domain.
    if (getaddrinfo(h.c_str(), nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname) h = res->ai_canonname;
        freeaddrinfo(res);
    }
    return string(h.c_str());
}

std::vector<string> ConfigReader::splitList(const char* text) { return split(text); }

// ---------------------------------------------------------------------------------------------
// Process-wide entry points

int config(const char* program, int flags) {
    ConfigReader& r = ConfigReader::process();
    if (r.load(nullptr)) return 0;
    if (program && *program)
        dprintfx(D_ALWAYS, "%s: %s\n", program, r.errorText());
    else
        dprintfx(D_ALWAYS, "%s\n", r.errorText());
    return -1;
}

// Returns a copy made with strdup, which the caller must free. An empty value gives null just like
// an undefined keyword, unlike ConfigReader::value().
char* param(const char* keyword) {
    const char* v = ConfigReader::process().value(keyword);
    if (!v || !*v) return nullptr;
    return strdup(v);
}
