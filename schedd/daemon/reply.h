// One integer answer in a record of its own, as the administrative and accounting commands send
// it: routed, the record ended and flushed, and the stream's D_STREAM trace line written.
#ifndef QV_SCHEDD_REPLY_H
#define QV_SCHEDD_REPLY_H

class QvStream;

// Nonzero when the value and the end of record went out.
int qm_reply_int_traced(QvStream& s, int value);

#endif
