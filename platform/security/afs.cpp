// AFS process authentication groups: no AFS on this platform.
#include "qvapi/credential.h"

int afs_SetPag()
{
    return 0;
}
