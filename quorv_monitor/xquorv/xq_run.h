// Running command lines without blocking the event loop: tkSystem copies a command's output
// into the Messages pane as it arrives (a submission's standard error also to the "errdetails"
// window); tkPopen shows a command's whole output in a window of its own when it ends.
#ifndef XQ_RUN_H
#define XQ_RUN_H

#include <X11/Intrinsic.h>

// A completion record: its first member is the function called once, from the event loop,
// with the record, after the command's standard output ended.
struct TkCompletion {
    void (*done)(TkCompletion* record);
};

void tkSystem(const char* command, TkCompletion* completion);
void tkSystemInputReadCb(XtPointer completion, int* fd, XtInputId* input_id);
void tkSystemSubmitErrorCb(XtPointer completion, int* fd, XtInputId* input_id);
void tkPopen(const char* command);
void tkPopenOutputCb(XtPointer data, int* fd, XtInputId* input_id);

// The shell tkSystem runs ("/bin/sh"); tests point it elsewhere.
extern const char* tkSystemShell;
// Commands of tkSystem and tkPopen whose streams have not all ended.
int tkRunningCommands();

#endif
