// The fair share query of the client API (inside the library: api.cpp hands query type 10
// over to these functions).
#ifndef QV_CLIENT_FAIR_SHARE_CLIENT_H
#define QV_CLIENT_FAIR_SHARE_CLIENT_H

#include <string>

class ApiProcess;
class QvConnection;
class QueryParms;
struct FairShareObject;

// Asks the central manager (host: another one than the configured) and stores the answer's
// object in *out (null when it had none). 0, or a negative code (QV_FAIR_SHARE_*, QV_API_*).
int qv_fair_share_fetch(ApiProcess* p, QueryParms* parms, const char* host, FairShareObject** out);
// Is object a fair share object of this library?
bool qv_fair_share_is_object(const void* object);
int qv_fair_share_get_data(const void* object, int code, void* out);
void qv_fair_share_free(FairShareObject* object);

// Opens a client connection to the central manager (host: that machine instead of the
// configured one) and writes the header of code. false with why set when it failed.
bool qv_client_connect_cm(QvConnection& conn, ApiProcess* p, const char* host, int code, std::string& why);

#endif
