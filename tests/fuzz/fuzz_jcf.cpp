// Fuzz target: arbitrary bytes as a job command file for the parser of the submit stand-in.
// The parser must accept or refuse with a message, and every step it accepts must carry the
// checked values it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jcf_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    JcfJob job;
    std::string error;
    if (!jcf_parse_text(text, "fuzz.cmd", job, error)) {
        if (error.empty())
            abort();   // a refusal always says why
        return 0;
    }
    for (const JcfStep& s : job.steps) {
        if (s.node() < 0 || s.node_max() < s.node() || s.tasks_per_node() < 0 || s.total_tasks() < 0)
            abort();
        if (s.wall_clock_limit() < -1)
            abort();
        std::string kw = s.value("job_type");
        JcfJobType t;
        if (!kw.empty() && (!jcf_job_type_from(kw, t) || t != s.job_type()))
            abort();
    }
    return 0;
}
