#pragma once

// What the benchmarks measure with: the calling thread's processor time, the
// process's resident memory, and percentiles of a set of samples.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <ctime>

inline double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// VmRSS of /proc/self/status, in KiB; -1 where it cannot be read.
inline qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The nearest-rank percentile `fraction` (0.5 the median, 0.99, 1 the largest)
// of `values`, a copy of a QVector or std::vector of numbers; NaN of none.
template<typename Values>
double percentile(Values values, double fraction)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const qint64 count = qint64(values.size());
    const qint64 rank = qint64(std::ceil(fraction * double(count))) - 1;
    return double(values[std::clamp<qint64>(rank, 0, count - 1)]);
}
