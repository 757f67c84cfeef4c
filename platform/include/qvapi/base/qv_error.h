// QvError: an error with a 64-bit message code (message classes, as a dprintfx mask), a
// severity, a chained cause and a formatted text. Thrown by pointer in a few paths; the
// catcher explains it and deletes it (which deletes the chain).
#ifndef QVAPI_BASE_QV_ERROR_H
#define QVAPI_BASE_QV_ERROR_H

#include "qvapi/base/dprintf.h"
#include "qvapi/base/string.h"

class QvError {
public:
    // The arguments after cause are those of dprintfx for code: with D_NLS in code the
    // catalog set, the message number and the default text, then the text's arguments;
    // otherwise the format and its arguments. The text is formatted at once.
    // The error owns cause.
    QvError(qv_mask_t code, int severity, QvError* cause, ...);
    QvError();
    virtual ~QvError();

    // An error with an already formatted text.
    static QvError* fromText(qv_mask_t code, int severity, QvError* cause, const char* text);

    qv_mask_t code() const { return code_; }
    int severity() const { return severity_; }
    QvError* cause() const { return cause_; }
    void setCause(QvError* cause);        // replaces (and deletes) the previous cause
    const string& text() const { return text_; }
    int catalogSet() const { return set_; }       // 0 when not a catalog message
    int catalogNumber() const { return number_; }

    // Print this error, then each cause, through the default printer with the given
    // classes (low word, high word); each text keeps its own D_NOHEADER.
    void explain(int maskLow) const;
    void explain(int maskLow, int maskHigh) const;
    // The texts of the chain, one after another, into out (replacing it). Returns out.
    string& explain(string& out) const;

private:
    QvError(const QvError&) = delete;
    QvError& operator=(const QvError&) = delete;
    qv_mask_t code_;
    int severity_;
    QvError* cause_;
    int set_;
    int number_;
    string text_;
};

#endif
