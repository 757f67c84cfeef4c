// Answers to a waiting command across clusters: RemoteReturnCmd (136) to the outbound schedd
// of the command's cluster, and the hand-over from there to the command.
#ifndef QVAPI_REMOTE_RETURN_H
#define QVAPI_REMOTE_RETURN_H

#include "qvapi/base/string.h"

class ReturnData;

// d to the command waiting at its desthostname and socketport: a transaction of code (201 in
// the command's cluster, 136 for an answer an outbound schedd passes on) on that host's "API"
// queue, route schedd to waiting command. 0 when queued, -1 when the host is no machine or
// the port is not set.
int qv_return_to_command(ReturnData* d, int code);

// d to the schedd of outboundSchedd (a machine of cluster) as 136; when that schedd is this
// daemon, straight to the command. 0 when queued, -1 when it could not be (logged).
int qv_send_remote_return(ReturnData* d, const string& cluster, const string& outboundSchedd);

#endif
