#pragma once

#include <QVector>
#include <QtGlobal>
#include <array>
#include <optional>

// What one minute of the bus held, as the monitor vouches for it: for each
// measured value its lowest, highest and mean over the rows that measured it
// (none: no row of the minute measured it), the confirmed energy counters at
// the minute's end (none: not confirmed in it), and the rows it was made of.
struct ValueSummary
{
    double min = 0;
    double max = 0;
    double mean = 0;
    int rows = 0;
};

enum SummaryValue {
    SummaryTsa = 0,
    SummaryTw,
    SummaryTsv,
    SummaryTam,
    SummaryTse,
    SummaryFlow,
    SummaryPwm,
    SummaryValueCount
};

struct MinuteSummary
{
    qint64 start = 0; // the minute's first second, seconds since the epoch (UTC)
    std::array<std::optional<ValueSummary>, SummaryValueCount> values;
    std::optional<int> energyDay;
    std::optional<int> energyTotal;
    int rows = 0;
};

// The finished minutes a push output takes from, oldest first. Implemented by
// the store of the history; read from the push's own thread, so every call
// must be safe from any thread.
class MinuteSource
{
public:
    virtual ~MinuteSource() = default;
    // Up to `limit` finished minutes whose start is after `after`, oldest
    // first.
    virtual QVector<MinuteSummary> minutesAfter(qint64 after, int limit) const = 0;
    // The start of the oldest minute still kept (none: nothing kept yet).
    virtual std::optional<qint64> oldestMinute() const = 0;
    // The start of the last minute a central store took, kept across
    // restarts (none: nothing delivered yet).
    virtual std::optional<qint64> deliveredUpTo() const = 0;
    virtual void setDeliveredUpTo(qint64 start) = 0;
};
