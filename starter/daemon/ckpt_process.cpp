// The checkpoint program's result: its header and text, read as they arrive.
#include "ckpt_process.h"

#include <cerrno>
#include <cstring>

#include "job_mgr.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/file_desc.h"
#include "starter.h"

// Gathers a child's output one read per readiness callback: first the 16 header bytes, then the
// text. Each successful read in readPipe registers the descriptor again; the first read of zero or
// less decodes the header and sets pipeClosed. That flag and exited, set by terminated, together
// make sure StarterProcess::terminated runs only after both ends were seen.
CkptStarterProcess::CkptStarterProcess(JobMgr* mgr)
    : StarterProcess(mgr, CKPT_STARTER_PROCESS), headerBytes(0), headerComplete(0), pipeClosed(0), exited(0),
      returnCode(0), primaryError(0), secondaryError{0, 0}, resultMessage()
{
    memset(resultHeader, 0, sizeof resultHeader);
    memset(textBuffer, 0, sizeof textBuffer);
}

void CkptStarterProcess::readPipe()
{
    FileDesc* in = processPipe(0);
    if (in == nullptr || pipeClosed)
        return;
    int n;
    if (!headerComplete) {
        // A pipe may deliver the header in pieces, so reading resumes at headerBytes: after 10
        // bytes the next read asks for 6, and no text byte can land in the header.
        n = in->read(resultHeader + headerBytes, static_cast<unsigned>(16 - headerBytes), 0);
        if (n > 0) {
            headerBytes += n;
            if (headerBytes == 16)
                headerComplete = 1;
        }
    } else {
        n = in->read(textBuffer, sizeof textBuffer - 1, 0);
        if (n > 0) {
            textBuffer[n] = '\0';
            // Reading continues past the limit so the program never blocks on a full pipe.
            if (resultMessage.length() < static_cast<int>(kMaxMessage)) {
                unsigned room = kMaxMessage - static_cast<unsigned>(resultMessage.length());
                if (static_cast<unsigned>(n) > room)
                    textBuffer[room] = '\0';
                resultMessage += textBuffer;
            }
        }
    }
    if (n > 0) {
        in->register_fd(processPipeReady, this);
        return;
    }
    if (n < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", Starter::step_id, e, strerror(e));
    }
    // A short header keeps these defaults: under 4 bytes the code stays -1.
    returnCode = -1;
    primaryError = 0;
    secondaryError[0] = secondaryError[1] = 0;
    pipeClosed = 1;
    int words[4];
    memcpy(words, resultHeader, sizeof words);
    if (headerBytes >= 4) {
        returnCode = words[0];
        if (returnCode != 0) {
            if (headerBytes > 7)
                primaryError = words[1];
            if (headerBytes > 11)
                secondaryError[0] = words[2];
            if (headerBytes == 16)
                secondaryError[1] = words[3];
        }
    }
    if (exited)
        StarterProcess::terminated();
}

void CkptStarterProcess::terminated()
{
    exited = 1;
    if (pipeClosed)
        StarterProcess::terminated();
}
