// Quorv_master: the master daemon of one machine.
//
//   Quorv_master [-f] [-q] [-d] [-C dir] [-V]
//
//   -f      stay in the foreground (otherwise the master goes to the background at once)
//   -q      quiet: no start line on standard output
//   -d      start the schedd drained: DrainSchedd (45) goes to it once its stream port
//           (SCHEDD_STREAM_PORT) takes connections
//   -C dir  core directory: the master and its daemons run in dir
//   -V      print the version line and exit 0
//
// The daemons of its machine, as its machine stanza says, each by execv of the program the
// configuration names: NEGOTIATOR (central_manager true or alt) with the words of
// NEGOTIATOR_ARGS, SCHEDD (schedd_host), STARTD (startd_runs_here); a program that is not
// there gives one line and is not started. The master logs
//   "MASTER: started %s, pid %d."  and  "MASTER: %s (pid %d) exited with status %d."
// (the program's file name; a daemon ended by a signal shows 128 + the signal number). A
// daemon that ends by a signal or with a nonzero status is started again, at most 5 times
// within an hour; after that it stays down (one line). SIGHUP is passed to the daemons; on
// SIGTERM, SIGINT or SIGQUIT the master stops them (SIGTERM, then SIGKILL after 30 s) and
// ends with status 0.
//
// Central manager: the configured central managers are the machine with central_manager =
// true, then the alt ones in file order; the current one is the one in
// $(CM_RECORD_DIR)/Quorv_CM when that names a configured one, else the true one. On its port
// (MASTER_STREAM_PORT) the master takes
//   CMtimeout (66, a name) from its own machine's schedd only, and
//   MasterCmChange (204, a name) from the QUORV_ADMIN users and root, answered with 1 (or -3
//   for anyone else), and Control (203) from qvctl (master_control.cpp),
// and for the current central manager looks for the next configured one after it (wrapping
// round, never that one) that takes a TCP connection on CM_PORT within 1 s: that one becomes
// current, Quorv_CM is rewritten and CM_Notify (67, its name) goes to the schedd; when none
// answers the current one stays. A name that is not the current central manager is ignored.
#ifndef QV_PEERS_MASTER_H
#define QV_PEERS_MASTER_H

#include <string>

// ---- the daemons (master_children.cpp) ----
// Starts the daemons of this machine and the thread that restarts them.
void master_start_children();
// Passes sig on to every running daemon.
void master_signal_children(int sig);
// Stops every daemon (SIGTERM; SIGKILL after 30 s) and waits for their ends.
void master_stop_children();

// ---- the central manager (master_cm.cpp) ----
// The current central manager at start.
void master_init_cm();
// The switch away from the silent central manager `silent` (CMtimeout and MasterCmChange).
void master_cm_timeout(const std::string& silent, const char* why);
// Registers CMtimeout (66) and MasterCmChange (204) in the process's command table.
void master_register_commands();
// Does machine's address take a TCP connection on port within timeout_ms?
bool master_port_answers(const std::string& machine, int port, int timeout_ms);

// ---- the drained start (master_drain.cpp) ----
// -d: a thread waits (at most 5 minutes) until this machine's schedd takes connections on
// its stream port, then sends it DrainSchedd (45).
void master_drain_schedd_when_up();

// ---- control (master_control.cpp) ----
// Registers Control (203) in the process's command table.
void master_register_control();
// Queues DrainSchedd (45), ResumeSchedd (46) or FlushSchedd (47) to this machine's schedd.
void master_send_schedd(int code);
// Stops every daemon (SIGTERM) and starts each again once it has ended (master_children.cpp).
void master_recycle_children();

#endif
