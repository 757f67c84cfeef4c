// The outbound and inbound schedd lists of the multicluster configuration (none here).
#include "qvapi/mcluster_services.h"

int getLocalOutboundScheddList(string&, SimpleVector<QvMachine*>&)
{
    return 1;
}

int getRemoteInboundScheddList(string&, SimpleVector<QvMachine*>&, string& why)
{
    why = "no multicluster configured";
    return 1;
}
