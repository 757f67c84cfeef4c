// Machine queues and their sender threads.
//
// A sender thread never holds the control token or the configuration lock while it
// connects or waits: it takes them only inside a transaction's run (reExecute), as every
// transaction does.
#include "machine_queue.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "net_internal.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/dispatcher.h"
#include "qvapi/net_framework.h"
#include "qvapi/thread.h"
#include "stream.h"

namespace {
// Sends queued transactions to one destination from a sender thread that the first enQueue starts.
// senderLoop sleeps until there is work, runs it locally with runLocal or over a new connection
// with sendBatch, and backs off after a failure. A transaction is off the queue while it runs, and
// failed puts it back or lets it go as its reInit decides. The mutex in Impl guards the queue and
// its state, and is not held while connecting or executing. In a single-threaded program enQueue
// hands over to sendNow and starts no thread.
const int kConnectTimeout = 5;     // seconds
const int kStreamTimeout = 120;    // seconds for each read and write of a transaction
}

struct MachineQueue::Impl {
    std::mutex mu;
    // Shared by the sender, which waits for work or the end of a back-off, and waitIdle, which
    // waits for the work to end; hence notify_all rather than notify_one.
    std::condition_variable cv;
    std::thread sender;
    bool started = false;
    bool stopping = false;
    // While set, the sender takes nothing from the queue, though enQueue still accepts. initQueue
    // and unBlockQueue clear it.
    bool drained = false;
    // Stays true from finding work until the sender comes back for more, back-off included, so
    // waitIdle also covers a transaction that has left the queue but still runs.
    bool busy = false;
    bool wake = false;           // interrupts a back-off (reset, unblock)
    int failures = 0;            // consecutive failed attempts
    int backoff_first_ms = 1000;
    int backoff_max_ms = 30000;
    string service;              // service name given by setQueueParameters
    int receiver_kind = 0;       // setReceiverKind; 0 = derived
    QvMachine* machine = nullptr; // the destination machine (reset, unBlockQueue)
    string last_error;
    bool cm_watch = false;       // a queue to the central manager (watchCentralManager)
    time_t last_ok = 0;          // last successful delivery, or the last reset
};

namespace {

// When cmRecovery was last called for each central manager, process-wide: several queues
// may go to the same central manager.
std::mutex g_recovery_mu;
std::map<std::string, time_t>& recovery_times()
{
    static auto* times = new std::map<std::string, time_t>;   // never freed
    return *times;
}

}  // namespace

void MachineQueue::watchCentralManager()
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    lib_->cm_watch = true;
    // The silence is counted from here. With last_ok left at 0, the first failure would look like
    // decades without an answer.
    lib_->last_ok = time(nullptr);
}

// A delivery to the central manager failed: after more than the time-out of silence the
// process hears of it, once per time-out period.
static void note_cm_failure(MachineQueue::Impl* m, std::mutex& mu, const string& cm)
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (p == nullptr || cm.empty())
        return;
    time_t now = time(nullptr);
    int silent;
    {
        // The lock covers just these reads, so cmRecovery below is called with neither mutex held.
        std::lock_guard<std::mutex> lock(mu);
        if (!m->cm_watch)
            return;
        silent = static_cast<int>(now - m->last_ok);
    }
    int threshold = p->cm_timeout;
    // With a time-out of 300, a silence of 300 seconds is still tolerated and 301 goes on.
    if (silent <= threshold)
        return;
    {
        std::lock_guard<std::mutex> lock(g_recovery_mu);
        time_t& last = recovery_times()[std::string(cm.data())];
        // 0 marks a manager not reported before. With a threshold of 300 and a report at 1000,
        // failures up to 1299 stay quiet, whichever queue they come from.
        if (last != 0 && now - last < threshold)
            return;
        last = now;
    }
    p->cmRecovery(cm, silent);
}

void MachineQueue::lib_init()
{
    if (lib_ == nullptr)
        lib_ = new Impl;
}

// Impl is made only once, so a repeated call keeps the sender and the parameters and clears just
// the failure count and the drained state.
void MachineQueue::initQueue()
{
    if (lib_ == nullptr)
        lib_init();
    std::lock_guard<std::mutex> lock(lib_->mu);
    lib_->failures = 0;
    lib_->drained = false;
}

static void release_transaction(OutboundTransAction* t, const char* label)
{
    // Logged before the release, because rel_ref may destroy t; hence the 1 subtracted by hand.
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", label,
             t->display_ref() - 1);
    t->rel_ref(label);
}

MachineQueue::~MachineQueue()
{
    if (lib_ != nullptr) {
        {
            std::lock_guard<std::mutex> lock(lib_->mu);
            // Ends both the idle wait and a back-off. A transaction already running is not
            // interrupted, so the join below can last as long as it does.
            lib_->stopping = true;
            lib_->cv.notify_all();
        }
        if (lib_->started) {
            if (lib_->sender.get_id() == std::this_thread::get_id())
                lib_->sender.detach();
            else
                lib_->sender.join();
        }
    }
    OutboundTransAction* t;
    while ((t = queued.delete_first()) != nullptr) {
        t->cancel();
        t->purge();
        t->dequeued();
        release_transaction(t, "virtual MachineQueue::~MachineQueue()");
    }
    if (eot != nullptr) {
        release_transaction(eot, "virtual MachineQueue::~MachineQueue()");
        eot = nullptr;
    }
    delete lib_;
    lib_ = nullptr;
}

// Returns 1 if t was still waiting, 0 if it was not in the queue, for instance because the sender
// already took it. No release, purge or dequeued call is made here, so these stay with the caller.
int MachineQueue::dropUnsent(OutboundTransAction* t)
{
    if (t == nullptr || lib_ == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(lib_->mu);
    UiList<OutboundTransAction>::cursor_t cur = nullptr;
    OutboundTransAction* found = queued.delete_elem(t, cur);
    // Removing the last transaction may be what waitIdle is waiting for.
    if (found != nullptr)
        lib_->cv.notify_all();
    return found != nullptr ? 1 : 0;
}

int MachineQueue::queuedCount()
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    return queued.count;
}

// Returns 1 once the queue is empty and the sender idle, 0 when the time runs out first. A drained
// queue that still holds transactions does not count as idle.
int MachineQueue::waitIdle(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(lib_->mu);
    // The control token is given up for the wait, since the transaction being waited for may need
    // it to finish.
    Thread::ControlYield yield;
    return lib_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return queued.count == 0 && !lib_->busy; })
               ? 1
               : 0;
}

void MachineQueue::setBackoff(int first_ms, int max_ms)
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    // The first delay is at least 1, as doubling 0 would never grow, and the maximum is never
    // below the first: 500 and 100 give 500 and 500.
    lib_->backoff_first_ms = first_ms > 0 ? first_ms : 1;
    lib_->backoff_max_ms = max_ms >= lib_->backoff_first_ms ? max_ms : lib_->backoff_first_ms;
}

void MachineQueue::setReceiverKind(int kind)
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    lib_->receiver_kind = kind;
}

void MachineQueue::setQueueParameters(const char* service, int p, SocketType type)
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    lib_->service = service;
    port = p;
    socket_type = type;
    // Cuts a back-off short, so that the new parameters are tried at once.
    lib_->wake = true;
    lib_->cv.notify_all();
}

// A transaction already running completes; those behind it stay queued until unBlockQueue or
// initQueue.
void MachineQueue::drain()
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    lib_->drained = true;
    dprintfx(D_QUEUE, "Machine Queue %s: draining.\n", identity().data());
}

// A null m keeps the machine already set. The failure count is kept too, so another failed attempt
// continues the longer delays, unlike after reset.
void MachineQueue::unBlockQueue(QvMachine* m)
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    lib_->drained = false;
    if (m != nullptr)
        lib_->machine = m;
    lib_->wake = true;
    lib_->cv.notify_all();
}

// A null m is stored here, and sendBatch then falls back to host. The failure count and the
// silence measured for a central manager both start afresh.
void MachineQueue::reset(QvMachine* m)
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    lib_->machine = m;
    lib_->failures = 0;
    lib_->last_ok = time(nullptr);
    lib_->wake = true;
    lib_->cv.notify_all();
}

void MachineQueue::cancelTransactions()
{
    UiList<OutboundTransAction> taken;
    {
        std::lock_guard<std::mutex> lock(lib_->mu);
        OutboundTransAction* t;
        // Moved to a private list so that cancel, purge and the release run without the mutex; a
        // call from them into this queue would otherwise block on it. A transaction the sender has
        // already taken is not affected.
        while ((t = queued.delete_first()) != nullptr)
            taken.insert_last(t);
        lib_->cv.notify_all();
    }
    OutboundTransAction* t;
    while ((t = taken.delete_first()) != nullptr) {
        t->cancel();
        t->purge();
        t->dequeued();
        release_transaction(t, "virtual void MachineQueue::cancelTransactions()");
    }
}

int MachineQueue::enQueue(OutboundTransAction* t, QvMachine* m)
{
    if (t == nullptr)
        return 0;
    if (SingleThread::enabled())
        return sendNow(t, m);
    // The queue's own reference, held until release_transaction; the caller keeps its own.
    t->get_ref("MachineQueue::enQueue");
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n",
             "virtual int MachineQueue::enQueue(OutboundTransAction*, QvMachine*)",
             t->display_ref());
    std::unique_lock<std::mutex> lock(lib_->mu);
    if (lib_->stopping) {
        // Unlocked first, because the release may destroy t and run its destructor.
        lock.unlock();
        release_transaction(t, "virtual int MachineQueue::enQueue(OutboundTransAction*, QvMachine*)");
        return 0;
    }
    // A null m leaves the target that t already has.
    if (m != nullptr)
        t->target = m;
    t->enqueued(this);
    queued.insert_last(t);
    // Tested and set under the lock, so two callers cannot start two senders, and an unused queue
    // has no thread.
    if (!lib_->started) {
        // A peer that closes early must not end the process: writes then fail with EPIPE.
        static std::once_flag once;
        std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
        lib_->started = true;
        lib_->sender = std::thread([this] { senderLoop(); });
    }
    lib_->cv.notify_all();
    return 1;
}

// Handles a failed attempt for t: asks reInit and keeps, drops or releases it. Returns true
// when t stays queued (at the head).
bool MachineQueue::failed(OutboundTransAction* t)
{
    int failures;
    {
        std::lock_guard<std::mutex> lock(lib_->mu);
        // The callers raise the count beforehand, so reInit sees 1 at the first failure. The mutex
        // is free again when reInit runs.
        failures = lib_->failures;
    }
    qv_net_count(t->target, 1);
    _reinit_rc rc = t->reInit(failures);
    dprintfx(D_QUEUE, "Machine Queue %s: transaction %d failed (attempt %d), reInit answers %d.\n",
             identity().data(), t->command_code, failures, rc);
    if (rc == REINIT_RETRY) {
        qv_net_count(t->target, 5);
        // Must come before the insertion: once t is queued, cancelTransactions on another thread
        // may take and release it.
        t->requeue();
        std::lock_guard<std::mutex> lock(lib_->mu);
        queued.insert_first(t);
        return true;
    }
    t->dequeued();
    // Purging is for a transaction given up for good; a moved one lives on elsewhere.
    if (rc != REINIT_MOVED) {
        qv_net_count(t->target, 4);
        t->purge();
    }
    // A moved transaction keeps the reference its new holder took; this queue's goes.
    release_transaction(t, "MachineQueue::sendTransactions()");
    return false;
}

// The sender thread.
void MachineQueue::senderLoop()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(lib_->mu);
            // Cleared under the same lock that tests for work, so waitIdle cannot see the sender
            // idle between two transactions that are both queued.
            lib_->busy = false;
            lib_->cv.notify_all();
            lib_->cv.wait(lock, [this] {
                return lib_->stopping || (!lib_->drained && queued.count > 0);
            });
            if (lib_->stopping)
                return;
            lib_->busy = true;
        }
        bool ok = (queue_kind == MACHINE_QUEUE_LOCAL) ? runLocal() : sendBatch();
        if (ok)
            continue;
        // Back-off before the next attempt, unless nothing is left to send.
        std::unique_lock<std::mutex> lock(lib_->mu);
        // failed may have dropped or moved everything, and then the next transaction should not
        // wait for an old failure.
        if (queued.count == 0)
            continue;
        // With the defaults, failures 1, 2 and 5 give 1000, 2000 and 16000 ms, and the sixth gives
        // 32000, cut to 30000. Limiting the shift to 16 and computing in long long keeps the
        // product from overflowing.
        int shift = std::min(lib_->failures > 0 ? lib_->failures - 1 : 0, 16);
        long long ms = static_cast<long long>(lib_->backoff_first_ms) << shift;
        if (ms > lib_->backoff_max_ms)
            ms = lib_->backoff_max_ms;
        dprintfx(D_QUEUE, "Machine Queue %s: next attempt in %lld ms.\n", identity().data(), ms);
        lib_->wake = false;
        // enQueue notifies cv as well, but only stopping or wake satisfies the test, so a new
        // transaction does not shorten the back-off.
        lib_->cv.wait_for(lock, std::chrono::milliseconds(ms),
                          [this] { return lib_->stopping || lib_->wake; });
        lib_->wake = false;
    }
}

// The queue's reference passes to the caller, which must end in a release or a requeue. Null also
// comes back when draining or stopping, which ends a batch between two transactions.
OutboundTransAction* MachineQueue::takeHead()
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    if (lib_->drained || lib_->stopping)
        return nullptr;
    return queued.delete_first();
}

// Runs the queue without a connection, so executeCommand gets a null stream; a non-zero status
// means success, as in sendBatch.
bool MachineQueue::runLocal()
{
    OutboundTransAction* t;
    while ((t = takeHead()) != nullptr) {
        t->start();
        int status = t->executeCommand(nullptr);
        if (status != 0) {
            qv_net_count(t->target, 0);
            t->dequeued();
            release_transaction(t, "MachineQueue::runLocal()");
        } else {
            {
                std::lock_guard<std::mutex> lock(lib_->mu);
                lib_->failures++;
            }
            // A transaction kept for retry is back at the head, and going on would run it again at
            // once; returning false gives it the back-off. If it was dropped or moved, the next
            // one is tried.
            if (failed(t))
                return false;
        }
    }
    std::lock_guard<std::mutex> lock(lib_->mu);
    lib_->failures = 0;
    return true;
}

// Returns true when the batch ended with its connection still good, also when draining ended it,
// and false when senderLoop should back off.
bool MachineQueue::sendBatch()
{
    string dest;
    string receiver;
    QvSenderIdentity id = qv_sender_identity();
    int receiver_kind = 0;
    string service;
    {
        std::lock_guard<std::mutex> lock(lib_->mu);
        if (lib_->machine != nullptr)
            receiver = qv_net_qvmachine_name(lib_->machine);
        // The machine set by reset or unBlockQueue names the receiver; host is the fallback.
        if (receiver.empty())
            receiver = host;
        receiver_kind = lib_->receiver_kind;
        service = lib_->service;
    }
    // 0 means setReceiverKind chose none, so the kind is derived from the service, the class of
    // the queue and the port.
    if (receiver_kind == 0)
        receiver_kind = qv_net_queue_receiver_kind(service, dynamic_cast<CMStreamQueue*>(this) != nullptr,
                                                   port);
    QvConnection conn;
    int ok;
    if (queue_kind == MACHINE_QUEUE_PORT) {
        string official, address;
        if (receiver.empty()) {
            ok = 0;
        } else {
            qv_names_resolve(receiver.data(), official, address);
            dest = address.empty() ? receiver : address;
            ok = qv_net_connect_peer(conn, dest.data(), port, QvReceiver{receiver, receiver_kind},
                                     kConnectTimeout, id, socket_type);
        }
        if (!ok && receiver.empty())
            dprintfx(D_ALWAYS, "Machine Queue %s: no destination machine.\n", identity().data());
    } else {
        ok = conn.connectUnix(path.data(), kConnectTimeout, id);
    }
    if (!ok) {
        if (!receiver.empty() || queue_kind != MACHINE_QUEUE_PORT)
            dprintfx(D_ALWAYS, "Machine Queue %s: %s\n", identity().data(), conn.error().data());
        {
            std::lock_guard<std::mutex> lock(lib_->mu);
            // One failed connection counts once, however many transactions are waiting, so the
            // delay does not grow with the length of the queue.
            lib_->failures++;
        }
        // Every waiting transaction shares the failure.
        UiList<OutboundTransAction> all;
        {
            std::lock_guard<std::mutex> lock(lib_->mu);
            OutboundTransAction* t;
            // The queue is emptied first because failed puts a kept transaction back at the head:
            // left in place, it would be met again. With A, B and C waiting and B dropped, kept
            // ends up as A, C.
            while ((t = queued.delete_first()) != nullptr)
                all.insert_last(t);
        }
        UiList<OutboundTransAction> kept;
        OutboundTransAction* t;
        while ((t = all.delete_first()) != nullptr) {
            if (failed(t)) {
                std::lock_guard<std::mutex> lock(lib_->mu);
                queued.delete_first();   // failed() put it at the head; keep the order
                kept.insert_last(t);
            }
        }
        {
            std::lock_guard<std::mutex> lock(lib_->mu);
            while ((t = kept.delete_first()) != nullptr)
                queued.insert_last(t);
        }
        note_cm_failure(lib_, lib_->mu, receiver);
        return false;
    }
    conn.stream()->timeout_interval(kStreamTimeout);

    bool broken = false;
    OutboundTransAction* t;
    // broken is tested first, so nothing is taken off the queue once the connection is unusable.
    while (!broken && (t = takeHead()) != nullptr) {
        t->start();
        int status = 0;
        // When the header cannot be written, status stays 0 and the transaction is handled as
        // failed without having run.
        if (conn.writeHeader(t->command_code, t->routeFlag()))
            status = t->executeCommand(conn.stream());
        if (status != 0) {
            qv_net_count(t->target, 0);
            {
                std::lock_guard<std::mutex> lock(lib_->mu);
                // A delivery clears the count, so a later failure starts again from the first
                // delay; last_ok is what note_cm_failure measures the silence from.
                lib_->failures = 0;
                lib_->last_ok = time(nullptr);
            }
            // The stream belongs to conn, which ends with this function, while t may live on
            // through other references.
            t->stream = nullptr;
            t->dequeued();
            release_transaction(t, "MachineQueue::sendTransactions()");
        } else {
            t->stream = nullptr;
            {
                std::lock_guard<std::mutex> lock(lib_->mu);
                lib_->failures++;
            }
            // The answer does not matter here: whether t was kept or let go, this connection is
            // abandoned.
            failed(t);
            note_cm_failure(lib_, lib_->mu, receiver);
            broken = true;   // the stream's position is unknown: start a new connection
        }
        // A transaction can succeed and still leave the connection closed. The batch then returns
        // false, and with the failure count at 0 anything still queued waits just the first delay.
        if (!conn.connected())
            broken = true;
    }
    // The end marker is sent only while the stream is in a known position. Its result is not
    // checked, as the transactions before it are already settled.
    if (!broken && conn.connected()) {
        // The end of the batch.
        if (conn.writeHeader(0, eot->routeFlag()))
            eot->executeCommand(conn.stream());
        eot->stream = nullptr;
    }
    conn.close();
    return !broken;
}

// The kind set here makes senderLoop choose runLocal, so this queue never opens a connection, yet
// keeps the same order, retries and back-off.
LocalMachineQueue::LocalMachineQueue() : MachineQueue("local", QV_SOCKET_NONE)
{
    queue_kind = MACHINE_QUEUE_LOCAL;
}
