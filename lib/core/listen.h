// Listen descriptors of the daemons: the socket a listener thread accepts on, its state and
// its name in traces.
#ifndef QV_CORE_LISTEN_H
#define QV_CORE_LISTEN_H

#include <pthread.h>
#include <cstdlib>

#include "qvapi/base/string.h"
#include "qvapi/socket.h"
#include "stream.h"

class ListenInfo {
public:
    ListenInfo() : socket(nullptr), state(1), thread(), ident() {}
    // Destroyed by its owner (not through a virtual call): closes and deletes the listening
    // socket when there is one.
    ~ListenInfo()
    {
        if (socket != nullptr) {
            socket->close();
            delete socket;
            socket = nullptr;
        }
    }

    virtual void close()
    {
        if (socket != nullptr)
            socket->close();
    }
    virtual const string& identity() { return ident; }

    Socket* socket;        // the listening socket, owned; null until the listener opens it
    int state;             // 1 after construction; the shutdown swaps 0 for 2
    pthread_t thread;      // the listener thread
    string ident;          // name used in traces

private:
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;
};

class InetListenInfo : public ListenInfo {
public:
    InetListenInfo()
        : socket_type(QV_SOCKET_NONE), port(0), lib_word1(-1), service_name(nullptr), lib_word2(0)
    {
    }
    ~InetListenInfo()
    {
        if (service_name != nullptr)
            free(service_name);
    }

    // "port " and the port in decimal when no identity was set; built once and kept.
    const string& identity() override
    {
        if (ident.length() == 0) {
            ident = "port ";
            ident += string(port);
        }
        return ident;
    }

    SocketType socket_type;   // 4 for an SSL listener
    int port;                 // TCP port
    int lib_word1;            // -1: no backlog override
    char* service_name;       // malloc'd copy, owned
    int lib_word2;
};

#endif
