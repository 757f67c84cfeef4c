// The inbound transaction driver: what a daemon's command table holds for each code.
//
// CommandDriver<T>::run builds a T from the stream and the peer machine, lets its filter
// refuse it, runs it to completion, counts the outcome on the peer machine and releases it.
// T derives from InboundTransAction and is constructed as T(QvStream*, Machine*).
#ifndef QV_CORE_COMMAND_DRIVER_H
#define QV_CORE_COMMAND_DRIVER_H

#include "qvapi/base/dprintf.h"
#include "qvapi/thread.h"
#include "transaction.h"

// Transaction counter types on the peer machine.
enum {
    TRANS_COUNT_SENT = 0,          // platform: sent by a machine queue
    TRANS_COUNT_SEND_FAILED = 1,   // platform: a send that failed
    TRANS_COUNT_RECEIVED = 2,      // every arrival
    TRANS_COUNT_FAILED = 3         // every failed run
};

// Adds one to the transaction counter of type on machine m (nothing when m is null).
void qv_count_transaction(Machine* m, int type);                 // platform

template <class T>
class CommandDriver {
public:
    static int run(QvStream& stream, Machine* machine, void* data)
    {
        T* trans = new T(&stream, machine);
        trans->get_ref(nullptr);
        dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n",
                 __PRETTY_FUNCTION__, trans->display_ref());
        trans->data = data;
        qv_count_transaction(machine, TRANS_COUNT_RECEIVED);
        if (trans->commandFilter() != 0) {
            dprintfx(D_ALWAYS | D_NLS, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
                     dprintf_command());
        } else {
            while (trans->reExecute() == 0) {
            }
            Thread::loseControl();
        }
        if (trans->status == 0)
            qv_count_transaction(machine, TRANS_COUNT_FAILED);
        int result = (trans->status != 0 && stream.descriptor() != nullptr) ? 1 : 0;
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n",
                 __PRETTY_FUNCTION__, trans->display_ref() - 1);
        trans->rel_ref(nullptr);
        return result;
    }
};

#endif
