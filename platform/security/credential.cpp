// Credential services of the security layer.
#include "qvapi/credential.h"

int Credential::receiveExportedCreds()
{
    // No DCE, no exported AFS or Kerberos tickets: nothing was delegated.
    return 0;
}
