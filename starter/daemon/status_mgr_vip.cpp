// The status manager's record of the step's mounted virtual interfaces.
#include "status_mgr.h"

void StatusMgr::vipInterfaceMounted(string& interfaceName)
{
    if (vipMounted == 0) {
        vipMounted = 1;
        save(29, 1);
    }
    save(110, interfaceName);
    vipInterfaces.insert(interfaceName);
}

void StatusMgr::vipInterfacesUnmounted()
{
    vipMounted = 0;
    save(29, 0);
}
