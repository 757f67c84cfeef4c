// qv_zobr-restarter: runs in place of the master task of a zobr step restarted from a
// checkpoint. It restarts the master task from ZOBR_INSERT, has the step's other machines
// start their tasks with the same command (the spawn calls), relays every descriptor it holds
// to standard output ("qv_zobr-restarter: <fd N>: data") and ends when the master task has.
#include <fcntl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "job_step.h"
#include "printer_to_file.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/job_info_api.h"
#include "qvapi/step_parts.h"
#include "zobr_library.h"

namespace {

// Starts a local master process with its output on pipes, opens one connection per remote machine,
// and copies what arrives on all of these descriptors to standard output until each has ended. The
// descriptors meet in g_read_set and g_max_fd, which addToReadSet fills and relay empties. Setup
// failures travel as thrown QvError pointers to main or go straight to fail; both ways end the
// process with status 1. Printers have to be set up first, since the later steps log through the
// default printer.
const char kProgram[] = "qv_zobr-restarter";
const qv_mask_t kErrorClasses = D_ALWAYS | D_SEVERE;

Printer* g_error_printer = nullptr;
// The descriptors still open for relaying. relay hands select a copy, because select overwrites
// the set it is given.
fd_set g_read_set;
// One more than the highest descriptor in g_read_set, which is the form select wants for its first
// argument; -1 until the first descriptor is added.
int g_max_fd = -1;

// A sink that puts the program's prefix before every message.
class PrefixSink : public PrinterToFile {
public:
    PrefixSink(FILE* fp, int keepOpen) : PrinterToFile(fp, nullptr, keepOpen) {}
    PrefixSink(const char* path) : PrinterToFile(path, "a") {}
    // Takes over msg: its text is copied behind the prefix, the original is deleted, and the new
    // string goes to the base class. A null message is answered with 0 before anything is
    // dereferenced.
    int dprintfx(string* msg) override
    {
        if (msg == nullptr)
            return 0;
        string* line = new string(string(kProgram) + ": " + *msg);
        delete msg;
        return PrinterToFile::dprintfx(line);
    }
};

// Makes the error printer the default, so that the next severe message reaches standard error even
// when a log file was the default until then. The switch is not undone: later messages go through
// the error printer too. Before setupPrinters has run this does nothing.
void to_error_printer()
{
    if (g_error_printer != nullptr && Printer::defPrinter() != g_error_printer)
        Printer::setDefPrinter(g_error_printer);
}

[[noreturn]] void fail(const char* fmt, long value = 0)
{
    to_error_printer();
    dprintfx(D_SEVERE, fmt, value);
    exit(1);
}

// Consumes the error: e is explained through the error printer and deleted, so a catch block must
// not touch it afterwards. e must not be null.
[[noreturn]] void fail_with(QvError* e)
{
    to_error_printer();
    e->explain(static_cast<int>(D_SEVERE & 0xffffffffu));
    delete e;
    exit(1);
}

// With a usable log file the log printer becomes the default and the error printer waits until
// to_error_printer is called; otherwise the error printer is the default from the start. A log
// that can't be opened is therefore not fatal.
void setupPrinters()
{
    const char* sleepText = getenv("QV_ZOBR_SLEEP");
    if (sleepText != nullptr) {
        char* end = nullptr;
        long n = strtol(sleepText, &end, 10);
        // Only a whole positive decimal number delays the start: "30" waits up to 30 seconds,
        // while "30s", "0" and "-5" are ignored.
        if (end != sleepText && *end == '\0' && n > 0)
            sleep(static_cast<unsigned>(n));
    }
    Printer* logPrinter = nullptr;
    const char* logPath = getenv("QV_ZOBR_LOG");
    if (logPath != nullptr && *logPath != '\0') {
        FILE* f = fopen(logPath, "a");
        if (f != nullptr) {
            logPrinter = new Printer(new PrefixSink(f, 0), D_ALWAYS | D_SEVERE);
            Printer::setDefPrinter(logPrinter);
        }
    }
    g_error_printer = new Printer(new PrefixSink(stderr, 1), D_SEVERE);
    // This reference goes with g_error_printer, which must stay usable while another printer is
    // the default.
    g_error_printer->get_ref("error printer");
    zobr_set_error_printer(g_error_printer);
    if (logPrinter == nullptr)
        Printer::setDefPrinter(g_error_printer);
}

// Returns the job with the one reference that main releases at its end. Failure is always a thrown
// QvError pointer that the catcher has to delete; the reader's own error is preferred, and the
// generic text with rc is used when it gave none. A return code of 0 with no job also counts as
// failure.
Job* getJobInfo()
{
    const char* path = getenv("QUORV_JOBINFO_FILE");
    if (path == nullptr || *path == '\0')
        throw QvError::fromText(kErrorClasses, 1, nullptr, "No jobinfo file has been provided.\n");
    Job* job = nullptr;
    QvError* error = nullptr;
    int rc = qv_get_job_info(340, 0, path, &job, &error);
    if (rc != 0 || job == nullptr) {
        if (error != nullptr)
            throw error;
        throw new QvError(kErrorClasses, 1, nullptr, "Unable to read jobinfo file. rc=%d\n", rc);
    }
    return job;
}

// Adds fd and raises the select limit when needed: after 5 the limit is 6, and adding 3 leaves it
// at 6. Descriptors outside 0 to FD_SETSIZE - 1 are ignored, since FD_SET on them would write
// outside the set.
void addToReadSet(int fd)
{
    if (fd < 0 || fd >= FD_SETSIZE)
        return;
    FD_SET(fd, &g_read_set);
    if (fd >= g_max_fd)
        g_max_fd = fd + 1;
}

// Runs connect, write and read in turn for one machine and, on success, leaves the connection in
// the read set, where relay later closes it. The exchange is finished before the next machine is
// tried, so remote tasks are started one after another. Any failure is thrown as a QvError
// pointer.
void startRemoteTask(void* handle, Step* step, QvMachine* machine, char* command)
{
    if (step == nullptr)
        throw QvError::fromText(kErrorClasses, 1, nullptr, "startRemoteTask does not have a Step object.\n");
    if (machine == nullptr)
        throw QvError::fromText(kErrorClasses, 1, nullptr, "startRemoteTask does not have a Machine object.\n");
    std::string label = std::string("startRemoteTask(") + machine->name.data() + ")";
    const char* l = label.c_str();
    QvError* error = nullptr;
    dprintfx(D_ALWAYS, "%s: Calling qv_spawn_connect.\n", l);
    int fd = qv_spawn_connect(340, handle, step, machine, command, &error);
    dprintfx(D_ALWAYS, "%s: qv_spawn_connect returns fd=%d.\n", l, fd);
    // Picks the error to throw: the one the spawn call filled in, or else a new one naming the
    // call and its result. It captures error by reference, so it sees what the latest call stored
    // there.
    auto failed = [&](const char* call, int rc) -> QvError* {
        if (error != nullptr)
            return error;
        return new QvError(kErrorClasses, 1, nullptr, "%s: Unable to start remote task. %s returns %d.\n", l, call,
                           rc);
    };
    if (fd < 1)
        throw failed("qv_spawn_connect", fd);
    // The connection must fit the read set: a higher descriptor fails this task.
    if (fd >= FD_SETSIZE) {
        ::close(fd);
        throw failed("qv_spawn_connect", fd);
    }
    dprintfx(D_ALWAYS, "%s: Calling qv_spawn_write.\n", l);
    int rc = qv_spawn_write(340, fd, handle, &error);
    dprintfx(D_ALWAYS, "%s: qv_spawn_write returns %d.\n", l, rc);
    // A write result of 0 means an answer has still to be read, 1 means the exchange is already
    // complete, and anything else is a failure. Reads follow a similar scheme: 0 asks for another
    // read, 1 ends the loop. Results 0, 0, 1 thus take three reads.
    if (rc == 0) {
        for (;;) {
            dprintfx(D_ALWAYS, "%s: Calling qv_spawn_read.\n", l);
            rc = qv_spawn_read(340, fd, handle, &error);
            dprintfx(D_ALWAYS, "%s: qv_spawn_read returns %d.\n", l, rc);
            if (rc == 1)
                break;
            if (rc != 0)
                throw failed("qv_spawn_read", rc);
        }
    } else if (rc != 1) {
        throw failed("qv_spawn_write", rc);
    }
    dprintfx(D_ALWAYS, "%s: IO is complete.\n", l);
    addToReadSet(fd);
}

// The master task from the insert text: the program path, then the words of the text as its
// arguments; its output and error on pipes. The pid, or -errno.
pid_t startMaster(const std::string& path, const std::string& insert, int& out, int& err)
{
    std::vector<std::string> words;
    size_t at = 0;
    // Splits at blanks and drops empty words, so "prog  -a " yields "prog" and "-a". Quotes have
    // no special meaning: an argument can't contain a blank.
    while (at < insert.size()) {
        size_t end = insert.find(' ', at);
        if (end == std::string::npos)
            end = insert.size();
        if (end > at)
            words.push_back(insert.substr(at, end - at));
        at = end + 1;
    }
    if (words.empty())
        return -EINVAL;
    words[0] = path;
    int o[2], e[2];
    // Close-on-exec keeps the pipe descriptors themselves out of the new program. The copies dup2
    // makes on 1 and 2 don't inherit the flag and stay open across execv.
    if (pipe2(o, O_CLOEXEC) != 0)
        return -errno;
    if (pipe2(e, O_CLOEXEC) != 0) {
        // errno is saved first because the close calls may change it before it is returned.
        int x = errno;
        ::close(o[0]);
        ::close(o[1]);
        return -x;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int x = errno;
        for (int fd : {o[0], o[1], e[0], e[1]})
            ::close(fd);
        return -x;
    }
    if (pid == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        // The pointers refer to the strings in words, which stay unchanged until execv replaces
        // the process. execv needs the closing null pointer to find the end of the list.
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit avoids flushing stdio buffers inherited from the
        // parent a second time. The parent has already been given a valid pid, so this failure
        // doesn't show in the return value of startMaster.
        _exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    // The parent has closed its write ends by now. While it held them, reads on these pipes would
    // never report end of file and relay could not finish.
    out = o[0];
    err = e[0];
    return pid;
}

// Loops until the read set is empty, or until select or the allocation of the copy fails. A
// descriptor leaves the set at end of file or on a read error, so one broken connection doesn't
// stop the others.
void relay()
{
    for (;;) {
        fd_set* copy = static_cast<fd_set*>(malloc(sizeof(fd_set)));
        if (copy == nullptr) {
            to_error_printer();
            dprintfx(D_SEVERE, "Unable to allocate fd_set for select call.\n");
            return;
        }
        memcpy(copy, &g_read_set, sizeof(fd_set));
        int rc = select(g_max_fd, copy, nullptr, nullptr, nullptr);
        if (rc < 0 && errno != EINTR) {
            int e = errno;
            to_error_printer();
            dprintfx(D_SEVERE, "Call to select failed with rc=%d, errno=%d (%s).\n", rc, e, strerror(e));
            free(copy);
            return;
        }
        // After an interrupted select the copy's content is not meaningful; clearing it makes the
        // loop below skip every descriptor, and the next round calls select again.
        if (rc < 0)
            FD_ZERO(copy);
        for (int fd = 0; fd < g_max_fd; fd++) {
            if (!FD_ISSET(fd, &g_read_set) || !FD_ISSET(fd, copy))
                continue;
            char buf[8193];
            // Reads one byte less than the buffer holds, leaving room for the terminator that %s
            // needs. The prefix is written once per read, not once per line: three lines arriving
            // together share one prefix.
            ssize_t n = ::read(fd, buf, 8192);
            if (n > 0) {
                buf[n] = '\0';
                fprintf(stdout, "%s: <fd %d>: %s", kProgram, fd, buf);
                fflush(stdout);
                continue;
            }
            if (n < 0) {
                int e = errno;
                to_error_printer();
                dprintfx(D_SEVERE, "Call to read on fd %d failed. errno=%d (%s).\n", fd, e, strerror(e));
            }
            ::close(fd);
            FD_CLR(fd, &g_read_set);
        }
        free(copy);
        // Recomputes the limit after closures. With 5 and 7 in the set, closing 7 lowers g_max_fd
        // from 8 to 6; when nothing is left highest stays -1 and the relay ends.
        int highest = -1;
        for (int fd = 0; fd < g_max_fd; fd++)
            if (FD_ISSET(fd, &g_read_set))
                highest = fd;
        if (highest + 1 < g_max_fd) {
            g_max_fd = highest + 1;
            dprintfx(D_ALWAYS, "max_fd is now %d.\n", g_max_fd);
        }
        if (highest < 0)
            return;
    }
}

}  // namespace

int main()
{
    FD_ZERO(&g_read_set);
    setupPrinters();
    Job* job = nullptr;
    try {
        job = getJobInfo();
    } catch (QvError* e) {
        fail_with(e);
    }
    void* handle = nullptr;
    int rc = qv_init_job(&handle);
    if (rc != 0 || handle == nullptr)
        fail("Unable to obtain the JobManagement object. rc=%d.\n", rc);
    UiLink<Step>* sc = nullptr;
    Step* step = job->firstStep(sc);
    if (step == nullptr)
        fail("Unable to obtain the Step object.\n");
    // The job id of the step (its checkpoint job id where the job data carry one).
    string jobid = step->ckpt_job_id.length() > 0 ? step->ckpt_job_id : job->id;
    if (jobid.length() == 0)
        fail("Unable to obtain the jobid.\n");
    dprintfx(D_ALWAYS, "jobid is %s\n", jobid.data());
    const char* insertText = getenv("ZOBR_INSERT");
    if (insertText == nullptr || *insertText == '\0')
        fail("Unable to obtain ZOBR_INSERT executable string.\n");
    std::string insert = insertText;
    dprintfx(D_ALWAYS, "ZOBR_INSERT string is %s.\n", insert.c_str());
    // Without a blank, find returns npos and substr takes the whole text, so a bare program path
    // works as well.
    std::string path = insert.substr(0, insert.find(' '));
    dprintfx(D_ALWAYS, "Path from ZOBR_INSERT is %s.\n", path.c_str());
    int out = -1, err = -1;
    pid_t master = startMaster(path, insert, out, err);
    if (master < 0)
        fail("Unable to restart master task. rc=%d.\n", static_cast<long>(master));
    dprintfx(D_ALWAYS, "master task stdout is on fd %d.\n", out);
    dprintfx(D_ALWAYS, "master task stderr is on fd %d.\n", err);
    // Both pipes enter the set before any remote connection, so relay always has the master's
    // output to wait for, even in a step without remote tasks.
    addToReadSet(out);
    addToReadSet(err);

    // Holds the last machine name handled, across tasks and nodes, so that consecutive instances
    // on one machine cause one start. Instances on A, A, B lead to two starts, one on A and one on
    // B.
    std::string previous;
    UiLink<Node>* nc = nullptr;
    while (Node* n = step->nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list.next(tc)) {
            if (t->type == 1)
                continue;
            UiLink<TaskInstance>* ic = nullptr;
            while (TaskInstance* i = t->instances.list.next(ic)) {
                std::string name = i->machine_name.data();
                if (name == previous)
                    continue;
                previous = name;
                Element* key = Element::allocate_string(i->machine_name);
                QvMachine* machine = QvMachine::allocate(*key);
                Element::discard(key);
                try {
                    startRemoteTask(handle, step, machine, const_cast<char*>(insert.c_str()));
                } catch (QvError* e) {
                    fail_with(e);
                }
            }
        }
    }
    dprintfx(D_ALWAYS, "Entering select loop with max_fd=%d.\n", g_max_fd);
    // Draining the pipes comes before waitpid: a master with more output than a pipe holds would
    // block in write and never terminate if nobody read it.
    relay();
    dprintfx(D_ALWAYS, "Wait for master task to terminate.\n");
    int status = 0;
    // A signal can interrupt the wait, so EINTR repeats it. The status is collected but does not
    // affect the exit status, which is 0 here.
    while (waitpid(master, &status, 0) < 0 && errno == EINTR)
        ;
    dprintfx(D_ALWAYS, "Master task has terminated. Exiting.\n");
    qv_end_job(handle);
    job->rel_ref("qv_get_job_info");
    QvMachine::clear_registry();
    return 0;
}
