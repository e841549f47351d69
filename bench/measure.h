#pragma once

// What the benchmarks measure with: the calling thread's processor time, the
// process's resident memory, and percentiles of a set of samples; and the
// service set up as they run it.

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QTimer>
#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <unistd.h>

inline double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A line of /proc/<pid>/status such as VmRSS or VmHWM, in KiB, of this
// process when `pid` is 0; -1 where it cannot be read.
inline qint64 statusKb(const char *key, qint64 pid = 0)
{
    QFile status(pid == 0 ? QStringLiteral("/proc/self/status")
                          : QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

inline qint64 residentKb(qint64 pid = 0)
{
    return statusKb("VmRSS", pid);
}

// User and system time of a process so far, from /proc/<pid>/stat; -1 where
// it cannot be read.
inline double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The command name may hold blanks; the fields count from its ")":
    // utime and stime are the 14th and 15th of the whole line.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(fields.at(11).toLongLong() + fields.at(12).toLongLong());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Runs the event loop, sleeping between events, until `done` holds or the
// time is up; whether it holds.
inline bool waitFor(const std::function<bool()> &done, qint64 timeoutMs)
{
    if (done())
        return true;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done() || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start();
    loop.exec();
    return done();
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

// Sets `busd` up as the benchmarks run the service: its log gathered into
// `log`, its settings under `configHome`, and nothing of the journal or the
// service manager this may itself run under.
inline void prepareService(QProcess &busd, QByteArray &log, const QString &configHome)
{
    QObject::connect(&busd, &QProcess::readyReadStandardError,
                     [&busd, &log] { log += busd.readAllStandardError(); });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    env.remove(QStringLiteral("JOURNAL_STREAM"));
    env.remove(QStringLiteral("NOTIFY_SOCKET"));
    busd.setProcessEnvironment(env);
}
