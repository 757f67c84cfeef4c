// Commands to a running starter on its command socket $(COMM)/.<pid>_startd_sun, as the
// startd (kind 4): InitiateExecutable 64, CompleteJob 89, JobPreempt 95, JobResume 96 (header
// only), SendMasterPortCmd 163 (port, host) and JobStepCmd 128 (the job; reads one int).
//
// Log line (STARTD_LOG): "STARTD: sent <code> for step <id> to starter <pid>: <result>."
#include <string>

#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "real_steps.h"
#include "stream.h"

namespace {

const int kConnectTimeout = 5;

// Yields, for COMM /var/qv and pid 4711, /var/qv/.4711_startd_sun. The name must match what the
// starter listens on, so the two change together.
std::string socket_path(pid_t pid)
{
    std::string comm = ConfigReader::process().get("COMM", "").data();
    return comm + "/." + std::to_string(static_cast<int>(pid)) + "_startd_sun";
}

// Connects under this process's identity with the kind forced to startd. On false the caller takes
// the reason from conn.error().
bool open_starter(QvConnection& conn, pid_t pid)
{
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_STARTD;
    return conn.connectUnix(socket_path(pid).c_str(), kConnectTimeout, id) != 0;
}

// Sends a closing header with code 0 that keeps only the top byte of flag (0x45000080 becomes
// 0x45000000), then closes. It also runs after a failed write, so its own result is dropped.
void end(QvConnection& conn, unsigned int flag)
{
    if (conn.writeHeader(0, flag & 0xFF000000u))
        conn.stream()->endofrecord(TRUE);
    conn.close();
}

}  // namespace

// Returns 1 once the command is written. No reply is read, so 1 does not show that the starter
// acted on it.
int real_relay(pid_t pid, int code, const std::string& stepId, int port, const std::string& host)
{
    QvConnection conn;
    int ok = 0;
    std::string why;
    // The code fills the low bits: 64 gives 0x45000040.
    unsigned int flag = (4u << 28) | (5u << 24) | static_cast<unsigned int>(code);
    // A step without a starter holds pid 0, which would otherwise name a socket of its own.
    if (pid <= 0) {
        why = "no starter runs";
    } else if (!open_starter(conn, pid)) {
        why = conn.error().data();
    } else {
        QvStream& s = *conn.stream();
        s.timeout_interval(30);
        ok = conn.writeHeader(code, flag);
        if (ok && code == 163) {
            string h(host.c_str());
            ok = s.route(port) && s.route(h);
        }
        ok = ok && s.endofrecord(TRUE);
        end(conn, flag);
        if (!ok)
            why = "the write failed";
    }
    dprintfx(D_ALWAYS, "STARTD: sent %d for step %s to starter %d: %s.\n", code, stepId.c_str(),
             static_cast<int>(pid), ok ? "done" : why.c_str());
    return ok ? 1 : 0;
}

// Returns 1 only when the starter answers exactly 1; any other answer is logged as refused. It
// waits for that answer, so callers should not hold the step lock.
int real_push_job(pid_t pid, Job* job)
{
    QvConnection conn;
    std::string id = job != nullptr ? std::string(job->id.data()) : std::string();
    int reply = 0;
    std::string why = "refused";
    unsigned int flag = 0x45000080u;
    if (job == nullptr || !open_starter(conn, pid)) {
        why = job == nullptr ? "no job" : conn.error().data();
    } else {
        QvStream& s = *conn.stream();
        s.timeout_interval(30);
        Element* e = job;
        if (conn.writeHeader(128, flag)) {
            // The job is routed under the same flag as the header, whose low byte 0x80 is code
            // 128.
            s.setRouteFlag(flag);
            if (s.route(e) && s.endofrecord(TRUE)) {
                s.decode();
                int v = 0;
                if (s.route(v) && s.skiprecord())
                    reply = v;
                else
                    why = "no reply";
            } else {
                why = "the write failed";
            }
        }
        end(conn, flag);
    }
    dprintfx(D_ALWAYS, "STARTD: sent JobStepCmd (128) for job %s to starter %d: %s.\n", id.c_str(),
             static_cast<int>(pid), reply == 1 ? "reply 1" : why.c_str());
    return reply == 1 ? 1 : 0;
}
