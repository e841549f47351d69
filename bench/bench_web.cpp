// The web server's answer times and the cost of its history:
//
// - /api/live and /metrics at 50 requests a second on loopback, each on a
//   connection of its own: median and 99th percentile;
// - /api/history over generated day files (a row a second): a week out of a
//   month, then the whole span at 1000 points read first and again from what
//   was kept, with the memory kept per day;
// - the page's first load (its files, and with the answers it asks for),
//   plain and gzipped, and what gzip saves on a history answer.
//
// Usage: bench_web [DAYS | FOLDER] (default 31 days written; 365 for a year,
// about 2.5 GB of files; or the day files already in FOLDER, e.g. from
// `velsor-sim --days 365 --out FOLDER`).

#include "../tests/support/http.h"
#include "dayfiles.h"
#include "measure.h"
#include "record/csvrecording.h"
#include "web/livestate.h"
#include "web/webserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <cstdio>

namespace {

void paced(quint16 port, const QByteArray &path, int count)
{
    QList<double> ms;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        // 50 a second.
        while (clock.elapsed() < i * 20)
            QThread::usleep(500);
        QElapsedTimer one;
        one.start();
        const support::Reply reply = support::get(port, path);
        ms.append(double(one.nsecsElapsed()) / 1e6);
        if (reply.status != 200)
            qFatal("%s answered %d", path.constData(), reply.status);
    }
    std::printf("%-10s %d requests at 50/s: median %.2f ms, p99 %.2f ms\n", path.constData(), count,
                percentile(ms, 0.5), percentile(ms, 0.99));
}

// A GET that must succeed.
void answered(quint16 port, const QByteArray &path)
{
    const support::Reply reply = support::get(port, path);
    if (reply.status != 200 || reply.body.isEmpty())
        qFatal("%s answered %d", path.constData(), reply.status);
}

double timedMs(const std::function<void()> &work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return double(clock.nsecsElapsed()) / 1e6;
}

// What gzip saves on the wire: the page's first load (its files, then with
// the answers it asks for at once, the history of the last day and hour of
// the recordings) and the history of the whole span at 1000 points, each
// plain and gzipped, and what packing that answer per request costs.
void gzipFigures(quint16 port, qint64 start, qint64 end)
{
    const QByteArray gzip = "Accept-Encoding: gzip, deflate, br\r\n";
    const auto bytes = [&](const QByteArray &path, bool packed) {
        const support::Reply reply = support::get(port, path, packed ? gzip : QByteArray());
        if (reply.status != 200)
            qFatal("%s answered %d", path.constData(), reply.status);
        if (packed != (reply.header("Content-Encoding") == "gzip") && reply.body.size() >= 1024)
            qFatal("%s: unexpected encoding", path.constData());
        return qint64(reply.body.size());
    };
    const QByteArray files[] = {"/",
                                "/assets/app.js",
                                "/assets/style.css",
                                "/assets/uplot.js",
                                "/assets/uplot.css",
                                "/assets/icon.svg"};
    const QByteArray answers[] = {"/api/live",
                                  "/api/history?from=" + QByteArray::number(end - 3600) +
                                      "&to=" + QByteArray::number(end) + "&points=240",
                                  "/api/history?from=" + QByteArray::number(end - 86400) +
                                      "&to=" + QByteArray::number(end) + "&points=1000",
                                  "/api/yields"};
    const QByteArray all = "/api/history?from=" + QByteArray::number(start) +
                           "&to=" + QByteArray::number(end) + "&points=1000";
    for (const bool packed : {false, true}) {
        qint64 page = 0;
        for (const QByteArray &path : files)
            page += bytes(path, packed);
        qint64 withAnswers = page;
        for (const QByteArray &path : answers)
            withAnswers += bytes(path, packed);
        std::printf("%s: page's files %lld bytes, first load with its answers %lld bytes, "
                    "%lld days at 1000 points %lld bytes\n",
                    packed ? "gzip " : "plain", page, withAnswers, (end - start) / 86400,
                    bytes(all, packed));
    }
    for (const bool packed : {false, true}) {
        QList<double> ms;
        for (int i = 0; i < 30; ++i)
            ms.append(timedMs([&] { bytes(all, packed); }));
        std::printf("%lld days at 1000 points, kept, %s: median %.1f ms\n", (end - start) / 86400,
                    packed ? "gzip " : "plain", percentile(ms, 0.5));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString given = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const bool ownFiles = given.isEmpty() || !QFileInfo(given).isDir();
    int days = ownFiles ? std::max(8, given.isEmpty() ? 31 : given.toInt()) : 0;
    QTemporaryDir temporary;
    const QString folder = ownFiles ? temporary.path() : given;
    WebServer server;
    WebServerOptions options;
    options.port = 0;
    options.recordingDirectory = folder;
    options.readAhead = false; // first reads are measured below
    QString error;
    if (!server.start(options, &error))
        qFatal("%s", qPrintable(error));

    // A snapshot as a running service has one.
    Measurement m;
    m.tsa = 61.4;
    m.controllerClock = QStringLiteral("12:00");
    m.status = QStringLiteral("Ok");
    m.receivedAt = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    LiveSnapshot snapshot;
    snapshot.reading = Reading{m, UnknownValues()};
    snapshot.busOnline = true;
    snapshot.goodPackets = 123456;
    snapshot.lastGoodPacket = QDateTime::currentDateTime();
    snapshot.live = liveJson(snapshot);
    snapshot.metrics = metricsText(snapshot);
    server.publish(std::make_shared<LiveSnapshot>(snapshot));
    paced(server.port(), "/api/live", 500);
    paced(server.port(), "/metrics", 500);

    QDate first(2025, 1, 1);
    if (ownFiles) {
        const double writeMs = timedMs(
            [&] { writeDayFiles(folder, first, QDateTime(first.addDays(days), QTime(0, 0))); });
        std::printf("wrote %d day files in %.0f ms\n", days, writeMs);
    } else {
        const QVector<RecordingArchive::DayFile> files = server.archive()->dayFiles();
        if (files.size() < 8)
            qFatal("%s holds fewer than 8 day files", qPrintable(folder));
        first = files.last().date;
        days = int(first.daysTo(files.first().date)) + 1;
        std::printf("%d day files over %d days in %s\n", int(files.size()), days,
                    qPrintable(folder));
    }
    const qint64 start = QDateTime(first, QTime(0, 0)).toSecsSinceEpoch();
    const qint64 end = start + qint64(days) * 86400;
    const qint64 weekStart = start + qint64(std::min(10, days - 7)) * 86400;
    const QByteArray week = "/api/history?from=" + QByteArray::number(weekStart) +
                            "&to=" + QByteArray::number(weekStart + 7 * 86400);
    const QByteArray all = "/api/history?from=" + QByteArray::number(start) +
                           "&to=" + QByteArray::number(end) + "&points=1000";
    const qint64 rssBefore = residentKb();
    for (int round = 0; round < 2; ++round) {
        const double w = timedMs([&] { answered(server.port(), week); });
        std::printf("a week out of %d days, %s: %.0f ms\n", days, round ? "kept" : "first read", w);
    }
    for (int round = 0; round < 2; ++round) {
        const double a = timedMs([&] { answered(server.port(), all); });
        std::printf("%d days at 1000 points, %s: %.0f ms\n", days, round ? "kept" : "first read",
                    a);
    }
    const double y = timedMs([&] { support::get(server.port(), "/api/yields"); });
    std::printf("yields of %d days, kept: %.0f ms\n", days, y);
    {
        // What the service does once it listens: the newest days read on
        // threads that give way to all others.
        RecordingArchive ahead(folder, QStringLiteral("velsor"));
        const double cpuBefore = processCpuSeconds(QCoreApplication::applicationPid());
        const double readMs = timedMs([&] {
            ahead.readAhead();
            while (ahead.isReadingAhead())
                QThread::msleep(5);
        });
        std::printf("read ahead in the background: %d days in %.0f ms (%.0f ms CPU)\n",
                    ahead.cachedDays(), readMs,
                    (processCpuSeconds(QCoreApplication::applicationPid()) - cpuBefore) * 1000);
        const double a = timedMs([&] { ahead.historyJson(start, end, 1000); });
        std::printf("%d days at 1000 points after reading ahead: %.0f ms\n", days, a);
    }
    std::printf("kept per day: %lld bytes (%d days, %lld bytes); resident +%lld KiB\n",
                server.archive()->cachedBytes() / std::max(1, server.archive()->cachedDays()),
                server.archive()->cachedDays(), server.archive()->cachedBytes(),
                residentKb() - rssBefore);
    gzipFigures(server.port(), start, end);
    server.stop();
    return 0;
}
