// Job and step identifiers of the command lines: "[host.]jobid[.stepid]".
#ifndef QVAPI_PROC_ID_H
#define QVAPI_PROC_ID_H

// One job or step identifier. An array of them ends with an entry whose job number is 0.
struct PROC_ID {
    int job;      // job number, 1 or more
    int step;     // step number; -1: the whole job
    char* host;   // the submitting schedd's machine (malloc'ed; see ConvertToProcId)
};

// Parses "[host.]jobid[.stepid]": when the last two dot-separated parts are numbers they are
// the job and the step, when only the last one is it is the job (step -1); what comes before
// is the host (this machine's name when nothing does). Job numbers are 1 or more, step numbers
// 0 or more, both must fit an int. Returns a pointer to this thread's result, whose host is a
// malloc'ed copy that the caller takes over (and frees), or NULL when the text is not an id.
PROC_ID* ConvertToProcId(const char* text);

#endif
