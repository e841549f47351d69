/*
 * Folds readings into running minimum, maximum, sum and row count per value, and converts these
 * totals to and from the summary form that carries means. Readings enter through add(), parts are
 * joined by merge(), and summary() divides only at the end. Neither add() nor merge() touches the
 * start, so the caller has to set it.
 */
#include "store/summarytotals.h"

#include <algorithm>
#include <cmath>

namespace {

void addValue(SummaryTotals::Value &target, double value)
{
    // An empty value holds zeros, so the first number must replace them: 40 then 50 gives a
    // minimum of 40, where comparing would give 0.
    if (target.rows == 0) {
        target.min = target.max = value;
    } else {
        target.min = std::min(target.min, value);
        target.max = std::max(target.max, value);
    }
    target.sum += value;
    ++target.rows;
}

} // namespace

void SummaryTotals::add(const Reading &reading)
{
    const Measurement &m = reading.measurement;
    const struct
    {
        SummaryValue value;
        double number;
        bool known;
    } taken[] = {
        {SummaryTsa, m.tsa, reading.known(UnknownTsa)},
        {SummaryTw, m.tw, reading.known(UnknownTw)},
        {SummaryTsv, m.tsv, reading.known(UnknownTsv)},
        {SummaryTam, m.tam, reading.known(UnknownTam)},
        {SummaryTse, m.tse, reading.known(UnknownTse)},
        // FLOW and PWM by their place among the named values.
        {SummaryFlow, m.flow, !reading.unknown[5]},
        {SummaryPwm, double(m.pwm), !reading.unknown[6]},
    };
    static_assert(sizeof taken / sizeof taken[0] == SummaryValueCount, "one entry per value");
    for (const auto &t : taken) {
        if (t.known)
            addValue(values[size_t(t.value)], t.number);
    }
    if (reading.known(UnknownEnergyDay))
        energyDay = m.energyDay;
    if (reading.known(UnknownEnergyTotal))
        energyTotal = m.energyTotal;
    // Counts the reading even if none of its values was known, so this can exceed a value's own
    // row count.
    ++rows;
}

// Call in time order: the counters depend on it, the other fields do not.
void SummaryTotals::merge(const SummaryTotals &later)
{
    for (size_t i = 0; i < values.size(); ++i) {
        Value &mine = values[i];
        const Value &theirs = later.values[i];
        if (theirs.rows == 0)
            continue;
        if (mine.rows == 0) {
            mine = theirs;
            continue;
        }
        mine.min = std::min(mine.min, theirs.min);
        mine.max = std::max(mine.max, theirs.max);
        mine.sum += theirs.sum;
        mine.rows += theirs.rows;
    }
    if (later.energyDay)
        energyDay = later.energyDay;
    if (later.energyTotal)
        energyTotal = later.energyTotal;
    rows += later.rows;
}

MinuteSummary SummaryTotals::summary() const
{
    MinuteSummary out;
    out.start = start;
    for (size_t i = 0; i < values.size(); ++i) {
        const Value &v = values[i];
        // Without rows the value stays unset, which also avoids dividing by zero.
        if (v.rows > 0)
            out.values[i] = ValueSummary{v.min, v.max, v.sum / v.rows, v.rows};
    }
    out.energyDay = energyDay;
    out.energyTotal = energyTotal;
    out.rows = rows;
    return out;
}

SummaryTotals SummaryTotals::of(const MinuteSummary &summary)
{
    SummaryTotals out;
    out.start = summary.start;
    for (size_t i = 0; i < out.values.size(); ++i) {
        // Mean times rows restores the sum, so merging weights by rows: 2 rows at 45 and 1 at 60
        // give 150 / 3 = 50, not 52.5.
        if (const auto &v = summary.values[i])
            out.values[i] = Value{v->min, v->max, v->mean * v->rows, v->rows};
    }
    out.energyDay = summary.energyDay;
    out.energyTotal = summary.energyTotal;
    out.rows = summary.rows;
    return out;
}
