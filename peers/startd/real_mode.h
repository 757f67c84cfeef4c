// The startd in real mode (Quorv_startd without --simulate): it runs a Quorv_starter for each
// start order of its machine and relays between the schedd and its starters.
//
// Listeners: STARTD_STREAM_PORT (the schedd's orders, real_orders.cpp) and the Unix socket
// $(COMM)/.startd_sun (0600, the daemon account; peers uid 0 and the daemon account) for its
// starters (starter_socket.cpp). The steps and their reports: real_steps.h.
//
// Directories: COMM is made 0711 and EXECUTE 1777 (owned by the daemon account) when they are
// missing; the startd does not start when COMM can be written by others or EXECUTE lacks the
// sticky bit ("STARTD: <dir> ...; not starting.").
#ifndef QV_PEERS_STARTD_REAL_MODE_H
#define QV_PEERS_STARTD_REAL_MODE_H

class NetProcess;
class PeerIdentity;
class QvNetProcess;
class QvStream;

// Registers the served commands (before the framework reads the configuration).
void real_register_commands(QvNetProcess* p);
// Checks or makes COMM and EXECUTE and opens the starter socket. False (logged) when the
// startd must not start.
bool real_start(NetProcess* p);
// The starters that run now, and those of steps of class name (for the machine report).
int real_running_starters();
int real_running_in_class(const char* name);

// The handlers (real_orders.cpp, starter_socket.cpp).
void real_order(int code, QvStream& s, const PeerIdentity* who, int& status);
void real_starter_command(int code, QvStream& s, int& status);
// Checkpoints (real_ckpt.cpp): the schedd's order (94) relayed to the step's starter, and the
// starter's events (93) passed on to the step's schedd.
void real_ckpt_order(QvStream& s, const PeerIdentity* who, int& status);
void real_ckpt_update(QvStream& s, int& status);

#endif
