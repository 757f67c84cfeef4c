// Reservation records: the per-occurrence machine lists and the occurrences of the bound
// job steps.
#include <algorithm>
#include <cstring>
#include <string>

#include "qvapi/reservation.h"

// Tells which machines one occurrence of a reservation has and which occurrences its bound jobs
// use. Both methods walk parallel arrays by index and cope with a second array that is shorter:
// the first stops there, the second falls back to the current occurrence.
bool Reservation::machinesOfOccurrence(int start, Vector<string>& out) const
{
    for (int i = 0; i < occurrence_starts.size() && i < occurrence_machines.size(); i++) {
        if (occurrence_starts[i] != start)
            continue;
        out.clear();
        std::string names = occurrence_machines[i].data();
        size_t pos = 0;
        while (pos < names.size()) {
            size_t end = names.find(' ', pos);
            if (end == std::string::npos)
                end = names.size();
            // Repeated blanks give no empty names.
            if (end > pos)
                out.insert(string(names.substr(pos, end - pos).c_str()));
            pos = end + 1;
        }
        return true;
    }
    return false;
}

Vector<int> Reservation::boundOccurrences(bool perStep) const
{
    const int current = recurring ? occurrence : 0;
    std::vector<int> each;
    for (int i = 0; i < jobs.size(); i++)
        each.push_back(i < job_occurrences.size() ? job_occurrences[i] : current);
    if (!perStep) {
        // unique() only removes equal neighbours, so the sort must come first: 3, 1, 3 becomes 1,
        // 3.
        std::sort(each.begin(), each.end());
        each.erase(std::unique(each.begin(), each.end()), each.end());
    }
    Vector<int> v;
    for (int o : each)
        v.insert(o);
    return v;
}
