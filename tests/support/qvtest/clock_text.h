// Wall-clock texts for the commands' time options.
#ifndef QVTEST_CLOCK_TEXT_H
#define QVTEST_CLOCK_TEXT_H

#include <ctime>
#include <string>

namespace qvtest {

// "HH:MM" of now + minutes, local time.
inline std::string clockIn(int minutes)
{
    time_t t = time(nullptr) + minutes * 60;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[8];
    strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

}  // namespace qvtest

#endif
