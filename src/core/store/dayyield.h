#pragma once

#include <QtGlobal>
#include <vector>

// One confirmed value of the controller's day counter (Tagesleistung, kWh)
// and when in the host's day it was seen.
struct DayCount
{
    qint64 secondsIntoDay = 0;
    int value = 0;
};

// A day's yield from its confirmed day counts in time order: the highest of
// them. The controller starts the counter again at its own midnight, which
// may lie a few minutes before or after the host's: counts before a fall in
// the first half of the day are still the day before's, counts after a fall
// in the second half already the next day's. No count, or only zeros: 0.
int dayYield(const std::vector<DayCount> &counts);
