// UserProxyProcess: start, identity, the record sequences of each mode and the child's end.
#include "user_proxy_process.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "event.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/arg_list.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/config_reader.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/piped_net_file.h"
#include "qvapi/thread.h"
#include "stream.h"

namespace {

// Set through setLocalMachine. Once set, they take the place of the daemon's host name and the
// configured BIN directory for proxies constructed afterwards; existing ones keep the path they
// were built with.
string g_machine_name;
string g_bin_dir;
bool g_machine_set = false;

const qv_mask_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;

QvStream* pipe_stream(int fd)
{
    QvStream* s = new QvStream(new FileDesc(fd));
    s->setRouteFlag(0);
    s->set_peer_version(194);
    return s;
}

}  // namespace

void UserProxyProcess::setLocalMachine(const string& name, const string& binDir)
{
    g_machine_name = name;
    g_bin_dir = binDir;
    g_machine_set = true;
}

// Nothing is started here; the child comes with spawnChild. The reference count begins at 0, so
// the creator does not hold a reference until it calls get_ref. It needs one before receiveFiles,
// sendFiles, copyLocalFiles or deleteFiles, because the thread that childTermination starts drops
// a reference and the last one deletes the object, while these methods still use it afterwards.
UserProxyProcess::UserProxyProcess(string& errorText, QmJob* job, const string& mode, int route, QvStream* stream)
    : Process(),
      error_text_(errorText),
      ref_lock_(1, 0, 0),
      ref_count_(0),
      exit_event_(nullptr),
      pipes_{-1, -1, -1},
      job_(job),
      route_(route),
      transaction_(stream),
      to_child_(nullptr),
      from_child_(nullptr),
      child_env_{const_cast<char*>("PATH=/usr/bin:/bin"), nullptr}
{
    string bin;
    if (g_machine_set) {
        machine_name_ = g_machine_name;
        bin = g_bin_dir;
    } else {
        if (QmDaemon::theQmDaemon != nullptr)
            machine_name_ = QmDaemon::theQmDaemon->host_name;
        bin = ConfigReader::process().get("BIN", "");
    }
    program_path_ = bin + string("/") + string("qvuserproxy");
    mode_text_ = mode;
}

UserProxyProcess::~UserProxyProcess()
{
    delete to_child_;
    delete from_child_;
    // The other two descriptors were handed to the streams. The error pipe has no stream and is
    // closed by hand, unless childTermination has already closed it and left -1.
    if (pipes_[2] >= 0)
        ::close(pipes_[2]);
    delete exit_event_;
}

int UserProxyProcess::initialize()
{
    // The effective user becomes root before the program is started. A failure is written straight
    // to descriptor 2 rather than to the daemon's log.
    if (seteuid(0) != 0) {
        char buf[200];
        int n = std::snprintf(buf, sizeof buf, "%s: Unable to SET_EFFECTIVE_ID(%d)\n",
                              "virtual int UserProxyProcess::initialize()", 0);
        ssize_t w = ::write(2, buf, n > 0 ? static_cast<size_t>(n) : 0);
        (void)w;
        return -1;
    }
    return 0;
}

void UserProxyProcess::exec_failure()
{
    char buf[1400];
    int n = std::snprintf(buf, sizeof buf, "%s: Error: exec of %s process failed, errno = %d.\n",
                          "virtual void UserProxyProcess::exec_failure()", program_path_.data(), errno);
    ssize_t w = ::write(2, buf, n > 0 ? static_cast<size_t>(n) : 0);
    (void)w;
}

int UserProxyProcess::execIt()
{
    if (args == nullptr || args->path == nullptr)
        return -1;
    // The program gets child_env_ as its whole environment, so it sees the fixed PATH and none of
    // the schedd's own variables. execve returns only on failure.
    execve(args->path, args->argv, child_env_);
    return -1;
}

int UserProxyProcess::get_ref(const char* label)
{
    ref_lock_.p();
    // The new count is copied under the lock, so the value logged and returned is this call's own
    // even when other threads change the count meanwhile.
    int n = ++ref_count_;
    ref_lock_.v();
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n", label, n);
    return n;
}

// Gives back one reference and deletes the object with the last, so it must have been made with
// new and must not be touched after a call that may be the last. A count below zero means one
// release too many and ends the process.
int UserProxyProcess::rel_ref(const char* label)
{
    ref_lock_.p();
    int n = --ref_count_;
    ref_lock_.v();
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", label, n);
    if (n < 0)
        abort();
    if (n == 0)
        delete this;
    // n is a local copy, so it can still be returned after the object is gone.
    return n;
}

// ---- records ----

bool UserProxyProcess::readFlag(QvStream* s, int& value)
{
    // Moves to the start of the next record and reads one int from it. False means that the stream
    // is missing or broken, which callers treat apart from a flag that was read as 0.
    if (s == nullptr)
        return false;
    s->decode();
    if (!s->skiprecord())
        return false;
    return xdr_int(s->xdr(), &value) != 0;
}

bool UserProxyProcess::sendFlag(QvStream* s, int value)
{
    if (s == nullptr)
        return false;
    // The flag travels as a record of its own and is flushed at once, since the other side waits
    // for it before it goes on.
    s->encode();
    return xdr_int(s->xdr(), &value) && s->endofrecord(TRUE);
}

// Formats the text and appends it to error_text_ without replacing what is there, so one failure
// can leave several messages in order. Text beyond 4095 characters is cut off.
void UserProxyProcess::note(int number, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    string text;
    dprintfToBuf(text, kMsg, 56, number, "%s", buf);
    error_text_ += text;
}

void UserProxyProcess::noteText(const string& text)
{
    error_text_ += text;
}

// To be called right after the child has sent a zero flag or acknowledgement: the next record on
// its pipe is then taken as the reason, as text. When that cannot be read, a message saying so
// takes its place.
void UserProxyProcess::readExplanation()
{
    string why;
    from_child_->decode();
    if (from_child_->skiprecord() && from_child_->route(why)) {
        error_text_ += why;
        return;
    }
    note(63, "%s2539-888 The Schedd on %s cannot read the error message from the qvuserproxy child process.\n", "",
         machine_name_.data());
}

void UserProxyProcess::logFailure(const char* function)
{
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", function, error_text_.data());
}

// ---- start and identity ----

int UserProxyProcess::spawnChild()
{
    // Starts the proxy program with "-i" and the mode as arguments and wraps its pipes in streams.
    // Returns 0 or -2. After -2 the streams are still null and no child needs ending, which is why
    // callers return without childTermination.
    const char* fn = "int UserProxyProcess::spawnChild()";
    ArgList argv;
    if (argv.add(program_path_.data()) != 0 || argv.add("-i") != 0 || argv.add(mode_text_.data()) != 0) {
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER,
                     "%s The Schedd on %s cannot prepare arguments necessary to spawn the user proxy child process.\n",
                     "", machine_name_.data());
        error_text_ += text;
        logFailure(fn);
        return -2;
    }
    exit_event_ = new Event();
    report_exec_failure(1);
    int p[3] = {-1, -1, -1};
    if (open(exit_event_, p, program_path_.data(), argv.argv()) < 0) {
        // Saved before anything else runs, because later calls may change errno.
        int e = errno;
        char buf[128];
        qv_linux_strerror_r(e, buf, sizeof buf);
        note(59, "%s2539-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n", "",
             machine_name_.data(), program_path_.data(), e, buf);
        logFailure(fn);
        return -2;
    }
    // p[0] leads to the child's standard input and p[1] comes from its standard output; these two
    // carry the records. p[2], its standard error, stays a bare descriptor that childTermination
    // reads.
    pipes_[0] = p[0];
    pipes_[1] = p[1];
    pipes_[2] = p[2];
    to_child_ = pipe_stream(p[0]);
    from_child_ = pipe_stream(p[1]);
    return 0;
}

int UserProxyProcess::childIsReady()
{
    // Returns 1 when the child can go on and 0 otherwise. An unreadable flag yields just the one
    // message, while a flag of 0 is followed by the child's own explanation.
    int ready = 0;
    if (!readFlag(from_child_, ready)) {
        note(61, "%s2539-886 The Schedd on %s cannot read the ready flag from the qvuserproxy child process.\n", "",
             machine_name_.data());
        return 0;
    }
    if (ready == 0) {
        note(62, "%s2539-887 The qvuserproxy child process cannot continue on %s.\n", "", machine_name_.data());
        readExplanation();
        return 0;
    }
    return 1;
}

// Sends the job's credential, which has to come before any file list, and waits for the child's
// ready flag. Without a job or a credential nothing is sent, and this is reported as a failed
// write with an empty user name. Returns 0 or -2.
int UserProxyProcess::giveChildIdentity()
{
    const char* fn = "int UserProxyProcess::giveChildIdentity()";
    Credential* cred = job_ != nullptr ? job_->credential() : nullptr;
    string user = cred != nullptr ? cred->user_name : string();
    dprintfx(D_TESSEL, "(TESSEL) %s: Writing user %s credential to qvuserproxy child process.\n", fn, user.data());
    bool sent = false;
    if (cred != nullptr && to_child_ != nullptr) {
        Element* e = cred;
        to_child_->encode();
        sent = to_child_->route(e) && to_child_->endofrecord(TRUE);
    }
    if (!sent) {
        note(60, "%s2539-885 The Schedd on %s cannot write the user %s credentials to the qvuserproxy child process.\n",
             "", machine_name_.data(), user.data());
        return -2;
    }
    return childIsReady() ? 0 : -2;
}

// Turns the child's acknowledgement into a result: 0 becomes -2 and is followed by the child's
// explanation, -1 stays -1, and other values become 0. An unreadable one is -2 as well. The name
// only selects the message, with "delete" for deletions and anything else for copies.
int UserProxyProcess::receiveAck(const char* name)
{
    const char* fn = "int UserProxyProcess::receiveAck(const char*)";
    int ack = 0;
    if (!readFlag(from_child_, ack)) {
        note(64, "%s2539-889 The Schedd on %s cannot read the acknowledgement from the qvuserproxy child process.\n",
             "", machine_name_.data());
        return -2;
    }
    dprintfx(D_TESSEL, "%s: received ack = %d from qvuserproxy.\n", fn, ack);
    if (ack == 0) {
        if (std::strcmp(name, "delete") == 0)
            note(69, "%s2539-894 The qvuserproxy child process of the Schedd on %s could not delete all files.\n", "",
                 machine_name_.data());
        else
            note(65, "%s2539-890 The qvuserproxy child process of the Schedd on %s could not copy all files.\n", "",
                 machine_name_.data());
        readExplanation();
        return -2;
    }
    return ack == -1 ? -1 : 0;
}

// ---- relayed files ----

int UserProxyProcess::transferError(void* raw, const char* file, QvStream* peer, bool& peerOk, bool& childOk)
{
    // Takes over the thrown error object and deletes it. A USABLE error gives -1 and leaves both
    // flags alone, so the caller goes on reading acknowledgements. Otherwise the result is -2, and
    // a side whose stream has lost its descriptor is marked so that nothing more is read from it.
    PipedFileError* e = static_cast<PipedFileError*>(raw);
    note(52, "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the file %s:\n",
         "", machine_name_.data(), file);
    error_text_ += e->text();
    error_text_ += "\n";
    int rc = -2;
    if ((e->flags() & PipedNetFile::USABLE) != 0) {
        rc = -1;
    } else {
        if (peer == nullptr || peer->descriptor() == nullptr)
            peerOk = false;
        if (to_child_->descriptor() == nullptr || from_child_->descriptor() == nullptr)
            childOk = false;
    }
    delete e;
    return rc;
}

// Relays files from the transaction stream to the child. For each file the sender's ready flag is
// read, then the child's; the child's flag is passed on to the sender, the data is forwarded and
// the child acknowledges it. One more acknowledgement closes the whole list. Returns 0 for
// success, -1 for a stop that leaves the streams usable, and -2 for a failure. The first nonzero
// result ends the loop.
int UserProxyProcess::transmitFilesToChild(Vector<string>& files, int giveIdentity)
{
    const char* fn = "int UserProxyProcess::transmitFilesToChild(Vector<string>&, int)";
    if (giveIdentity) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Calling getChildIdentity.\n", fn);
        int rc = giveChildIdentity();
        if (rc != 0)
            return rc;
    }
    to_child_->encode();
    if (!to_child_->route(files) || !to_child_->endofrecord(TRUE)) {
        note(54, "%s2539-879 The Schedd on %s cannot write lists of file names to the qvuserproxy child process.\n",
             "", machine_name_.data());
        return -2;
    }
    bool peerOk = true, childOk = true;
    int result = 0;
    for (int i = 0; i < files.size() && result == 0; ++i) {
        const char* file = files[i].data();
        int peerFlag = 0;
        if (!readFlag(transaction_, peerFlag)) {
            note(55, "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
                 "", machine_name_.data(), file);
            result = -2;
            peerOk = false;
            break;
        }
        if (peerFlag == 0) {
            dprintfx(D_TESSEL, "(TESSEL) %s: Sender is NOT READY to transmit file %s.\n", fn, file);
            result = -1;
            break;
        }
        int childFlag = 0;
        if (!readFlag(from_child_, childFlag)) {
            note(56,
                 "%s2539-881 The Schedd on %s cannot read the ready to receive flag from the qvuserproxy child process "
                 "for file %s.\n",
                 "", machine_name_.data(), file);
            // The child's flag could not be read, so 0 goes to the sender, which would otherwise
            // wait for an answer.
            result = -2;
            childOk = false;
            childFlag = 0;
        } else if (childFlag < 1) {
            dprintfx(D_TESSEL, "(TESSEL) %s: Child qvuserproxy process is NOT READY to receive file %s.\n", fn, file);
            result = -2;
        }
        if (!sendFlag(transaction_, childFlag)) {
            note(57,
                 "%s2539-882 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n",
                 "", machine_name_.data(), file);
            result = -2;
            peerOk = false;
        }
        if (result < 0) {
            // With the child's pipe broken there is no acknowledgement to wait for, so the method
            // leaves at once.
            if (!childOk)
                return result;
            if (peerOk) {
                int a = receiveAck("copy");
                // The lower value wins, so a -2 is not hidden by a later -1 or 0: result -1 with
                // acknowledgement -2 gives -2, and -2 with 0 stays -2.
                result = a < result ? a : result;
            }
            break;
        }
        // Both streams are moved to the start of their next record before the data is forwarded.
        from_child_->decode();
        transaction_->decode();
        if (!from_child_->skiprecord() || !transaction_->skiprecord()) {
            note(58,
                 "%s2539-883 The Schedd on %s cannot forward the file %s from the transaction stream to the qvuserproxy "
                 "process.\n",
                 "", machine_name_.data(), file);
            result = -2;
            break;
        }
        dprintfx(D_ALWAYS,
                 "%s: Step 3: Receiving file %s from transaction stream, and transmitting to child qvuserproxy process.\n",
                 fn, file);
        try {
            PipedNetFile::forwardFileToPipe(*transaction_, *to_child_);
        } catch (PipedFileError* e) {
            result = transferError(e, file, transaction_, peerOk, childOk);
        }
        // The acknowledgement for this file is read even after a USABLE error, as it would
        // otherwise be taken for the closing one below.
        if (peerOk && childOk) {
            int a = receiveAck("copy");
            result = a < result ? a : result;
        }
    }
    // The closing acknowledgement for the whole list. It is skipped once either side is marked as
    // broken.
    if (peerOk && childOk) {
        int a = receiveAck("copy");
        result = a < result ? a : result;
    }
    return result;
}

// The opposite direction: the child reads the files and the transaction stream receives them. For
// each file the child's ready flag is passed to the receiver, the receiver answers with its own
// flag, and then the data is forwarded. The child acknowledges once, after the last file, and not
// for each one. The results mean the same as in transmitFilesToChild.
int UserProxyProcess::transmitFilesFromChild(Vector<string>& files)
{
    const char* fn = "int UserProxyProcess::transmitFilesFromChild(Vector<string>&)";
    int rc = giveChildIdentity();
    if (rc != 0)
        return rc;
    dprintfx(D_TESSEL, "(TESSEL) %s: Writing lists of file names to qvuserproxy child.\n", fn);
    to_child_->encode();
    if (!to_child_->route(files) || !to_child_->endofrecord(TRUE)) {
        note(54, "%s2539-879 The Schedd on %s cannot write lists of file names to the qvuserproxy child process.\n",
             "", machine_name_.data());
        return -2;
    }
    bool peerOk = true, childOk = true;
    int result = 0;
    for (int i = 0; i < files.size() && result == 0; ++i) {
        const char* file = files[i].data();
        int childFlag = 0;
        if (!readFlag(from_child_, childFlag)) {
            note(66,
                 "%s2539-891 The Schedd on %s cannot read the ready to send flag from the qvuserproxy child process for "
                 "file %s.\n",
                 "", machine_name_.data(), file);
            // The flag is set to 0 so that the receiver is still told that no file follows;
            // childOk keeps the closing acknowledgement from being read.
            childOk = false;
            childFlag = 0;
        }
        if (childFlag == 0) {
            dprintfx(D_TESSEL, "(TESSEL) %s: Child qvuserproxy process is NOT READY to send file %s.\n", fn, file);
            result = -2;
        }
        if (!sendFlag(transaction_, childFlag)) {
            note(67,
                 "%s2539-892 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n",
                 "", machine_name_.data(), file);
            result = -2;
            peerOk = false;
            break;
        }
        // The receiver has been told by now, so the loop can end without waiting for its flag.
        if (result == -2)
            break;
        int peerFlag = 0;
        transaction_->decode();
        if (!transaction_->skiprecord() || !xdr_int(transaction_->xdr(), &peerFlag)) {
            note(55, "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n",
                 "", machine_name_.data(), file);
            result = -2;
            peerOk = false;
            break;
        }
        // Finishes the receiver's flag record before the stream is turned round to send the file.
        transaction_->skiprecord();
        if (peerFlag == 0) {
            dprintfx(D_TESSEL, "(TESSEL) %s: Receiver is NOT READY to transmit file %s.\n", fn, file);
            result = -1;
            // The child sends a file as soon as it has announced it: its frame is already on
            // the pipe, so the next record there is not the final acknowledgement.
            childOk = false;
            break;
        }
        from_child_->decode();
        if (!from_child_->skiprecord()) {
            note(68,
                 "%s2539-893 The Schedd on %s cannot read files over the pipe from the qvuserproxy process for file %s.\n",
                 "", machine_name_.data(), file);
            return -2;
        }
        dprintfx(D_ALWAYS, "Step 3: Receiving file %s from child qvuserproxy process, and transmitting on transaction stream.\n",
                 file);
        try {
            PipedNetFile::forwardFileToSocket(*from_child_, *transaction_);
        } catch (PipedFileError* e) {
            result = transferError(e, file, transaction_, peerOk, childOk);
        }
        if (peerOk) {
            transaction_->decode();
            transaction_->skiprecord();
        }
    }
    if (peerOk && childOk) {
        int a = receiveAck("copy");
        result = a < result ? a : result;
    }
    return result;
}

// With spawn set, the child is started and given its identity here. Without it, both must already
// have been done, since neither is repeated. Either way a started child is ended before the
// return.
int UserProxyProcess::receiveFiles(Vector<string>& files, int spawn)
{
    int rc = 0;
    if (spawn) {
        rc = spawnChild();
        if (rc != 0)
            return rc;
        rc = transmitFilesToChild(files, 1);
    } else {
        rc = transmitFilesToChild(files, 0);
    }
    childTermination();
    // Logged after childTermination, which may have added the child's error output to the text. A
    // result of -1 is returned without this log line.
    if (rc == -2)
        logFailure("int UserProxyProcess::receiveFiles(Vector<string>&, int)");
    return rc;
}

// Like receiveFiles in the other direction, except that it starts its own child each time.
int UserProxyProcess::sendFiles(Vector<string>& files)
{
    int rc = spawnChild();
    if (rc != 0)
        return rc;
    rc = transmitFilesFromChild(files);
    childTermination();
    if (rc == -2)
        logFailure("int UserProxyProcess::sendFiles(Vector<string>&)");
    return rc;
}

// ---- local copies and deletion ----

int UserProxyProcess::doCopyLocalFiles(Vector<string>& sources, Vector<string>& targets, int giveIdentity)
{
    if (giveIdentity) {
        int rc = giveChildIdentity();
        if (rc != 0)
            return rc;
    }
    to_child_->encode();
    // Both lists go in one record, sources first, and the child answers with a single
    // acknowledgement for the whole copy.
    if (!to_child_->route(sources) || !to_child_->route(targets) || !to_child_->endofrecord(TRUE)) {
        note(54, "%s2539-879 The Schedd on %s cannot write lists of file names to the qvuserproxy child process.\n",
             "", machine_name_.data());
        return -2;
    }
    // A -1 from the child counts as a full failure here, so the result is either 0 or -2 and the
    // caller logs each failure.
    return receiveAck("copy") < 0 ? -2 : 0;
}

int UserProxyProcess::copyLocalFiles(Vector<string>& sources, Vector<string>& targets, int spawn)
{
    int rc = 0;
    if (spawn) {
        rc = spawnChild();
        if (rc != 0)
            return rc;
        // The last argument follows spawn: a child started here still needs the credential, while
        // one started earlier must already have it.
        rc = doCopyLocalFiles(sources, targets, 1);
    } else {
        rc = doCopyLocalFiles(sources, targets, 0);
    }
    childTermination();
    if (rc == -2)
        logFailure("int UserProxyProcess::copyLocalFiles(Vector<string>&, Vector<string>&, int)");
    return rc;
}

int UserProxyProcess::doDeleteFiles(Vector<string>& files)
{
    int rc = giveChildIdentity();
    if (rc != 0)
        return rc;
    to_child_->encode();
    if (!to_child_->route(files) || !to_child_->endofrecord(TRUE)) {
        note(54, "%s2539-879 The Schedd on %s cannot write lists of file names to the qvuserproxy child process.\n",
             "", machine_name_.data());
        return -2;
    }
    // The word "delete" makes receiveAck report files that could not be deleted rather than
    // copied. As with local copies, a -1 becomes -2.
    return receiveAck("delete") < 0 ? -2 : 0;
}

int UserProxyProcess::deleteFiles(Vector<string>& files)
{
    int rc = spawnChild();
    if (rc != 0)
        return rc;
    rc = doDeleteFiles(files);
    childTermination();
    if (rc == -2)
        logFailure("int UserProxyProcess::deleteFiles(Vector<string>&)");
    return rc;
}

// ---- the child's end ----

void UserProxyProcess::childTermination()
{
    // Ends the child in three steps: signal it, collect its error output, then leave the wait for
    // its exit to a thread so that the caller is not held up. To be called once for each started
    // child, after the last record has been exchanged.
    const char* fn = "void UserProxyProcess::childTermination()";
    // Sent before the reading below, because the read ends early only when the child's side of the
    // pipe is closed.
    kill(15);
    // The child's standard error, read until it closes or the cluster time-out has passed,
    // so a child that writes much there never blocks on a full pipe.
    if (pipes_[2] >= 0) {
        int seconds = qv_multicluster_timeout();
        // A fixed end time rather than a wait per read, so a child that keeps writing cannot
        // stretch it. With a time-out of 60 and 45 seconds gone, the next poll waits at most 15000
        // ms. A time-out of zero or less counts as 300 seconds.
        time_t deadline = time(nullptr) + (seconds > 0 ? seconds : 300);
        std::string all;
        char buf[4096];
        for (;;) {
            int left = static_cast<int>(deadline - time(nullptr));
            if (left <= 0)
                break;
            struct pollfd pfd = {pipes_[2], POLLIN, 0};
            int n = ::poll(&pfd, 1, left * 1000);
            // An interrupted poll is repeated, with the remaining time worked out anew.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            ssize_t got = ::read(pipes_[2], buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            // Zero means that the pipe was closed and everything has been read; an error ends the
            // loop too, and what was collected so far is kept.
            if (got <= 0)
                break;
            all.append(buf, static_cast<size_t>(got));
        }
        ::close(pipes_[2]);
        // Marks the pipe as closed, so the destructor does not close the same number again after
        // it may have been reused.
        pipes_[2] = -1;
        if (!all.empty()) {
            error_text_ += all.c_str();
            dprintfx(D_ALWAYS, "%s: qvuserproxy: %s", fn, all.c_str());
        }
    }
    // This reference belongs to the thread and is taken before the start, because the thread might
    // otherwise release it before it was counted.
    get_ref(fn);
    static char name[] = "UserProxyProcess::waitAndDeRef";
    int rc = Thread::start(ThreadAttrs::defaults(), &UserProxyProcess::waitAndDeRef, this, nullptr, 2, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", rc);
        // No thread will give the reference back, so it is returned here.
        rel_ref(fn);
    }
}

void UserProxyProcess::waitAndDeRef(void* self, void*)
{
    // Runs in its own thread: waits for the child's exit and then gives back the reference taken
    // for it. That may delete the object, so p must not be used after the release.
    UserProxyProcess* p = static_cast<UserProxyProcess*>(self);
    p->wait_for_child();
    p->rel_ref("static void UserProxyProcess::waitAndDeRef(void*)");
}
