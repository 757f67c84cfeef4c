// Command lines built from the selected jobs or machines: access checks, the senders (in the
// background through tkSystem, or captured), the favor orders and the user-defined commands.
#ifndef XQ_COMMANDS_H
#define XQ_COMMANDS_H

#include <X11/Intrinsic.h>

#include "qvapi/proc_record.h"

int cmdJobAccess(const ProcRecord* record, int kind);
int name_in_list(const char* name, char** list, int count);
int check_status(int mode, int index);

// Each returns the captured output lines (NULL-terminated, free with free_strings) or NULL.
char** cmdSendJobCommand(const char* text, int use_selection, int need_jobs, int capture, int mode);
char** cmdSendJob1by1Command(const char* text, int use_selection, int need_jobs, int capture, int mode);
char** cmdSendJob1by1(const char* text, int use_selection, int need_jobs, int capture, int mode);

void cmdJobOrderUser(const char* users, int kind);
void cmdJobOrderProc(int kind);
void JobOrderUserCb(const char* text, int);
void cmdUserJobCommand(const char* command, int parameter, const char* suffix);
void cmdUserMachineCommand(const char* command, int parameter, const char* suffix);

int add_string(char*** list, char* string);
char* format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
