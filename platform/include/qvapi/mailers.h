// The library's mailers.
//
// LocalMailer delivers on this host:
//   - when MAIL_DIRECTORY is set (environment, else configuration), each mail becomes one
//     file "mail.<time>.<seq>" in that directory: "To: ...", "Subject: ...", a blank line,
//     the body. The file appears whole (written under a temporary name first).
//   - otherwise the program named by the configuration keyword MAIL (default
//     "/usr/sbin/sendmail -oi -t") is started with execv and an argument vector split at
//     blanks, never through a shell, and fed the headers and the body on its standard input.
//   - with neither (the program is not executable) one line is logged and the mail dropped.
// Line breaks in the recipients and the subject are turned into blanks, so no caller text
// can add header lines. A host given to initialize is appended as "@host" to every
// recipient that names no host of its own.
#ifndef QVAPI_MAILERS_H
#define QVAPI_MAILERS_H

#include <string>

#include "mailer.h"
#include "qvapi/base/string.h"

class LocalMailer : public Mailer {
public:
    LocalMailer();
    ~LocalMailer() override;

    void initialize(string to, string host, string subject) override;
    __attribute__((format(printf, 2, 3))) void append_line(const char* fmt, ...) override;
    // 0 delivered (written or accepted by the program), -1 dropped (logged).
    int send() override;

    // What send() would write (headers and body), for inspection.
    std::string message() const;

private:
    std::string to_;
    std::string subject_;
    std::string body_;
};

#endif
