/*
 * Turns running totals into periodic reports. poll(), driven by the timer, fetches the totals from
 * counter, subtracts those kept from the previous report and emits the difference along with them.
 * The constructor already calls counter for the first baseline, so whatever it reads must exist by
 * then.
 */
#include "service/summary.h"

#include <algorithm>

SummaryCounts SummaryCounts::operator-(const SummaryCounts &earlier) const
{
    return {packetsOk - earlier.packetsOk,     packetsBad - earlier.packetsBad,
            rowsWritten - earlier.rowsWritten, rowsSkipped - earlier.rowsSkipped,
            portLosses - earlier.portLosses,   clients - earlier.clients};
}

Summary::Summary(const Clock &clock, qint64 intervalMs, Counter counter, QObject *parent)
    : QObject(parent)
    , clock(clock)
    , interval(std::max<qint64>(intervalMs, 1))
    , counter(std::move(counter))
    , lastMs(clock.steadyMs())
    , nextMs(lastMs + interval)
    , last(this->counter())
{
    // Coarse on purpose: a minute late on an hour does not matter, and the
    // timer wakes the process only once a minute.
    timer.setInterval(int(std::min<qint64>(interval, 60000)));
    connect(&timer, &QTimer::timeout, this, &Summary::poll);
}

void Summary::start()
{
    timer.start();
}

void Summary::poll()
{
    const qint64 now = clock.steadyMs();
    if (now < nextMs)
        return;
    const SummaryCounts total = counter();
    const SummaryCounts period = total - last;
    const qint64 periodMs = now - lastMs;
    last = total;
    lastMs = now;
    // Steps from the planned time, not from now, so late polls do not add up. With a start at 0
    // and an interval of 3600000, a poll at 3630000 plans 7200000; a first poll at 8000000 would
    // also give 7200000, already past, so 11600000 is used.
    nextMs += interval;
    if (nextMs <= now)
        nextMs = now + interval;
    emit report(period.packetsOk == 0 ? LogLevel::Warning : LogLevel::Info,
                text(period, total, periodMs));
}

QString Summary::countsText(const SummaryCounts &c)
{
    return QStringLiteral("packets_ok=%1 packets_bad=%2 rows=%3 rows_skipped=%4 port_lost=%5 "
                          "clients=%6")
        .arg(c.packetsOk)
        .arg(c.packetsBad)
        .arg(c.rowsWritten)
        .arg(c.rowsSkipped)
        .arg(c.portLosses)
        .arg(c.clients);
}

QString Summary::text(const SummaryCounts &period, const SummaryCounts &total, qint64 periodMs)
{
    // Rounds to the nearest minute: 3629999 ms gives 60, 3630000 gives 61.
    return QStringLiteral("summary of the last %1 min: %2; since the start: %3")
        .arg((periodMs + 30000) / 60000)
        .arg(countsText(period), countsText(total));
}
