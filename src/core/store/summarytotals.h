#pragma once

#include "state/reading.h"
#include "store/minutesummary.h"

#include <array>
#include <optional>

// A span of the history being summed up: a minute as its readings come in,
// an hour or a day from its minutes, a bucket of an answer from whatever
// tier it is read from. Sums rather than means, so that parts of any size
// merge exactly; only values the monitor vouched for are counted.
struct SummaryTotals
{
    struct Value
    {
        double min = 0;
        double max = 0;
        double sum = 0;
        int rows = 0;
    };

    qint64 start = 0;
    std::array<Value, SummaryValueCount> values{};
    std::optional<int> energyDay; // the last confirmed value of the span
    std::optional<int> energyTotal;
    int rows = 0;

    void add(const Reading &reading);
    // `later` is the part that came after: its counters win where it has them.
    void merge(const SummaryTotals &later);
    MinuteSummary summary() const;
    static SummaryTotals of(const MinuteSummary &summary);
};

// The start of the minute holding `seconds` (seconds since the epoch).
inline qint64 minuteStart(qint64 seconds)
{
    return seconds - (((seconds % 60) + 60) % 60);
}
