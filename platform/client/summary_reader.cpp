// The accounting summary reader: walks a job history file record by record, decodes each job,
// applies the selection and adds the selected steps to the report tables (summary_tables.cpp).
//
// A record is read by its record marks before anything is decoded, so a fragment length
// beyond the codec's bound is refused without allocating it, a file cut inside its last record
// is noticed as such, and a record that does not decode is skipped on its own.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/summary.h"
#include "qvapi/xdr_stream.h"
#include "summary_tables.h"

namespace {

// Walks a history file and passes the chosen steps to the report tables, or whole jobs to a
// formatter. qvsummary opens the file and sets up the tables, then loops: nextRecord gathers one
// record, decodeJob makes a Job of it, summary_step_of flattens each step and selected tests it. A
// read error or an oversized length ends the walk with -1; a file cut short ends it with 0. The
// tables are filled here but not printed.
const qv_mask_t kOut = D_ALWAYS | D_NOHEADER;
// The longest record the reader takes (the bound of a decoded value of the codec).
const unsigned long kMaxRecord = 64ul * 1024 * 1024;

// Tells end of file from failure: true with got below n means the file ended, false means a read
// error with errno set. One read may return less than asked, hence the loop.
bool readFull(int fd, char* buf, size_t n, size_t& got)
{
    got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return true;
}

// REC_EOF means the file ended between two records, REC_TORN that it ended inside one.
enum RecordResult { REC_OK, REC_EOF, REC_TORN, REC_BAD_LENGTH, REC_IO };

// The next record's bytes, record marks included.
RecordResult nextRecord(int fd, std::vector<char>& rec)
{
    rec.clear();
    // A record may consist of several fragments; the loop gathers them until one carries the
    // last-fragment bit.
    for (;;) {
        char h[4];
        size_t got = 0;
        if (!readFull(fd, h, 4, got))
            return REC_IO;
        // No bytes at all is a proper end only if no fragment has been gathered yet; after an
        // unfinished one the next test reports a torn record.
        if (got == 0 && rec.empty())
            return REC_EOF;
        if (got < 4)
            return REC_TORN;
        // The mark is big-endian. The casts to unsigned char keep bytes of 0x80 and above from
        // being sign-extended. Bytes 80 00 00 64 in hex give last = true and a length of 100.
        unsigned long mark = (static_cast<unsigned long>(static_cast<unsigned char>(h[0])) << 24) |
                             (static_cast<unsigned long>(static_cast<unsigned char>(h[1])) << 16) |
                             (static_cast<unsigned long>(static_cast<unsigned char>(h[2])) << 8) |
                             static_cast<unsigned long>(static_cast<unsigned char>(h[3]));
        bool last = (mark & 0x80000000ul) != 0;
        unsigned long len = mark & 0x7FFFFFFFul;
        // The size so far includes the marks of earlier fragments, so they count towards the bound
        // as well.
        if (len > kMaxRecord || rec.size() + len > kMaxRecord)
            return REC_BAD_LENGTH;
        // Taken before the insert: this fragment's mark starts at this offset and its data 4 bytes
        // later.
        size_t at = rec.size();
        rec.insert(rec.end(), h, h + 4);
        rec.resize(at + 4 + len);
        if (!readFull(fd, rec.data() + at + 4, len, got))
            return REC_IO;
        if (got < len)
            return REC_TORN;
        if (last)
            return REC_OK;
    }
}

Job* decodeJob(const std::vector<char>& rec)
{
    QvMemoryStream in(rec.data(), static_cast<unsigned>(rec.size()));
    in.route_flag = QV_ROUTE_FLAG_HISTORY;
    // Not used by name again; what counts is its lifetime, which spans the decoding below.
    QvMachine::ClientDecode clientDecode;
    Element* e = nullptr;
    if (!Element::route_decode(in, e) || e == nullptr)
        return nullptr;
    // A record that decodes to something other than a Job is discarded and reported to the caller
    // like one that does not decode.
    Job* j = dynamic_cast<Job*>(e);
    if (j == nullptr) {
        Element::discard(e);
        return nullptr;
    }
    // qvsummary drops this reference under the same tag once it has finished with the job.
    j->get_ref("qvsummary");
    return j;
}

// The owner's Unix group (primary group in the local databases), remembered per owner.
std::string unixGroupOf(const std::string& owner)
{
    // Kept for the life of the process. Failed lookups are stored too, as an empty name, so an
    // unknown owner is looked up only once.
    static std::map<std::string, std::string> known;
    auto it = known.find(owner);
    if (it != known.end())
        return it->second;
    std::string g;
    std::vector<char> buf(16384);
    struct passwd pw, *pp = nullptr;
    // getpwnam_r also returns 0 when there is no such user and then sets pp to null, so both have
    // to be tested.
    if (!owner.empty() && getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &pp) == 0 && pp != nullptr) {
        std::vector<char> gbuf(16384);
        struct group gr, *gp = nullptr;
        if (getgrgid_r(pp->pw_gid, &gr, gbuf.data(), gbuf.size(), &gp) == 0 && gp != nullptr)
            g = gp->gr_name;
    }
    known[owner] = g;
    return g;
}

// Null and empty both mean that the filter is not used.
bool given(const char* f) { return f != nullptr && *f != '\0'; }

// Both ends are included and a bound of 0 is open: from 100 to 0 accepts 100 and 5000 but not 99.
bool inRange(int t, int from, int to)
{
    if (from != 0 && t < from)
        return false;
    if (to != 0 && t > to)
        return false;
    return true;
}

// Holds the caller's pointers, not copies, so it is good only while the arguments of qvsummary
// are.
struct Selection {
    const char* group;
    const char* unixGroup;
    const char* user;
    const char* cls;
    const char* allocated;
    const char* allocatedDomain;
    const char* job;
    int sFrom, sTo, eFrom, eTo;
};

// Every given filter has to match. Names are compared exactly, except machine names, where case is
// ignored.
bool selected(const SummaryStep& one, const Selection& sel)
{
    if (given(sel.user) && one.owner != sel.user)
        return false;
    if (given(sel.group) && one.group != sel.group)
        return false;
    if (given(sel.cls) && one.cls != sel.cls)
        return false;
    // The filter may be a job id, which takes all steps of the job, or a step id, which takes that
    // one.
    if (given(sel.job) && one.jobId != sel.job && one.stepId != sel.job)
        return false;
    if (!inRange(one.queueTime, sel.sFrom, sel.sTo) || !inRange(one.completionTime, sel.eFrom, sel.eTo))
        return false;
    if (given(sel.unixGroup) && one.unixGroup != sel.unixGroup)
        return false;
    if (!given(sel.allocated))
        return true;
    // One matching machine is enough, under either form of the name; a step without machines fails
    // this filter.
    for (const SummaryMachine& m : one.machines)
        if (strcasecmp(m.name.c_str(), sel.allocated) == 0 ||
            (given(sel.allocatedDomain) && strcasecmp(m.name.c_str(), sel.allocatedDomain) == 0))
            return true;
    return false;
}

}  // namespace

// Used by qvsummary and by the long form, so both show the same values for a step.
void summary_step_of(Job* j, Step* s, SummaryStep& out)
{
    out.jobId = j->id.data();
    out.stepId = s->step_id.data();
    out.jobName = j->job_name.data();
    out.owner = j->owner.data();
    out.group = j->group.data();
    out.cls = s->step_class.data();
    out.account = s->step_vars != nullptr ? s->step_vars->account.data() : "";
    out.unixGroup = unixGroupOf(out.owner);
    out.queueTime = j->submit_time;
    out.startTime = s->start_time;
    out.completionTime = s->completion_time;
    out.stateName = s->stateName();
    out.machines.clear();
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = s->machines.associations.next(cur)) {
        SummaryMachine m;
        // An association without a machine object is kept with an empty name; one without a status
        // keeps the CPU times SummaryMachine starts with.
        m.name = a->object != nullptr ? a->object->getMyName().data() : "";
        if (a->attribute != nullptr) {
            m.userUsec = a->attribute->user_time_usec;
            m.systemUsec = a->attribute->system_time_usec;
        }
        out.machines.push_back(m);
    }
    out.wallClock = s->wall_clock_used;
    // Falls back on the dates only when no positive wall clock was recorded: start 1000 and
    // completion 1600 give 600.
    if (out.wallClock <= 0 && out.startTime > 0 && out.completionTime >= out.startTime)
        out.wallClock = out.completionTime - out.startTime;
}

// Gives what follows the first dot of the local host name: "a.b.c" gives "b.c". A name without a
// dot gives an empty string and still returns 0.
int getDomain(char* buf, int len)
{
    if (buf == nullptr || len <= 0)
        return -1;
    const char* host = qv_local_hostname();
    const char* dot = host != nullptr ? std::strchr(host, '.') : nullptr;
    const char* domain = dot != nullptr ? dot + 1 : "";
    size_t n = std::strlen(domain);
    // The 1 is for the terminator, so "b.c" needs a len of at least 4. A domain that does not fit
    // is not cut: the buffer is emptied and -1 returned.
    if (n + 1 > static_cast<size_t>(len)) {
        buf[0] = '\0';
        return -1;
    }
    std::memcpy(buf, domain, n + 1);
    return 0;
}

int qvsummary(const char* file, QvSummaryFormat fmt, int detail, const char* group, const char* unixGroup,
              const char* user, const char* cls, const char* allocated, const char* allocatedDomain,
              const char* job, int reportFlags, int sectionFlags, int sFrom, int sTo, int eFrom, int eTo,
              int maxName, int longForm)
{
    std::string path = given(file) ? file : ConfigReader::process().get("HISTORY", "").data();
    if (path.empty()) {
        dprintfx(kOut, "qvsummary: No history file is given and HISTORY is not set in the configuration.\n");
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(kOut, "qvsummary: Cannot open history file %s, errno = %d (%s).\n", path.c_str(), errno,
                 std::strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        dprintfx(kOut, "qvsummary: %s is not a regular file.\n", path.c_str());
        ::close(fd);
        return -1;
    }
    // Has to come before the first summary_tables_add, which files a step only in the sections
    // switched on here.
    summary_tables_configure(reportFlags, sectionFlags, maxName);
    Selection sel{group, unixGroup, user, cls, allocated, allocatedDomain, job, sFrom, sTo, eFrom, eTo};
    std::vector<char> rec;
    // number counts the records tried and names them in messages; good counts those decoded.
    int number = 0, good = 0, rc = 0;
    for (;;) {
        RecordResult r = nextRecord(fd, rec);
        if (r == REC_EOF)
            break;
        ++number;
        if (r == REC_IO) {
            dprintfx(kOut, "qvsummary: Error reading record %d of history file %s, errno = %d.\n", number,
                     path.c_str(), errno);
            rc = -1;
            break;
        }
        if (r == REC_BAD_LENGTH) {
            dprintfx(kOut, "qvsummary: Record %d of history file %s has a length beyond %lu bytes; %s is not "
                           "a job history file or is damaged.\n",
                     number, path.c_str(), kMaxRecord, path.c_str());
            rc = -1;
            break;
        }
        // rc stays as it is, so the steps gathered before the cut remain in the tables and the
        // call can still return 0.
        if (r == REC_TORN) {
            dprintfx(kOut, "qvsummary: History file %s ends inside record %d; the record is skipped (%d records "
                           "read).\n",
                     path.c_str(), number, good);
            break;
        }
        Job* j = decodeJob(rec);
        if (j == nullptr) {
            dprintfx(kOut, "qvsummary: Record %d of history file %s cannot be decoded; the record is skipped.\n",
                     number, path.c_str());
            // Going on is possible because the record marks have already brought the file position
            // to the start of the next record.
            continue;
        }
        ++good;
        bool any = false;
        UiLink<Step>* cur = nullptr;
        for (Step* s = j->firstStep(cur); s != nullptr; s = j->nextStep(cur)) {
            SummaryStep one;
            summary_step_of(j, s, one);
            if (!selected(one, sel))
                continue;
            any = true;
            if (!longForm)
                summary_tables_add(one);
        }
        // The formatter gets the whole job once, including steps the selection turned down.
        if (any && longForm && fmt != nullptr)
            fmt(j, detail);
        j->rel_ref("qvsummary");
    }
    ::close(fd);
    return rc;
}
