// The schedd's fan-out payloads and cluster attributes.
#include "schedd_payloads.h"

#include "qvapi/base/dprintf.h"

ScheddJobStartOrder* ScheddJobStartOrder::allocScheddJobStartOrder(int order)
{
    return new ScheddJobStartOrder(order);
}

JobStartOrder* ScheddJobStartOrder::allocDefault()
{
    return allocScheddJobStartOrder(0);
}

// The answers to a fan-out failure belong to step dispatch, which this build does not carry.
void ScheddJobStartOrder::reportFailure()
{
    dprintfx(D_ALWAYS, "ScheddJobStartOrder::reportFailure: not supported by this build.\n");
}

HierJobCmd* ScheddJobCmd::allocScheddJobCmd()
{
    return new ScheddJobCmd();
}

void ScheddJobCmd::reportFailure()
{
    dprintfx(D_ALWAYS, "ScheddJobCmd::reportFailure: not supported by this build.\n");
}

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
