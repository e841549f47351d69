// A fleet's backlog after the central store was away: SITES push outputs in
// this process, each on a thread of its own as in SITES services, each with
// MINUTES minutes in memory that it has not delivered, all pushing to one
// victoria-metrics on 127.0.0.1 at most RATE lines a second each. Reports the
// time until every minute is delivered, the lines a second reached against
// the bound SITES × RATE and the fastest site's own rate against RATE,
// victoria-metrics' processor time and peak memory meanwhile, its data on
// disk per million lines, and the pushes' processor time per line.
//
// Usage: bench_push [SITES] [MINUTES] [RATE]   (defaults 200 10 100)

#include "push/pushoutput.h"
#include "support/centralstore.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds.
double cpuSecondsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) /
           double(sysconf(_SC_CLK_TCK));
}

qint64 statusKbOf(qint64 pid, const char *key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key) + ':'))
            return line.mid(int(qstrlen(key)) + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

qint64 bytesUnder(const QString &path)
{
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// A minute as a sunny day gives it: temperatures that drift, means with all
// their digits, the day's yield rising; so that the central store compresses
// them as it would real ones.
MinuteSummary benchMinute(qint64 start, int site, int i)
{
    MinuteSummary m;
    m.start = start;
    const double phase = double(i) / 240.0 + site * 0.37;
    const double base[] = {45 + 25 * std::sin(phase), 50 + 5 * std::sin(phase / 3),
                           42 + 20 * std::sin(phase), 8 + 4 * std::sin(phase / 5),
                           38 + 18 * std::sin(phase), 6 + 3 * std::sin(phase),
                           60 + 30 * std::sin(phase)};
    for (int v = 0; v < SummaryValueCount; ++v) {
        const double low = std::round(base[v] * 10 - 3) / 10;
        const double high = std::round(base[v] * 10 + 4) / 10;
        m.values[size_t(v)] =
            ValueSummary{low, high, (low + high) / 2 + std::sin(i * 7.1 + v) / 37, 60};
    }
    m.energyDay = i / 90;
    m.energyTotal = 25000 + site * 7 + i / 90;
    m.rows = 60;
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int sites = args.value(1, QStringLiteral("200")).toInt();
    const int minutes = args.value(2, QStringLiteral("10")).toInt();
    const int rate = args.value(3, QStringLiteral("100")).toInt();
    if (sites < 1 || minutes < 1 || rate < 1) {
        std::fprintf(stderr, "usage: bench_push [SITES] [MINUTES] [RATE]\n");
        return 2;
    }
    support::CentralStore store(support::CentralStore::Kind::VictoriaMetrics);
    if (support::CentralStore::program(support::CentralStore::Kind::VictoriaMetrics).isEmpty() ||
        !store.start()) {
        std::fprintf(stderr, "victoria-metrics: %s\n", qPrintable(store.errorString()));
        return 1;
    }

    // The backlog ends a few minutes ago, within any retention.
    const qint64 first = (QDateTime::currentSecsSinceEpoch() / 60 - minutes - 5) * 60;
    const qint64 last = first + qint64(minutes - 1) * 60;
    std::vector<std::unique_ptr<support::MemoryMinutes>> sources;
    for (int s = 0; s < sites; ++s) {
        sources.push_back(std::make_unique<support::MemoryMinutes>());
        for (int i = 0; i < minutes; ++i)
            sources.back()->add(benchMinute(first + qint64(i) * 60, s, i));
    }

    const double storeCpu0 = cpuSecondsOf(store.pid());
    const double ownCpu0 = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    std::vector<std::unique_ptr<PushOutput>> pushes;
    for (int s = 0; s < sites; ++s) {
        PushOptions options;
        options.url = store.url(QStringLiteral("/write"));
        options.site = QStringLiteral("site%1").arg(s, 4, 10, QLatin1Char('0'));
        options.maxLinesPerSecond = rate;
        pushes.push_back(std::make_unique<PushOutput>(*sources[size_t(s)], options));
        pushes.back()->start();
    }
    std::vector<qint64> doneMs(size_t(sites), -1);
    int done = 0;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (int s = 0; s < sites; ++s) {
            if (doneMs[size_t(s)] < 0 &&
                sources[size_t(s)]->deliveredUpTo() == std::optional(last)) {
                doneMs[size_t(s)] = wall.elapsed();
                ++done;
            }
        }
        if (done == sites || wall.elapsed() > 30 * 60 * 1000)
            loop.quit();
    });
    poll.start();
    loop.exec();
    const qint64 drainMs = wall.elapsed();
    const double storeCpu = cpuSecondsOf(store.pid()) - storeCpu0;
    const double ownCpu = processCpuSeconds() - ownCpu0;
    const qint64 storePeakKb = statusKbOf(store.pid(), "VmHWM");
    pushes.clear();
    support::fetch(store.url(QStringLiteral("/internal/force_flush")));
    const qint64 disk = bytesUnder(store.dataPath());

    const double lines = double(sites) * minutes;
    const qint64 fastestMs = *std::min_element(doneMs.begin(), doneMs.end());
    std::printf("sites %d, a backlog of %d minutes each, at most %d lines a second each\n", sites,
                minutes, rate);
    std::printf("delivered: %d of %d sites\n", done, sites);
    std::printf("drained in %.2f s: %.0f lines a second (bound %d)\n", drainMs / 1000.0,
                lines / (drainMs / 1000.0), sites * rate);
    // A site's first batch goes at once; each further one waits until its
    // lines fit the rate.
    const int batch = std::min(rate, PushOptions().maxBatchLines);
    const int batches = (minutes + batch - 1) / batch;
    std::printf("fastest site: %.2f s for %d lines (the rate allows no less than %.2f s)\n",
                fastestMs / 1000.0, minutes, double(batches - 1) * batch / rate);
    std::printf("victoria-metrics: %.2f s of processor time (%.1f us a line), peak %lld KiB "
                "resident\n",
                storeCpu, storeCpu * 1e6 / lines, static_cast<long long>(storePeakKb));
    std::printf("victoria-metrics on disk after the flush: %lld bytes (%.1f bytes a line)\n",
                static_cast<long long>(disk), double(disk) / lines);
    std::printf("the pushes: %.2f s of processor time (%.1f us a line)\n", ownCpu,
                ownCpu * 1e6 / lines);
    return done == sites ? 0 : 1;
}
