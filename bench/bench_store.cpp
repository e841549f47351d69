// The store of the history over years of day files, as the service keeps
// them: the real velsor-busd taking in a folder of day files (from
// `velsor-sim --days N --interval S --out DIR`), its processor and wall time;
// then restarted, the time until the page answers, the first answers of
// /api/history over spans from a day to all of it at 1000 points and of
// /api/yields, their medians, the resident memory, and the store's size per
// year. Apart from the service, the bytes a day of the bus at a row a second
// writes into a store (file and WAL) with a commit a minute.
//
//   bench_store --busd build/src/velsor-busd --data DIR [--restarts N] [--keep]
//
// Pin it with taskset (`taskset -c 0 bench_store …`): the service inherits it.

#include "measure.h"
#include "store/historystore.h"
#include "support/http.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <fcntl.h>

namespace {

// main fills this by position, in the order path, folder, restarts, keep, so a member added or
// moved here must be moved in that initializer too.
struct Options
{
    QString busd;
    QString data;
    int restarts = 5;
    bool keep = false;
};

// Reads a running total for this whole process, so a caller takes it before and after its work and
// subtracts. Gives -1 when the counter cannot be read.
qint64 writtenBytes()
{
    // wchar: every byte handed to write(), whatever the page cache does with it.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// Drops a file's pages from the page cache, so that the next read comes from
// the disk.
void dropCached(const QString &path)
{
    // The sync has to come first: POSIX_FADV_DONTNEED leaves dirty pages in the cache. Offset 0
    // with length 0 covers the file to its end. A file that cannot be opened, such as a WAL that
    // does not exist, is passed over.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// A clock that stands still unless its fields are set. bytesPerDay sets hostMs once, to the start
// of the day, and leaves both alone after that; the day passes in the rows' receivedAt instead.
class Steady : public Clock
{
public:
    qint64 steadyMs() const override { return ms; }
    QDateTime now() const override { return QDateTime::fromMSecsSinceEpoch(hostMs); }
    qint64 ms = 0;
    qint64 hostMs = 0;
};

// Feeds one made-up day of 86400 rows straight into a store in a temporary folder and prints what
// that wrote. The folder and the clock are declared before the store, so they are destroyed after
// it; the store holds a pointer to the clock. When the store cannot be opened, nothing is printed.
void bytesPerDay()
{
    QTemporaryDir dir;
    Steady clock;
    clock.hostMs = QDateTime(QDate(2026, 6, 1), QTime(0, 0)).toMSecsSinceEpoch();
    HistoryStore::Options options;
    options.path = dir.filePath(historyStoreName);
    options.clock = &clock;
    options.intake = false;
    HistoryStore store(options);
    if (!store.open())
        return;
    ReadingMaker maker;
    // Taken after open(), so that what opening the store writes is not counted as part of the day.
    const qint64 before = writtenBytes();
    for (int second = 0; second < 86400; ++second) {
        Measurement m;
        // The remainder is taken before the division: the value climbs from 20.0 to 79.9 in steps
        // of 0.1 and falls back every ten minutes (second 599 gives 79.9, second 600 gives 20.0).
        m.tsa = 20 + second % 600 / 10.0;
        m.tw = 48.1;
        // Integer division: the value rises by one every two hours, from 0 to 11 at the day's end.
        m.energyDay = second / 7200;
        m.energyTotal = 815;
        // receivedAt is in seconds while the clock counts milliseconds, hence the division.
        m.receivedAt = double(clock.hostMs) / 1000.0 + second;
        store.take(maker.take(m));
        // A commit a minute, as the writer makes them.
        if (second % 60 == 59)
            store.flush();
    }
    // The last second, 86399, is itself a 59th one, so the loop ends on a flush and the final
    // minute is part of the count.
    const qint64 written = writtenBytes() - before;
    // Measured while the store is still open, with its WAL beside it; a file that does not exist
    // adds 0.
    qint64 size = 0;
    for (const QString &suffix : {QString(), QStringLiteral("-wal")})
        size += QFileInfo(options.path + suffix).size();
    std::printf("a day at a row a second, a commit a minute: %lld commits, %.1f MB written "
                "(store and WAL), store %.1f MB after it\n",
                static_cast<long long>(store.commits()), double(written) / 1e6, double(size) / 1e6);
}

struct Service
{
    QProcess process;
    QByteArray log;
    quint16 port = 0;

    // Starts the service on port 0, which lets the system choose a free one, and learns the choice
    // from the line the service logs. Returns false when the process does not start within 10 s or
    // that line does not appear within a further 30 s. port is valid only after true.
    bool start(const Options &options, const QString &home)
    {
        prepareService(process, log, home);
        process.start(options.busd, {QStringLiteral("--port"), QStringLiteral("/dev/velsor-none"),
                                     QStringLiteral("--record"), options.data,
                                     QStringLiteral("--web"), QStringLiteral("127.0.0.1:0")});
        const QRegularExpression listening(
            QStringLiteral("web page on http://127\\.0\\.0\\.1:(\\d+)/"));
        // Declared outside the lambda because the port is read from the captured group after the
        // wait has ended.
        QRegularExpressionMatch match;
        if (!process.waitForStarted(10000) || !waitFor(
                                                  [&] {
                                                      match =
                                                          listening.match(QString::fromUtf8(log));
                                                      return match.hasMatch();
                                                  },
                                                  30000))
            return false;
        port = quint16(match.captured(1).toUInt());
        return true;
    }
    // Asks the process to end and waits for it, up to 30 s, because the caller next measures the
    // store's files or starts another service on the same folder.
    void stop()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        waitFor([&] { return process.state() == QProcess::NotRunning; }, 30000);
    }
};

// Times the whole request, from sending it to having the reply. Any status but 200 gives -1
// instead of a time, while the body's size is stored in either case.
double timedGetMs(quint16 port, const QByteArray &path, qint64 *bytes = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    const support::Reply reply = support::get(port, path);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (bytes)
        *bytes = reply.body.size();
    return reply.status == 200 ? ms : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("busd"), QStringLiteral("velsor-busd"), QStringLiteral("path")});
    parser.addOption(
        {QStringLiteral("data"), QStringLiteral("folder of day files"), QStringLiteral("dir")});
    parser.addOption({QStringLiteral("restarts"), QStringLiteral("restarts measured"),
                      QStringLiteral("n"), QStringLiteral("5")});
    parser.addOption({QStringLiteral("keep"), QStringLiteral("keep the store that is there")});
    parser.addOption({QStringLiteral("bytes-only"), QStringLiteral("only the bytes of a day")});
    parser.process(app);
    // Runs before the arguments are checked, so --bytes-only needs neither --busd nor --data.
    bytesPerDay();
    if (parser.isSet(QStringLiteral("bytes-only")))
        return 0;
    Options options{parser.value(QStringLiteral("busd")), parser.value(QStringLiteral("data")),
                    parser.value(QStringLiteral("restarts")).toInt(),
                    parser.isSet(QStringLiteral("keep"))};
    if (options.busd.isEmpty() || options.data.isEmpty()) {
        std::fprintf(stderr, "bench_store: --busd and --data are needed\n");
        return 2;
    }
    const QDir data(options.data);
    const QString store = data.filePath(historyStoreName);
    // Sorted by name, so that with one common prefix the ISO dates in the names put the first and
    // the last day at the ends of the list.
    QStringList files = data.entryList({QStringLiteral("*_*.CSV")}, QDir::Files, QDir::Name);
    if (files.isEmpty()) {
        std::fprintf(stderr, "bench_store: no day files in %s\n", qPrintable(options.data));
        return 2;
    }
    qint64 bytes = 0;
    for (const QString &name : files)
        bytes += QFileInfo(data.filePath(name)).size();
    // The last 14 characters are the date and the extension: "2026-06-01.CSV" gives "2026-06-01".
    const QDate firstDay = QDate::fromString(files.first().right(14).left(10), Qt::ISODate);
    // Counted in day files, not calendar time: 1461 files make 4 years, whatever gaps lie between
    // them.
    const double years = double(files.size()) / 365.25;
    std::printf("%d day files, %.2f GB, from %s\n", int(files.size()), double(bytes) / 1e9,
                qPrintable(firstDay.toString(Qt::ISODate)));
    QTemporaryDir home;

    // Without --keep the store goes together with its WAL and shared-memory files, so the intake
    // starts from nothing and the time covers all the day files.
    if (!options.keep) {
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(store + suffix);
        Service service;
        QElapsedTimer wall;
        wall.start();
        if (!service.start(options, home.path())) {
            std::fprintf(stderr, "the service did not start:\n%s\n", service.log.constData());
            return 1;
        }
        // The end of the intake is recognised by this text in the service's log, so the two must
        // change together. The limit is six hours.
        if (!waitFor([&] { return service.log.contains("day files taken in"); }, 6 * 3600 * 1000)) {
            std::fprintf(stderr, "the intake did not end:\n%s\n", service.log.constData());
            return 1;
        }
        const double seconds = double(wall.elapsed()) / 1000.0;
        // Both figures are read before stop(), as they belong to a process that must still exist.
        const double cpu = processCpuSeconds(service.process.processId());
        const qint64 peak = statusKb("VmHWM", service.process.processId());
        service.stop();
        std::printf("intake: %.1f s wall, %.1f s processor, peak resident %.1f MB\n", seconds, cpu,
                    double(peak) / 1024.0);
    }
    qint64 storeBytes = 0;
    for (const QString &suffix : {QString(), QStringLiteral("-wal")})
        storeBytes += QFileInfo(store + suffix).size();
    std::printf("store: %.1f MB, %.1f MB a year\n", double(storeBytes) / 1e6,
                double(storeBytes) / 1e6 / years);

    // The spans end where the day files end, so that each is full of rows.
    const QDate lastDay = QDate::fromString(files.last().right(14).left(10), Qt::ISODate);
    // Midnight after the last day, so that day is covered whole.
    const qint64 to = QDateTime(lastDay.addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    const qint64 from = QDateTime(firstDay, QTime(0, 0)).toSecsSinceEpoch();
    const struct
    {
        const char *name;
        qint64 seconds;
    } spans[] = {{"all", to - from},
                 {"a year", 365 * 86400},
                 {"a month", 30 * 86400},
                 {"a week", 7 * 86400},
                 {"a day", 86400}};
    for (int run = 0; run < options.restarts; ++run) {
        // Done while no service runs, since pages that a process has mapped would stay in the
        // cache.
        dropCached(store);
        dropCached(store + QStringLiteral("-wal"));
        Service service;
        QElapsedTimer wall;
        wall.start();
        if (!service.start(options, home.path()))
            return 1;
        if (!waitFor([&] { return support::get(service.port, "/").status == 200; }, 30000))
            return 1;
        // Counts from before the launch, so it includes the process starting up and the wait for
        // its log line.
        const double pageMs = double(wall.nsecsElapsed()) / 1e6;
        std::printf("restart %d: the page answers after %.0f ms\n", run + 1, pageMs);
        // Each restart asks first for another span: each is measured cold once.
        for (int k = 0; k < 5; ++k) {
            // Restart 0 begins with "all", restart 1 with "a year" and ends with "all". Five
            // restarts, the default, put each span first once; the 5 here and in the loop is the
            // length of spans.
            const auto &span = spans[(run + k) % 5];
            const QByteArray path = "/api/history?from=" + QByteArray::number(to - span.seconds) +
                                    "&to=" + QByteArray::number(to) + "&points=1000";
            qint64 size = 0;
            const double first = timedGetMs(service.port, path, &size);
            QVector<double> again;
            for (int i = 0; i < 10; ++i)
                again.append(timedGetMs(service.port, path));
            std::printf("  /api/history %s at 1000 points: first %.1f ms, then median %.1f ms "
                        "(%lld bytes)\n",
                        span.name, first, percentile(again, 0.5), static_cast<long long>(size));
        }
        // Asked after the histories, so "first" means this service's first answer of that path,
        // not necessarily one read from a cold disk.
        const double firstYields = timedGetMs(service.port, "/api/yields");
        QVector<double> yields;
        for (int i = 0; i < 20; ++i)
            yields.append(timedGetMs(service.port, "/api/yields"));
        std::printf("  /api/yields: first %.1f ms, then median %.1f ms, max %.1f ms\n", firstYields,
                    percentile(yields, 0.5), percentile(yields, 1.0));
        // The log is new with each Service, so "yes" speaks of this restart alone.
        std::printf("  resident %.1f MB, peak %.1f MB; day files read again: %s\n",
                    double(residentKb(service.process.processId())) / 1024.0,
                    double(statusKb("VmHWM", service.process.processId())) / 1024.0,
                    service.log.contains("into the history store") ? "yes" : "none");
        service.stop();
    }
    return 0;
}
