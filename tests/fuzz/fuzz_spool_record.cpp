// Fuzz target: arbitrary bytes as values of the job queue database. The first byte chooses
// what a value is read as:
//   0  a stored value: the frame (version, body length, CRC-32, body) is checked and, when it
//      holds, its body is decoded as a job record;
//   1  a job record body (framed here, so that the decoder is reached past the CRC), then
//      the step records that follow it (each a length word and a body) attached to the job
//      in order, as the start-up scan rebuilds a job;
//   2  a step record body, first into a scratch step and then into a step of a job, as a
//      fetch reads it.
// Decoding uses the spool's route flag and the schedd's job and step classes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "context.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/xdr_stream.h"
#include "spool_db.h"

namespace {

const unsigned kSpoolFlag = 0x26000000u;

template <class T>
bool decode_record(const std::string& body, T*& target)
{
    if (body.empty())
        return false;
    QvMemoryStream in(body.data(), static_cast<unsigned>(body.size()));
    in.route_flag = kSpoolFlag;
    return Element::route_decode(in, target) != 0;
}

std::string reframed(const std::string& body)
{
    std::string value = qvspool::frame(body);
    std::string back;
    std::string why;
    if (!qvspool::unframe(value.data(), value.size(), back, why) || back != body)
        abort();   // a frame of ours must read back whole
    return back;
}

// Splits rest into (length word, body) pieces.
bool next_piece(const uint8_t*& p, size_t& left, std::string& out)
{
    if (left < 2)
        return false;
    size_t n = (static_cast<size_t>(p[0]) << 8) | p[1];
    p += 2;
    left -= 2;
    if (n > left)
        n = left;
    out.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        Job::_allocFcn = &QmJob::createQmJob;
        Step::_allocFcn = &QmStep::createQmStep;
        Machine::_allocFcn = &QmDaemon::allocateMachine;
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    switch (data[0] % 3) {
    case 0: {
        std::string body;
        std::string why;
        if (!qvspool::unframe(reinterpret_cast<const char*>(p), left, body, why)) {
            if (why.empty())
                abort();   // a refused frame says why
            break;
        }
        Job* job = nullptr;
        if (decode_record(body, job))
            Element::discard(job);
        break;
    }
    case 1: {
        std::string body;
        if (!next_piece(p, left, body))
            break;
        Job* job = nullptr;
        if (!decode_record(reframed(body), job))
            break;
        job->get_ref("fuzz");
        job->steps.clearList();
        std::string sb;
        while (next_piece(p, left, sb)) {
            Step* step = nullptr;
            if (!decode_record(reframed(sb), step))
                break;
            job->addStep(step);
        }
        job->rel_ref("fuzz");
        break;
    }
    case 2: {
        std::string body(reinterpret_cast<const char*>(p), left);
        Step* scratch = new Step();
        bool ok = decode_record(body, scratch);
        Element::discard(scratch);
        if (!ok)
            break;
        Job* job = Job::allocate();
        job->get_ref("fuzz");
        Step* step = Step::allocate();
        job->addStep(step);
        Step* target = step;
        decode_record(body, target);
        job->rel_ref("fuzz");
        break;
    }
    }
    return 0;
}
