// HierarchicalFailureCmd (102): a startd's report of machines a fan-out could not serve.
#include "qvapi/hier_failure.h"

#include "hier_data.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/hier_communique.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "stream.h"

// Receives a report of machines that a fan-out could not serve and hands the result to the payload
// it names. qv_route_hier_failure defines the wire order for both directions; do_command decodes
// with it, checks the reporter, answers 1 or 0, and only then records the machines. The hook here,
// when set, runs before anything else in the command.
void (*HierarchicalFailureIn::served)(InboundTransAction*, const char*) = nullptr;

// After a failed decode the payload may still be set and errors partly filled, because the
// payload's reference is taken before the count is read. The caller must release any payload that
// is not null.
int qv_route_hier_failure(QvStream& s, HierarchicalData*& payload, std::vector<std::pair<string, int> >& errors)
{
    if (s.isEncoding()) {
        if (payload == nullptr)
            return 0;
        Element* e = payload;
        int n = static_cast<int>(errors.size());
        if (!s.route(e) || !s.route(n))
            return 0;
        for (auto& p : errors)
            if (!s.route(p.first) || !s.route(p.second))
                return 0;
        return 1;
    }
    payload = qv_decode_hier_payload(s);
    if (payload == nullptr)
        return 0;
    int n = 0;
    // The count comes from the peer, so its range is checked before it drives the loop.
    if (!s.route(n) || n < 0 || n > QV_WIRE_MAX_COUNT)
        return 0;
    errors.clear();
    for (int i = 0; i < n; i++) {
        string name;
        int error = 0;
        if (!s.route(name) || !s.route(error))
            return 0;
        errors.push_back(std::make_pair(name, error));
    }
    return 1;
}

void HierarchicalFailureIn::do_command()
{
    if (served != nullptr)
        served(this, "HierarchicalFailureIn");
    status = 0;
    if (stream == nullptr)
        return;
    QvStream& s = *stream;
    const PeerIdentity* who = nullptr;
    // The identity is the one stored on the running thread; without it who stays null and the
    // report is refused.
    if (Thread::origin_thread != nullptr)
        if (Thread* t = Thread::origin_thread->current())
            who = t->identity;
    s.decode();
    HierarchicalData* payload = nullptr;
    std::vector<std::pair<string, int> > errors;
    int ok = qv_route_hier_failure(s, payload, errors) && s.skiprecord();
    int reply = 0;
    string reporter = who != nullptr ? who->machine : string();
    if (!ok) {
        dprintfx(D_ALWAYS, "H_FAILURE: Cannot receive the failure report from %s.\n", reporter.data());
    } else if (who == nullptr || !who->authenticated || who->kind != PEER_KIND_STARTD) {
        dprintfx(D_ALWAYS, "H_FAILURE: Failure report for step %s from %s refused: not a startd.\n",
                 payload->step_id.data(), reporter.data());
    } else if (!payload->admitFailureReport(reporter, errors)) {
        dprintfx(D_ALWAYS, "H_FAILURE: Failure report for step %s from %s refused.\n", payload->step_id.data(),
                 reporter.data());
    } else {
        reply = 1;
    }
    // A refused report still gets its 0, because its record was read to the end. After a failed
    // decode the stream's position is unknown, so the descriptor is closed instead.
    if (ok) {
        s.encode();
        status = s.route(reply) && s.endofrecord(TRUE);
    } else {
        s.close_descriptor();
    }
    // The answer goes out first, so the reporter does not wait for the failure handling.
    if (reply == 1) {
        payload->clearErrorMachines();
        for (auto& p : errors)
            payload->addErrorMachine(p.first, p.second);
        if (!errors.empty())
            payload->reportFailure();
    }
    if (payload != nullptr)
        payload->rel_ref("void HierarchicalFailureIn::do_command()");
}
