// The schedd's master-port payload and cluster attributes (the start order and the job
// command: schedd/dispatch/hier_payloads.cpp).
#include "schedd_payloads.h"

#include "qvapi/base/dprintf.h"

HierMasterPort* ScheddMasterPort::allocScheddMasterPort()
{
    return new ScheddMasterPort();
}

void ScheddMasterPort::reportFailure()
{
    dprintfx(D_ALWAYS, "ScheddMasterPort::reportFailure: not supported by this build.\n");
}

Context* QmClusterAttribute::createNew()
{
    return new QmClusterAttribute();
}
