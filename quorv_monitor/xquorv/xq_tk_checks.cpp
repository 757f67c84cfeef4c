// The character checks of input fields: modify-verify callbacks that refuse a whole text
// change when one inserted character is not allowed.
#include <Xm/Text.h>
#include <Xm/Xm.h>

#include <cctype>
#include <cstring>
#include <string>

#include "qvapi/base/helpers.h"
#include "xq_tk.h"

namespace {

// The inserted text of a text modification, or none for other calls and deletions.
XmTextVerifyCallbackStruct* inserting(XtPointer call)
{
    // Motif also calls back for deletions and with an empty text block. These give nullptr here,
    // which the checks take as nothing to refuse.
    XmTextVerifyCallbackStruct* cb = static_cast<XmTextVerifyCallbackStruct*>(call);
    if (cb == nullptr || cb->reason != XmCR_MODIFYING_TEXT_VALUE || cb->text == nullptr || cb->text->ptr == nullptr ||
        cb->text->length <= 0)
        return nullptr;
    return cb;
}

// Scans the inserted bytes, not the resulting field, and stops at the first one refused. doit is
// not set to True here, so a refusal by an earlier callback stands. The cast to unsigned char
// matters because isdigit and isalpha are undefined for negative values.
template <typename Allowed>
void check(XtPointer call, Allowed ok)
{
    XmTextVerifyCallbackStruct* cb = inserting(call);
    if (cb == nullptr)
        return;
    for (int i = 0; i < cb->text->length; i++)
        if (!ok(static_cast<unsigned char>(cb->text->ptr[i]), i, cb)) {
            cb->doit = False;
            return;
        }
}

}  // namespace

void tkDgto(Widget, XtPointer signed_ok, XtPointer call)
{
    bool sign = reinterpret_cast<long>(signed_ok) == 1;
    check(call, [sign](unsigned char c, int i, XmTextVerifyCallbackStruct* cb) {
        // A sign passes only as the first inserted byte at offset 0: "-5" put in at 0 is accepted,
        // a "-" typed at offset 1 is refused.
        return isdigit(c) || (sign && i == 0 && cb->startPos == 0 && (c == '-' || c == '+'));
    });
}

void tkDgtListo(Widget, XtPointer, XtPointer call)
{
    check(call, [](unsigned char c, int, XmTextVerifyCallbackStruct*) { return isdigit(c) || c == ' ' || c == ','; });
}

void tkDgtUnito(Widget, XtPointer, XtPointer call)
{
    check(call, [](unsigned char c, int, XmTextVerifyCallbackStruct*) {
        // strchr also finds the terminating zero of its string, so a zero byte would pass without
        // the test before it.
        return isdigit(c) || c == ' ' || (c != '\0' && strchr("begkmptw", c) != nullptr);
    });
}

void tkDgtMaxo(Widget, XtPointer, XtPointer call)
{
    check(call, [](unsigned char c, int, XmTextVerifyCallbackStruct*) {
        return isdigit(c) || (c != '\0' && strchr("AMXamx", c) != nullptr);
    });
}

void tkDgtxo(Widget, XtPointer, XtPointer call)
{
    check(call, [](unsigned char c, int, XmTextVerifyCallbackStruct*) { return isdigit(c) || c == 'X' || c == 'x'; });
}

void tk123(Widget, XtPointer, XtPointer call)
{
    XmTextVerifyCallbackStruct* cb = inserting(call);
    if (cb == nullptr)
        return;
    // Text goes in only at offset 0, so after a typed "2" a further digit at offset 1 is refused.
    // Blanks count only in longer insertions: "1 3" passes, a single blank does not.
    bool ok = cb->startPos == 0;
    for (int i = 0; ok && i < cb->text->length; i++) {
        char c = cb->text->ptr[i];
        ok = (c >= '1' && c <= '3') || (cb->text->length > 1 && c == ' ');
    }
    if (!ok)
        cb->doit = False;
}

void tkName(Widget, XtPointer letter_first, XtPointer call)
{
    bool letter = reinterpret_cast<long>(letter_first) == 1;
    check(call, [letter](unsigned char c, int i, XmTextVerifyCallbackStruct* cb) {
        // With letter_first equal to 1, "a_1" at offset 0 passes and "_a" does not. Elsewhere
        // digits and underscores are accepted.
        if (letter && i == 0 && cb->startPos == 0)
            return isalpha(c) != 0;
        return isalnum(c) || c == '_';
    });
}

void tkAscio(Widget, XtPointer, XtPointer call)
{
    XmTextVerifyCallbackStruct* cb = inserting(call);
    if (cb == nullptr)
        return;
    // The length marks the end of the text block, so the bytes are copied into a string that ends
    // in zero for the verifier.
    std::string text(cb->text->ptr, static_cast<size_t>(cb->text->length));
    if (nls_verify_string("xquorv", text.c_str()) != 0)
        cb->doit = False;
}
