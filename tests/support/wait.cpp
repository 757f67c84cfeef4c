// Bounded polls and log searches.
#include "qvtest/wait.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace qvtest {

// Polls a condition until it holds or a time limit passes, and searches text files line by line.
// waitForLog joins the two by rereading the whole file at each poll. A file that cannot be opened
// counts as having no lines, so a wait may begin before the log exists.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit,
             std::chrono::milliseconds step)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        // The last sleep is cut to the time left, so the predicate gets a final try near the
        // limit: 250 ms with a step of 100 sleeps about 100, 100 and 50.
        std::this_thread::sleep_for(left < step ? left : step);
    }
}

std::vector<std::string> grepFile(const std::string& path, const std::string& text)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

int countInFile(const std::string& path, const std::string& text)
{
    // Counts matching lines, so two occurrences on one line count once.
    return (int)grepFile(path, text).size();
}

bool fileContains(const std::string& path, const std::string& text)
{
    return countInFile(path, text) > 0;
}

bool waitForLog(const std::string& path, const std::string& text, int count,
                std::chrono::milliseconds limit)
{
    return waitFor([&] { return countInFile(path, text) >= count; }, limit);
}

std::string tailFile(const std::string& path, int n)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
        if ((int)lines.size() > n)
            lines.erase(lines.begin());
    }
    std::ostringstream s;
    for (const std::string& l : lines)
        s << l << '\n';
    return s.str();
}

}  // namespace qvtest
