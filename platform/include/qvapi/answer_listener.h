// The answers a waiting command takes on a listener of its own (ReturnData 201 from this
// cluster's schedds, 136 when the outbound schedd passes another cluster's answer on).
#ifndef QVAPI_ANSWER_LISTENER_H
#define QVAPI_ANSWER_LISTENER_H

#include <string>

class Element;
class QvStream;
class ReturnData;

enum QvAnswerRefusal {
    QV_ANSWER_TAKEN = 0,
    QV_ANSWER_NOT_FROM_SCHEDD = 1,   // the peer is not a MUNGE-authenticated schedd of this cluster
    QV_ANSWER_UNREADABLE = 2         // no ReturnData could be read
};

// Reads the answer a transaction brings: only from an authenticated, lasting schedd of this
// cluster over TCP; anything else is refused unread. clientForm decodes the records in the
// querying client's form. Returns the answer (its record not yet skipped), or null with the
// reason in *refusal and the stream closed.
ReturnData* qv_read_answer(QvStream& s, bool clientForm, int* refusal);

// Skips the rest of a kept answer's record and acknowledges it (1).
int qv_ack_answer(QvStream& s);

// The official name of host in the administration file (host itself when it has none).
std::string qv_official_host(const char* host);

// The record a schedd sends to a command's listener while the command waits on one schedd:
// taken only from an authenticated schedd on machine schedd (an official name). Otherwise
// refusedFormat is logged with the peer's name and schedd, and the stream closed. Returns the
// decoded element with its record skipped (the caller answers and discards it), or null.
Element* qv_read_schedd_record(QvStream& s, const std::string& schedd, const char* refusedFormat);

#endif
