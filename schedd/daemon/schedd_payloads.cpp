// The schedd's master-port payload (the start order and the job
// command: schedd/dispatch/hier_payloads.cpp).
#include "schedd_payloads.h"

#include "qvapi/base/dprintf.h"

HierMasterPort* ScheddMasterPort::allocScheddMasterPort()
{
    return new ScheddMasterPort();
}

// ScheddMasterPort::reportFailure is with the port's sending (schedd/dispatch/mpich_port.cpp).
