// The client of a network's virtual-address server (qvvipd), found from the network stanza's
// `vipserver_host` and FENWARP_VIPSERVER_PORT.
//
// Every operation is one VipServer (216) transaction on its own MUNGE-authenticated
// connection: a record of (operation, network, step id, count, addresses), answered by a
// record of (reply code, text, netmask, free count, addresses). A refusal (negative code)
// or no answer throws a QvError* naming the server and the reason; the caller deletes it.
#ifndef QVAPI_VIP_CLIENT_H
#define QVAPI_VIP_CLIENT_H

#include <atomic>

#include "qv/simple_vector.h"
#include "qvapi/base/string.h"

class QvError;

enum QvVipOperation {
    QV_VIP_STATUS = 1,    // free count and the addresses held on the network
    QV_VIP_GET = 2,       // count new addresses for the step
    QV_VIP_NETMASK = 3,   // the network's netmask
    QV_VIP_USE = 4,       // the listed addresses are the step's again (restart)
    QV_VIP_RELEASE = 5    // the listed addresses are free
};

class TyrolixVipClient {
public:
    TyrolixVipClient(const string& network, const string& host, const string& address, int port);

    // Counted references: the client is deleted when the last one goes. findVipserver
    // hands it out with none; label names the holder in the D_REFCOUNT traces.
    int get_ref(const char* label);
    int rel_ref(const char* label);

    // Each may throw QvError*.
    void status(int* freeCount, SimpleVector<string>* held);
    void get(int count, SimpleVector<string>& list, const char* stepId);   // appends
    void getVipserverNetmask(string& netmask);
    void use(const SimpleVector<string>& list, const char* stepId);
    void release(const SimpleVector<string>& list);

    const string& network() const { return network_; }
    const string& host() const { return host_; }

protected:
    virtual ~TyrolixVipClient() {}
    // One transaction; the reply's netmask, free count and addresses. Throws on failure.
    // Virtual so that tests can answer without a server.
    virtual void call(int op, const char* stepId, int count, const SimpleVector<string>* list, string* netmask,
                      int* freeCount, SimpleVector<string>* out);

private:

    string network_;
    string host_;
    string address_;
    int port_;
    std::atomic<int> refs_;
};

#endif
