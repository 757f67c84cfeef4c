// The job information file and the job-management calls (see qvapi/job_info_api.h).
#include "job_info_api.h"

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

// Loads a job from a spooled information file and offers a small handle-based interface for job
// management. qv_get_job_info checks its arguments, reads the whole file into memory, decodes one
// element from it and hands over the job; each stage that fails has its own negative code, from -1
// to -4. The handle made by qv_init_job must go back to qv_end_job, and the three spawn calls all
// end in not_built, which returns -1.
const qv_mask_t kClasses = D_ALWAYS | D_SEVERE;

QvError* failure(const char* text)
{
    return QvError::fromText(kClasses, 1, nullptr, text);
}

// The handle: nothing is kept yet.
struct JobManagement {
    int version = 340;
};

int not_built(const char* call, QvError** error)
{
    if (error != nullptr) {
        std::string t = std::string(call) + ": starting a remote task through the launcher's daemon is not supported "
                                            "yet.\n";
        *error = failure(t.c_str());
    }
    return -1;
}

}  // namespace

int qv_get_job_info(int version, int mode, const char* path, Job** job, QvError** error)
{
    // On these refusals neither *job nor *error is written, so the caller must go by the return
    // code.
    if (job == nullptr || path == nullptr || version != 340 || mode != 0)
        return -1;
    *job = nullptr;
    // O_NOFOLLOW refuses a path whose last part is a symbolic link. The type and size are then
    // taken from the open descriptor, so they describe the very file that is read.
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
    // read may deliver less than asked, so it is repeated until the buffer is full. A file that
    // shrank meanwhile ends the loop early and is reported as -3, like an empty one.
    while (got < body.size()) {
        ssize_t n = ::read(fd, &body[got], body.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != body.size() || body.empty()) {
        if (error != nullptr)
            *error = failure((std::string("Cannot read the job information file ") + path + "\n").c_str());
        return -3;
    }
    // The stream works on body's memory without owning it, so body must outlive the decoding.
    QvMemoryStream in(body.data(), static_cast<unsigned>(body.size()), QV_BORROWED);
    in.route_flag = QV_ROUTE_FLAG_SPOOL;
    // Machines are decoded as a client does: no administration file is read for them.
    QvMachine::ClientDecode clientDecode;
    Element* e = nullptr;
    Job* j = nullptr;
    if (Element::route_decode(in, e) && e != nullptr) {
        // The file may decode to some other kind of element; that one is discarded here, since
        // nobody else would release it, and the result is -4.
        j = dynamic_cast<Job*>(e);
        if (j == nullptr)
            Element::discard(e);
    }
    if (j == nullptr) {
        if (error != nullptr)
            *error = failure((std::string("The job information file ") + path + " holds no job.\n").c_str());
        return -4;
    }
    // The reference is taken under this function's name before the job is handed out.
    j->get_ref("qv_get_job_info");
    *job = j;
    return 0;
}

int qv_init_job(void** handle)
{
    if (handle == nullptr)
        return -1;
    *handle = new JobManagement();
    return 0;
}

void qv_end_job(void* handle)
{
    delete static_cast<JobManagement*>(handle);
}

int qv_spawn_connect(int, void*, Step*, QvMachine*, const char*, QvError** error)
{
    return not_built("qv_spawn_connect", error);
}

int qv_spawn_write(int, int, void*, QvError** error)
{
    return not_built("qv_spawn_write", error);
}

int qv_spawn_read(int, int, void*, QvError** error)
{
    return not_built("qv_spawn_read", error);
}
