// Machine queues: the outbound transactions waiting for one peer.
//
// A queue owns the transactions handed to enQueue (it holds one reference on each) and sends
// them on one connection to its peer from a sender thread of its own. A send connects (5 s
// time-out, the local machine's address as source address), writes a transaction header
// with the connection's MUNGE credential and runs the transaction. A transaction whose run
// fails (status 0), or that could not be written, is asked reInit(failures):
//     1  send again on this queue after a back-off of 1, 2, 4 ... 30 s
//     2  moved elsewhere: dropped from this queue (the new holder keeps its own reference)
//     0  given up: released
// When the queue runs empty it writes the end-of-transmission command (code 0) and closes.
// Queue kind 2 is addressed by host and port; any other kind by a Unix-domain path.
#ifndef QV_CORE_MACHINE_QUEUE_H
#define QV_CORE_MACHINE_QUEUE_H

#include <cstdlib>

#include "qv/ui_list.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/string.h"
#include "semaphore.h"
#include "transaction.h"

class QvMachine;

enum {
    MACHINE_QUEUE_PATH = 1,   // addressed by a Unix-domain path
    MACHINE_QUEUE_PORT = 2,   // addressed by host and port
    MACHINE_QUEUE_LOCAL = 3   // runs each transaction in the process, without a connection
};

class MachineQueue {
public:
    MachineQueue(const char* host, int port, SocketType type);
    MachineQueue(const char* path, SocketType type);             // a Unix-domain path queue
    virtual ~MachineQueue();                                       // platform

    // Takes the queue's reference on t and wakes the sender. machine (may be null) is the
    // machine the transaction is for; its counters record the outcome. Returns 1, or 0 when
    // the queue no longer accepts transactions (t is then released).
    virtual int enQueue(OutboundTransAction* t, QvMachine* machine);   // platform
    // New destination (service name or host, port, socket type).
    virtual void setQueueParameters(const char* service, int port, SocketType type); // platform
    // Ends a drain and wakes the sender.
    virtual void unBlockQueue(QvMachine* machine);                 // platform
    virtual void initQueue();                                      // platform
    // Holds sending: queued transactions wait until unBlockQueue.
    virtual void drain();                                          // platform
    // A new central manager: the destination becomes that machine, the back-off restarts.
    virtual void reset(QvMachine* machine);                        // platform
    // Purges every queued transaction (cancel, then purge, then release).
    virtual void cancelTransactions();                             // platform

    // "port N" for a port queue, "path P" otherwise.
    string identity() const
    {
        if (queue_kind == MACHINE_QUEUE_PORT)
            return string("port ") + string(port);
        return string("path ") + path;
    }

    int get_ref(const char* label)
    {
        ref_lock.p();
        int count = ++ref_count;
        ref_lock.v();
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n",
                 label ? label : "MachineQueue::get_ref", identity().data(), count);
        return count;
    }
    int rel_ref(const char* label)
    {
        ref_lock.p();
        int count = --ref_count;
        ref_lock.v();
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n",
                 label ? label : "MachineQueue::rel_ref", identity().data(), count);
        if (count < 0)
            abort();
        if (count == 0)
            delete this;
        return count;
    }

    // ---- library extensions ----
    // Number of transactions waiting (not counting one being sent).
    int queuedCount();                                             // platform
    // Blocks until nothing is queued or being sent, or timeout_ms passed; 1 when idle.
    int waitIdle(int timeout_ms);                                  // platform
    // Back-off between failed attempts (first, maximum), in milliseconds.
    void setBackoff(int first_ms, int max_ms);                     // platform
    // Makes this a queue to the central manager: it keeps the time of its last successful
    // delivery (or of the last reset to a new central manager), and a failed delivery after
    // more than the process's central-manager time-out of silence calls the process's
    // cmRecovery(name, seconds), at most once per time-out period for each central manager.
    void watchCentralManager();                                    // platform
    // Kind of the daemon this queue sends to (PeerKind), written into each connection's
    // credential. Unset (0): from the service name, the central-manager queue class, else
    // the daemon whose configured port this queue's port is.
    void setReceiverKind(int kind);                                // platform
    // The single-threaded form of enQueue (enQueue calls it when the process runs the
    // single-threaded dispatcher): t is sent on a connection of its own and every retry its
    // reInit asks for follows at once, inside this call; the call returns when t has been
    // sent or given up (released). Returns 1.
    int sendNow(OutboundTransAction* t, QvMachine* machine);       // platform
    // Takes t out of the waiting transactions: 1 when it was waiting (the caller then owns
    // the queue's reference), 0 when it is being sent or not queued here.
    int dropUnsent(OutboundTransAction* t);                        // platform

    int queue_kind;
    string path;
    string host;
    int port;
    SocketType socket_type;
    EOTCmd* eot;
    UiList<OutboundTransAction> queued;
    Semaphore ref_lock;
    int ref_count;

    struct Impl;
    Impl* lib_;

protected:
    // Builds the end-of-transmission command and takes the first reference.
    void construct_common(const char* label)
    {
        eot = new EOTCmd(socket_type);
        eot->get_ref(nullptr);
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", label,
                 eot->display_ref());
        ref_lock.p();
        int count = ++ref_count;
        ref_lock.v();
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", label,
                 identity().data(), count);
        lib_init();
        initQueue();
    }
    void lib_init();                                               // platform
    // The sender thread and its steps.
    void senderLoop();                                             // platform
    OutboundTransAction* takeHead();                               // platform
    bool runLocal();                                               // platform
    bool sendBatch();                                              // platform
    bool failed(OutboundTransAction* t);                           // platform
};

inline MachineQueue::MachineQueue(const char* h, int p, SocketType type)
    : queue_kind(MACHINE_QUEUE_PORT), path(), host(h), port(p), socket_type(type), eot(nullptr),
      ref_lock(1, 0, 0), ref_count(0), lib_(nullptr)
{
    construct_common("MachineQueue::MachineQueue(const char*, int, SocketType)");
}

inline MachineQueue::MachineQueue(const char* p, SocketType type)
    : queue_kind(MACHINE_QUEUE_PATH), path(p), host(), port(0), socket_type(type), eot(nullptr),
      ref_lock(1, 0, 0), ref_count(0), lib_(nullptr)
{
    construct_common("MachineQueue::MachineQueue(const char*, SocketType)");
}

// A queue that sends on a stream connection to its peer.
class MachineStreamQueue : public MachineQueue {
public:
    MachineStreamQueue(const char* h, int p, SocketType type) : MachineQueue(h, p, type) {}
    MachineStreamQueue(const char* p, SocketType type) : MachineQueue(p, type) {}
    ~MachineStreamQueue() override {}
};

// The schedd's queue to its central manager.
class CMStreamQueue : public MachineStreamQueue {
public:
    CMStreamQueue(const char* h, int p) : MachineStreamQueue(h, p, 1) { watchCentralManager(); }
    ~CMStreamQueue() override {}
};

// The local queue: runs each transaction in this process on the queue's thread, without a
// connection (the transaction's stream stays null).
class LocalMachineQueue : public MachineQueue {
public:
    LocalMachineQueue();                                            // platform
    ~LocalMachineQueue() override {}
};

#endif
