// The user-environment prolog's output protocol.
#include "prolog_process.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "environment.h"
#include "job_mgr.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/file_desc.h"
#include "starter.h"

// Turns the prolog's output into environment entries and reports the prolog's end to the job
// manager. Each readPipe call appends one read to a growing buffer, lets processLines cut out the
// finished lines, and registers the descriptor again for the next data. Unfinished text stays at
// the front of the buffer between calls. The terminated and endOfPipe methods each set their own
// flag and then test the other's, so the later of the two calls uePrologExit.
PrologProcess::~PrologProcess()
{
    free(buffer);
}

void PrologProcess::terminated()
{
    wait_status = Process::wait_status();
    usage = Process::usage();
    processEnded = 1;
    if (pipeEnded && jobMgr != nullptr)
        jobMgr->uePrologExit(this);
}

void PrologProcess::endOfPipe()
{
    pipeEnded = 1;
    closePipe(0);
    if (processEnded && jobMgr != nullptr)
        jobMgr->uePrologExit(this);
}

// Discarding the output still empties the pipe, so the prolog does not block on a full one, and
// the end of output is still noticed. The buffer stays null, so the next readPipe call tries the
// allocation again.
void PrologProcess::drainPipe()
{
    char scrap[4096];
    FileDesc* fd = processPipe(0);
    int n = fd != nullptr ? fd->read(scrap, sizeof scrap, -1) : 0;
    if (n <= 0) {
        endOfPipe();
        return;
    }
    fd->register_fd(processPipeReady, this);
}

void PrologProcess::readPipe()
{
    const char* id = Starter::step_id;
    if (buffer == nullptr) {
        buffer = static_cast<char*>(malloc(FIRST_BUFFER));
        if (buffer == nullptr) {
            dprintfx(D_ALWAYS, "%s Memory alloc error for pipe read: errno=%d [%s]\n", id, ENOMEM, strerror(ENOMEM));
            dprintfx(D_ALWAYS, "%s Data in pipe will be ignored.\n", id);
            drainPipe();
            return;
        }
        capacity = FIRST_BUFFER;
        used = 0;
    }
    // One byte is kept back for a terminator: with capacity 4096 and used 4095 nothing more can be
    // read, so the buffer doubles, up to 65536.
    if (used + 1 >= capacity) {
        if (capacity < MAX_LINE) {
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // valid and still owned here.
            char* bigger = static_cast<char*>(realloc(buffer, static_cast<size_t>(capacity) * 2));
            if (bigger == nullptr) {
                buffer[used] = '\0';
                dprintfx(D_ALWAYS, "%s Memory alloc error for pipe read: errno=%d [%s], ignored.\n", id, ENOMEM,
                         strerror(ENOMEM));
                dprintfx(D_ALWAYS, "%s So this buffer cannot handle long lines (buffer length is %d).\n", id,
                         capacity);
                dprintfx(D_ALWAYS, "%s The data in buffer will be ignored: %s\n", id, buffer);
                used = 0;
            } else {
                buffer = bigger;
                capacity *= 2;
            }
        } else {
            buffer[used] = '\0';
            dprintfx(D_ALWAYS, "%s The line in pipe buffer is too long (exceeds line length limitation %d), %s\n", id,
                     static_cast<int>(MAX_LINE), buffer);
            dprintfx(D_ALWAYS, "%s The line will be ignored.\n", id);
            used = 0;
        }
    }
    FileDesc* fd = processPipe(0);
    int n = fd != nullptr ? fd->read(buffer + used, static_cast<unsigned>(capacity - used - 1), -1) : 0;
    // A missing descriptor, end of file and a read error all end the pipe, without registering it
    // again.
    if (n <= 0) {
        if (n < 0)
            dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", id, errno, strerror(errno));
        endOfPipe();
        return;
    }
    used += n;
    processLines();
    if (used > 0) {
        buffer[used] = '\0';
        dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d %s\n", id, used, buffer);
    }
    fd->register_fd(processPipeReady, this);
}

void PrologProcess::processLines()
{
    int start = 0;
    for (int i = 0; i < used; i++) {
        if (buffer[i] != '\n')
            continue;
        buffer[i] = '\0';
        processLine(buffer + start);
        start = i + 1;
    }
    // With "env A=1", a newline and "env B" buffered, used is 13 and start 8, so 5 bytes move to
    // the front. The ranges may overlap, hence memmove.
    if (start > 0) {
        memmove(buffer, buffer + start, static_cast<size_t>(used - start));
        used -= start;
    }
}

namespace {

int identChar(char c)
{
    // The cast matters because isalnum is undefined for negative char values.
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

} // namespace

void PrologProcess::processLine(const char* line)
{
    const char* id = Starter::step_id;
    dprintfx(D_STARTER, "%s Command from user environment prolog : %s\n", id, line);
    if (strncmp(line, "env", 3) != 0) {
        dprintfx(D_ALWAYS, "%s Unknown command from user environment prolog: %s\n", id, line);
        return;
    }
    const char* p = line;
    while (identChar(*p))
        p++;
    while (*p == ' ' || *p == '\t')
        p++;
    const char* name = p;
    while (identChar(*p))
        p++;
    // No blank may precede the equals sign: "env A = 1" is rejected, while "env A=" passes with an
    // empty value.
    if (p == name || *p != '=') {
        dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", id, line);
        return;
    }
    // The entry runs to the end of the line, so blanks within the value are kept.
    string entry(name);
    if (environment != nullptr)
        environment->addUserVar(&entry, statusFile);
}
