/*
 * Collects log messages in memory so that tests can search them. Messages go to the caller's
 * vector or, without one, to the printer's own, and the methods that touch the list take the same
 * mutex. A caller that reads its own vector directly does so without that lock.
 */
#include "qvtest/capture_printer.h"

namespace qvtest {

CapturePrinter::CapturePrinter(std::vector<std::string>* out, bool stripHeader)
    : out_(out != nullptr ? out : &own_), strip_(stripHeader)
{
}

int CapturePrinter::dprintfx(string* msg)
{
    std::string line = msg->data();
    // Taken before msg is freed and the header cut off, so the result is the length of the whole
    // message.
    int n = msg->length();
    delete msg;
    if (strip_)
        line = withoutHeader(line);
    std::lock_guard<std::mutex> g(mu_);
    out_->push_back(line);
    return n;
}

std::vector<std::string> CapturePrinter::lines() const
{
    std::lock_guard<std::mutex> g(mu_);
    return *out_;
}

std::string CapturePrinter::text() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::string all;
    for (const std::string& l : *out_)
        all += l;
    return all;
}

int CapturePrinter::count(const char* text) const
{
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const std::string& l : *out_)
        if (l.find(text) != std::string::npos)
            n++;
    return n;
}

bool CapturePrinter::has(const char* text) const
{
    // Takes no lock itself: count does, and the mutex is not recursive.
    return count(text) > 0;
}

void CapturePrinter::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    out_->clear();
}

std::string CapturePrinter::withoutHeader(const std::string& line)
{
    // Matches by the separators only: "03/14 09:26:53 " is 15 characters, with its marks at 2, 5,
    // 8, 11 and 14. Other lines are returned unchanged.
    if (line.size() >= 15 && line[2] == '/' && line[5] == ' ' && line[8] == ':' && line[11] == ':' &&
        line[14] == ' ')
        return line.substr(15);
    return line;
}

}  // namespace qvtest
