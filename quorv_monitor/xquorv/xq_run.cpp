// tkSystem and tkPopen: commands through the shell, their output read from the event loop.
#include "xq_run.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui_utils.h"
#include "xq_print.h"
#include "xq_tk.h"
#include "xquorv.h"

// Commands are started here without blocking the window, and their output is read in pieces by
// callbacks of the X event loop. tkSystem forks a shell with separate stdout and stderr pipes and
// prints what arrives as messages. tkPopen gathers its command's output in a slot and shows it in
// one window at the end. Both count their open streams in g_running and lower it when a stream
// ends.
const char* tkSystemShell = "/bin/sh";

namespace {

// A buffer for read_chunk needs kChunk + 1 bytes, the last one for the terminator.
enum { kChunk = 8192, kErrDetailSlots = 10 };

// A tkSystem command counts twice, for stdout and stderr, and a tkPopen command once.
int g_running = 0;   // open streams of running commands
// The extra last entry is never filled, so the list stays null-terminated even with ten pieces
// kept.
char* errdetail_lines[kErrDetailSlots + 1];

void done_later(XtPointer record, XtIntervalId*)
{
    TkCompletion* c = static_cast<TkCompletion*>(record);
    c->done(c);
}

// completion runs from a zero timeout, so it starts from the event loop after this input callback
// has returned.
void end_stream(XtPointer completion, int fd, XtInputId* id)
{
    close(fd);
    XtRemoveInput(*id);
    g_running--;
    if (completion != nullptr)
        XtAppAddTimeOut(AppContext, 0, done_later, completion);
}

// One read of the stream into buf (kChunk + 1 bytes); the count, or 0 at its end or on error.
ssize_t read_chunk(int fd, char* buf)
{
    ssize_t n;
    do {
        n = read(fd, buf, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    return n;
}

// The count rises only here, so each watched stream needs exactly one decrement when its input is
// removed.
void watch(int fd, XtInputCallbackProc cb, XtPointer data)
{
    XtAppAddInput(AppContext, fd, reinterpret_cast<XtPointer>(XtInputReadMask), cb, data);
    g_running++;
}

// The output collector of tkPopen: one slot per running command.
struct PopenSlot {
    XtInputId id;
    int used;
    char** chunks;
    int count;
    int capacity;
};
PopenSlot* g_slots = nullptr;
int g_slot_count = 0;

// Finds the slot of this input, or claims a free one on its first callback. A third command
// running at once grows the array from two to four and takes index 2. Growing can move the array,
// so a slot pointer must not be kept between callbacks.
PopenSlot* slot_of(XtInputId id)
{
    if (g_slots == nullptr) {
        g_slot_count = 2;
        g_slots = static_cast<PopenSlot*>(calloc(g_slot_count, sizeof(PopenSlot)));
    }
    for (int i = 0; i < g_slot_count; i++)
        if (g_slots[i].used && g_slots[i].id == id)
            return &g_slots[i];
    for (int i = 0; i < g_slot_count; i++)
        if (!g_slots[i].used) {
            g_slots[i].used = 1;
            g_slots[i].id = id;
            return &g_slots[i];
        }
    int first = g_slot_count;
    g_slot_count += 2;
    g_slots = static_cast<PopenSlot*>(realloc(g_slots, g_slot_count * sizeof(PopenSlot)));
    // realloc leaves the new part unset, and a slot counts as free only when used is 0.
    memset(&g_slots[first], 0, 2 * sizeof(PopenSlot));
    g_slots[first].used = 1;
    g_slots[first].id = id;
    return &g_slots[first];
}

}  // namespace

int tkRunningCommands()
{
    return g_running;
}

// Returns as soon as the child is started. On a failure before that it reports, closes what it had
// opened and returns without scheduling completion.
void tkSystem(const char* command, TkCompletion* completion)
{
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 117, "2539-001 Could not open input file (/dev/null) for pipe input.\n");
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 118, "2539-002 %s was not executed.\n", command);
        return;
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 119, "2539-003 Could not create stdout pipe from %s, errno = %d\n",
                       command, errno);
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 118, "2539-002 %s was not executed.\n", command);
        close(devnull);
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 120, "2539-004 Could not create stderr pipe from %s, errno = %d\n",
                       command, errno);
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 118, "2539-002 %s was not executed.\n", command);
        close(devnull);
        close(out[0]);
        close(out[1]);
        return;
    }
    // The child's 2539-006 is built before the fork: nothing but async-signal-safe calls after it.
    const char* fmt = xq_catgets(catd, 33, 122, "2539-006 Could not execute command %s. errno=%d\n");
    const char* shell = tkSystemShell;
    pid_t pid = fork();
    if (pid < 0) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 121, "2539-005 Could not fork process for %s, errno = %d\n", command,
                       errno);
        close(devnull);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        return;
    }
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec. The loop then
        // drops inherited descriptors from 3 to 255.
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd = 3; fd < 256; fd++)
            close(fd);
        execl(shell, "sh", "-c", command, static_cast<char*>(nullptr));
        // Reached only if execl failed. The text goes to the stderr pipe, so the parent shows it
        // like any other error output.
        int e = errno;
        char line[kChunk];
        int n = snprintf(line, sizeof line, fmt, command, e);
        // snprintf returns the full length even when it cut the text: 9000 would be written as
        // 8191 bytes.
        if (n > 0)
            (void)!write(2, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    close(devnull);
    // The parent must drop its write ends, or the reads would never see the end of the stream.
    close(out[1]);
    close(err[1]);
    // Only stdout carries completion, so it is scheduled once, possibly while stderr is still
    // open.
    watch(out[0], tkSystemInputReadCb, completion);
    if (strncmp(command, "qvsubmit", 8) == 0)
        watch(err[0], tkSystemSubmitErrorCb, nullptr);
    else
        watch(err[0], tkSystemInputReadCb, nullptr);
}

void tkSystemInputReadCb(XtPointer completion, int* fd, XtInputId* input_id)
{
    char buf[kChunk + 1];
    if (read_chunk(*fd, buf) == 0) {
        end_stream(completion, *fd, input_id);
        return;
    }
    xquorv_dprintf(XQ_PLAIN_NOHDR, 0, "%s", buf);
}

// Each piece is printed at once and the first ten are also kept for the popup. Any stderr output
// from a submit brings up "Submit failed"; the exit status is not consulted.
void tkSystemSubmitErrorCb(XtPointer completion, int* fd, XtInputId* input_id)
{
    char buf[kChunk + 1];
    if (read_chunk(*fd, buf) > 0) {
        xquorv_dprintf(XQ_PLAIN_NOHDR, 0, "%s", buf);
        for (int i = 0; i < kErrDetailSlots; i++)
            if (errdetail_lines[i] == nullptr) {
                errdetail_lines[i] = strdup(buf);
                break;
            }
        return;
    }
    // Slots fill from 0, so the first one tells whether anything was kept. They are emptied for
    // the next submit.
    if (errdetail_lines[0] != nullptr) {
        tkErrStringsPopup(errdetail_lines, "Submit failed", 0);
        for (int i = 0; i < kErrDetailSlots; i++) {
            free(errdetail_lines[i]);
            errdetail_lines[i] = nullptr;
        }
    }
    end_stream(completion, *fd, input_id);
}

void tkPopen(const char* command)
{
    FILE* p = popen(command, "r");
    if (p == nullptr) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 118, "2539-002 %s was not executed.\n", command);
        return;
    }
    // The stream stays open until its end; the descriptor is what the event loop watches.
    watch(fileno(p), tkPopenOutputCb, reinterpret_cast<XtPointer>(p));
}

void tkPopenOutputCb(XtPointer data, int* fd, XtInputId* input_id)
{
    PopenSlot* s = slot_of(*input_id);
    char buf[kChunk + 1];
    if (read_chunk(*fd, buf) > 0) {
        if (s->chunks == nullptr || s->count >= s->capacity) {
            // gui_list_realloc takes a void pointer by address, hence the round trip through a.
            void* a = s->chunks;
            gui_list_realloc(&a, s->count, &s->capacity, 10, sizeof(char*));
            s->chunks = static_cast<char**>(a);
        }
        // An entry is whatever one read returned, up to 8192 bytes, and not necessarily a line.
        s->chunks[s->count++] = strdup(buf);
        return;
    }
    if (s->count > 0) {
        tkPopenStringsPopup(s->chunks, "User command output", 0);
        free_strings(s->chunks);
    } else {
        free(s->chunks);
    }
    // Marks the slot free for another command; its chunks have been released just above.
    memset(s, 0, sizeof *s);
    XtRemoveInput(*input_id);
    g_running--;
    // Comes after XtRemoveInput, so the event loop no longer watches the descriptor when it
    // closes.
    pclose(static_cast<FILE*>(data));   // closes the descriptor; the child is the SIGCHLD handler's
}
