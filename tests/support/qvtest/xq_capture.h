// The graphical client's printing captured in a test (monitor tests only: needs xq_print.h):
// while a Capture lives, every xquorv_dprintf text is appended to Capture::text().
#ifndef QVTEST_XQ_CAPTURE_H
#define QVTEST_XQ_CAPTURE_H

#include <string>

#include "xq_print.h"

namespace qvtest {

struct Capture {
    static std::string& text()
    {
        static std::string t;
        return t;
    }
    static void hook(const char* s) { text() += s; }
    char buffer[XQ_DPRINTF_BUFFER];
    char* savedBuffer;
    void (*savedRoutine)(const char*);
    Capture() : savedBuffer(ExternDprintfBuffer), savedRoutine(ExternDprintfRoutine)
    {
        text().clear();
        ExternDprintfBuffer = buffer;
        ExternDprintfRoutine = hook;
    }
    ~Capture()
    {
        ExternDprintfBuffer = savedBuffer;
        ExternDprintfRoutine = savedRoutine;
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
};

}  // namespace qvtest

#endif
