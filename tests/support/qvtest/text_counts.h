// Counting in captured texts and files: occurrences of a text, and the records of an ONC
// record-marked file (a job history file).
#ifndef QVTEST_TEXT_COUNTS_H
#define QVTEST_TEXT_COUNTS_H

#include <string>

#include "qvtest/temp_tree.h"

namespace qvtest {

// How often what occurs in text (overlapping occurrences count).
inline int countText(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The records of a record-marked file: the fragments whose header has the last-fragment bit.
inline int countRecords(const std::string& path)
{
    std::string data = readFile(path);
    int n = 0;
    size_t pos = 0;
    while (pos + 4 <= data.size()) {
        unsigned hdr = (static_cast<unsigned char>(data[pos]) << 24) | (static_cast<unsigned char>(data[pos + 1]) << 16) |
                       (static_cast<unsigned char>(data[pos + 2]) << 8) | static_cast<unsigned char>(data[pos + 3]);
        pos += 4 + (hdr & 0x7fffffffu);
        if (hdr & 0x80000000u)
            n++;
    }
    return n;
}

}  // namespace qvtest

#endif
