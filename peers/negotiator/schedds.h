// The schedds as the central-manager stand-in reaches them: the machines of the
// configuration with schedd_host = true, and a connection to one of them as this central
// manager (kind 3, its own machine and address), on SCHEDD_STREAM_PORT.
#ifndef QV_NEGOTIATOR_SCHEDDS_H
#define QV_NEGOTIATOR_SCHEDDS_H

#include <vector>

#include "qvapi/base/string.h"

class QvConnection;

// Route flag of a transaction from the central manager to a schedd.
inline unsigned int negotiator_to_schedd(int code)
{
    return (3u << 28) | (2u << 24) | static_cast<unsigned int>(code);
}

std::vector<string> negotiator_schedd_machines();

// Connects to the schedd of machine name within timeout seconds; read and write waits on the
// stream are bounded by io_timeout seconds. False with the reason logged.
bool negotiator_connect_schedd(const string& name, QvConnection& conn, int timeout, int io_timeout);

// Ends the conversation (end of transmission, code 0) and closes the connection.
void negotiator_close_schedd(QvConnection& conn);

#endif
