// Soak run: the real main window, offscreen, fed for a long time by the real
// simulated controller at the full line rate (with corrupt packets, line noise
// and the other packet kinds), with a recording running, the debug output on,
// the plot shown and a TCP client that takes every forwarded line. At the end
// it compares what went out with what came through on every road, and reports
// memory and processor time.
//
//   velsor-soak --sim <velsor-sim> [--minutes M] [--seed N]
//               [--corrupt P] [--garbage P] [--other P]
//
// The monitor keeps its files beside its executable, so run a copy of this
// program in a scratch directory (scripts/soak.sh does). Exits 0 when every
// count matches, 1 when one does not, 2 when the run could not be set up.

#include "app/mainwindow.h"
#include "app/resources.h"
#include "lineclient.h"
#include "plot/temperatureplot.h"
#include "simulator/busstream.h"
#include "simulator/packetencoder.h"
#include "soakparts.h"
#include "support/processsignal.h"
#include "support/pty.h"
#include "support/windowfixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <limits>
#include <qcustomplot.h>
#include <sys/resource.h>

namespace {

constexpr int plotGraphs = 5;
// The plot keeps its points as rows of five: a time, five temperatures in
// tenths, and the envelope levels above them (about as much again as one
// level of 16-row buckets).
constexpr double bytesPerRow = sizeof(qint64) + PlotHistory::seriesCount * sizeof(qint16) +
                               2.0 * sizeof(PlotHistory::Bucket) / PlotHistory::bucketRows;

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts the paced steps as the display shows them: each rewrites the value
// lines and ends with a fresh statistics line.
class DisplayWatch
{
public:
    explicit DisplayWatch(QTextEdit *display)
        : display(display)
    {
        QObject::connect(display, &QTextEdit::textChanged, [this] { look(); });
    }

    quint64 steps() const { return stepCount; }
    quint64 ok() const { return shownOk; }
    quint64 bad() const { return shownBad; }
    QStringList complaints() const { return complaintLines; }

private:
    void look()
    {
        static const QRegularExpression statistics(
            QStringLiteral("^Pakete: (\\d+) Ok / (\\d+) Fehler$"));
        const QString text = display->toPlainText();
        const QString last = text.section(QLatin1Char('\n'), -1);
        const auto m = statistics.match(last);
        if (m.hasMatch()) {
            ++stepCount;
            shownOk = m.captured(1).toULongLong();
            shownBad = m.captured(2).toULongLong();
        } else if (last == QLatin1String("Port not available") ||
                   last == QLatin1String("Error opening file")) {
            complaintLines.append(last);
        }
    }

    QTextEdit *display;
    quint64 stepCount = 0;
    quint64 shownOk = 0;
    quint64 shownBad = 0;
    QStringList complaintLines;
};

void fail(const char *what)
{
    std::fprintf(stderr, "velsor-soak: %s\n", what);
    std::fflush(stderr);
}

// A packet the simulator's model would not send, so that the one the soak adds
// at the end stands out.
QByteArray finalPacket()
{
    DataFields f;
    f.tsa = 999;
    f.tw = 500;
    f.tsv = 400;
    f.tam = 100;
    f.tse = 300;
    f.flow = 10;
    f.pwm = 50;
    f.day = 1;
    f.month = 1;
    f.year = 25;
    return encodeDataPacket(f);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Soak run of the monitor."));
    parser.addHelpOption();
    const QCommandLineOption simOption(QStringLiteral("sim"),
                                       QStringLiteral("The simulated controller program."),
                                       QStringLiteral("path"));
    const QCommandLineOption minutesOption(QStringLiteral("minutes"),
                                           QStringLiteral("Length of the run (default 30)."),
                                           QStringLiteral("m"), QStringLiteral("30"));
    parser.addOptions({simOption, minutesOption});
    const SimulatedBus bus;
    bus.addOptions(&parser);
    parser.process(app);
    const double minutes = parser.value(minutesOption).toDouble();
    if (!parser.isSet(simOption) || !(minutes > 0)) {
        fail("--sim is needed, and --minutes must be above 0");
        return 2;
    }
    initResources();

    const QDir here(QCoreApplication::applicationDirPath());
    // The stored port is a link, so that the device can be swapped at the end.
    const QString device = here.filePath(QStringLiteral("ttySOAK"));
    QFile::remove(device);

    QProcess sim;
    const QString simDevice = bus.start(&sim, parser.value(simOption), parser);
    if (simDevice.isEmpty()) {
        fail("the simulated controller did not start");
        return 2;
    }
    if (!QFile::link(simDevice, device)) {
        fail("cannot link the simulator's device");
        return 2;
    }

    // Port 0: the system picks a free one, which the monitor tells.
    if (!writeIni({{QStringLiteral("System/COMPort"), device},
                   {QStringLiteral("Server/Activ"), QStringLiteral("true")},
                   {QStringLiteral("Server/IP"), QStringLiteral("127.0.0.1")},
                   {QStringLiteral("Server/Port"), QStringLiteral("0")},
                   {QStringLiteral("Server/Interval"), QStringLiteral("0")}})) {
        fail("cannot write the settings file");
        return 2;
    }

    auto window = std::make_unique<MainWindow>([device] { return QStringList{device}; });
    MainWindow &w = *window;
    const quint16 port = w.monitor().serverPort();
    w.show();
    auto *display = widget<QTextEdit>(&w, "te_Data");
    if (display->toPlainText() != QLatin1String("Port opened")) {
        fail("the monitor did not open the simulator's device");
        return 2;
    }
    DisplayWatch watch(display);
    widget<QPushButton>(&w, "pb_Start")->click();
    widget<QCheckBox>(&w, "cbDebug")->click();
    if (!watch.complaints().isEmpty() ||
        !widget<QAction>(&w, "actionZeige_Plotfenster")->isChecked()) {
        fail("recording, debug output or plot could not be set up");
        return 2;
    }
    LineClient client(port);
    if (port == 0 || !waitFor(
                         [&] {
                             return client.connected() &&
                                    widget<QCheckBox>(&w, "cb_ClientConnected")->isChecked();
                         },
                         10000)) {
        fail("the forwarding client could not connect");
        return 2;
    }
    int retries = 0;
    QObject::connect(retryTimer(w), &QTimer::timeout, [&retries] { ++retries; });

    const qint64 rssStartKb = statusKb("VmRSS");
    const double cpuStart = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer runClock;
    runClock.start();
    QElapsedTimer totalClock;
    totalClock.start();
    std::printf("velsor-soak: %.1f min on %s, %s\n", minutes, qPrintable(simDevice),
                qPrintable(bus.describe(parser)));
    std::fflush(stdout);
    sim.write("start\n");

    // The run; a progress line each minute.
    const qint64 runMs = qint64(minutes * 60000);
    QTimer progress;
    progress.setInterval(60000);
    qint64 rssFirstMinuteKb = -1;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        if (rssFirstMinuteKb < 0)
            rssFirstMinuteKb = statusKb("VmRSS");
        std::printf("  %5.1f min: shown %llu ok / %llu bad, %llu lines forwarded, VmRSS %lld kB\n",
                    runClock.elapsed() / 60000.0, static_cast<unsigned long long>(watch.ok()),
                    static_cast<unsigned long long>(watch.bad()),
                    static_cast<unsigned long long>(client.lines()), statusKb("VmRSS"));
        std::fflush(stdout);
    });
    progress.start();
    waitFor([&] { return runClock.elapsed() >= runMs || sim.state() == QProcess::NotRunning; },
            int(std::min<qint64>(runMs + 60000, std::numeric_limits<int>::max())));
    progress.stop();
    const qint64 rssEndKb = statusKb("VmRSS");
    // The peak of the run itself: reading the files at the end adds its own.
    const qint64 rssPeakKb = statusKb("VmHWM");
    const double runSeconds = runClock.elapsed() / 1000.0;
    const int retriesDuringRun = retries;

    // The simulator sends what it has queued, waits until the monitor has
    // taken it from the device, and tells what it sent.
    terminateProcess(sim);
    if (!waitFor([&] { return sim.state() == QProcess::NotRunning; }, 30000)) {
        killProcess(sim);
        fail("the simulated controller did not end on SIGTERM");
        return 1;
    }
    const auto sent = parseStatsLine(sim.readAllStandardError());
    if (sim.exitCode() != 0 || !sent) {
        fail("the simulated controller ended without its counts");
        return 1;
    }
    const double simCpu = cpuSeconds(RUSAGE_CHILDREN);

    // The last packets may have come within the second after the last paced
    // step. A new device under the same name, after the retry, gets one more
    // packet, and its paced step shows the final counters.
    PseudoTerminal last;
    if (!last.isOpen() || !QFile::remove(device) || !QFile::link(last.slavePath(), device)) {
        fail("cannot put a new device in place of the simulator's");
        return 2;
    }
    if (!waitFor(
            [&] {
                return display->toPlainText() == QLatin1String("Port opened") &&
                       widget<QCheckBox>(&w, "cb_ComportOk")->isChecked();
            },
            15000)) {
        fail("the monitor did not reopen its port");
        return 1;
    }
    const quint64 stepsBefore = watch.steps();
    if (!last.write(finalPacket()) ||
        !waitFor([&] { return watch.steps() > stepsBefore; }, 15000)) {
        fail("the final packet made no paced step");
        return 1;
    }
    waitFor([&] { return client.lines() >= sent->dataGood + 1; }, 15000);

    widget<QPushButton>(&w, "pb_Stop")->click();
    widget<QCheckBox>(&w, "cbDebug")->click();
    auto *plot = widget<QCustomPlot>(&w, "customPlot");
    // The graphs hold only what the plot shows; the history holds every point.
    const qint64 pointCount = plot->findChild<TemperaturePlot *>()->history().size();

    const QStringList rows = fileLines(here.filePath(QStringLiteral("test_1.CSV")));
    quint64 malformedRows = 0;
    for (int i = 1; i < rows.size(); ++i) {
        if (rows.at(i).count(';') != 11)
            ++malformedRows;
    }
    quint64 reports[5] = {};
    QStringList malformedReportLines;
    for (const DebugReport &report : readDebugReports(&malformedReportLines)) {
        if (report.type >= 1 && report.type <= 4)
            ++reports[report.type];
    }

    const quint64 expectedGood = sent->dataGood + 1;
    const quint64 steps = watch.steps();
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpuStart;

    std::printf("packets sent by the simulator:  good %llu, bad %llu, other kinds %llu, %llu "
                "bytes in %.0f s\n",
                static_cast<unsigned long long>(sent->dataGood),
                static_cast<unsigned long long>(sent->dataBad),
                static_cast<unsigned long long>(sent->other),
                static_cast<unsigned long long>(sent->bytes), runSeconds);
    std::printf("counts (one good packet added at the end):\n");
    CountChecks check(34);
    check("good data packets shown", watch.ok(), expectedGood);
    check("bad data packets shown", watch.bad(), sent->dataBad);
    check("CSV rows (one per paced step)", quint64(rows.size() > 0 ? rows.size() - 1 : 0), steps);
    check("malformed CSV rows", malformedRows, 0);
    check("plot points of each graph", quint64(pointCount), steps);
    // At most one paced step a second, from the first packet to the last.
    const quint64 stepLimit = quint64(totalClock.elapsed() / 1000) + 1;
    check("paced steps beyond one a second", steps > stepLimit ? steps - stepLimit : 0, 0);
    check("forwarded lines", client.lines(), expectedGood);
    check("malformed forwarded lines", client.malformed(), 0);
    check("debug reports of data packets", reports[1], expectedGood);
    check("debug reports of the other kinds", reports[2] + reports[4], sent->other);
    check("malformed debug lines", quint64(malformedReportLines.size()), 0);
    check("serial retries during the run", quint64(retriesDuringRun), 0);
    check("error lines on the display", quint64(watch.complaints().size()), 0);

    const double expectedKb = double(pointCount) * bytesPerRow / 1024.0;
    std::printf("paced steps: %llu in %.0f s\n", static_cast<unsigned long long>(steps),
                runSeconds);
    std::printf("memory: VmRSS %lld kB at the start, %lld kB at the end, growth %lld kB; peak "
                "%lld kB\n",
                rssStartKb, rssEndKb, rssEndKb - rssStartKb, rssPeakKb);
    if (rssFirstMinuteKb >= 0)
        std::printf("        VmRSS %lld kB after the first minute, growth since %lld kB\n",
                    rssFirstMinuteKb, rssEndKb - rssFirstMinuteKb);
    std::printf("        plot points %lld x %d graphs, %.1f B a row of five = %.0f kB\n",
                static_cast<long long>(pointCount), plotGraphs, bytesPerRow, expectedKb);
    std::printf("processor: monitor %.1f s (%.1f %% of one core), simulator %.1f s\n", cpu,
                100.0 * cpu / runSeconds, simCpu);
    std::printf("forwarded: %llu bytes\n", static_cast<unsigned long long>(client.bytes()));
    std::printf("result: %s\n", check.passed() ? "PASS" : "FAIL");
    std::fflush(stdout);

    window.reset();
    QFile::remove(device);
    cleanupResources();
    return check.passed() ? 0 : 1;
}
