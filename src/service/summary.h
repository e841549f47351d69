#pragma once

#include "base/clock.h"
#include "service/logger.h"

#include <QObject>
#include <QTimer>
#include <functional>

// The counters a summary reports, as totals since the start.
struct SummaryCounts
{
    quint64 packetsOk = 0;
    quint64 packetsBad = 0;
    quint64 rowsWritten = 0;
    quint64 rowsSkipped = 0;
    quint64 portLosses = 0;
    quint64 clients = 0; // connections accepted

    SummaryCounts operator-(const SummaryCounts &earlier) const;
};

// A log line with the counters, every interval (an hour in the service), on
// the steady clock: a host clock set back or forward neither repeats nor skips
// one. After the machine slept over several intervals, one line covers them.
class Summary : public QObject
{
    Q_OBJECT

public:
    using Counter = std::function<SummaryCounts()>;

    Summary(const Clock &clock, qint64 intervalMs, Counter counter, QObject *parent = nullptr);

    // Looks at the clock now and then; the test calls poll() instead.
    void start();
    // Reports if an interval has passed since the last report (or the start).
    void poll();

    qint64 intervalMs() const { return interval; }

    static QString text(const SummaryCounts &period, const SummaryCounts &total, qint64 periodMs);
    // "packets_ok=N packets_bad=N rows=N rows_skipped=N port_lost=N clients=N"
    static QString countsText(const SummaryCounts &counts);

signals:
    // Warning level when the period brought no good data packet.
    void report(LogLevel level, const QString &text);

private:
    const Clock &clock;
    qint64 interval;
    Counter counter;
    qint64 lastMs;
    qint64 nextMs;
    SummaryCounts last;
    QTimer timer;
};
