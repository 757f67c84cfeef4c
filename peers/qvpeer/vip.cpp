// qvpeer vip [--kind K] NETWORK OPERATION [ARGS]: one call of the virtual-address client.
//
//   status | netmask | get STEP COUNT | use STEP ADDRESS... | release ADDRESS...
//
// The server is the network's (QvCluster::findVipserver); --kind is the sender kind of the
// connection (default 2, a schedd). Prints "ok" and the addresses the call returned
// ("ok <netmask>" for netmask, "ok free=N <held...>" for status) and exits 0; a refusal or
// no answer prints "error: <text>" and exits 1; no server for the network or a usage error
// exits 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher_common.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/vip_client.h"

int qvpeer_vip(int argc, char** argv)
{
    int kind = PEER_KIND_SCHEDD;
    int i = 0;
    if (i + 1 < argc && strcmp(argv[i], "--kind") == 0) {
        kind = atoi(argv[i + 1]);
        i += 2;
    }
    if (argc - i < 2) {
        fprintf(stderr, "Usage: qvpeer vip [--kind K] NETWORK (status|netmask|get STEP N|use STEP A...|release A...)\n");
        return 2;
    }
    QvSenderIdentity id;
    launcher_setup(&id);
    id.kind = kind;
    qv_set_sender_identity(id);
    string network(argv[i]);
    std::string op = argv[i + 1];
    i += 2;
    TyrolixVipClient* c = QvCluster::findVipserver(network);
    if (c == nullptr) {
        printf("no vipserver for network %s\n", network.data());
        return 2;
    }
    static const char* const label = "qvpeer_vip";
    c->get_ref(label);
    SimpleVector<string> list;
    std::string out = "ok";
    int rc = 0;
    try {
        if (op == "status") {
            int free = 0;
            c->status(&free, &list);
            out += " free=" + std::to_string(free);
        } else if (op == "netmask") {
            string mask;
            c->getVipserverNetmask(mask);
            out += std::string(" ") + mask.data();
        } else if (op == "get" && argc - i == 2) {
            c->get(atoi(argv[i + 1]), list, argv[i]);
        } else if ((op == "use" && argc - i >= 1) || op == "release") {
            const char* step = op == "use" ? argv[i++] : nullptr;
            SimpleVector<string> given;
            for (; i < argc; i++)
                given.insert(string(argv[i]));
            if (op == "use")
                c->use(given, step);
            else
                c->release(given);
        } else {
            fprintf(stderr, "qvpeer vip: unknown operation %s\n", op.c_str());
            rc = 2;
        }
    } catch (QvError* e) {
        string text;
        e->explain(text);
        delete e;
        std::string t = text.data();
        while (!t.empty() && t.back() == '\n')
            t.pop_back();
        printf("error: %s\n", t.c_str());
        rc = 1;
    }
    if (rc == 0) {
        for (int k = 0; k < list.size(); k++)
            out += std::string(" ") + list[k].data();
        printf("%s\n", out.c_str());
    }
    c->rel_ref(label);
    return rc;
}
