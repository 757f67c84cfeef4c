// The checkpoint/restart group services of the operating system as the starter calls them.
// This system has no kernel checkpoint/restart: a process's group id is its process id,
// joining a new group and waiting to be restarted do nothing, and a restart from a
// checkpoint file fails with its reason.
#ifndef QV_STARTER_CKPT_RESTART_H
#define QV_STARTER_CKPT_RESTART_H

#include "qvapi/base/string.h"

// The restart data handed to restart: the text and its length with the terminating zero.
struct RestartData {
    char* text;
    int length;
};

// The checkpoint/restart group id of process pid.
int getcrid(int pid);
// Makes the calling process the first of a new checkpoint/restart group; 0.
int mkcrid(void* unused);
// Restarts group crid from file with flags and data, errors to errorFile. 0 when it ran;
// here always -1 with the reason in error.
int restart(const char* file, int crid, int flags, RestartData* data, const char* errorFile, string& error);
// Waits in the child for the restart to take the process over; 0.
int restart_wait(void* unused, int, int, void* unusedResult);
// Sets the caller's checkpoint/restart group; 0.
int setcrid();

#endif
