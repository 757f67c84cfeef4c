// Configuration reader: the global file "Quorv_config", the local file named by LOCAL_CONFIG
// and the administration file named by ADMIN_FILE.
//
// Global and local file (keyword style):
//     # comment to end of line
//     KEYWORD = value          keywords compared without regard to case
//     X = $(NAME)/sub          $(NAME) expands an earlier keyword; $(host) is the short local
//                              host name, $(full_hostname) the full one, $(tilde) the home
//                              directory of the daemon account (QUORV_USER)
//     LIST = a b <backslash>
//            c                 a backslash at the end of a line continues it
// An undefined macro expands to nothing (one warning per name and load); a later definition
// replaces an earlier one; values keep their inner blanks; a value wholly enclosed in double
// quotes loses the quotes; "#" inside double quotes does not start a comment.
// The local file is read after the global file and its keywords override. A local file that
// does not exist is a warning; one that exists but cannot be read, or has a bad line, fails
// the load.
//
// Administration file (stanza style): "name:" in column 1 starts a stanza, which runs to the
// next one; indented "key = value" lines belong to it; the first key may follow the colon on
// the header line. Every stanza needs "type = machine|adapter|class|user|group|network|
// cluster|feature|pool". A stanza named "default" supplies the defaults of its type. Unknown keys warn and
// are ignored. Keyword macros expand in stanza values too.
//
// A load either succeeds completely or leaves the previous configuration in place; the error
// text then names the file and, for a bad line, the line ("<file>, line <n>: <problem>").
// Pointers handed out by a reader stay valid for the reader's lifetime (earlier
// configurations are retired, not freed), so a reload in another thread never pulls a value
// from under its user.
#ifndef QVAPI_CONFIG_READER_H
#define QVAPI_CONFIG_READER_H

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "qvapi/base/string.h"

// One stanza of the administration file.
class ConfigStanza {
public:
    const char* name() const { return name_.c_str(); }
    const char* type() const { return type_.c_str(); }   // lower case, e.g. "machine"
    const char* file() const { return file_.c_str(); }
    int line() const { return line_; }                    // line of the "name:" header
    bool isDefault() const { return name_ == "default"; }

    // The stanza's own keys (lower case) in file order, without "type".
    int keyCount() const { return static_cast<int>(keys_.size()); }
    const char* key(int i) const;
    const char* value(int i) const;

    // Own value of key, or null.
    const char* own(const char* key) const;
    // Own value, else the value in the "default" stanza of the same type, else dflt.
    const char* get(const char* key, const char* dflt = nullptr) const;
    int getInt(const char* key, int dflt) const;
    bool getBool(const char* key, bool dflt) const;       // "true" in any case is true
    std::vector<string> getList(const char* key) const;   // blank-separated words

    // The "default" stanza of this stanza's type (null for a default stanza or none).
    const ConfigStanza* defaults() const { return defaults_; }

private:
    friend class ConfigReader;
    friend struct ConfigParser;
    friend struct ConfigState;
    std::string name_;
    std::string type_;
    std::string file_;
    int line_ = 0;
    std::vector<std::pair<std::string, std::string>> keys_;
    std::vector<int> keyLines_;
    const ConfigStanza* defaults_ = nullptr;
};

class ConfigReader {
public:
    ConfigReader();
    ~ConfigReader();
    ConfigReader(const ConfigReader&) = delete;
    ConfigReader& operator=(const ConfigReader&) = delete;

    // The process-wide reader behind config() and param().
    static ConfigReader& process();

    // Where the global file is: $QUORV_CONFIG when set (even if that file is missing), else
    // /etc/quorv/Quorv_config when it exists, else Quorv_config in the home directory of the
    // daemon account ($QUORV_USER, else the effective user) when it exists. Empty when none
    // exists; then *tried (when given) lists the places looked at.
    static string findGlobalFile(string* tried = nullptr);

    // Read the global file (null: findGlobalFile), its local file and the administration
    // file. True on success (the reload counters go up by one); false leaves the previous
    // configuration and sets errorText().
    bool load(const char* globalFile = nullptr);
    const char* errorText() const;      // "" after a successful load
    bool isLoaded() const;
    int loadCount() const;              // successful loads of this reader
    static int globalConfigCount();     // successful loads of any reader in this process

    // Keywords (names without regard to case).
    const char* value(const char* keyword) const;     // null when undefined
    bool defined(const char* keyword) const;
    string get(const char* keyword, const char* dflt = "") const;
    int getInt(const char* keyword, int dflt) const;  // dflt when undefined or not a number
    long long getLong(const char* keyword, long long dflt) const;
    bool getBool(const char* keyword, bool dflt) const;  // "true" in any case; dflt if undefined
    std::vector<string> getList(const char* keyword) const;
    std::vector<string> keywordNames() const;         // as first spelled, in definition order

    // Stanzas in file order.
    int stanzaCount() const;
    const ConfigStanza* stanza(int index) const;
    // The stanza of that type and name ("default" gives the type's default stanza), or null.
    const ConfigStanza* findStanza(const char* type, const char* name) const;
    // Names of the stanzas of a type in file order, without "default".
    std::vector<string> stanzaNames(const char* type) const;
    // Value of key in stanza (type, name), else in the type's default stanza (also when the
    // named stanza does not exist), else dflt.
    const char* stanzaValue(const char* type, const char* name, const char* key,
                            const char* dflt = nullptr) const;

    // Files read by the last successful load and their modification times.
    int fileCount() const;
    string fileName(int index) const;
    time_t fileTime(int index) const;
    // True when every file read still has the modification time it had when it was read.
    bool isUptoDate() const;
    string globalFile() const;
    string localFile() const;            // empty when LOCAL_CONFIG is not set
    string adminFile() const;            // empty when ADMIN_FILE is not set

    // Warnings of the last successful load (also printed with D_ALWAYS as they arise).
    std::vector<string> warnings() const;

    // Local host name: $QUORV_HOSTNAME when set, else gethostname(); the short form stops at
    // the first dot. The full form is $QUORV_HOSTNAME as given, else the canonical name.
    static string localHostName();
    static string fullHostName();
    // Split a blank-separated text (blanks, tabs, new lines) into words.
    static std::vector<string> splitList(const char* text);

private:
    struct Impl;
    Impl* lib_;
};

// Load the process-wide configuration. program is a name for messages (may be empty); flags
// is unused (0). Returns 0, or -1 after printing the error with D_ALWAYS.
int config(const char* program, int flags);

// Value of a keyword of the process-wide configuration as a malloc'd copy the caller
// releases with free(); null when the keyword is undefined, its value is empty or no
// configuration is loaded.
char* param(const char* keyword);

#endif
