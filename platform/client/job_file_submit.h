// The job command file of a reservation request (RSV_JOB_FILE) is submitted by the system's
// submission program, qvsubmit -r, run as the calling user: the file is opened and read with
// the caller's rights only, and the job's steps wait for the reservation to bind them.
#ifndef QVAPI_CLIENT_JOB_FILE_SUBMIT_H
#define QVAPI_CLIENT_JOB_FILE_SUBMIT_H

#include <string>

// Submits path; true with the new job's id ("host.N") in jobId, else false with why set (the
// submission program's own message when it ran). qvsubmit is taken from the directory of the
// running program, else from PATH.
bool qv_submit_job_file_for_reservation(const char* path, std::string& jobId, std::string& why);

#endif
