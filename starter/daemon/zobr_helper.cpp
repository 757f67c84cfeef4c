// The zobr execute and restart helpers: start, insert text, standard error and exit.
#include "zobr_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "job_mgr.h"
#include "job_mgr_ids.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "starter.h"
#include "starter_text.h"

// Runs a helper program as the job owner and keeps the first line of its standard output as the
// insert text. run connects the pipes and starts the child, then getZobrInsert reads until the
// output ends. End of output and end of process can come in either order, so pipeClosed and exited
// record them, and whichever is seen second collects standard error and passes the exit to
// StarterProcess.
ZobrHelperProcess::ZobrHelperProcess(JobMgr* mgr, int t)
    : StarterProcess(mgr, t), stderrPipe{nullptr, nullptr}, stderrText(), pipeClosed(0), exited(0), zobrInsert(),
      outputLength(0)
{
    memset(outputBuffer, 0, sizeof outputBuffer);
}

ZobrHelperProcess::~ZobrHelperProcess()
{
    delete stderrPipe[0];
    delete stderrPipe[1];
}

// An old pair is replaced only once the new one exists, so a failure leaves pipe_ untouched.
// Close-on-exec keeps these ends out of other programs the starter executes.
int ZobrHelperProcess::initPipe()
{
    int fds[2];
    int rc = pipe2(fds, O_CLOEXEC);
    if (rc < 0)
        return rc;
    delete pipe_[0];
    delete pipe_[1];
    pipe_[0] = new FileDesc(fds[0]);
    pipe_[1] = new FileDesc(fds[1]);
    return 0;
}

int ZobrHelperProcess::run(char** env, string& message)
{
    const char* helper = type == ZOBR_RESTART_PROCESS ? "qv_zobr-restart" : "qv_zobr-execute";
    setName(string(helper));
    FileDesc* devnull = FileDesc::open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (devnull == nullptr) {
        int e = errno;
        message = catalogText(1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName(), "/dev/null", 0,
                              e, strerror(e));
        return -1;
    }
    int fds[2];
    if (initPipe() < 0 || pipe2(fds, O_CLOEXEC) < 0) {
        // Copied first, because the calls that follow may overwrite errno.
        int e = errno;
        delete devnull;
        message = catalogText(1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", programName(), helper, e,
                              strerror(e));
        return -1;
    }
    stderrPipe[0] = new FileDesc(fds[0]);
    stderrPipe[1] = new FileDesc(fds[1]);
    string dir = jobmgr_helper_dir();
    string path = dir + "/" + helper;
    executable = path;
    // setpenv executes argv[0]: the helper's full path.
    char* argv[] = {const_cast<char*>(path.data()), nullptr};
    FileDesc* std3[3] = {devnull, pipe_[1], stderrPipe[1]};
    dprintfx(D_CKPT, "%s CKPT: Starting %s process.\n", Starter::step_id, helper);
    Credential* cred = jobMgr != nullptr ? jobmgr_owner(jobMgr->job()) : nullptr;
    // Failures share one form, a negative errno: no owner gives -EPERM, no helper directory
    // -ENOENT, and setpenv returns its own. In the first two cases nothing is started.
    int rc = cred == nullptr ? -EPERM
                             : dir.empty() ? -ENOENT
                                           : setpenv(nullptr, 3, std3, const_cast<char*>(cred->user_name.data()), 9,
                                                     env, argv, 1);
    delete devnull;
    if (rc < 0) {
        int e = -rc;
        message = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName(), helper, e,
                              strerror(e));
        return -1;
    }
    // The parent must give up its write ends. While it holds one, a read cannot see the end of
    // file and getZobrInsert would wait out its timeout.
    closePipe(1);
    stderrPipe[1]->close();
    return 0;
}

// The reference is to a member and lasts only as long as this object. After the exit was seen
// nothing more is read, and the text found so far, perhaps empty, is returned.
const string& ZobrHelperProcess::getZobrInsert()
{
    static const char* const fn = "const string& ZobrHelperProcess::getZobrInsert()";
    if (!exited) {
        dprintfx(D_STREAM, "%s: about to call readPipe().\n", fn);
        readPipe();
        dprintfx(D_STREAM, "%s: returned from readPipe().\n", fn);
    }
    dprintfx(D_CKPT, "%s: CKPT: zobrInsert is %s.\n", fn, zobrInsert.data());
    return zobrInsert;
}

void ZobrHelperProcess::readPipe()
{
    static const char* const fn = "virtual void ZobrHelperProcess::readPipe()";
    FileDesc* in = processPipe(0);
    while (!pipeClosed) {
        // One byte is kept for the terminating zero: an empty buffer takes 8191 bytes, and after
        // 8000 there is room for 191. A full buffer counts as end of output.
        int room = static_cast<int>(sizeof outputBuffer) - 1 - outputLength;
        int n = -1;
        dprintfx(D_STREAM, "%s: about to read from pipe.\n", fn);
        if (in != nullptr && room > 0)
            n = in->read(outputBuffer + outputLength, static_cast<unsigned>(room), kReadTimeout);
        else if (room <= 0)
            n = 0;
        dprintfx(D_STREAM, "%s: read returns %d.\n", fn, n);
        if (n > 0) {
            outputLength += n;
            outputBuffer[outputLength] = '\0';
            // The whole buffer is searched again after each read, so a first line arriving in
            // pieces is found once its newline is there. Without a newline the insert stays empty.
            if (zobrInsert.empty()) {
                char* nl = strchr(outputBuffer, '\n');
                if (nl != nullptr)
                    zobrInsert = string(outputBuffer, static_cast<int>(nl - outputBuffer));
            }
            dprintfx(D_STREAM, "%s: buffer_offset is now %d; buffer is \"%s\".\n", fn, outputLength, outputBuffer);
            continue;
        }
        pipeClosed = 1;
        if (exited) {
            dprintfx(D_CKPT, "CKPT: ZobrHelperProcess terminated and EOF read on pipe.\n");
            reportStdErr();
            // No member is touched after this call, since an exit handler of the job manager may
            // delete the finished process.
            StarterProcess::terminated();
            return;
        }
    }
}

// While the output is still open the hand-over is left to readPipe, so it happens once.
void ZobrHelperProcess::terminated()
{
    exited = 1;
    if (pipeClosed) {
        reportStdErr();
        StarterProcess::terminated();
    }
}

void ZobrHelperProcess::reportStdErr()
{
    // The closed read end marks the text as collected, which makes a second call do nothing.
    if (stderrPipe[0] == nullptr || !stderrPipe[0]->is_open())
        return;
    Process::reportStdErr(stderrPipe[0]->fd(), name().data(), 1, stderrText);
    stderrPipe[0]->close();
}
