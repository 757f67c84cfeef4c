// Configuration reader: keyword files, local override, administration file stanzas, errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qvapi/config_reader.h"

namespace {

// A scratch directory that lives as long as the object. If mkdtemp fails, path_ stays empty, and
// the destructor then skips the removal.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qv-config-XXXXXX";
        const char* p = mkdtemp(tmpl);
        if (p) path_ = p;
    }
    ~TempDir() {
        // The error_code overload keeps remove_all from throwing out of a destructor, which would
        // end the test program.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Creates missing parent directories first, so a name like "etc/Quorv_config" works. An
    // existing file is truncated, which the reload tests use to change a configuration in place.
    // The temporary stream closes at the end of its statement, so the text is in the file before
    // the path is returned.
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = file(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p) << text;
        return p;
    }

private:
    std::string path_;
};

// Sets (or clears, for null) an environment variable for the scope of a test.
class EnvVar {
public:
    // The old value is copied because a later setenv or unsetenv may invalidate the pointer getenv
    // returned. had_ keeps "was not set" apart from "was set to an empty string", so the
    // destructor can restore either state.
    EnvVar(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Scopes nest: an EnvVar inside a test puts back the value the fixture had set, and the
    // fixture's own member later puts back the value from outside the test.
    ~EnvVar() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Looks up the effective user id, not $USER or $LOGNAME, so the result does not depend on the
// caller's environment. Without a passwd entry it falls back to "root".
std::string me() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

std::string homeOfMe() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_dir : "";
}

// Maps null to a visible marker. Building a std::string from a null pointer is undefined, so a
// missing value would otherwise break the test program instead of giving a readable mismatch.
std::string str(const char* s) { return s ? s : "<null>"; }

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Searching resumes behind the inserted text, so a replacement that itself contains the pattern is
// not expanded again and the loop ends. The pattern must not be empty: an empty one matches at
// every position.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

bool anyContains(const std::vector<string>& list, const std::string& needle) {
    for (const string& s : list)
        if (std::strstr(s.data(), needle.c_str())) return true;
    return false;
}

// Counts list entries, not occurrences: a warning that holds the needle twice adds one. The tests
// use this to prove that a warning was given exactly once.
int countContaining(const std::vector<string>& list, const std::string& needle) {
    int n = 0;
    for (const string& s : list)
        if (std::strstr(s.data(), needle.c_str())) ++n;
    return n;
}

// Copies the entries into std::string so that EXPECT_EQ can compare a whole list, order included,
// with a literal vector.
std::vector<std::string> words(const std::vector<string>& list) {
    std::vector<std::string> out;
    for (const string& s : list) out.emplace_back(s.data());
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// directory. The fixed host name makes $(host) expand to node7, and clearing the other two
// variables keeps the settings of the person running the tests out. Members are destroyed in
// reverse order, so the environment is restored before the directory goes.
class ConfigReaderTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvVar host{"QUORV_HOSTNAME", "node7"};
    EnvVar user{"QUORV_USER", nullptr};
    EnvVar cfg{"QUORV_CONFIG", nullptr};
};

// Has to pass through fill() before it is written, because @DIR@ and @ME@ are placeholders of this
// test and not macros of the reader. Line order matters here: HOME_DIR stands before the
// QUORV_USER line and HOME_AFTER behind it, and PATHS builds on itself, from empty to "one" to
// "one two".
const char* kGlobal =
    "# global file\n"
    "CONFIG_DIR = @DIR@\n"
    "local_dir  = @DIR@/$(host)\n"              // keywords compared without regard to case
    "SPOOL      = $(LOCAL_DIR)/spool   # trailing comment\n"
    "Log        = $(local_dir)/log\n"
    "SCHEDD_DEBUG = D_SCHEDD D_LOCKING \\\n"
    "               D_FULLDEBUG\n"
    "JOINED     = /a/b\\\n"
    "             /c\n"
    "SCHEDD_INTERVAL = 10\n"
    "SCHEDD_INTERVAL = 20\n"                    // a later definition replaces an earlier one
    "MAIL       = mail  -s   subject\n"         // inner blanks stay
    "COMMENT    = \"has # inside\"   # real comment\n"
    "WHO        = $(host) on $(full_hostname)\n"
    "HOME_DIR   = $(tilde)/x\n"
    "QUORV_USER = @ME@\n"
    "HOME_AFTER = $(tilde)\n"
    "PATHS      = $(PATHS) one\n"               // undefined on first use: empty + warning
    "PATHS      = $(PATHS) two\n"
    "EMPTY      =\n"
    "print_btree_info_schedd = TRUE\n"
    "ADMIN_FILE = $(CONFIG_DIR)/admin\n"
    "LOCAL_CONFIG = $(CONFIG_DIR)/$(host).local\n";

// Has no placeholders, so it is written as it stands. Its $(SPOOL) is a macro for the reader: the
// global DIR/node7/spool becomes DIR/node7/spool-local.
const char* kLocal =
    "# local overrides\n"
    "SPOOL = $(SPOOL)-local\n"                  // sees the global value
    "SCHEDD_INTERVAL = 30\n"
    "LOCAL_ONLY = yes\n";

const char* kAdmin =
    "# administration file\n"
    "default:   type = machine\n"
    "           schedd_host = false\n"
    "           max_starters = 1\n"
    "\n"
    "node1:     type = machine\n"
    "           central_manager = true\n"
    "           schedd_host = true\n"
    "           class = small(2) big(1)\n"
    "           frobnicate = 3\n"                // unknown key: warning, ignored
    "node2:\n"
    "           type = machine\n"
    "           address = 127.0.1.2\n"
    "small:     type = class\n"
    "           class_comment = \"short jobs\"\n"
    "           include_users = alice bob\n"
    "           exclude_users =\n"
    "           max_processors = 4\n"
    "default:   type = class\n"                  // a default stanza after its users still applies
    "           wall_clock_limit = 3600\n"
    "alice:     type = user\n"
    "           default_class = small\n"
    "           default_group = g1\n"
    "default:   type = user\n"
    "           default_class = big\n"
    "           maxjobs = 5\n"
    "g1:        TYPE = Group\n"
    "           admin = alice\n"
    "           include_users = $(host)\n";

// Replaces the test's own placeholders and leaves $(...) alone, since expanding those is what the
// reader is being tested for.
std::string fill(const char* text, const TempDir& dir) {
    std::string s = text;
    replaceAll(s, "@DIR@", dir.path());
    replaceAll(s, "@ME@", me());
    return s;
}

}  // namespace

// Loads the global file with node7.local absent, so the values come from the global text alone.
// This is the baseline for the override test that follows.
TEST_F(ConfigReaderTest, GlobalKeywordsMacrosAndContinuation) {
    std::string global = dir.write("Quorv_config", fill(kGlobal, dir));
    dir.write("admin", kAdmin);
    ConfigReader r;
    ASSERT_TRUE(r.load(global.c_str())) << r.errorText();

    struct Case { const char* keyword; std::string want; };
    const std::string d = dir.path();
    // The two continued lines show how joining works: blanks that begin the continuation are
    // dropped, while a blank before the backslash stays. So "/a/b\" and "   /c" give "/a/b/c", but
    // the SCHEDD_DEBUG words remain separated. WHO repeats node7 because the host name set by the
    // fixture has no domain part.
    const Case cases[] = {
        {"SPOOL", d + "/node7/spool"},       // no local file yet
        {"spool", d + "/node7/spool"},
        {"LOG", d + "/node7/log"},
        {"SCHEDD_DEBUG", "D_SCHEDD D_LOCKING D_FULLDEBUG"},
        {"JOINED", "/a/b/c"},
        {"SCHEDD_INTERVAL", "20"},
        {"MAIL", "mail  -s   subject"},
        {"COMMENT", "has # inside"},
        {"WHO", "node7 on node7"},
        {"HOME_DIR", homeOfMe() + "/x"},     // QUORV_USER not set yet: the effective user
        {"HOME_AFTER", homeOfMe()},
        {"PATHS", "one two"},
        {"EMPTY", ""},
        {"ADMIN_FILE", d + "/admin"},
        {"LOCAL_CONFIG", d + "/node7.local"},
    };
    for (const Case& c : cases) EXPECT_EQ(str(r.value(c.keyword)), c.want) << c.keyword;

    // An undefined keyword gives null, whereas EMPTY in the table above gives an empty string.
    // Callers can tell the two apart.
    EXPECT_EQ(r.value("NOT_THERE"), nullptr);
    EXPECT_TRUE(r.getBool("print_btree_info_schedd", false));
    EXPECT_EQ(r.getInt("SCHEDD_INTERVAL", 0), 20);
    EXPECT_EQ(words(r.getList("SCHEDD_DEBUG")),
              (std::vector<std::string>{"D_SCHEDD", "D_LOCKING", "D_FULLDEBUG"}));
    // The path of the local file is reported even though the file does not exist.
    EXPECT_EQ(r.localFile().data(), d + "/node7.local");
    EXPECT_TRUE(anyContains(r.warnings(), "node7.local"));  // missing local file: warning only
}

TEST_F(ConfigReaderTest, LocalFileOverridesGlobal) {
    std::string global = dir.write("Quorv_config", fill(kGlobal, dir));
    dir.write("admin", kAdmin);
    dir.write("node7.local", kLocal);
    ConfigReader r;
    ASSERT_TRUE(r.load(global.c_str())) << r.errorText();
    // The local file is read on top of the global values, so $(SPOOL) expands to the value already
    // in place and the suffix is added to it.
    EXPECT_EQ(str(r.value("SPOOL")), dir.path() + "/node7/spool-local");
    EXPECT_EQ(r.getInt("SCHEDD_INTERVAL", 0), 30);
    EXPECT_EQ(str(r.value("LOCAL_ONLY")), "yes");
    EXPECT_EQ(str(r.value("LOG")), dir.path() + "/node7/log");  // untouched keywords stay
    EXPECT_EQ(r.fileCount(), 3);                                 // global, local, admin
    EXPECT_FALSE(anyContains(r.warnings(), "node7.local"));
}

// Shows when the typed getters use the caller's default: for a missing keyword, and for a number
// that does not parse as a whole.
TEST_F(ConfigReaderTest, TypedGetters) {
    std::string global = dir.write("Quorv_config",
                                   "A = 12\nB = 12x\nC = -3\nT1 = true\nT2 = TrUe\nF1 = false\n"
                                   "F2 = yes\nBIG = 9000000000\nL =  a\tb   c \n");
    ConfigReader r;
    ASSERT_TRUE(r.load(global.c_str())) << r.errorText();
    struct IntCase { const char* k; int dflt; int want; };
    // "12x" gives the default 7, not 12: a number with trailing characters is rejected entirely.
    for (const IntCase& c : {IntCase{"A", 7, 12}, IntCase{"B", 7, 7}, IntCase{"C", 7, -3},
                             IntCase{"NONE", 7, 7}})
        EXPECT_EQ(r.getInt(c.k, c.dflt), c.want) << c.k;
    // 9000000000 is above 2147483647, the largest 32-bit int, so this fails if the value passes
    // through an int on its way.
    EXPECT_EQ(r.getLong("BIG", 0), 9000000000LL);
    struct BoolCase { const char* k; bool dflt; bool want; };
    // A defined value other than "true" reads as false and does not fall back to the default: F2
    // is "yes" with default true, yet false is expected. The default counts just for the missing
    // keyword, which is why NONE is tried both ways.
    for (const BoolCase& c : {BoolCase{"T1", false, true}, BoolCase{"T2", false, true},
                              BoolCase{"F1", true, false}, BoolCase{"F2", true, false},
                              BoolCase{"NONE", true, true}, BoolCase{"NONE", false, false}})
        EXPECT_EQ(r.getBool(c.k, c.dflt), c.want) << c.k;
    // Tabs and runs of blanks separate words, and blanks at either end produce no empty entries.
    EXPECT_EQ(words(r.getList("L")), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(r.getList("NONE").empty());
    EXPECT_EQ(std::string(r.get("NONE", "dflt").data()), "dflt");
    // No ADMIN_FILE: the load works, without stanzas, and says so.
    EXPECT_EQ(r.stanzaCount(), 0);
    EXPECT_TRUE(anyContains(r.warnings(), "No ADMIN_FILE"));
}

TEST_F(ConfigReaderTest, AdministrationFileStanzas) {
    std::string global = dir.write("Quorv_config", fill(kGlobal, dir));
    std::string admin = dir.write("admin", kAdmin);
    ConfigReader r;
    ASSERT_TRUE(r.load(global.c_str())) << r.errorText();

    // stanzaNames leaves the default stanzas out and keeps file order. The type is matched without
    // regard to case, as the "CLASS" lookup shows.
    EXPECT_EQ(words(r.stanzaNames("machine")), (std::vector<std::string>{"node1", "node2"}));
    EXPECT_EQ(words(r.stanzaNames("CLASS")), (std::vector<std::string>{"small"}));
    EXPECT_EQ(words(r.stanzaNames("user")), (std::vector<std::string>{"alice"}));
    EXPECT_EQ(words(r.stanzaNames("group")), (std::vector<std::string>{"g1"}));
    EXPECT_TRUE(r.stanzaNames("cluster").empty());

    // File order of all stanzas, defaults included.
    std::vector<std::string> order;
    for (int i = 0; i < r.stanzaCount(); ++i)
        order.push_back(std::string(r.stanza(i)->type()) + ":" + r.stanza(i)->name());
    // Unlike stanzaNames, walking by index includes the defaults. The type comes back in lower
    // case: g1 is written with "TYPE = Group" and is listed as group:g1.
    EXPECT_EQ(order, (std::vector<std::string>{"machine:default", "machine:node1", "machine:node2",
                                               "class:small", "class:default", "user:alice",
                                               "user:default", "group:g1"}));

    struct Case { const char* type; const char* name; const char* key; const char* want; };
    // stanzaValue looks in three places in turn: the stanza itself, the default stanza of that
    // type, then the caller's fallback. For node1, schedd_host is found in the first (true),
    // max_starters in the second (1) and frobnicate in the third (<dflt>). A key defined as empty
    // counts as found, so exclude_users gives "" and not the fallback.
    const Case cases[] = {
        {"machine", "node1", "schedd_host", "true"},       // own value beats the default
        {"machine", "node1", "max_starters", "1"},         // from the default stanza
        {"machine", "node1", "class", "small(2) big(1)"},
        {"machine", "node1", "frobnicate", "<dflt>"},      // unknown key was dropped
        {"machine", "node2", "address", "127.0.1.2"},      // type on the line after the header
        {"machine", "node2", "schedd_host", "false"},
        {"machine", "node9", "max_starters", "1"},         // no stanza: the default still applies
        {"machine", "node9", "address", "<dflt>"},
        {"class", "small", "class_comment", "short jobs"}, // quotes removed
        {"class", "small", "exclude_users", ""},           // defined empty
        {"class", "small", "wall_clock_limit", "3600"},    // default stanza placed later
        {"user", "alice", "default_class", "small"},
        {"user", "alice", "maxjobs", "5"},
        {"user", "bob", "default_class", "big"},
        {"group", "g1", "admin", "alice"},
        {"group", "g1", "include_users", "node7"},         // macros expand in stanza values
        {"group", "g1", "type", "group"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str(r.stanzaValue(c.type, c.name, c.key, "<dflt>")), c.want)
            << c.type << " " << c.name << " " << c.key;

    // The pointer gives direct access to one stanza. Its getters follow the default stanza too:
    // max_starters is not among node1's own keys, yet getInt returns 1.
    const ConfigStanza* n1 = r.findStanza("machine", "node1");
    ASSERT_NE(n1, nullptr);
    EXPECT_EQ(n1->line(), 6);
    EXPECT_EQ(std::string(n1->file()), admin);
    EXPECT_EQ(n1->getInt("max_starters", 0), 1);
    EXPECT_TRUE(n1->getBool("central_manager", false));
    EXPECT_EQ(words(n1->getList("class")), (std::vector<std::string>{"small(2)", "big(1)"}));
    // defaults() is the same object that findStanza returns for the name "default", which the
    // pointer comparison below relies on.
    ASSERT_NE(n1->defaults(), nullptr);
    EXPECT_TRUE(n1->defaults()->isDefault());
    EXPECT_EQ(r.findStanza("class", "node1"), nullptr);    // lookups are by type and name
    EXPECT_EQ(r.findStanza("machine", "default"), n1->defaults());

    EXPECT_EQ(countContaining(r.warnings(), "frobnicate"), 1);
    // The warning names the line of the unknown key itself (10), not the line of the stanza header
    // (6).
    EXPECT_TRUE(anyContains(r.warnings(), admin + ", line 10"));
}

// Each case breaks one line in one of the three files and expects the load to fail with a message
// that begins "path, line N: ".
TEST_F(ConfigReaderTest, ErrorsNameFileAndLine) {
    struct Case {
        const char* what;
        const char* global;
        const char* local;   // null: none
        const char* admin;   // null: none
        const char* file;    // file named in the error
        int line;
        const char* text;    // further part of the error
    };
    // Shared global text that leads the reader on to the other two files. Where a case gives no
    // local text, LOCAL_CONFIG names a missing file; that yields just a warning, so the error
    // still comes from the administration file.
    const char* g = "CONFIG_DIR = @DIR@\nADMIN_FILE = $(CONFIG_DIR)/admin\n"
                    "LOCAL_CONFIG = $(CONFIG_DIR)/local\n";
    const Case cases[] = {
        {"keyword line without =", "A = 1\n\n# c\nJUST WORDS\n", nullptr, nullptr,
         "Quorv_config", 4, "KEYWORD = value"},
        {"bad keyword name", "A B = 1\n", nullptr, nullptr, "Quorv_config", 1, "A B"},
        {"continued bad line counts from its start", "A = 1\nB \\\n  C\n", nullptr, nullptr,
         "Quorv_config", 2, "KEYWORD = value"},
        {"bad line in the local file", g, "X = 1\nnonsense\n", "n: type = user\n", "local", 2,
         "KEYWORD = value"},
        {"stanza without type", g, nullptr,
         "a: type = user\n\nb:\n   default_class = x\nc: type = user\n", "admin", 3,
         "stanza \"b\" has no type"},
        {"last stanza without type", g, nullptr, "a: type = user\nb: maxjobs = 3\n", "admin", 2,
         "stanza \"b\" has no type"},
        {"unknown stanza type", g, nullptr, "a: type = user\nb: type = planet\n", "admin", 2,
         "planet"},
        {"key outside any stanza", g, nullptr, "   maxjobs = 3\na: type = user\n", "admin", 1,
         "outside any stanza"},
        {"column-1 line that is no header", g, nullptr, "a: type = user\nmaxjobs = 3\n", "admin", 2,
         "stanza header"},
        {"stanza key without =", g, nullptr, "a: type = user\n   maxjobs 3\n", "admin", 2,
         "key = value"},
    };
    for (const Case& c : cases) {
        // A directory of its own for every case, so that a local or admin file left by an earlier
        // case cannot be picked up.
        TempDir d;
        std::string global = d.write("Quorv_config", fill(c.global, d));
        if (c.local) d.write("local", c.local);
        if (c.admin) d.write("admin", c.admin);
        ConfigReader r;
        EXPECT_FALSE(r.load(global.c_str())) << c.what;
        std::string err = r.errorText();
        std::string want = d.file(c.file) + ", line " + std::to_string(c.line) + ": ";
        // rfind with position 0 can match at the very start and nowhere else, so this checks a
        // prefix: the message must begin with the file and line, not merely contain them.
        EXPECT_EQ(err.rfind(want, 0), 0u) << c.what << ": " << err;
        EXPECT_NE(err.find(c.text), std::string::npos) << c.what << ": " << err;
        EXPECT_FALSE(r.isLoaded()) << c.what;
    }
}

// An undefined macro expands to nothing and is reported once per name, regardless of case. The
// warning keeps the spelling and line of the first use.
TEST_F(ConfigReaderTest, UndefinedMacroWarnsOnce) {
    std::string global =
        dir.write("Quorv_config", "A = x$(NOPE)y\nB = $(nope)/$(NOPE)\nC = $(OTHER)\nD = $(unclosed\n");
    ConfigReader r;
    ASSERT_TRUE(r.load(global.c_str())) << r.errorText();
    // "x$(NOPE)y" leaves "xy", and "$(nope)/$(NOPE)" leaves just the slash. A "$(" without its
    // closing parenthesis is no macro, so the text of D stays as written.
    EXPECT_EQ(str(r.value("A")), "xy");
    EXPECT_EQ(str(r.value("B")), "/");
    EXPECT_EQ(str(r.value("C")), "");
    EXPECT_EQ(str(r.value("D")), "$(unclosed");
    EXPECT_EQ(countContaining(r.warnings(), "$(NOPE)"), 1);
    EXPECT_EQ(countContaining(r.warnings(), "$(nope)"), 0);
    EXPECT_EQ(countContaining(r.warnings(), "$(OTHER)"), 1);
    EXPECT_TRUE(anyContains(r.warnings(), global + ", line 1: macro $(NOPE) is not defined"));
}

TEST_F(ConfigReaderTest, MissingFiles) {
    {   // QUORV_CONFIG names a file that is not there: no fallback, clear error.
        std::string missing = dir.file("nowhere/Quorv_config");
        EnvVar e("QUORV_CONFIG", missing.c_str());
        ConfigReader r;
        // Without an argument, load() takes the file from QUORV_CONFIG. The message must hold both
        // the path and the system's reason.
        EXPECT_FALSE(r.load());
        std::string err = r.errorText();
        EXPECT_NE(err.find(missing), std::string::npos) << err;
        EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    }
    {   // Nothing anywhere.
        // With a user that does not exist there is no home directory to search, so the standard
        // places are what remains.
        EnvVar u("QUORV_USER", "qv-no-such-user");
        ConfigReader r;
        // The machine running the test may have a real configuration installed. The failure is
        // checked only when the search finds nothing.
        if (ConfigReader::findGlobalFile().empty()) {
            EXPECT_FALSE(r.load());
            std::string err = r.errorText();
            EXPECT_NE(err.find("cannot find the configuration file Quorv_config"), std::string::npos)
                << err;
            EXPECT_NE(err.find("/etc/quorv/Quorv_config"), std::string::npos) << err;
        }
    }
    {   // ADMIN_FILE names a missing file.
        std::string admin = dir.file("no-admin");
        // An administration file that is named but absent makes the load fail, whereas a missing
        // local file or no ADMIN_FILE at all gives a warning. The message names the keyword as
        // well as the path.
        std::string global = dir.write("Quorv_config", "ADMIN_FILE = " + admin + "\n");
        ConfigReader r;
        EXPECT_FALSE(r.load(global.c_str()));
        std::string err = r.errorText();
        EXPECT_NE(err.find(admin), std::string::npos) << err;
        EXPECT_NE(err.find("ADMIN_FILE"), std::string::npos) << err;
    }
    {   // The home directory of the daemon account is the last place looked at.
        EnvVar u("QUORV_USER", me().c_str());
        string tried;
        // The out parameter receives the places that were searched. It is checked only when
        // nothing was found, since a file found earlier may end the search before the home
        // directory.
        string found = ConfigReader::findGlobalFile(&tried);
        if (found.empty()) {
            EXPECT_NE(std::strstr(tried.data(), homeOfMe().c_str()), nullptr) << tried.data();
        }
    }
}

TEST_F(ConfigReaderTest, ReloadCountersAndFailedReloadKeepsOld) {
    std::string global = dir.write("Quorv_config", "A = 1\n");
    ConfigReader r;
    // This counter is shared by all readers in the process, so other tests may have raised it
    // already. It is therefore compared with a starting value, while loadCount() belongs to the
    // one reader.
    int before = ConfigReader::globalConfigCount();
    ASSERT_TRUE(r.load(global.c_str()));
    ASSERT_TRUE(r.load(global.c_str()));
    EXPECT_EQ(r.loadCount(), 2);
    EXPECT_EQ(ConfigReader::globalConfigCount(), before + 2);
    // Held across a failed and a successful reload, to check at the end that the old text can
    // still be read.
    const char* held = r.value("A");

    // The first line is good and the second is not. A reader that applied lines as it went would
    // now show A as 2, so this proves that a load takes effect as a whole or not at all.
    dir.write("Quorv_config", "A = 2\nbroken\n");
    EXPECT_FALSE(r.load(global.c_str()));
    EXPECT_EQ(r.loadCount(), 2);
    EXPECT_EQ(ConfigReader::globalConfigCount(), before + 2);
    EXPECT_EQ(str(r.value("A")), "1");       // the previous configuration stays
    EXPECT_NE(std::string(r.errorText()), "");

    dir.write("Quorv_config", "A = 3\n");
    ASSERT_TRUE(r.load(global.c_str()));
    // A successful load clears the error text left by the failed one.
    EXPECT_EQ(std::string(r.errorText()), "");
    EXPECT_EQ(str(r.value("A")), "3");
    EXPECT_EQ(str(held), "1");               // earlier pointers remain readable
}

TEST_F(ConfigReaderTest, IsUptoDateFollowsModificationTimes) {
    std::string global = dir.write("Quorv_config", fill(kGlobal, dir));
    std::string admin = dir.write("admin", kAdmin);
    ConfigReader r;
    EXPECT_FALSE(r.isUptoDate());            // nothing read yet
    ASSERT_TRUE(r.load(global.c_str())) << r.errorText();
    EXPECT_TRUE(r.isUptoDate());

    // The local file appearing later makes the configuration stale.
    std::string local = dir.write("node7.local", kLocal);
    // The reader has to remember that the local file was absent when it loaded. Comparing just the
    // files it did read would miss this change.
    EXPECT_FALSE(r.isUptoDate());
    ASSERT_TRUE(r.load(global.c_str()));
    EXPECT_TRUE(r.isUptoDate());

    // Files are touched one at a time with a reload after each, so every failure can be traced to
    // a single file and the next round starts from an up-to-date state.
    for (const std::string& f : {global, local, admin}) {
        // The first entry is the access time, the second the modification time. The new time lies
        // far in the past, so a check for "newer than at load" would miss it: any difference has
        // to count as a change.
        struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
        EXPECT_FALSE(r.isUptoDate()) << f;
        ASSERT_TRUE(r.load(global.c_str()));
        EXPECT_TRUE(r.isUptoDate()) << f;
    }
    // Guards the loop below: without the flag, the time check would silently be skipped if the
    // administration file were not in the list.
    bool sawAdmin = false;
    for (int i = 0; i < r.fileCount(); ++i)
        if (std::string(r.fileName(i).data()) == admin) {
            sawAdmin = true;
            EXPECT_EQ(r.fileTime(i), 1000000000);
        }
    EXPECT_TRUE(sawAdmin);
}

TEST_F(ConfigReaderTest, ProcessWideConfigAndParam) {
    std::string global = dir.write("Quorv_config", "ADMIN_FILE = /x/admin-not-read-yet\n");
    EnvVar e("QUORV_CONFIG", global.c_str());
    EXPECT_EQ(config("test", 0), -1);        // the administration file is missing
    // Since a failed load keeps the previous configuration, this null also depends on no earlier
    // config() call in the same process having succeeded.
    EXPECT_EQ(param("ADMIN_FILE"), nullptr); // nothing loaded

    // An ADMIN_FILE that is defined but empty counts as none, so this load succeeds where the
    // first one failed.
    dir.write("Quorv_config", "ADMIN_FILE =\nSPOOL = /var/spool/x\n");
    ASSERT_EQ(config("", 0), 0) << ConfigReader::process().errorText();
    // param() hands out a malloc'd copy that the caller must free. Like the reader, it ignores the
    // case of the keyword.
    char* spool = param("spool");
    ASSERT_NE(spool, nullptr);
    EXPECT_STREQ(spool, "/var/spool/x");
    free(spool);
    // Differs from ConfigReader::value(), which returns an empty string for a keyword defined as
    // empty.
    EXPECT_EQ(param("ADMIN_FILE"), nullptr); // empty value: "no value"
    EXPECT_EQ(param("UNDEFINED"), nullptr);
}

TEST_F(ConfigReaderTest, HostNames) {
    {
        // The short name ends at the first dot, while the full name is the variable's value
        // unchanged.
        EnvVar h("QUORV_HOSTNAME", "node3.sim.example");
        EXPECT_EQ(std::string(ConfigReader::localHostName().data()), "node3");
        EXPECT_EQ(std::string(ConfigReader::fullHostName().data()), "node3.sim.example");
    }
    {
        EnvVar h("QUORV_HOSTNAME", nullptr);
        // gethostname may leave a truncated name without a terminator. Zeroing the buffer and
        // passing one byte less than its size keeps the last byte zero.
        char buf[256] = {0};
        ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
        std::string shortName(buf);
        // Without a dot, find returns npos and substr keeps the whole name.
        shortName = shortName.substr(0, shortName.find('.'));
        EXPECT_EQ(std::string(ConfigReader::localHostName().data()), shortName);
    }
}

// The shared fixtures load after their placeholders are replaced.
TEST_F(ConfigReaderTest, SharedFixturesLoad) {
    struct Case { const char* suffix; std::vector<std::string> machines; const char* host; };
    const Case cases[] = {
        {"one", {"node1"}, "node1"},
        {"three", {"node1", "node2", "node3"}, "node2"},
    };
    for (const Case& c : cases) {
        TempDir top;
        // The lambda returns void because ASSERT_FALSE leaves the enclosing function with a plain
        // return. That ends this call, not the test, which goes on to the load below.
        auto install = [&](const std::string& from, const std::string& to) {
            std::string text = readAll(std::string(QV_TEST_FIXTURE_DIR) + "/config/" + from);
            ASSERT_FALSE(text.empty()) << from;
            const std::pair<const char*, std::string> subst[] = {
                {"@TOP@", top.path()}, {"@ADDR1@", "127.0.1.1"}, {"@ADDR2@", "127.0.1.2"},
                {"@ADDR3@", "127.0.1.3"}, {"@BIN@", QV_TEST_BIN_DIR}, {"@QUORV_USER@", me()},
                {"@QUORV_ADMIN@", me()}, {"@MUNGE_SOCKET@", top.path() + "/munge/socket"},
                {"@SCHEDD_STREAM_PORT@", "9605"}, {"@SCHEDD_STATUS_PORT@", "9606"},
                {"@CM_PORT@", "9614"}, {"@STARTD_STREAM_PORT@", "9611"},
                {"@MASTER_STREAM_PORT@", "9616"}};
            for (const auto& s : subst) replaceAll(text, s.first, s.second);
            // No "@" may remain in the text, so a placeholder added to a fixture also needs an
            // entry in subst.
            EXPECT_EQ(text.find('@'), std::string::npos) << from << " keeps a placeholder";
            top.write(to, text);
        };
        install(std::string("Quorv_config.") + c.suffix, "etc/Quorv_config");
        install(std::string("admin.") + c.suffix, "etc/admin");
        EnvVar h("QUORV_HOSTNAME", c.host);
        EnvVar e("QUORV_CONFIG", top.file("etc/Quorv_config").c_str());
        ConfigReader r;
        ASSERT_TRUE(r.load()) << c.suffix << ": " << r.errorText();
        EXPECT_EQ(words(r.stanzaNames("machine")), c.machines) << c.suffix;
        const std::string local = top.path() + "/" + c.host;
        // The directories derive from the host name of the case: for "three" the host is node2, so
        // SPOOL must be TOP/node2/spool. The ports repeat the values substituted above and have to
        // change together with them.
        const std::pair<const char*, std::string> kw[] = {
            {"SPOOL", local + "/spool"}, {"LOG", local + "/log"}, {"EXECUTE", local + "/execute"},
            {"COMM", local + "/comm"}, {"MAIL_DIRECTORY", top.path() + "/mail"},
            {"SCHEDD_STREAM_PORT", "9605"}, {"SCHEDD_STATUS_PORT", "9606"}, {"CM_PORT", "9614"},
            {"STARTD_STREAM_PORT", "9611"}, {"MASTER_STREAM_PORT", "9616"},
            {"SCHEDD_INTERVAL", "5"}, {"QUORV_USER", me()}, {"QUORV_ADMIN", me()},
            {"MUNGE_SOCKET", top.path() + "/munge/socket"},
            {"LOCAL_CONFIG", top.path() + "/etc/" + c.host + ".local"},
            {"SCHEDD", std::string(QV_TEST_BIN_DIR) + "/Quorv_schedd"}};
        for (const auto& k : kw) EXPECT_EQ(str(r.value(k.first)), k.second) << c.suffix << " " << k.first;
        EXPECT_NE(std::string(str(r.value("SCHEDD_DEBUG"))).find("D_LOCKING"), std::string::npos);
        // Nothing in the fixtures is unknown to the reader.
        for (const string& w : r.warnings())
            EXPECT_NE(std::strstr(w.data(), ".local"), nullptr) << c.suffix << ": " << w.data();
        EXPECT_STREQ(r.stanzaValue("machine", "node1", "central_manager"), "true");
        EXPECT_STREQ(r.stanzaValue("machine", c.machines.back().c_str(), "address"),
                     c.machines.size() == 3 ? "127.0.1.3" : "127.0.1.1");
        EXPECT_STREQ(r.stanzaValue("user", "anyone", "default_class"), "small");
        EXPECT_STREQ(r.stanzaValue("class", "big", "wall_clock_limit"), "3600");
    }
}
