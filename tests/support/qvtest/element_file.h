// Element files written by qvpeer's fixture commands (mkjob, mkckpt ...): one element's XDR
// bytes without the record mark.
#ifndef QVTEST_ELEMENT_FILE_H
#define QVTEST_ELEMENT_FILE_H

#include <string>

class Element;

namespace qvtest {

// The element the bytes hold (the caller owns it), or none when they do not decode.
Element* decodeElementFile(const std::string& bytes);
// Decodes the bytes into an element of their type made by the caller; routeFlag is the
// stream's route flag they were written with (it decides which fields travel).
bool decodeElementFileInto(const std::string& bytes, Element* into, unsigned routeFlag);

}  // namespace qvtest

#endif
