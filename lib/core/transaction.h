// Transactions: one exchange of the daemons' protocol over one stream.
//
// A receiving daemon builds one inbound transaction per arriving command and runs it through
// CommandDriver<T>::run (command_driver.h). A sender builds an outbound transaction and hands
// it to the machine queue of its peer (machine_queue.h), whose sender thread writes it.
//
// Route flag (one unsigned word carried by every stream):
//     bits 31-28 sender kind   (the party that encodes the data)
//     bits 27-24 receiver kind (the party that decodes it)
//     bits 23-0  command code
// Kinds: 1 querying client, 2 schedd, 3 central manager, 4 startd, 5 starter,
// 6 job-queue spool file, 7 history file, 8 waiting API or command process.
#ifndef QV_CORE_TRANSACTION_H
#define QV_CORE_TRANSACTION_H

#include <cstdlib>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/string.h"
#include "qvapi/thread.h"
#include "semaphore.h"
#include "stream.h"

class Element;
class Machine;
class MachineQueue;
class QvMachine;

// The result of OutboundTransAction::reInit after a failed send.
typedef int _reinit_rc;
enum {
    REINIT_GIVE_UP = 0,   // release the transaction
    REINIT_RETRY = 1,     // send again on this queue after a back-off
    REINIT_MOVED = 2      // the transaction was moved elsewhere: drop it without destroying
};

// Protocol level of this build.
enum { QV_THIS_PROTOCOL_LEVEL = 194 };

class TransAction {
public:
    TransAction() : trans_lock(1, 0, 0), ref_count(0), lib_word1(1), lib_word2(0), status(1), lib_(nullptr) {}
    virtual ~TransAction();                                        // platform (frees lib_)

    // Is this element to be routed within this transaction?
    virtual int enableRoute(Element*) { return 1; }
    // Protocol level of the peer.
    virtual int remoteVersion() { return QV_THIS_PROTOCOL_LEVEL; }
    // Ordinary transactions run holding the process's control token.
    virtual void set_thread_control() { Thread::gainControl(); }
    virtual void* specificationVector() { return nullptr; }

    // Reference counting. The label names the holder; it is not used here.
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    // The count, read without the lock (traces may show a value another thread changed).
    virtual int display_ref() { return ref_count; }

    virtual unsigned int routeFlag() { return 0; }
    // The transaction's work.
    virtual void do_command() = 0;
    // Called before and after do_command; in between the transaction holds the process's
    // configuration lock for reading.
    virtual void log_trans_start();                               // platform
    virtual void log_trans_end();                                 // platform

    // One attempt at running the transaction: set_thread_control, log_trans_start,
    // do_command, log_trans_end. 0 while another attempt is needed, nonzero when finished.
    // A command that wants another attempt calls attemptAgain() during do_command.
    int reExecute();                                               // platform
    void attemptAgain() { lib_word2 = 1; }

    int getStatus() const { return status; }
    void setStatus(int s) { status = s; }

    Semaphore trans_lock;  // guards ref_count
    int ref_count;
    int lib_word1;         // library words (1 and 0 after construction)
    int lib_word2;         // nonzero: the command asked for another attempt
    int status;            // nonzero: success; a failing command sets 0

    struct Impl;
    Impl* lib_;
};

inline int TransAction::get_ref(const char*)
{
    trans_lock.p();
    int count = ++ref_count;
    trans_lock.v();
    return count;
}

inline int TransAction::rel_ref(const char*)
{
    trans_lock.p();
    int count = --ref_count;
    trans_lock.v();
    if (count < 0)
        abort();
    if (count == 0)
        delete this;
    return count;
}

class InboundTransAction : public TransAction {
public:
    // Every inbound class is constructed from the stream it arrived on and the peer machine:
    //     T(QvStream* stream, Machine* peer)
    InboundTransAction(QvStream* s, Machine* m) : stream(s), peer(m), data(nullptr) {}
    ~InboundTransAction() override {}

    int enableRoute(Element*) override { return 1; }
    int remoteVersion() override;                                  // platform: the header's level
    // The current route flag of the stream; while the driver runs the transaction its low
    // 24 bits hold the code under which the command arrived.
    unsigned int routeFlag() override { return stream ? stream->route_flag : 0; }

    // 0 lets the command run; nonzero refuses it.
    virtual int commandFilter() { return 0; }
    virtual int validateFailure() { status = 1; return 1; }

    // The code under which the command arrived (low 24 bits of the stream's flag).
    int arrivalCode() { return static_cast<int>(routeFlag() & 0x00FFFFFF); }

    QvStream* stream;   // not owned
    Machine* peer;      // not owned
    void* data;         // the dispatcher's value; null until the driver stores it
};

// Transaction counters of one peer machine: type 0 sent, 1 send failed (machine queues),
// 2 received, 3 failed runs (the inbound driver), 4 outbound transactions given up after a
// failure, 5 outbound transactions kept for another attempt after a failure (machine queues).
class TransActionCounter {
public:
    enum { NUM_TYPES = 6 };
    TransActionCounter()
    {
        for (int i = 0; i < NUM_TYPES; i++)
            counts[i] = 0;
    }
    void incrData(int type)
    {
        if (type >= 0 && type < NUM_TYPES)
            __atomic_add_fetch(&counts[type], 1, __ATOMIC_SEQ_CST);
    }
    int getCount(int type) const { return getData(type); }
    int getData(int type) const
    {
        return (type >= 0 && type < NUM_TYPES) ? __atomic_load_n(&counts[type], __ATOMIC_SEQ_CST) : 0;
    }
    // Adds this counter into total.
    void accumData(TransActionCounter* total) const
    {
        if (total != nullptr)
            for (int i = 0; i < NUM_TYPES; i++)
                total->incrBy(i, getData(i));
    }
    void incrBy(int type, int n)
    {
        if (type >= 0 && type < NUM_TYPES)
            __atomic_add_fetch(&counts[type], n, __ATOMIC_SEQ_CST);
    }
    int counts[NUM_TYPES];
};

// The transaction counter of machine m (null for a null machine).
TransActionCounter* qv_machine_transaction_counter(const Machine* m);   // platform

// Name of the central manager the process currently uses, "" when none (the framework's
// process object keeps it).
const string& qv_active_central_manager();                       // platform
// Is this machine a transient one (a client from an unconfigured address)? A transient
// machine never passes the central-manager filter, whatever its name.
int qv_machine_is_transient(const Machine* m);                   // platform
// Machine::nameCompare of m against name, 0 when equal.
int qv_machine_name_compare(Machine* m, const string& name);    // platform

// Inbound transactions that only the current central manager may send.
class InboundCmTransAction : public InboundTransAction {
public:
    InboundCmTransAction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~InboundCmTransAction() override {}
    // Refuses unless the peer is the active central manager.
    int commandFilter() override
    {
        if (peer == nullptr || qv_machine_is_transient(peer))
            return 1;
        const string& cm = qv_active_central_manager();
        if (cm.empty())
            return 1;
        return qv_machine_name_compare(peer, cm);
    }
    void do_command() override = 0;
};

class QvUserCommand : public InboundTransAction {
public:
    QvUserCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~QvUserCommand() override {}
    void do_command() override = 0;
    string user_command;
};

class CkptOrderInboundTransaction : public QvUserCommand {
public:
    CkptOrderInboundTransaction(QvStream* s, Machine* m) : QvUserCommand(s, m) {}
    ~CkptOrderInboundTransaction() override {}
    void do_command() override = 0;
    // Reads one order from the stream into parms; 0 when it was read (ckpt_records.cpp).
    int receiveData(class CkptParms* parms);
};

class CkptUpdateInboundTransaction : public InboundTransAction {
public:
    CkptUpdateInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~CkptUpdateInboundTransaction() override {}
    void do_command() override = 0;
    // Reads one event from the stream into data; 0 when it was read (ckpt_records.cpp).
    int receiveData(class CkptUpdateData* data);
};

class OutboundTransAction : public TransAction {
public:
    // Sender kind: the process's own kind; receiver kind: 0 until the sender or the queue
    // sets it.
    OutboundTransAction(int code, SocketType type);                // platform
    ~OutboundTransAction() override;                               // platform

    int enableRoute(Element*) override { return 1; }
    // The peer machine's last known protocol level, 194 when never heard.
    int remoteVersion() override;                                  // platform
    unsigned int routeFlag() override
    {
        return (static_cast<unsigned int>(sender_kind) << 28) |
               ((static_cast<unsigned int>(receiver_kind) << 24) & 0x0F000000u) |
               (static_cast<unsigned int>(command_code) & 0x00FFFFFFu);
    }

    // Writes the header and runs the transaction on stream (the queue's sender calls it).
    virtual int executeCommand(QvStream* s);                       // platform
    virtual void enqueued(MachineQueue* q);                        // platform
    virtual void dequeued();                                       // platform
    virtual void requeue();                                        // platform
    virtual void start();                                          // platform
    virtual void purge();                                          // platform
    virtual void cancel() {}
    // Asked after a failed send: REINIT_RETRY (1), REINIT_MOVED (2) or REINIT_GIVE_UP (0).
    virtual _reinit_rc reInit(int) { return REINIT_RETRY; }

    int getCommandCode() const { return command_code; }
    // Name of the machine whose queue holds the transaction ("" when none).
    string getQueueMachineName();                                   // platform

    int command_code;
    QvStream* stream;        // set before the command runs
    int sender_kind;
    int receiver_kind;
    SocketType socket_type;
    MachineQueue* queue;     // the queue that holds it, or null
    QvMachine* target;       // the machine it is queued for, or null
};

// End of transmission (code 0): ends the current record and flushes it.
class EOTCmd : public OutboundTransAction {
public:
    explicit EOTCmd(SocketType type) : OutboundTransAction(0, type) {}
    ~EOTCmd() override {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override
    {
        if (stream == nullptr)
            return;
        stream->endofrecord_now();
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
        if (stream->socket_type == 4)
            stream->ssl_shutdown();
    }
};

#endif
