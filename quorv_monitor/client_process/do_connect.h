// The central-manager probe of the clients: a plain TCP connect.
#ifndef QV_CLIENT_PROCESS_DO_CONNECT_H
#define QV_CLIENT_PROCESS_DO_CONNECT_H

// A connected TCP socket (SO_KEEPALIVE on) to host at port, or -1 (the host is unknown or
// refuses; traced under D_FULLDEBUG). The caller closes the socket.
int do_connect(const char* host, int port);

#endif
