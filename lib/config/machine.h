// Machine: a machine known to the daemon, with its name (the stanza name), a traced reference
// count, the transaction counter, the peer protocol versions under the machine's "protocol
// lock", and the table of machines guarded by "MachineSync".
#ifndef QV_CONFIG_MACHINE_H
#define QV_CONFIG_MACHINE_H

#include "context.h"
#include "qv_config.h"
#include "semaphore.h"
#include "transaction.h"

struct BT_Path;

class Machine : public QvConfig {
public:
    Machine() : lastKnownVersion(0), senderVersion(0), protocol_lock(1, 0, 0), mlib_(nullptr) {}
    ~Machine() override {}

    // Reference count with the "+REF(MACHINE)" / "-REF(MACHINE)" traces (D_REFCOUNT and
    // D_MACHINE both set).
    int get_ref(const char* label) override;                        // platform
    int rel_ref(const char* label) override;                        // platform

    // A new string Element holding the name (the caller deallocates it).
    Element* key() override;                                        // platform
    // Nonzero when key is a string Element naming this machine.
    int matches(Element* key) override;                             // platform

    // Machine::nameCompare: 0 when other names this machine.
    int nameCompare(const string& other) const;                     // platform

    int getLastKnownVersion()
    {
        QV_READ_LOCK(protocol_lock, "protocol lock");
        int v = lastKnownVersion;
        QV_RELEASE_LOCK(protocol_lock, "protocol lock");
        return v;
    }
    int getSenderVersion()
    {
        QV_READ_LOCK(protocol_lock, "protocol lock");
        int v = senderVersion;
        QV_RELEASE_LOCK(protocol_lock, "protocol lock");
        return v;
    }
    void setLastKnownVersion(int v)
    {
        QV_WRITE_LOCK(protocol_lock, "protocol lock");
        lastKnownVersion = v;
        QV_RELEASE_LOCK(protocol_lock, "protocol lock");
    }
    void setSenderVersion(int v)
    {
        QV_WRITE_LOCK(protocol_lock, "protocol lock");
        senderVersion = v;
        QV_RELEASE_LOCK(protocol_lock, "protocol lock");
    }

    // The machine of that name in the table, or none; "MachineSync" is held shared.
    static Machine* find_machine(const char* name);                 // platform
    static Machine* do_find_machine(const char* name);              // platform
    // The same, with one reference for the caller.
    static Machine* get_machine(const char* name);                  // platform
    // Adds every machine's transaction counter into total; "MachineSync" is held exclusive.
    static void get_transaction_data(TransActionCounter* total);    // platform

    // Factory: when set, the registry makes every new machine with it.
    static Machine* (*_allocFcn)();

    static Semaphore* MachineSync;       // guards the table of machines
    static BT_Path* machineNamePath;     // cursor over the machines by name (unused here)

    int lastKnownVersion;        // the peer's last known protocol version
    int senderVersion;           // the sender's protocol version
    Semaphore protocol_lock;     // "protocol lock": guards the two versions
    TransActionCounter transactionCounter;
    struct Impl;
    Impl* mlib_;
};

#endif
