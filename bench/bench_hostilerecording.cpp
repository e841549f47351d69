// Recordings no writer of this program made, read as the history window reads
// them: a file of one line of 1 GB (refused at its first line), and a header
// followed by such a line (one bad row, every byte of it looked at once).
// The files are sparse, so they take no room on the disk and read from the
// page cache as zeros. Gives the time each takes and the peak of resident
// memory, which must stay where it was before.
//
//   bench_hostilerecording [--gb N] [--dir DIRECTORY]

#include "measure.h"
#include "record/csvrecording.h"
#include "record/recordingreader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <sys/resource.h>

namespace {

// Processor time of the whole process, user and system: on a busy machine the
// time that passes says little.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool writeSparse(const QString &path, const QByteArray &head, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(head) == head.size() && file.resize(size);
}

void measure(const char *what, const QString &path)
{
    const qint64 before = statusKb("VmHWM");
    const std::atomic<bool> cancel{false};
    qint64 rows = 0;
    QElapsedTimer clock;
    const double cpuBefore = cpuSeconds();
    clock.start();
    const RecordingReport report = readRecordings(
        {path}, [&rows](const RecordingRow &) { ++rows; }, cancel);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("%-34s %7.3f s (processor %6.3f s)  peak resident %+6lld KiB  %s\n", what, seconds,
                cpu, static_cast<long long>(statusKb("VmHWM") - before),
                report.refused.isEmpty()
                    ? qPrintable(QStringLiteral("%1 rows, %2 bad").arg(rows).arg(report.badRows))
                    : "refused");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qint64 gigabytes = 1;
    QString base = QDir::tempPath();
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--gb") && i + 1 < args.size())
            gigabytes = std::max(1, args.at(++i).toInt());
        else if (args.at(i) == QLatin1String("--dir") && i + 1 < args.size())
            base = args.at(++i);
    }
    QTemporaryDir dir(base + QStringLiteral("/bench_hostilerecording-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    const qint64 size = gigabytes << 30;
    const QString oneLine = dir.filePath(QStringLiteral("one-line.CSV"));
    const QString afterHeader = dir.filePath(QStringLiteral("after-header.CSV"));
    if (!writeSparse(oneLine, QByteArray(), size) ||
        !writeSparse(afterHeader, csvHeader().toLatin1(), size)) {
        std::fprintf(stderr, "could not write the files\n");
        return 1;
    }
    std::printf("resident before: %lld KiB\n", static_cast<long long>(residentKb()));
    measure(qPrintable(QStringLiteral("%1 GiB of one line").arg(gigabytes)), oneLine);
    measure(qPrintable(QStringLiteral("header, then %1 GiB of one line").arg(gigabytes)),
            afterHeader);
    return 0;
}
