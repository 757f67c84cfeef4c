// HierarchicalCommunique: sends one payload to the startds of a list of machines.
//
// The fan-out is flat: one sender thread ("HierarchicalCommunique::rootSend") connects to
// each destination's startd in turn (the machine's address, STARTD_STREAM_PORT, default
// 9611; MUNGE-authenticated like every connection) and sends the command HierarchicalCmd
// (200) with the payload, then ends the connection with the end-of-transmission command.
//
// Payload of a job command (the only payload this build sends):
//     int     job command (55 status request, 17 step ended, ...)
//     string  step id
//     int     dispatch time of the step (0 when never dispatched)
// in one record.
//
// Machines that cannot be served are collected with error bits:
//     0x20  not reached (no connection)
//     0x8   delivered but refused (the record could not be written)
//     0x4   reached, lost during delivery (the connection broke after the header)
// and, when any, the payload's reportFailure() runs in the process after the fan-out; it
// reads them with getErrorMachine(i, name, error) and hicErrorString(error).
//
// The communique deletes itself when the thread ends; the payload given to data() gets one
// reference, released then.
#ifndef QVAPI_HIER_COMMUNIQUE_H
#define QVAPI_HIER_COMMUNIQUE_H

#include <mutex>
#include <string>
#include <vector>

#include "qv/vector.h"
#include "qvapi/base/string.h"

class HierarchicalData;

enum { QV_HIERARCHICAL_CMD = 200 };
enum {
    HIC_ERROR_LOST = 0x4,
    HIC_ERROR_REFUSED = 0x8,
    HIC_ERROR_NOT_REACHED = 0x20
};

class HierarchicalCommunique {
public:
    HierarchicalCommunique(int senderKind, int receiverKind, int flags);
    virtual ~HierarchicalCommunique();

    void destination(Vector<string>& machines);
    void destination(string& machine);
    // The payload object told about failures (a reference is taken); may be null.
    void data(HierarchicalData* d);
    // The job command to send.
    void jobCommand(const string& stepId, int command, int dispatchTime);
    // Port of the startds (default: STARTD_STREAM_PORT of the configuration, else 9611).
    void port(int p) { port_ = p; }
    // The originating machine (informative, logged).
    void originator(const string& name) { originator_ = name; }

    // Starts the sender thread; the communique is then owned by it. 1 started, 0 not (the
    // caller still owns the communique).
    int rootSend();
    // The same on the calling thread (the communique stays the caller's). Number of
    // machines that could not be served.
    int send();

    int errorCount() const;
    // Machine i of the failures; 1 when there is one.
    int getErrorMachine(int i, string& name, int& error) const;
    static const char* hicErrorString(int error);

    const std::vector<string>& destinations() const { return dest_; }

private:
    HierarchicalCommunique(const HierarchicalCommunique&) = delete;
    HierarchicalCommunique& operator=(const HierarchicalCommunique&) = delete;
    static void threadBody(void* self, void*);
    int sendOne(const string& machine);

    int sender_kind_;
    int receiver_kind_;
    int flags_;
    int port_;
    string originator_;
    std::vector<string> dest_;
    HierarchicalData* data_;
    string step_id_;
    int command_;
    int dispatch_time_;
    mutable std::mutex mu_;
    std::vector<std::pair<string, int> > errors_;
};

#endif
