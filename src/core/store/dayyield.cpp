/*
 * Cuts the counts down to those between the counter's restarts and returns their maximum.
 */
#include "store/dayyield.h"

#include <algorithm>

int dayYield(const std::vector<DayCount> &counts)
{
    constexpr qint64 halfDay = 12 * 3600;
    size_t first = 0;
    size_t end = counts.size();
    for (size_t i = 1; i < counts.size(); ++i) {
        if (counts[i].value >= counts[i - 1].value)
            continue;
        // With 9 at 00:02, 0 at 00:05 and 4 later, counting starts at the 0 and yields 4.
        if (counts[i].secondsIntoDay < halfDay) {
            first = i;
        } else {
            end = i;
            break;
        }
    }
    int best = 0;
    for (size_t i = first; i < end; ++i)
        best = std::max(best, counts[i].value);
    return best;
}
