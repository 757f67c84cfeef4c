// The host file of the reservation requests (qvmkres -F, qvchres -F), read by the library in
// the calling user's process: one host name a line, blank lines and '#' comments allowed.
#ifndef QV_CLIENT_HOST_FILE_READ_H
#define QV_CLIENT_HOST_FILE_READ_H

#include <string>

#include "qv/vector.h"
#include "qvapi/base/string.h"

// The names of the file (at most 1 MiB); false with why set when it cannot be read, is
// larger, names no machine or has a line that is not a host name.
bool read_host_file(const char* path, Vector<string>& hosts, std::string& why);

#endif
