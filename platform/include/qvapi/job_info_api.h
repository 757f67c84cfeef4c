// The job information file of a step and the job-management calls of the programs that run
// in a step (the restart helper): reading the file the starter wrote (Job::writeJobToFile),
// the job-management handle, and the spawn calls that start a remote task through the
// launcher's daemon (qvtavo) of another machine.
//
// A spawn is three calls on one descriptor: qv_spawn_connect opens a MUNGE-authenticated
// connection to the daemon of the machine (TAVO_STREAM_PORT of the configuration, the
// machine's address from the administration file) as the calling user; qv_spawn_write sends
// SpawnTask (214) in its spawn form (step id, task id -1: the machine's starter starts its
// first ready task, the command, form 1); qv_spawn_read reads the daemon's answer and, when
// the task was started, tells the daemon to go on. From then on the descriptor carries the
// task's output and error as plain bytes until the task's stream ends; the caller reads and
// closes it.
#ifndef QVAPI_JOB_INFO_API_H
#define QVAPI_JOB_INFO_API_H

class Job;
class QvError;
class QvMachine;
class Step;

// Version 340, mode 0 (read): *job gets the job held in path (a new object with one
// reference); 0 on success, else non-zero with *error filled where there is an explanation.
int qv_get_job_info(int version, int mode, const char* path, Job** job, QvError** error);
// A job-management handle for the spawn calls; 0 and *handle set on success. The
// configuration is read by the first spawn.
int qv_init_job(void** handle);
// Releases a handle of qv_init_job and the connections of spawns it did not finish.
void qv_end_job(void* handle);
// The connection to the daemon of machine for a task of step running command: a new
// descriptor (at least 1) owned by the caller, or -1 with *error explaining why.
int qv_spawn_connect(int version, void* handle, Step* step, QvMachine* machine, const char* command, QvError** error);
// The request: 0 (the answer is to be read), or negative with *error.
int qv_spawn_write(int version, int fd, void* handle, QvError** error);
// The answer: 1 when the task was started (fd now carries its output), or negative with
// *error (the daemon's refusal or a broken connection).
int qv_spawn_read(int version, int fd, void* handle, QvError** error);

// The daemon's answers to a spawn, as qv_spawn_read reports them.
enum {
    QV_SPAWN_NO_TASK = -1,         // the starter has no such task
    QV_SPAWN_NOTHING_READY = -2,   // the task already runs, or no task is ready
    QV_SPAWN_STEP_OVER = -8,       // the step has ended
    QV_SPAWN_PREEMPTED = -13,      // the step is preempted
    QV_SPAWN_NOT_OWNER = -20,      // the caller is not the step's owner
    QV_SPAWN_NO_STARTER = -21,     // no starter on that machine runs the step
    QV_SPAWN_UNREACHABLE = -22     // the starter could not be reached
};

#endif
