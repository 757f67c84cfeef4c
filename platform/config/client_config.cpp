// The configuration reads of the graphical client (qvapi/client_config.h).
#include "qvapi/client_config.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv_config.h"
#include "qvapi/btree.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"

namespace {

// Gives null for a type without a name here, which select_tree and find_stanza turn into a null
// result.
const char* type_name(int stanzaType)
{
    switch (stanzaType) {
    case QV_STANZA_MACHINE: return "machine";
    case QV_STANZA_ADAPTER: return "adapter";
    case QV_STANZA_CLASS: return "class";
    case QV_STANZA_FEATURE: return "feature";
    case QV_STANZA_GROUP: return "group";
    case QV_STANZA_NETWORK: return "network";
    case QV_STANZA_CLUSTER: return "cluster";
    case QV_STANZA_POOL: return "pool";
    case QV_STANZA_USER: return "user";
    default: return nullptr;
    }
}

// Stanzas of one file sort by their header line, so the tree keeps the file order.
int by_line(void* element, void* key)
{
    // Both arguments are stanzas, because select_tree passes the stanza itself as its key.
    int a = static_cast<const ConfigStanza*>(element)->line();
    int b = static_cast<const ConfigStanza*>(key)->line();
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The names of a resource list "name(count) other(100 mb) third": the words before each
// parenthesis (whose contents may hold blanks), or bare words; each name once.
void resource_names(const char* text, std::vector<string>& names)
{
    // For "name(count) other(100 mb) third" the passes yield name, other and third; the blank
    // inside the second parenthesis is skipped with the rest of the count.
    const char* p = text != nullptr ? text : "";
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        const char* b = p;
        while (*p != '\0' && *p != '(' && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
        string n(std::string(b, static_cast<size_t>(p - b)).c_str());
        // Blanks before a parenthesis are passed over, so "name (2)" gives the single name and its
        // count is not read as a second word.
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '(') {
            while (*p != '\0' && *p != ')')
                p++;
            if (*p == ')')
                p++;
        }
        // The word is empty after trailing blanks or when the text has a parenthesis with no name
        // before it; p has moved on by then, so the loop still ends.
        if (n.empty())
            continue;
        bool seen = false;
        // Names compare without regard to case and the first spelling stays. The caller's vector
        // is not cleared, so names also stay unique across calls that share it, as for the
        // machines in qv_client_cluster.
        for (const string& o : names)
            seen = seen || strcasecmp(o.data(), n.data()) == 0;
        if (!seen)
            names.push_back(n);
    }
}

}  // namespace

string get_userid()
{
    struct passwd pw;
    struct passwd* r = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with a null result when the user id has no entry, so both are checked;
    // either way the name comes back empty.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &r) != 0 || r == nullptr)
        return string();
    return string(pw.pw_name);
}

// Returns the first line without surrounding blanks as a strdup copy that the caller must free, or
// null when the file can't be opened, is empty or starts with a blank line.
char* read_cm_rec(const char* file)
{
    if (file == nullptr || *file == '\0')
        return nullptr;
    FILE* f = fopen(file, "r");
    if (f == nullptr)
        return nullptr;
    // fgets keeps one byte for the terminator, so at most 1024 characters of the line are used.
    char line[1025];
    char* got = fgets(line, sizeof line, f);
    fclose(f);
    if (got == nullptr)
        return nullptr;
    char* b = line;
    while (*b == ' ' || *b == '\t')
        b++;
    size_t n = strlen(b);
    while (n > 0 && (b[n - 1] == '\n' || b[n - 1] == '\r' || b[n - 1] == ' ' || b[n - 1] == '\t'))
        b[--n] = '\0';
    return n == 0 ? nullptr : strdup(b);
}

// Null means the configuration isn't loaded or the type has no name; a type without stanzas gives
// an empty tree. The caller owns the tree, while the elements are the reader's own stanzas, not
// copies.
BTree* select_tree(int stanzaType)
{
    ConfigReader& c = ConfigReader::process();
    const char* type = type_name(stanzaType);
    if (!c.isLoaded() || type == nullptr)
        return nullptr;
    BTree* tree = new BTree(64, 32, 32, by_line);
    BT_Path path(tree);
    for (int i = 0; i < c.stanzaCount(); i++) {
        const ConfigStanza* st = c.stanza(i);
        if (st == nullptr || strcmp(st->type(), type) != 0)
            continue;
        void* key = const_cast<ConfigStanza*>(st);
        if (path.locate_value(key) == nullptr)
            path.insert_element(key);
    }
    return tree;
}

const ConfigStanza* find_stanza(const char* name, int stanzaType)
{
    ConfigReader& c = ConfigReader::process();
    const char* type = type_name(stanzaType);
    if (!c.isLoaded() || type == nullptr || name == nullptr)
        return nullptr;
    return c.findStanza(type, name);
}

// A null user reads the "default" stanza. The group is emptied before any check, so a return of -1
// leaves no old name behind.
int get_user_group(const char* user, string& group)
{
    ConfigReader& c = ConfigReader::process();
    group = string();
    if (!c.isLoaded())
        return -1;
    const char* g = c.stanzaValue("user", user != nullptr ? user : "default", "default_group", nullptr);
    if (g == nullptr || *g == '\0')
        return -1;
    group = string(g);
    return 0;
}

bool qv_client_cluster(QvClientCluster& out)
{
    out = QvClientCluster();
    ConfigReader& c = ConfigReader::process();
    if (!c.isLoaded())
        return false;
    // Alternates wait here and are appended after the loop, so primaries come first whatever the
    // file order: machines a (alt), b (true), c (alt) give b, a, c.
    std::vector<string> alternates;
    for (const string& n : c.stanzaNames("machine")) {
        const ConfigStanza* st = c.findStanza("machine", n.data());
        // Another cluster's machines are not this cluster's.
        if (st == nullptr || qv_is_remote_machine(n))
            continue;
        out.machines.push_back(n);
        string cm(st->get("central_manager", "false"));
        cm.toLower();
        if (cm == "true")
            out.central_managers.push_back(n);
        else if (cm == "alt")
            alternates.push_back(n);
        if (st->getBool("schedd_host", false))
            out.schedd_hosts.push_back(n);
        resource_names(st->get("resources", ""), out.machine_resources);
    }
    out.central_managers.insert(out.central_managers.end(), alternates.begin(), alternates.end());
    out.cm_port = c.getInt("CM_PORT", 9614);
    out.master = c.get("MASTER", "");
    // Upper-casing first lets "backfill" match; an unset or unknown type is reported as
    // QV_DEFAULT.
    string type = c.get("SCHEDULER_TYPE", "");
    type.toUpper();
    out.scheduler_type = (type == "GANG" || type == "BACKFILL" || type == "API") ? type : string("QV_DEFAULT");
    out.resource_use_report = c.getBool("RESOURCE_USE_REPORT", true) ? 1 : 0;
    int mode = c.getInt("CONSUMABLE_CPUS_MODE", 0);
    // Modes outside 0 to 2 fall back to 0, so a configured 3 is reported as 0.
    out.consumable_cpus_mode = (mode >= 0 && mode <= 2) ? mode : 0;
    out.security_mechanism = c.get("SECURITY_MECHANISM", "");
    out.dce_enabled = c.getBool("DCE_ENABLEMENT", false) ? 1 : 0;
    string dir = c.get("CM_RECORD_DIR", "");
    if (!dir.empty())
        out.cm_record_file = dir + "/Quorv_CM";
    resource_names(c.value("FLOATING_RESOURCES"), out.floating_resources);
    out.administrators = c.getList("QUORV_ADMIN");
    return true;
}
