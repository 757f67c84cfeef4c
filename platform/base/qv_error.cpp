// QvError bodies.
#include "qvapi/base/qv_error.h"

#include <cstdarg>

// Keeps an error's formatted text, code and severity, and owns the error that caused it, so errors
// form a chain that is deleted together. The text is formatted at construction, and explain()
// walks from an error to its causes, printing or joining their texts.
QvError::QvError() : code_(0), severity_(0), cause_(nullptr), set_(0), number_(0) {}

QvError::QvError(qv_mask_t code, int severity, QvError* cause, ...)
    : code_(code), severity_(severity), cause_(cause), set_(0), number_(0) {
    va_list ap;
    va_start(ap, cause);
    if (code & D_NLS) {
        // Set and number are read from a copy because vdprintfToBuf needs ap still standing at
        // them.
        va_list peek;
        va_copy(peek, ap);
        set_ = va_arg(peek, int);
        number_ = va_arg(peek, int);
        va_end(peek);
    }
    vdprintfToBuf(text_, code, ap);
    va_end(ap);
}

QvError::~QvError() {
    // Walk the chain iteratively so that long chains do not recurse deeply.
    QvError* c = cause_;
    cause_ = nullptr;
    while (c) {
        QvError* next = c->cause_;
        c->cause_ = nullptr;
        delete c;
        c = next;
    }
}

QvError* QvError::fromText(qv_mask_t code, int severity, QvError* cause, const char* text) {
    // With D_NLS left in, the constructor would read "%s" and the text as set and number.
    return new QvError(code & ~D_NLS, severity, cause, "%s", text ? text : "");
}

void QvError::setCause(QvError* cause) {
    // The former cause is deleted, unless it is set again.
    if (cause_ && cause_ != cause) delete cause_;
    cause_ = cause;
}

void QvError::explain(int maskLow) const { explain(maskLow, 0); }

void QvError::explain(int maskLow, int maskHigh) const {
    qv_mask_t m = dprintf_mask(static_cast<unsigned int>(maskLow), static_cast<unsigned int>(maskHigh));
    m &= ~D_NLS;
    for (const QvError* e = this; e; e = e->cause_) {
        dprintfx(m | (e->code_ & D_NOHEADER), "%s", e->text_.data());
    }
}

string& QvError::explain(string& out) const {
    out.clear();
    for (const QvError* e = this; e; e = e->cause_) out += e->text_;
    return out;
}
