// qvpeer's fixture forms: mkjob (a job element from a job command file), elem-file and
// read-status script lines, and the descriptor-passing client (--pass-fd).
#ifndef QVPEER_FIXTURES_H
#define QVPEER_FIXTURES_H

#include <string>

#include "stream.h"

// qvpeer mkjob ARGS: writes the element to standard output; the exit status.
int qvpeer_mkjob(int argc, char** argv);
// The bytes of an XDR record stream's buffer without its record marks (the fixture file form).
std::string strip_record_marks(const char* data, unsigned size);
// Writes the element held in path into the current record of s. 0, or 1 with error.
int qvpeer_write_element_file(QvStream& s, const std::string& path, std::string& error);
// Reads a StarterStatus (63) body (step id, encoded step) and prints the local machine's
// state code and name, its message and the step's messages. 0, or 1 with error.
int qvpeer_read_status(QvStream& s, std::string& error);

// The descriptor-passing client: connects to path, writes the command word and passes one
// end of a socket pair; the other end is returned in *own (-1 when nothing was passed).
struct PassFdOptions {
    int command = 76;
    bool badCheck = false;     // the first data byte is 1
    bool noDescriptor = false; // the message carries no descriptor
    bool shortCommand = false; // only two bytes of the command word, then close
    std::string file;          // pass a descriptor of this file instead of the pair's end
};
// 0, or 1 with error.
int qvpeer_pass_fd(const std::string& path, const PassFdOptions& o, int* own, std::string& error);

#endif
