// The job environment's lists, the arrays the children get and their restore.
#include "environment.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/status_file.h"
#include "starter.h"

namespace {

// Holds NAME=value strings in separate lists, joins them into pointer arrays for the children and
// reloads the saved ones after a restart. The array builders append whole lists in a fixed order
// and keep duplicate names, so the order of the lists decides which entry stands first. The arrays
// borrow the strings' storage, so the lists must stay unchanged while an array is in use. Saving
// is best effort: a failed save is logged and the entry still counts for this run.
void appendAll(std::vector<char*>& out, SimpleVector<string>* list)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < list->size(); i++)
        out.push_back(const_cast<char*>((*list)[i].data()));
}

char** toArray(const std::vector<char*>& v)
{
    char** a = new char*[v.size() + 1];
    for (size_t i = 0; i < v.size(); i++)
        a[i] = v[i];
    a[v.size()] = nullptr;
    return a;
}

// The '=' must follow the name directly, so PATH matches "PATH=/bin" but neither "PATHX=1" nor a
// bare "PATH".
int beginsWith(const string& entry, const string& name)
{
    return entry.length() > name.length() && strncmp(entry.data(), name.data(), name.length()) == 0 &&
           entry.data()[name.length()] == '=';
}

} // namespace

void Environment::initTaskEnv()
{
    baseVars.insert(string("USER="));
    baseVars.insert(string("HOME="));
    baseVars.insert(string("PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11"));
    baseVars.insert(string("SHELL="));
}

void Environment::initResourceList(const SimpleVector<string>& hosts, StatusFile* file)
{
    // With 129 hosts neither the list nor the status file gets an entry, so children find the
    // variable absent rather than cut short.
    if (hosts.size() > 128)
        return;
    string entry("QUORV_PROCESSOR_LIST=");
    for (int i = 0; i < hosts.size(); i++) {
        entry += hosts[i];
        entry += " ";
    }
    prologVars.insert(entry);
    if (file != nullptr && file->save(103, entry) != 0)
        dprintfx(D_ALWAYS, "%s\n", file->error().data());
}

void Environment::addEpilogVar(const char* name, int w, StatusFile* file)
{
    string entry(name);
    entry += w;
    // The entry goes to epilogVars but is saved under 103, which restore loads into prologVars.
    // Both epilog arrays include both lists, so the value still reaches the epilog after a
    // restart.
    epilogVars.insert(entry);
    if (file != nullptr && file->save(103, entry) != 0)
        dprintfx(D_ALWAYS, "%s\n", file->error().data());
}

void Environment::addUserVar(const string* entry)
{
    if (entry != nullptr)
        userVars.insert(*entry);
}

void Environment::addUserVar(const string* entry, StatusFile* file)
{
    if (entry == nullptr)
        return;
    addUserVar(entry);
    if (file != nullptr && file->save(102, *entry) != 0)
        dprintfx(D_ALWAYS, "%s\n", file->error().data());
}

string* Environment::findUserVar(const string& name)
{
    for (int i = 0; i < userVars.size(); i++)
        if (beginsWith(userVars[i], name))
            return &userVars[i];
    if (jobEnv != nullptr)
        for (int i = 0; i < jobEnv->size(); i++)
            if (beginsWith((*jobEnv)[i], name))
                return &(*jobEnv)[i];
    return nullptr;
}

void Environment::setVar(const string& name, const string& value)
{
    string entry = name + "=" + value;
    string* found = findUserVar(name);
    // A match may lie in jobEnv, which is not a copy, so this can change the step's own list.
    if (found != nullptr)
        *found = entry;
    else
        userVars.insert(entry);
}

int Environment::unsafeForDaemon(const string& entry)
{
    static const char* const names[] = {"BASH_ENV", "ENV", "IFS", "PATH", "GCONV_PATH", "GETCONF_DIR",
                                        "HOSTALIASES", "LOCALDOMAIN", "LOCPATH", "MALLOC_TRACE",
                                        "NIS_PATH", "NLSPATH", "RESOLV_HOST_CONF", "RES_OPTIONS",
                                        "TMPDIR", "TZDIR", "MALLOC_CHECK_", "MALLOC_ARENA_MAX"};
    // These two tests work on prefixes, so every LD_ name is caught; the table below needs the
    // exact name before '='.
    if (strncmp(entry.data(), "LD_", 3) == 0 || strncmp(entry.data(), "GLIBC_TUNABLES=", 15) == 0)
        return 1;
    for (const char* n : names)
        if (beginsWith(entry, string(n)))
            return 1;
    return 0;
}

char** Environment::getPrologEnv()
{
    std::vector<char*> v;
    appendAll(v, &prologVars);
    return toArray(v);
}

char** Environment::getEpilogEnv()
{
    const char* prog = Starter::theStarter != nullptr && Starter::theStarter->program_name != nullptr
                           ? Starter::theStarter->program_name
                           : "Quorv_starter";
    std::vector<char*> v;
    appendAll(v, &baseVars);
    char here[PATH_MAX];
    int haveHere = getcwd(here, sizeof here) != nullptr;
    for (int i = 0; i < userVars.size(); i++) {
        const string& e = userVars[i];
        // The epilog runs as the daemon account: no loader or start-up variables of the user.
        if (unsafeForDaemon(e)) {
            // Only the name up to '=' is logged, so the user's value stays out of the log.
            dprintfx(D_ALWAYS, "%s: %.*s is left out of the epilog's environment.\n", prog,
                     static_cast<int>(strcspn(e.data(), "=")), e.data());
            continue;
        }
        // The directory is tested by really changing to it, which moves the whole process until
        // the return after the loop. The name is compared without regard to case, so "pwd=/tmp" is
        // tested too.
        if (strncasecmp(e.data(), "PWD=", 4) == 0) {
            const char* dir = e.data() + 4;
            if (chdir(dir) != 0) {
                // errno is copied first because the calls made for the message could change it.
                int err = errno;
                dprintfx(D_ALWAYS | D_NLS, 1, 2, "%1$s: Cannot chdir to %2$s directory, %3$s, on %4$s. uid=%5$d errno=%6$d [%7$s]\n",
                         prog, "user's working directory", dir, qv_local_hostname(), static_cast<int>(geteuid()),
                         err, strerror(err));
                dprintfx(D_ALWAYS | D_NOHEADER,
                         "The PWD environment variable is omitted from the environment when running the epilog.\n");
                continue;
            }
        }
        v.push_back(const_cast<char*>(e.data()));
    }
    // The test above leaves the starter where it was.
    if (haveHere && chdir(here) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot return to %s: errno=%d\n", prog, here, errno);
    appendAll(v, &prologVars);
    appendAll(v, &epilogVars);
    return toArray(v);
}

char** Environment::getTaskEnv()
{
    std::vector<char*> v;
    appendAll(v, &baseVars);
    appendAll(v, jobEnv);
    appendAll(v, &userVars);
    appendAll(v, &prologVars);
    return toArray(v);
}

char** Environment::getUeEpilogEnv()
{
    std::vector<char*> v;
    appendAll(v, &baseVars);
    appendAll(v, jobEnv);
    appendAll(v, &userVars);
    appendAll(v, &prologVars);
    appendAll(v, &epilogVars);
    return toArray(v);
}

int Environment::restore(StatusFile* file)
{
    if (file == nullptr)
        return 1;
    // The first failure ends the restore: if 102 fails, prologVars is not touched; if 103 fails,
    // the user entries stay loaded.
    int rc = file->restore(102, userVars);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Environment restore failed, return = %d\n", rc);
        return 1;
    }
    rc = file->restore(103, prologVars);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Prolog environment restore failed, return = %d\n", rc);
        return 1;
    }
    return 0;
}

string Environment::processorList(int t, const SimpleVector<int>& ids)
{
    int n = ids.size();
    string out;
    if (n == 0 || t <= 0)
        return out;
    // The stride is n/t rounded up. Four ids 0 to 3 with t = 3 give a stride of 2: pass k = 0 adds
    // ids[2] after the first id, pass k = 1 adds ids[1], and the result is "0,2,1". With more
    // threads than ids, each position is used once and the list is shorter than t.
    int per = (n + t - 1) / t;
    out += ids[0];
    int taken = 1;
    for (int k = 0; k < per && taken < t; k++)
        for (int i = k == 0 ? per : k; i < n && taken < t; i += per) {
            out += ",";
            out += ids[i];
            taken++;
        }
    return out;
}
