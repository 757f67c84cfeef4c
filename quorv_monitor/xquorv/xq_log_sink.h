// The stream sink of the client's printing package (used while no output hook is set) and
// its file-log configuration from the "<name>_DEBUG", "<name>_LOG" ... keywords, for a
// program of the system that logs to a file.
#ifndef XQ_LOG_SINK_H
#define XQ_LOG_SINK_H

#include <cstdio>

// True when a sink is open (opening the configured log file when none is).
bool xq_sink_open();
// Writes text to the sink; past MaxLog the log file is preserved as "<file>.old".
void xq_sink_write(const char* text);
// The configured log file name ("" when the sink is a standard stream).
const char* xq_sink_file();
// The "<name>_LOCK" value remembered by dprintf_config ("" when unset).
const char* xq_sink_lock();
// Back to the start state (standard error, no file, no limit); for tests.
void xq_sink_reset();

// DebugFlags = D_ALWAYS, then the list of the keyword "<name>_DEBUG".
void dprintf_flags(const char* name);
// dprintf_flags, then the log: standard error (D_TERMLOG or D_NLS in the mask) or the file
// of "<name>_LOG". Fatal errors end the process with status 1.
void dprintf_config(const char* name, int fd);
// An open descriptor as the sink.
void dprintf_init(int fd);

#endif
