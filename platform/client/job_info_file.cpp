// The job information file of a step (see qvapi/job_info_api.h).
#include "qvapi/job_info_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/xdr_stream.h"

namespace {

// Loads a job from a file: the whole file is read into memory, decoded from there as an Element,
// and accepted only if that element is a Job. Each stage that fails has its own negative return
// code, from -1 for bad arguments to -4 for content without a job.
const qv_mask_t kClasses = D_ALWAYS | D_SEVERE;

QvError* failure(const char* text)
{
    return QvError::fromText(kClasses, 1, nullptr, text);
}

}  // namespace

int qv_get_job_info(int version, int mode, const char* path, Job** job, QvError** error)
{
    // This refusal sets neither *job nor *error; only the later failures describe themselves.
    if (job == nullptr || path == nullptr || version != 340 || mode != 0)
        return -1;
    *job = nullptr;
    // A symbolic link as the last path component is refused, and the check on the open descriptor
    // admits only regular files.
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = errno;
        if (fd >= 0)
            ::close(fd);
        if (error != nullptr) {
            std::string t = std::string("Cannot open the job information file ") + path + ": " + strerror(e) + "\n";
            *error = failure(t.c_str());
        }
        return -2;
    }
    std::string body(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < body.size()) {
        ssize_t n = ::read(fd, &body[got], body.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Catches a read error, a file that became shorter after fstat, and an empty file.
    if (got != body.size() || body.empty()) {
        if (error != nullptr)
            *error = failure((std::string("Cannot read the job information file ") + path + "\n").c_str());
        return -3;
    }
    // The stream borrows the buffer, so body must live until decoding is done.
    QvMemoryStream in(body.data(), static_cast<unsigned>(body.size()), QV_BORROWED);
    in.route_flag = QV_ROUTE_FLAG_SPOOL;
    // Machines are decoded as a client does: no administration file is read for them.
    QvMachine::ClientDecode clientDecode;
    Element* e = nullptr;
    Job* j = nullptr;
    if (Element::route_decode(in, e) && e != nullptr) {
        j = dynamic_cast<Job*>(e);
        // Something was decoded, but it is not a Job, so it is discarded here.
        if (j == nullptr)
            Element::discard(e);
    }
    if (j == nullptr) {
        if (error != nullptr)
            *error = failure((std::string("The job information file ") + path + " holds no job.\n").c_str());
        return -4;
    }
    // This reference is taken for the caller, who receives the job.
    j->get_ref("qv_get_job_info");
    *job = j;
    return 0;
}
