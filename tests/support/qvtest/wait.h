// Bounded polls and log searches: the only way tests wait for another process.
#ifndef QVTEST_WAIT_H
#define QVTEST_WAIT_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

constexpr std::chrono::milliseconds kPollStep{100};
constexpr std::chrono::seconds kPollLimit{20};

// Calls pred every step until it returns true (true) or limit has passed (false).
// pred is always called at least once, and once more when the limit is reached.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = kPollLimit,
             std::chrono::milliseconds step = kPollStep);

// Lines of the file containing text (plain substring).
std::vector<std::string> grepFile(const std::string& path, const std::string& text);
int countInFile(const std::string& path, const std::string& text);
bool fileContains(const std::string& path, const std::string& text);
// Waits until the file holds at least count lines containing text.
bool waitForLog(const std::string& path, const std::string& text, int count = 1,
                std::chrono::milliseconds limit = kPollLimit);
// The last n lines of a file, for failure messages.
std::string tailFile(const std::string& path, int n = 20);

}  // namespace qvtest

#endif
