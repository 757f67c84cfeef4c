// Credential services of the security layer.
#include "qvapi/credential.h"

#include <cstdlib>
#include <cstring>

#include "qvapi/base/dprintf.h"

int Credential::receiveExportedCreds()
{
#ifdef QV_TEST_PATHS
    // Lets tests reach the schedd's handling of credentials that cannot be taken over.
    const char* mode = getenv("QV_TEST_CREDENTIAL_RECEIVE");
    if (mode != nullptr && strcmp(mode, "fail") == 0)
        return -1;
#endif
    // No DCE, no exported AFS or Kerberos tickets: nothing was delegated.
    return 0;
}

int Credential::getDceIdentity(void*)
{
    dprintfx(D_ALWAYS, "Credential::getDceIdentity: DCE identities are not supported by this build.\n");
    return -1;
}

int Credential::getNmSecIdentity(void*)
{
    dprintfx(D_ALWAYS, "Credential::getNmSecIdentity: NMSEC identities are not supported by this build.\n");
    return -1;
}

GetDceProcess* Credential::startProxy(Step*)
{
    dprintfx(D_ALWAYS, "Credential::startProxy: credential proxy processes are not supported by this build.\n");
    return nullptr;
}

void Credential::proxyPurge() {}
