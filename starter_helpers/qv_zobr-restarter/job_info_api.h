// The job information file of a step and the job-management calls of the programs that run
// in a step (the restart helper): reading the file the starter wrote (Job::writeJobToFile),
// the job-management handle, and the spawn calls that start a remote task through the
// launcher's daemon of another machine.
#ifndef QV_JOB_INFO_API_H
#define QV_JOB_INFO_API_H

class Job;
class QvError;
class QvMachine;
class Step;

// Version 340, mode 0 (read): *job gets the job held in path (a new object with one
// reference); 0 on success, else non-zero with *error filled where there is an explanation.
int qv_get_job_info(int version, int mode, const char* path, Job** job, QvError** error);
// A job-management handle for the spawn calls; 0 and *handle set on success.
int qv_init_job(void** handle);
// Releases a handle of qv_init_job.
void qv_end_job(void* handle);
// The spawn calls (a connection to the task on machine, the request written, the answer
// read). Not built yet: each answers -1 with *error explaining that.
int qv_spawn_connect(int version, void* handle, Step* step, QvMachine* machine, const char* command, QvError** error);
int qv_spawn_write(int version, int fd, void* handle, QvError** error);
int qv_spawn_read(int version, int fd, void* handle, QvError** error);

#endif
