// Mail sender base. The library's LocalMailer, ClusterMailer and RemoteMailer implement the
// three operations; callers fill a mail with initialize and append_line, then send it.
#ifndef QV_CORE_MAILER_H
#define QV_CORE_MAILER_H

#include "qvapi/base/string.h"

class Mailer {
public:
    Mailer() {}
    virtual ~Mailer() {}
    // (to, host, subject)
    virtual void initialize(string to, string host, string subject) = 0;
    // One line of the body from a printf format and its arguments.
    virtual void append_line(const char* fmt, ...) = 0;
    virtual int send() = 0;
};

#endif
