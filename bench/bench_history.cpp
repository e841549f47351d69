// Opening recordings in the history window: day files of a month (or of
// --days N) as the service writes them, one row a second, generated into a
// temporary directory and deleted at the end.
//
// First the files are read as the window's reading thread reads them, into
// a plot history, for the parsing rate and the memory a day of rows keeps.
// Then the real history window opens the folder, and the time from open() to
// the first picture of all rows is taken.
//
// With --cold the files are put out of the page cache before each of the two,
// so that they are read from the disk, as after a reboot.
//
//   bench_history [--days N] [--dir DIRECTORY] [--cold]

#include "app/resources.h"
#include "bus/numberformat.h"
#include "bus/statustext.h"
#include "history/historywindow.h"
#include "measure.h"
#include "plot/plothistory.h"
#include "record/csvrecording.h"
#include "record/dayrecorder.h"
#include "record/recordingreader.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <qcustomplot.h>
#include <unistd.h>

namespace {

// Asks the kernel to drop the files' pages from its cache, written out first.
bool evictFromCache(const QString &dir)
{
    const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files);
    for (const QFileInfo &info : files) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const int fd = file.handle();
        if (::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
            return false;
    }
    return true;
}

// A day file of `day` with a row every second, in the recording's format;
// the values change once a minute (a collector following the sun), which
// keeps the generation quick.
bool writeDay(const QString &dir, const QDate &day, qint64 *bytes)
{
    QFile file(QDir(dir).filePath(DayRecorder::fileName(QStringLiteral("velsor"), day)));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray text = csvHeader().toLatin1();
    text.reserve(8 << 20);
    const QString dayText = QLocale::c().toString(day, QStringLiteral("ddd MMM d"));
    const QByteArray before = dayText.toLatin1() + ' ';
    const QByteArray after = ' ' + QByteArray::number(day.year()) + ';';
    for (int minute = 0; minute < 1440; ++minute) {
        const double sun = 40 + 30 * std::sin(2 * M_PI * (minute - 360) / 1440.0);
        const double values[] = {sun, sun - 15, sun - 5, sun - 30, sun - 10, 6.5};
        QString rest;
        for (const double v : values)
            rest += formatDecimal(std::round(v * 10) / 10) + QLatin1Char(';');
        rest += QStringLiteral("75;%1;815;").arg(minute / 60) + statusText(0) + QLatin1Char(';');
        const QByteArray tail = rest.toLatin1() + '\n';
        char clock[16];
        for (int second = 0; second < 60; ++second) {
            std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", minute / 60, minute % 60, second);
            text += before;
            text += clock;
            text += after;
            text += tail;
        }
    }
    *bytes += text.size();
    return file.write(text) == text.size();
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    initResources();
    int days = 30;
    QString base;
    bool cold = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--cold"))
            cold = true;
        else if (args.at(i) == QLatin1String("--days") && i + 1 < args.size())
            days = std::max(1, args.at(++i).toInt());
        else if (args.at(i) == QLatin1String("--dir") && i + 1 < args.size())
            base = args.at(++i);
    }

    QTemporaryDir dir(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_history-XXXXXX")
                                     : base + QStringLiteral("/bench_history-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    qint64 bytes = 0;
    QElapsedTimer clock;
    clock.start();
    const QDate first(2025, 6, 1);
    for (int d = 0; d < days; ++d) {
        if (!writeDay(dir.path(), first.addDays(d), &bytes)) {
            std::fprintf(stderr, "could not write the day files\n");
            return 1;
        }
    }
    std::printf("%d day files, %lld rows, %.1f MB, generated in %.1f s%s\n\n", days,
                static_cast<long long>(days) * 86400, bytes / 1e6, clock.nsecsElapsed() / 1e9,
                cold ? ", each read from the disk" : "");
    const auto fromDisk = [&] {
        if (cold && !evictFromCache(dir.path())) {
            std::fprintf(stderr, "could not drop the files from the page cache\n");
            std::exit(1);
        }
    };

    // Reading and parsing into a plot history, as the window's thread does.
    {
        const qint64 before = residentKb();
        auto history = std::make_unique<PlotHistory>();
        QStringList refused;
        const QStringList files = recordingFiles({dir.path()}, &refused);
        fromDisk();
        const std::atomic<bool> never{false};
        const double cpu = threadCpuMs() / 1e3;
        clock.restart();
        const RecordingReport report = readRecordings(
            files,
            [&](const RecordingRow &row) {
                history->append(row.milliseconds / 1000.0, row.temperatures);
            },
            never);
        const double wall = clock.nsecsElapsed() / 1e9;
        const double used = threadCpuMs() / 1e3 - cpu;
        const qint64 after = residentKb();
        if (report.rows != qint64(days) * 86400 || report.badRows != 0) {
            std::fprintf(stderr, "read %lld rows, %lld bad\n", static_cast<long long>(report.rows),
                         static_cast<long long>(report.badRows));
            return 1;
        }
        std::printf("| reading into the plot history | %.2f s | %.2f s CPU | %.0f MB/s | %.2f M "
                    "rows/s | %.2f MB per day of rows |\n",
                    wall, used, bytes / 1e6 / wall, report.rows / 1e6 / wall,
                    (after - before) / 1024.0 / days);
    }

    // The window: from open() to the first picture of all rows.
    {
        HistoryWindow window;
        window.show();
        QCustomPlot *plot = window.findChild<QCustomPlot *>(QStringLiteral("historyPlot"));
        QEventLoop loop;
        bool read = false;
        QObject::connect(&window, &HistoryWindow::readingFinished, [&] { read = true; });
        QObject::connect(plot, &QCustomPlot::afterReplot, &loop, [&] {
            if (read)
                loop.quit();
        });
        fromDisk();
        clock.restart();
        window.open({dir.path()});
        loop.exec();
        const double firstPicture = clock.nsecsElapsed() / 1e9;
        std::printf("| history window: open() to the first picture | %.2f s | | %.0f MB/s | | |\n",
                    firstPicture, bytes / 1e6 / firstPicture);
        if (window.report().rows != qint64(days) * 86400)
            return 1;
    }
    cleanupResources();
    return 0;
}
