// Name, step and cluster lists of the command lines, and the central manager record file.
#include "cmd_lists.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "cmd_frame.h"
#include "qvapi/base/names.h"
#include "qvapi/getopt.h"
#include "qvapi/records.h"

namespace {

// Turns command-line words into heap arrays of names or job step ids, and opens or reads the
// central manager record file. The public list functions are thin wrappers over takeWords and
// takeProcs, which advance the caller's cursor while they copy. ensureRoom keeps a cleared slot
// behind the last string entry, and takeProcs does the same for ids; the two Free functions find
// the end of an array by that slot alone. CreateSteplistJoblist2 then splits an id array into step
// names and job names, and GetClusters gathers cluster names without duplicates.
const int kFirstRoom = 128;
const int kGrowBy = 32;

void noMemory()
{
    dprintfx(CMD_MSG, 1, 11, "%1$s: 2512-010 Unable to allocate memory.\n", cmd_name());
}

// A NULL-terminated array with room for n entries.
bool ensureRoom(char**& a, int& room, int used)
{
    // room leaves out the terminator, hence the extra slot in each allocation. With room and used
    // both 128, the array grows to 160 entries in 161 slots, and slots 128 to 160 are cleared. If
    // realloc fails, the old array is untouched and still belongs to the caller, who must free it.
    if (a == nullptr) {
        room = kFirstRoom;
        a = static_cast<char**>(calloc(static_cast<size_t>(room) + 1, sizeof(char*)));
        return a != nullptr;
    }
    if (used < room)
        return true;
    int bigger = room + kGrowBy;
    char** n = static_cast<char**>(realloc(a, (static_cast<size_t>(bigger) + 1) * sizeof(char*)));
    if (n == nullptr)
        return false;
    for (int i = room; i <= bigger; i++)
        n[i] = nullptr;
    a = n;
    room = bigger;
    return true;
}

char** takeWords(char*** cursor, int* count, bool canonical)
{
    if (count != nullptr)
        *count = 0;
    // No word at all gives NULL, but a first word that starts with '-' gives an allocated array
    // with no entries, so callers must tell the two apart.
    if (cursor == nullptr || *cursor == nullptr || **cursor == nullptr)
        return nullptr;
    char** out = nullptr;
    int room = 0, used = 0;
    if (!ensureRoom(out, room, used)) {
        noMemory();
        return nullptr;
    }
    for (; **cursor != nullptr && (**cursor)[0] != '-'; (*cursor)++) {
        char* copy = nullptr;
        if (canonical) {
            string h(**cursor);
            adjustHostName(h);
            copy = strdup(h.data());
        } else {
            copy = strdup(**cursor);
        }
        // Room is made before the copy is stored, so out is still NULL-terminated here and
        // FreeStrings can walk it.
        if (copy == nullptr || !ensureRoom(out, room, used)) {
            free(copy);
            FreeStrings(out);
            noMemory();
            return nullptr;
        }
        out[used++] = copy;
    }
    if (count != nullptr)
        *count = used;
    return out;
}

// Returns 1 with an array, which may hold nothing but the terminator, or 0 with *ids NULL. One
// malformed word discards the ids already converted, and the cursor stays on that word.
int takeProcs(char*** cursor, PROC_ID** ids, int* count, bool stopAtOption)
{
    if (count != nullptr)
        *count = 0;
    *ids = nullptr;
    int room = kFirstRoom;
    PROC_ID* a = static_cast<PROC_ID*>(calloc(static_cast<size_t>(room) + 1, sizeof(PROC_ID)));
    if (a == nullptr) {
        noMemory();
        return 0;
    }
    int used = 0;
    for (; cursor != nullptr && *cursor != nullptr && **cursor != nullptr; (*cursor)++) {
        if (stopAtOption && (**cursor)[0] == '-')
            break;
        PROC_ID* id = ConvertToProcId(**cursor);
        if (id == nullptr) {
            dprintfx(CMD_MSG, 12, 8,
                     "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a "
                     "Quorvane job or job step.\n",
                     cmd_name(), **cursor);
            FreeProcIds(a);
            return 0;
        }
        if (used >= room) {
            int bigger = room + kGrowBy;
            PROC_ID* n = static_cast<PROC_ID*>(realloc(a, (static_cast<size_t>(bigger) + 1) * sizeof(PROC_ID)));
            if (n == nullptr) {
                free(id->host);
                FreeProcIds(a);
                noMemory();
                return 0;
            }
            // realloc leaves the new tail undefined, while a job number of 0 marks the end. Going
            // from 128 to 160 clears the 33 entries 128 to 160, terminator included.
            memset(n + room, 0, (static_cast<size_t>(bigger - room) + 1) * sizeof(PROC_ID));
            a = n;
            room = bigger;
        }
        // The copy is shallow: the array takes over the host pointer, which FreeProcIds frees
        // later.
        a[used++] = *id;
    }
    *ids = a;
    if (count != nullptr)
        *count = used;
    return 1;
}

bool append(char**& list, int& room, int& used, const std::string& text)
{
    char* copy = strdup(text.c_str());
    if (copy == nullptr || !ensureRoom(list, room, used)) {
        free(copy);
        return false;
    }
    list[used++] = copy;
    return true;
}

bool holds(SimpleVector<string>& v, const string& s)
{
    for (int i = 0; i < v.size(); i++)
        if (v[i] == s)
            return true;
    return false;
}

}  // namespace

char** GetStrings(char*** cursor)
{
    return takeWords(cursor, nullptr, false);
}

char** GetStrings2(char*** cursor, int* count)
{
    return takeWords(cursor, count, false);
}

char** GetHosts(char*** cursor, int flag)
{
    return takeWords(cursor, nullptr, flag == 1);
}

char** GetHosts2(char*** cursor, int* count)
{
    return takeWords(cursor, count, true);
}

char** GetOptionStrings(QvGetOpt& opts, int* count)
{
    char** raw = opts.list();
    if (raw == nullptr) {
        *count = 0;
        return nullptr;
    }
    // GetStrings2 moves the cursor forward, so a separate variable keeps raw at the head of the
    // list for freelist.
    char** cursor = raw;
    char** out = GetStrings2(&cursor, count);
    opts.freelist(&raw);
    return out;
}

char** GetSplitStrings(const std::vector<std::string>& words, int* count)
{
    std::vector<std::string> names;
    for (const std::string& word : words) {
        std::string cur;
        // The index runs one past the last character so that the final name is flushed too: "a b"
        // yields "a" at index 1 and "b" at index 3. Repeated blanks yield no empty names.
        for (size_t i = 0; i <= word.size(); i++) {
            if (i == word.size() || word[i] == ' ' || word[i] == '\t') {
                if (!cur.empty())
                    names.push_back(cur);
                cur.clear();
            } else {
                cur += word[i];
            }
        }
    }
    // Pointers are taken only once names is complete, because a push_back could move the strings
    // they point into.
    std::vector<char*> ptrs;
    for (std::string& n : names)
        ptrs.push_back(&n[0]);
    ptrs.push_back(nullptr);
    char** cursor = ptrs.data();
    return GetStrings2(&cursor, count);
}

int GetProcs(char*** cursor, PROC_ID** ids)
{
    return takeProcs(cursor, ids, nullptr, false);
}

int GetProcs2(char*** cursor, PROC_ID** ids, int* count)
{
    return takeProcs(cursor, ids, count, true);
}

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nsteps, int* njobs)
{
    *steps = nullptr;
    *jobs = nullptr;
    if (nsteps != nullptr)
        *nsteps = 0;
    if (njobs != nullptr)
        *njobs = 0;
    // An empty id list returns 0 with both lists NULL, the same result as a failed allocation,
    // though without a message.
    if (ids == nullptr || ids[0].job == 0)
        return 0;
    char** s = nullptr;
    char** j = nullptr;
    int sRoom = 0, jRoom = 0, sUsed = 0, jUsed = 0;
    if (!ensureRoom(s, sRoom, 0) || !ensureRoom(j, jRoom, 0)) {
        FreeStrings(s);
        FreeStrings(j);
        noMemory();
        return 0;
    }
    for (PROC_ID* id = ids; id->job != 0; id++) {
        // Such ids are skipped silently, so the result can be 1 with both lists empty.
        if (id->job < 0 || id->host == nullptr || strlen(id->host) > 255 || id->step < -1)
            continue;
        std::string name = std::string(id->host) + "." + std::to_string(id->job);
        // Step -1 stands for the whole job: host h, job 12 goes to the jobs as "h.12", while step
        // 0 of it goes to the steps as "h.12.0".
        bool ok = id->step == -1 ? append(j, jRoom, jUsed, name)
                                 : append(s, sRoom, sUsed, name + "." + std::to_string(id->step));
        if (!ok) {
            FreeStrings(s);
            FreeStrings(j);
            noMemory();
            return 0;
        }
    }
    *steps = s;
    *jobs = j;
    if (nsteps != nullptr)
        *nsteps = sUsed;
    if (njobs != nullptr)
        *njobs = jUsed;
    return 1;
}

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids)
{
    return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

void GetClusters(char*** cursor, QvCluster* cluster, SimpleVector<string>& clusters)
{
    if (cursor == nullptr || *cursor == nullptr)
        return;
    for (; **cursor != nullptr && (**cursor)[0] != '-'; (*cursor)++) {
        string word(**cursor);
        word.trim();
        if (word == "any") {
            dprintfx(D_ALWAYS, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n", "any");
            cmd_frame_end(1);
        }
        if (!(word == "all")) {
            if (!holds(clusters, word))
                clusters.insert(word);
            continue;
        }
        if (cluster == nullptr)
            continue;
        QvMCluster* mc = cluster->getMCluster();
        if (mc == nullptr)
            continue;   // no multicluster configured: "all" adds nothing
        // The local cluster goes in first under its own name; the loop below passes over its
        // LOCAL_ENTRY.
        if (!holds(clusters, cluster->name))
            clusters.insert(cluster->name);
        // Then the other clusters of the multicluster, in configuration order.
        for (int i = 0; i < mc->clusters.size(); i++) {
            QvMCluster* c = mc->clusters[i];
            if (!c->flagIsSet(QvMCluster::LOCAL_ENTRY) && !holds(clusters, c->id_))
                clusters.insert(c->id_);
        }
        mc->rel_ref("GetClusters");
    }
}

FILE* OpenCmFile(const char* dir, const char* mode)
{
    if (dir == nullptr || mode == nullptr)
        return nullptr;
    char path[4124];
    int n = snprintf(path, sizeof path, "%s/%s", dir, "Quorv_CM");
    // A path that does not fit is refused, since a truncated one could name a different file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return nullptr;
    // fopen creates files with mode 0666, which this mask reduces to 0644. The mask belongs to the
    // whole process, so it is restored whether or not the open succeeds.
    mode_t old = umask(022);
    FILE* f = fopen(path, mode);
    umask(old);
    return f;
}

char* ReadCmRec(const char* dir)
{
    FILE* f = OpenCmFile(dir, "rb");
    if (f == nullptr)
        return nullptr;
    char buf[257];
    // Reads at most 256 bytes, leaving the last byte of buf for the terminator. An empty file
    // gives an empty string rather than NULL, and the caller frees the result.
    size_t n = fread(buf, 1, 256, f);
    fclose(f);
    buf[n] = '\0';
    return strdup(buf);
}

void FreeStrings(char** list)
{
    if (list == nullptr)
        return;
    for (char** p = list; *p != nullptr; p++)
        free(*p);
    free(list);
}

void FreeProcIds(PROC_ID* ids)
{
    if (ids == nullptr)
        return;
    // Stops at the first job number of 0, so an entry placed behind one would keep its host
    // allocated.
    for (PROC_ID* p = ids; p->job != 0; p++)
        free(p->host);
    free(ids);
}
