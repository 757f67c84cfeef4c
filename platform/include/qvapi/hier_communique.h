// HierarchicalCommunique: sends one payload to the startds of a list of machines.
//
// The fan-out is flat: one sender thread ("HierarchicalCommunique::rootSend") connects to
// each destination's startd in turn (the machine's address, STARTD_STREAM_PORT, default
// 9611; 5 s to connect; MUNGE-authenticated like every connection) and sends
// HierarchicalCmd (200):
//     string   the originator (the sending schedd's machine)
//     element  the payload (JobStartOrder 149, HierJobCmd 150 or HierMasterPort 151)
// in one record; the startd answers one int (1 taken) and the connection ends with the
// end-of-transmission command.
//
// Machines that cannot be served are recorded on the payload with error bits:
//     0x8   the startd answered other than 1
//     0x4   the connection broke during delivery; also a start order (149) whose startd
//           cannot be connected to, so that the step is placed again
//     0x20  any other payload whose startd cannot be connected to
// and, when any, the payload's reportFailure() runs on the sender thread after the fan-out;
// it reads them with getErrorMachine(i, name, error) and hicErrorString(error, text).
//
// The communique deletes itself when the thread ends; the payload given to data() gets one
// reference, released then.
#ifndef QVAPI_HIER_COMMUNIQUE_H
#define QVAPI_HIER_COMMUNIQUE_H

#include <string>
#include <vector>

#include "qv/vector.h"
#include "qvapi/base/string.h"

class HierarchicalData;
class QvStream;

enum { QV_HIERARCHICAL_CMD = 200, QV_HIERARCHICAL_FAILURE_CMD = 102 };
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
    // The payload (a reference is taken; the previous one is released); may be null.
    void data(HierarchicalData* d);
    HierarchicalData* data() const { return data_; }
    // Port of the startds (default: STARTD_STREAM_PORT of the configuration, else 9611).
    void port(int p) { port_ = p; }
    // The originating machine, sent with the payload.
    void originator(const string& name) { originator_ = name; }
    const string& originator() const { return originator_; }

    // Starts the sender thread; the communique is then owned by it. 1 started; 0 not (the
    // caller still owns the communique), or the negative start error in *rc when given.
    int rootSend(int* rc = nullptr);
    // The same on the calling thread (the communique stays the caller's). Number of
    // machines that could not be served.
    int send();

    const std::vector<string>& destinations() const { return dest_; }

    // The wire form of HierarchicalCmd's body: writes (encode) or reads (decode) the
    // originator and the payload. A read payload must be one of the three payload classes
    // (a reference is taken for the caller in *d). 1 done, 0 failed.
    static int routeBody(QvStream& s, string& originator, HierarchicalData*& d);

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
};

// Decodes a payload element from s (only the three payload classes are taken): the payload
// with one reference for the caller, or null.
HierarchicalData* qv_decode_hier_payload(QvStream& s);

#endif
