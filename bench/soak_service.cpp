// Soak run of the service: the real velsor-busd as its own process, fed for a
// long time by the real simulated controller at the full line rate (with
// corrupt packets, line noise and the other packet kinds), recording its day
// files, writing the debug output and forwarding every data packet to a TCP
// client. At the end it compares what went out with what came through on
// every road, and reports the service's memory and processor time.
//
//   velsor-soak-service --busd <velsor-busd> --sim <velsor-sim> [--minutes M]
//                       [--seed N] [--corrupt P] [--garbage P] [--other P]
//
// Everything lives in a scratch directory that is removed afterwards. Exits 0
// when every count matches, 1 when one does not, 2 when the run could not be
// set up.

#include "lineclient.h"
#include "simulator/busstream.h"
#include "soakparts.h"
#include "support/files.h"
#include "support/processsignal.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// Only prints and returns, so each caller picks its own exit code after it. The log is written
// last and as it stands; callers with no service output to show leave it empty, and nothing
// follows the message.
void fail(const char *what, const QByteArray &log = {})
{
    std::fprintf(stderr, "velsor-soak-service: %s\n%s", what, log.constData());
    std::fflush(stderr);
}

} // namespace

// The order of the stages carries the test. The simulator waits for "start" while the service
// opens its device and all clients attach, so no byte is sent before someone is there to count it.
// Shutdown runs the other way: the simulator ends first and tells its counts, the clients catch
// up, then the service stops, and only then are its files read. Failures before "start" return 2,
// later ones 1.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Soak run of velsor-busd."));
    parser.addHelpOption();
    const QCommandLineOption busdOption(
        QStringLiteral("busd"), QStringLiteral("The service program."), QStringLiteral("path"));
    const QCommandLineOption simOption(QStringLiteral("sim"),
                                       QStringLiteral("The simulated controller program."),
                                       QStringLiteral("path"));
    const QCommandLineOption minutesOption(QStringLiteral("minutes"),
                                           QStringLiteral("Length of the run (default 30)."),
                                           QStringLiteral("m"), QStringLiteral("30"));
    const QCommandLineOption shareOption(
        QStringLiteral("share-clients"),
        QStringLiteral("Readers of the service's share, each checked for every byte (default 0)."),
        QStringLiteral("n"), QStringLiteral("0"));
    parser.addOptions({busdOption, simOption, minutesOption, shareOption});
    const SimulatedBus bus;
    // The bus options have to be registered before process(), which ends the program itself on an
    // option it does not know.
    bus.addOptions(&parser);
    parser.process(app);
    const double minutes = parser.value(minutesOption).toDouble();
    // Written as !(minutes > 0) so that a NaN is refused too, since it fails every comparison.
    // Text that is no number converts to 0 and is refused the same way.
    if (!parser.isSet(busdOption) || !parser.isSet(simOption) || !(minutes > 0)) {
        fail("--busd and --sim are needed, and --minutes must be above 0");
        return 2;
    }

    // Declared before both processes and so destroyed after them: on an early return the QProcess
    // destructors first kill what still runs, and then the directory is removed.
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        fail("no scratch directory");
        return 2;
    }
    const QString rec = scratch.filePath(QStringLiteral("rec"));
    const QString debug = scratch.filePath(QStringLiteral("debug.txt"));
    QDir().mkpath(rec);

    QProcess sim;
    // The path is the first line the simulator prints. It then stays silent until "start" is
    // written to its input further down.
    const QString device = bus.start(&sim, parser.value(simOption), parser);
    if (device.isEmpty()) {
        fail("the simulated controller did not start");
        return 2;
    }

    QProcess busd;
    QByteArray log;
    prepareService(busd, log, scratch.path());
    const int shareClients = parser.value(shareOption).toInt();
    // Both servers ask for port 0, so the system picks free ports and runs side by side do not
    // collide. The ports really taken are read back from the service's log.
    QStringList busdArguments{QStringLiteral("--port"),         device,
                              QStringLiteral("--server"),       QStringLiteral("127.0.0.1:0"),
                              QStringLiteral("--interval"),     QStringLiteral("0"),
                              QStringLiteral("--record"),       rec,
                              QStringLiteral("--debug-output"), debug};
    if (shareClients > 0)
        busdArguments << QStringLiteral("--share") << QStringLiteral("127.0.0.1:0");
    busd.start(parser.value(busdOption), busdArguments);
    const QRegularExpression listening(
        QStringLiteral("forwarding server listening on 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch port;
    // Each try matches the whole log again and leaves its result in port, so after success port
    // holds the number used for the client below. The device must have been opened as well, or the
    // simulator could start sending before the service listens.
    if (!busd.waitForStarted(10000) || !waitFor(
                                           [&] {
                                               port = listening.match(QString::fromUtf8(log));
                                               return port.hasMatch() && log.contains(" opened\n");
                                           },
                                           10000)) {
        fail("the service did not start", log);
        return 2;
    }
    // Kept from here on because processId() returns 0 once the process has ended.
    const qint64 pid = busd.processId();
    LineClient client(quint16(port.captured(1).toUInt()));
    if (!waitFor([&] { return log.contains("forwarding client connected\n"); }, 10000)) {
        fail("the forwarding client could not connect", log);
        return 2;
    }

    // Readers of the share: each must get every byte the simulator sent.
    std::vector<std::unique_ptr<QTcpSocket>> readers;
    // Sized once before any reader connects. The handlers keep a reference to the vector and an
    // index, and it must not be resized while they are alive. A negative count becomes 0, and with
    // no readers the later wait and checks on this vector have nothing to do.
    std::vector<quint64> readBytes(size_t(std::max(shareClients, 0)), 0);
    if (shareClients > 0) {
        const QRegularExpressionMatch share =
            QRegularExpression(QStringLiteral("sharing the bus on 127\\.0\\.0\\.1:(\\d+)"))
                .match(QString::fromUtf8(log));
        // Looks once without waiting, so the service must have logged its share address by the
        // time the forwarding client is connected.
        if (!share.hasMatch()) {
            fail("the service does not share its bus", log);
            return 2;
        }
        for (int i = 0; i < shareClients; ++i) {
            // Held by pointer because sockets cannot be moved, and because the handler's raw
            // pointer must stay good when the vector grows.
            readers.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *reader = readers.back().get();
            QObject::connect(reader, &QTcpSocket::readyRead, [reader, &readBytes, i] {
                readBytes[size_t(i)] += quint64(reader->readAll().size());
            });
            reader->connectToHost(QHostAddress::LocalHost, quint16(share.captured(1).toUInt()));
        }
        if (!waitFor([&] { return log.count("share client") >= shareClients; }, 10000)) {
            fail("the share clients could not connect", log);
            return 2;
        }
    }

    // Both baselines are taken before "start", so the growth and processor time reported cover the
    // run and not the service's start-up.
    const qint64 rssStartKb = statusKb("VmRSS", pid);
    const double cpuStart = processCpuSeconds(pid);
    QElapsedTimer runClock;
    runClock.start();
    std::printf("velsor-soak-service: %.1f min on %s, %s\n", minutes, qPrintable(device),
                qPrintable(bus.describe(parser)));
    std::fflush(stdout);
    sim.write("start\n");

    const qint64 runMs = qint64(minutes * 60000);
    QTimer progress;
    progress.setInterval(60000);
    // Stays -1 in a run too short for a first tick, and the report then leaves its line out. Later
    // ticks do not overwrite it.
    qint64 rssFirstMinuteKb = -1;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        const qint64 rss = statusKb("VmRSS", pid);
        if (rssFirstMinuteKb < 0)
            rssFirstMinuteKb = rss;
        std::printf("  %5.1f min: %llu lines forwarded, service VmRSS %lld kB, CPU %.2f s\n",
                    runClock.elapsed() / 60000.0, static_cast<unsigned long long>(client.lines()),
                    rss, processCpuSeconds(pid) - cpuStart);
        std::fflush(stdout);
    });
    progress.start();
    // Normally ends on the elapsed time; the timeout lies a minute beyond it as a backstop, capped
    // to what an int holds, about 24.8 days in milliseconds. A simulator that ends early only
    // shortens the run here, and its exit code and counts are judged below.
    waitFor(
        [&] {
            return runClock.elapsed() >= runMs || sim.state() == QProcess::NotRunning ||
                   busd.state() == QProcess::NotRunning;
        },
        std::min<qint64>(runMs + 60000, std::numeric_limits<int>::max()));
    progress.stop();
    // Sampled before anything is stopped, as the figures of a process go away with it.
    const double cpu = processCpuSeconds(pid) - cpuStart;
    const double runSeconds = runClock.elapsed() / 1000.0;
    const qint64 rssEndKb = statusKb("VmRSS", pid);
    const qint64 rssPeakKb = statusKb("VmHWM", pid);
    if (busd.state() == QProcess::NotRunning) {
        fail("the service ended during the run", log);
        return 1;
    }
    // Ending the simulator takes its device away, which the service rightly
    // reports; only losses before that count.
    const quint64 lossesDuringRun = quint64(log.count(" lost: "));

    // The simulator sends what it has queued, waits until the service has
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
    // The results of these two waits are ignored on purpose: a shortfall shows up as a mismatch in
    // the table, with its numbers. Using >= lets a surplus end the wait too, and the exact
    // comparison later reports it.
    waitFor([&] { return client.lines() >= sent->dataGood; }, 15000);
    waitFor(
        [&] {
            return std::all_of(readBytes.begin(), readBytes.end(),
                               [&](quint64 n) { return n >= sent->bytes; });
        },
        15000);

    QElapsedTimer stopClock;
    stopClock.start();
    signalProcess(busd, SIGTERM);
    if (!waitFor([&] { return busd.state() == QProcess::NotRunning; }, 30000)) {
        killProcess(busd);
        fail("the service did not end on SIGTERM", log);
        return 1;
    }
    const qint64 stopMs = stopClock.elapsed();
    // The totals are logged on stopping, so output still unread at exit must join the log before
    // it is searched.
    log += busd.readAllStandardError();

    // The checks address these fields by group number: 1 good packets, 2 bad packets, 3 rows, 4
    // skipped rows. A field added in front shifts them all.
    const QRegularExpression totals(
        QStringLiteral("stopped; since the start: packets_ok=(\\d+) packets_bad=(\\d+) rows=(\\d+) "
                       "rows_skipped=(\\d+) port_lost=(\\d+) clients=(\\d+)"));
    const auto counted = totals.match(QString::fromUtf8(log));
    if (!counted.hasMatch()) {
        fail("the service did not log its totals", log);
        return 1;
    }
    const auto total = [&counted](int i) { return counted.captured(i).toULongLong(); };

    quint64 rows = 0;
    quint64 malformedRows = 0;
    quint64 headers = 0;
    const QStringList files = QDir(rec).entryList({QStringLiteral("*.CSV")}, QDir::Files);
    for (const QString &name : files) {
        const QList<QByteArray> lines = fileLines(QDir(rec).filePath(name));
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).startsWith("Zeit;")) {
                ++headers;
                continue;
            }
            ++rows;
            // Eleven separators mean twelve fields. An empty line counts as a row and as
            // malformed.
            if (lines.at(i).count(';') != 11)
                ++malformedRows;
        }
    }
    // Indexed by the digit itself, so slot 0 stays empty: "Sync2" gives '2' - '0' = 2. The size
    // test keeps at(4) inside a line that is just "Sync".
    quint64 reports[5] = {};
    for (const QByteArray &line : fileLines(debug)) {
        if (line.startsWith("Sync") && line.size() > 4 && line.at(4) >= '1' && line.at(4) <= '4')
            ++reports[line.at(4) - '0'];
    }
    const quint64 logLines = quint64(log.count('\n'));

    std::printf("packets sent by the simulator:  good %llu, bad %llu, other kinds %llu, %llu "
                "bytes in %.0f s\n",
                static_cast<unsigned long long>(sent->dataGood),
                static_cast<unsigned long long>(sent->dataBad),
                static_cast<unsigned long long>(sent->other),
                static_cast<unsigned long long>(sent->bytes), runSeconds);
    std::printf("counts:\n");
    CountChecks check(36);
    check("good data packets counted", total(1), sent->dataGood);
    check("bad data packets counted", total(2), sent->dataBad);
    check("forwarded lines", client.lines(), sent->dataGood);
    check("malformed forwarded lines", client.malformed(), 0);
    check("CSV rows in the files", rows, total(3));
    check("CSV headers (one per day file)", headers, quint64(files.size()));
    check("malformed CSV rows", malformedRows, 0);
    check("rows skipped", total(4), 0);
    // At most one row a second, from the first packet to the last.
    const quint64 rowLimit = quint64(runSeconds) + 2;
    // Turns an upper limit into an equality: with a limit of 1802, 1805 rows give 3 against 0,
    // while 1790 give 0 and pass.
    check("rows beyond one a second", rows > rowLimit ? rows - rowLimit : 0, 0);
    check("debug reports of data packets", reports[1], sent->dataGood);
    check("debug reports of the other kinds", reports[2] + reports[4], sent->other);
    check("serial port losses during the run", lossesDuringRun, 0);
    for (size_t i = 0; i < readBytes.size(); ++i)
        check(qPrintable(QStringLiteral("bytes read by share client %1").arg(i + 1)),
              readBytes.at(i), sent->bytes);
    // The exit code means nothing after a crash, so 99 stands in and forces a mismatch. Dying of
    // the SIGTERM itself counts as a crash too: the service has to catch it and return 0.
    check("exit status", quint64(busd.exitStatus() == QProcess::NormalExit ? busd.exitCode() : 99),
          0);

    std::printf("log: %llu lines in all\n", static_cast<unsigned long long>(logLines));
    std::printf("memory: service VmRSS %lld kB at the start, %lld kB at the end, growth %lld kB; "
                "peak %lld kB\n",
                rssStartKb, rssEndKb, rssEndKb - rssStartKb, rssPeakKb);
    if (rssFirstMinuteKb >= 0)
        std::printf("        VmRSS %lld kB after the first minute, growth since %lld kB\n",
                    rssFirstMinuteKb, rssEndKb - rssFirstMinuteKb);
    // For example, 9 s of processor time in 1800 s is 0.5 % of a core, or 18 s per hour.
    std::printf("processor: service %.2f s in %.0f s (%.3f %% of one core; %.1f s per hour of "
                "full-rate bus)\n",
                cpu, runSeconds, 100.0 * cpu / runSeconds, cpu / runSeconds * 3600.0);
    std::printf("stop: SIGTERM to exit in %lld ms\n", stopMs);
    std::printf("forwarded: %llu bytes\n", static_cast<unsigned long long>(client.bytes()));
    std::printf("result: %s\n", check.passed() ? "PASS" : "FAIL");
    std::fflush(stdout);
    return check.passed() ? 0 : 1;
}
