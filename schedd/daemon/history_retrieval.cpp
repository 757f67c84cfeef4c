// GetHistory (49): an administrator's collector fetches the job or reservation history file;
// the file is emptied only once the collector confirms it arrived (or, with the old method,
// after every send that did not fail). ControlAccounting (113) and ControlReservationAccounting
// (145) switch job and reservation accounting off and on.
#include <pwd.h>

#include <cerrno>

#include "accounting_commands.h"
#include "history_file.h"
#include "inbound_transactions.h"
#include "machine.h"
#include "net_process.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/file_desc.h"
#include "qvapi/identity.h"
#include "qvapi/net_file.h"
#include "qvapi/peer_identity.h"
#include "reply.h"
#include "run_state.h"
#include "stream.h"

namespace {

// A missing process object or stream counts as "not an administrator", so callers need no null
// checks of their own before asking.
bool caller_is_admin(InboundTransAction* t)
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    return p != nullptr && t->stream != nullptr && p->verify_sec_admin(*t->stream) != 0;
}

// The refusal of an accounting switch by a caller who is not an administrator.
void refuse_switch(InboundTransAction* t, const char* label)
{
    const PeerIdentity* who = qm_caller_identity();
    string name;
    // A uid of -1 means the identity carries no user, so the password lookup is skipped and the
    // sending machine is named instead.
    if (who != nullptr && who->uid != (uid_t)-1) {
        struct passwd pw;
        char buf[1024];
        // The name is taken inside this block because pw and buf end with it.
        if (getpwuid_qv(who->uid, &pw, buf, sizeof buf) == 0)
            name = pw.pw_name;
    }
    if (name.empty())
        name = who != nullptr ? who->machine : string("an unknown peer");
    dprintfx(D_ALWAYS, "%s: Request from %s (uid %d) refused: only an administrator may switch accounting.\n", label,
             name.data(), who != nullptr ? static_cast<int>(who->uid) : -1);
    t->status = qm_reply_int_traced(*t->stream, -3);
}

// The two switches: one element; an integer element 0 turns the bit off, any other integer
// on; another element changes nothing. Refused callers get -3; no element, no reply.
void switch_accounting(InboundTransAction* t, const char* label, const char* command, int bit, const char* off,
                       const char* on)
{
    QvStream& s = *t->stream;
    Element* e = nullptr;
    s.decode();
    t->status = Element::route_decode(s, e);
    // A failed decode can still leave an element behind, which is discarded here. No answer goes
    // out on this path.
    if (!t->status || e == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error routing control value for %s", label, command);
        if (e != nullptr)
            Element::discard(e);
        return;
    }
    // The check comes after the element is decoded, so the request's value has been read before
    // the -3 goes back.
    if (!caller_is_admin(t)) {
        Element::discard(e);
        refuse_switch(t, label);
        return;
    }
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    int value = 0;
    // An element that is not an integer skips both branches but still gets the 1 reply below, so
    // that reply does not prove a switch took place.
    if (e->type() == QV_INTEGER && e->to_int(value) && p != nullptr) {
        if (value == 0) {
            dprintfx(D_ALWAYS, "%s", off);
            // Only the given bit changes: with flags 9 (job and reservation accounting) and bit 1,
            // the result is 8. Repeating the request leaves it at 8.
            p->accounting_flags &= ~bit;
        } else {
            dprintfx(D_ALWAYS, "%s", on);
            p->accounting_flags |= bit;
        }
    }
    s.skiprecord();
    t->status = qm_reply_int_traced(s, 1);
    Element::discard(e);
}

}  // namespace

// Longest wait, in seconds, for the collector's confirmation; zero or a negative value is taken as
// 60 where it is used.
int qm_history_ack_seconds = 60;

// ---- GetHistory (49) ----

void GetHistoryInboundTransaction::do_command()
{
    qm_record_served(this, "GetHistoryInboundTransaction");
    dprintfx(D_PERF, "@@@ GetHistory\n");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    int result = 0;
    // The administrator check runs under every security mechanism.
    if (!caller_is_admin(this)) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
        result = -3;
    }
    // Senders at level 89 or below do not send a kind, so they get the job history. The kind is
    // read even for a refused caller, whose -3 is held back until after it.
    int reservation = 0;
    if (s.peer_version() > 89) {
        s.decode();
        // Returning here is possible without complete() because init() has not yet taken a file's
        // lock.
        if (!s.route(reservation)) {
            dprintfx(D_ALWAYS, "GET_HISTORY: Cannot receive the history file kind.\n");
            status = 0;
            return;
        }
    }
    HistoryFile* file = nullptr;
    // A refused caller never reaches init(), so file stays null and no lock is taken.
    if (result == 0) {
        if (reservation != 0) {
            dprintfx(D_SCHEDD | D_RESERVATION, "GET_HISTORY(RES): get reservation history file.\n");
            file = d != nullptr ? d->reservationHistoryFile : nullptr;
        } else {
            dprintfx(D_SCHEDD, "GET_HISTORY: get job history file.\n");
            file = d != nullptr ? static_cast<HistoryFile*>(d->jobHistoryFile) : nullptr;
        }
        // -2 covers both a daemon without such a file object and a file init() could not open.
        // Once init() has run, the lock is held whatever it returned.
        result = file == nullptr ? -2 : file->init();
    }
    if (result == -3) {
        status = qm_reply_int_traced(s, -3);
        dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
        return;
    }
    // Truncation must be earned: every failure below leaves it 0, which keeps the records in the
    // file.
    int truncate = 0, ack = 0, version = -1;
    if (result == -2 || result == -1) {
        status = qm_reply_int_traced(s, result);
        dprintfx(D_ALWAYS, result == -2 ? "GET_HISTORY:  No history file available. \n"
                                        : "GET_HISTORY: History file has a length of 0, file not sent.\n");
    } else {
        s.skiprecord();
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", s.get_fd());
        s.encode();
        status = s.route(result);
        // init() returned 1, so fd is open and at offset 0. If the leading 1 could not be sent,
        // the file is not attempted and -1 takes the error path.
        long long sent = status ? NetFile::send(s, *file->fd) : -1;
        if (sent < 0) {
            dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
            status = 0;
        } else {
            string bytes = string::format("%lld", sent);
            dprintfx(D_SCHEDD, "GET_HISTORY: Sent %s bytes.\n", bytes.data());
            version = peer != nullptr ? peer->getSenderVersion() : -1;
            // Versions 7 to 69 and 71 upwards confirm receipt. Version 70, versions below 7 and an
            // unknown peer (-1) take the old method.
            if ((version >= 7 && version <= 69) || version > 70) {
                // A stalled collector holds the file's lock no longer than the time-out.
                int saved = s.timeout_interval();
                int bound = qm_history_ack_seconds > 0 ? qm_history_ack_seconds : 60;
                // The time-out is only ever shortened: with a bound of 60, a saved 30 stays, while
                // 300 or 0 becomes 60. The saved value is put back after the wait.
                if (saved <= 0 || saved > bound)
                    s.timeout_interval(bound);
                s.decode();
                s.skiprecord();
                dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", s.get_fd());
                // An ack of 0 is a valid answer that keeps the file. A failed read, including a
                // time-out, also keeps it, so the next fetch sends the same records again rather
                // than losing them.
                if (s.route(ack)) {
                    truncate = ack != 0 ? 1 : 0;
                } else {
                    ack = 0;
                    status = 0;
                }
                s.timeout_interval(saved);
            } else {
                dprintfx(D_SCHEDD, "GET_HISTORY: Old Method \n");
                // No confirmation is read here, so a send that did not fail is enough to empty the
                // file.
                truncate = 1;
            }
        }
    }
    dprintfx(D_SCHEDD, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack, version);
    // A non-null file means init() ran, so this call must be reached to release its lock; an early
    // return after init() would leave it held. The lock spans both the send and the truncation.
    if (file != nullptr)
        file->complete(truncate);
}

// Answers with the same -2 that do_command() uses for "no file", without touching a history file
// or its lock. The stream must not be null.
int GetHistoryInboundTransaction::validateFailure()
{
    dprintfx(D_FULLDEBUG, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
    int value = -2;
    stream->encode();
    status = stream->route(value);
    if (status) {
        // The record is ended and sent at once only if the value was encoded; the returned status
        // is then that of this last step.
        status = stream->endofrecord(TRUE);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    } else {
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
    }
    return status;
}

// ---- ControlAccounting (113), ControlReservationAccounting (145) ----

void ControlAccountingCommand::do_command()
{
    qm_record_served(this, "ControlAccountingCommand");
    dprintfx(D_PERF, "@@@ ControlAccounting\n");
    if (stream == nullptr) {
        status = 0;
        return;
    }
    // Job accounting is bit 1 of the flags word it shares with reservation accounting, which stays
    // as it was.
    switch_accounting(this, "virtual void ControlAccountingCommand::do_command()", "ControlAccountingCommand", 1,
                      "Request received to disable accounting\n", "Request received to resume accounting\n");
}

void ControlReservationAccountingCommand::do_command()
{
    qm_record_served(this, "ControlReservationAccountingCommand");
    dprintfx(D_PERF, "@@@ ControlReservationAccounting\n");
    if (stream == nullptr) {
        status = 0;
        return;
    }
    // Only bit 8 changes here; a history file that is in use is closed later, when its complete()
    // finds accounting off.
    switch_accounting(this, "virtual void ControlReservationAccountingCommand::do_command()",
                      "ControlReservationAccountingCommand", 8, "Request received to disable reservation accounting\n",
                      "Request received to resume reservation accounting\n");
}
