// A message sink for tests: every finished message a Printer hands it is kept as one string.
//
//   qvtest::CapturePrinter* cap = new qvtest::CapturePrinter;
//   Printer::setDefPrinter(new Printer(cap, D_ALWAYS | D_LOCKING));   // the Printer owns cap
//   ... EXPECT_EQ(cap->count("Got MachineSync read lock"), 2);
//
// The messages are kept in the sink itself, or, when the sink is made with a vector, appended
// to that vector (which the test then reads directly between messages). With stripHeader the
// "MM/DD HH:MM:SS " header a printer puts before a message is taken off first.
// Writes and the accessors take the sink's lock, so messages may come from any thread.
#ifndef QVTEST_CAPTURE_PRINTER_H
#define QVTEST_CAPTURE_PRINTER_H

#include <mutex>
#include <string>
#include <vector>

#include "qvapi/base/printer_obj.h"

namespace qvtest {

class CapturePrinter : public PrinterObj {
public:
    explicit CapturePrinter(std::vector<std::string>* out = nullptr, bool stripHeader = false);

    int open(char*) override { return 0; }
    int dprintfx(string* msg) override;   // keeps the text, deletes msg, returns its length
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

    std::vector<std::string> lines() const;   // the messages kept, in order
    std::string text() const;                 // the messages kept, joined
    int count(const char* text) const;        // messages that contain text
    bool has(const char* text) const;         // count(text) > 0
    void clear();                             // forgets the messages kept

    // line without a leading "MM/DD HH:MM:SS " header (line itself when it has none).
    static std::string withoutHeader(const std::string& line);

private:
    mutable std::mutex mu_;
    std::vector<std::string> own_;
    std::vector<std::string>* out_;
    bool strip_;
};

}  // namespace qvtest

#endif
