// The service's processor time at the full bus rate, with web pages open and
// without: the real velsor-busd as its own process, recording and serving its
// web page, fed by the real simulated controller on a pseudo-terminal with
// packets back to back at 9600 8N1 (about 960 bytes a second, the line as
// busy as it can be). Each of the pages does what the page does when it
// loads (the page and its assets, /api/live, the last hour and today's
// history, the yields) and then reads its event stream for the whole span.
//
//   bench_webcpu --busd <velsor-busd> --sim <velsor-sim> [--seconds S]
//                [--pages N] [--days D] [--seed N] [--other P] [--chromium]
//
// Two runs of S seconds each, on a fresh service: one without a client, one
// with the pages; with --chromium a third with the pages in headless
// chromium. Before each run, D days of day files (a row a second, today's up
// to now) are written into the recording folder, so that the history and the
// yields the pages ask for have rows to read. After each run the counts the
// service shows in /api/live, on every stream and on every page in a browser
// must match what the simulator sent. Exits 0 when every count matches, 1 when one does not, 2
// when a run could not be set up.

#include "dayfiles.h"
#include "measure.h"
#include "record/csvrecording.h"
#include "simulator/busstream.h"
#include "support/http.h"
#include "support/processsignal.h"
#include "support/webdriver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

bool failed = false;

void fail(const QString &what, const QByteArray &log = {})
{
    std::fprintf(stderr, "bench_webcpu: %s\n%s", qPrintable(what), log.constData());
    std::fflush(stderr);
}

// Busy and total jiffies of the whole machine, from the first line of
// /proc/stat, to tell how loaded it was while a run measured.
struct MachineTime
{
    double busy = 0;
    double total = 0;

    static MachineTime now()
    {
        QFile stat(QStringLiteral("/proc/stat"));
        MachineTime t;
        if (!stat.open(QIODevice::ReadOnly))
            return t;
        const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
        for (int i = 1; i < fields.size(); ++i) {
            const double v = fields.at(i).toDouble();
            t.total += v;
            // idle and iowait
            if (i != 4 && i != 5)
                t.busy += v;
        }
        return t;
    }
};

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.mid(0, 3).join(' ');
}

// What the page asks for when it loads, as a desktop browser does it; the
// bytes it got, or nothing when an answer was not what the page needs.
std::optional<qint64> loadPage(quint16 port, QString *error)
{
    const QDateTime now = QDateTime::currentDateTime();
    const qint64 to = now.toSecsSinceEpoch();
    const qint64 dayStart = QDateTime(now.date(), QTime(0, 0)).toSecsSinceEpoch();
    const qint64 dayEnd = QDateTime(now.date().addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    struct Request
    {
        QByteArray path;
        bool json;
    };
    const QList<Request> requests{
        {"/", false},
        {"/assets/icon.svg", false},
        {"/assets/uplot.css", false},
        {"/assets/style.css", false},
        {"/assets/uplot.js", false},
        {"/assets/app.js", false},
        {"/api/live", true},
        // The live chart's last hour, in 15 s buckets.
        {"/api/history?from=" + QByteArray::number(to - 3600) + "&to=" + QByteArray::number(to) +
             "&points=240",
         true},
        // Today, at a point every third pixel of a desktop's chart.
        {"/api/history?from=" + QByteArray::number(dayStart) + "&to=" + QByteArray::number(dayEnd) +
             "&points=400",
         true},
        {"/api/yields", true},
    };
    qint64 bytes = 0;
    for (const Request &request : requests) {
        const support::Reply reply = support::get(port, request.path);
        if (reply.status != 200 || reply.body.isEmpty()) {
            *error = QStringLiteral("%1 answered %2")
                         .arg(QString::fromLatin1(request.path))
                         .arg(reply.status);
            return std::nullopt;
        }
        if (request.json) {
            const QJsonObject object = reply.json();
            const bool history = request.path.startsWith("/api/history");
            if (object.isEmpty() ||
                (history && object.value(QStringLiteral("time")).toArray().isEmpty())) {
                *error = QStringLiteral("%1 answered without the data the page shows")
                             .arg(QString::fromLatin1(request.path));
                return std::nullopt;
            }
        }
        bytes += reply.body.size();
    }
    return bytes;
}

// A page's /api/events, read as a browser reads it: HTTP/1.1, chunked, every
// event taken apart and its counts followed.
class EventStream
{
public:
    explicit EventStream(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::connected, [this] {
            socket.write("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Accept: text/event-stream\r\nCache-Control: no-cache\r\n\r\n");
        });
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { take(socket.readAll()); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool open() const
    {
        return socket.state() == QAbstractSocket::ConnectedState && status == 200 && !ended;
    }

    int status = 0;
    quint64 events = 0;
    quint64 comments = 0;
    quint64 malformed = 0;
    quint64 backwards = 0; // events whose GoodPackets fell
    quint64 goodPackets = 0;
    quint64 badPackets = 0;
    quint64 bytes = 0;

private:
    void take(const QByteArray &received)
    {
        bytes += quint64(received.size());
        raw += received;
        if (status == 0) {
            const int end = raw.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const support::Reply head = support::parseReply(raw.left(end + 4));
            status = head.status;
            chunked = head.header("Transfer-Encoding").toLower() == "chunked";
            if (status != 200 || !head.header("Content-Type").startsWith("text/event-stream"))
                ++malformed;
            raw.remove(0, end + 4);
        }
        if (!chunked) {
            body += raw;
            raw.clear();
        }
        while (chunked && !ended) {
            const int line = raw.indexOf("\r\n");
            if (line < 0)
                break;
            bool ok = false;
            const int size = raw.left(line).split(';').value(0).trimmed().toInt(&ok, 16);
            if (!ok || size < 0) {
                ++malformed;
                raw.clear();
                break;
            }
            if (raw.size() < line + 2 + size + 2)
                break;
            body += raw.mid(line + 2, size);
            raw.remove(0, line + 2 + size + 2);
            if (size == 0)
                ended = true;
        }
        for (int end = body.indexOf("\n\n"); end >= 0; end = body.indexOf("\n\n")) {
            handle(body.left(end));
            body.remove(0, end + 2);
        }
    }

    void handle(const QByteArray &block)
    {
        if (block.startsWith(':')) {
            ++comments;
            return;
        }
        QByteArray event;
        QByteArray data;
        for (const QByteArray &line : block.split('\n')) {
            if (line.startsWith("event:"))
                event = line.mid(6).trimmed();
            else if (line.startsWith("data:"))
                data += line.mid(5).trimmed();
        }
        const QJsonObject live = QJsonDocument::fromJson(data).object();
        if (event != "live" || !live.contains(QStringLiteral("GoodPackets"))) {
            ++malformed;
            return;
        }
        const auto good = quint64(live.value(QStringLiteral("GoodPackets")).toDouble());
        if (good < goodPackets)
            ++backwards;
        goodPackets = good;
        badPackets = quint64(live.value(QStringLiteral("BadPackets")).toDouble());
        ++events;
    }

    QTcpSocket socket;
    QByteArray raw;
    QByteArray body;
    bool chunked = false;
    bool ended = false;
};

struct Options
{
    QString busd;
    QString sim;
    double seconds = 60;
    int pages = 5;
    int days = 7;
    QString seed;
    QString other;
    bool chromium = false;
};

struct Run
{
    double cpuSeconds = 0;
    double spanSeconds = 0;
    double busSeconds = 0; // from the first byte sent to the simulator's end
    double loadCpuSeconds = 0;
    qint64 loadBytes = 0;
    qint64 rssKb = 0;
    qint64 peakKb = 0;
    double machineBusy = 0; // share of all cores
    StreamCounts sent;
    std::vector<quint64> eventsInSpan;
};

std::optional<std::pair<quint64, quint64>> liveCounts(quint16 port)
{
    const QJsonObject live = support::get(port, "/api/live").json();
    if (!live.contains(QStringLiteral("GoodPackets")))
        return std::nullopt;
    return std::pair{quint64(live.value(QStringLiteral("GoodPackets")).toDouble()),
                     quint64(live.value(QStringLiteral("BadPackets")).toDouble())};
}

void check(const QString &what, quint64 got, quint64 expected)
{
    const bool ok = got == expected;
    failed = failed || !ok;
    std::printf("    %-40s %10llu   expected %10llu   %s\n", qPrintable(what),
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(expected),
                ok ? "ok" : "MISMATCH");
}

void checkAtLeast(const QString &what, quint64 got, quint64 least)
{
    const bool ok = got >= least;
    failed = failed || !ok;
    std::printf("    %-40s %10llu   at least %10llu   %s\n", qPrintable(what),
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(least),
                ok ? "ok" : "MISMATCH");
}

// What a page in the browser shows in an element, as text.
QString shown(WebDriver &browser, const char *id)
{
    return browser
        .execute(QStringLiteral("const e = document.getElementById(arguments[0]);"
                                "return e ? e.textContent : null;"),
                 {QString::fromLatin1(id)})
        .toString();
}

// One run: a fresh service and simulator, `pages` pages opened after the bus
// has run a moment (by this program's own client, or in headless chromium
// when `browsers`), then the span measured. Nothing when it could not be set
// up.
std::optional<Run> measure(const Options &options, int pages, bool browsers = false)
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        fail(QStringLiteral("no scratch directory"));
        return std::nullopt;
    }
    const QString rec = scratch.filePath(QStringLiteral("rec"));
    QDir().mkpath(rec);
    writeDayFiles(rec, QDate::currentDate().addDays(-options.days),
                  QDateTime::currentDateTime().addSecs(-60));

    // The controller's own mix: data packets back to back, each gap carrying a
    // packet of another kind now and then; no corruption, no noise.
    QProcess sim;
    sim.start(options.sim,
              {QStringLiteral("--pty"), QStringLiteral("--wait-input"),
               QStringLiteral("--max-rate"), QStringLiteral("--stats"), QStringLiteral("--seed"),
               options.seed, QStringLiteral("--other"), options.other});
    if (!sim.waitForStarted(10000) || !waitFor([&] { return sim.canReadLine(); }, 10000)) {
        fail(QStringLiteral("the simulated controller did not start"));
        return std::nullopt;
    }
    const QString device = QString::fromLocal8Bit(sim.readLine()).trimmed();

    QProcess busd;
    QByteArray log;
    prepareService(busd, log, scratch.path());
    busd.start(options.busd, {QStringLiteral("--port"), device, QStringLiteral("--record"), rec,
                              QStringLiteral("--web"), QStringLiteral("127.0.0.1:0")});
    const QRegularExpression listening(
        QStringLiteral("web page on http://127\\.0\\.0\\.1:(\\d+)/"));
    QRegularExpressionMatch match;
    const auto stopBoth = [&] {
        killProcess(sim);
        killProcess(busd);
        sim.waitForFinished(5000);
        busd.waitForFinished(5000);
    };
    if (!busd.waitForStarted(10000) || !waitFor(
                                           [&] {
                                               match = listening.match(QString::fromUtf8(log));
                                               return match.hasMatch() && log.contains(" opened\n");
                                           },
                                           15000)) {
        fail(QStringLiteral("the service did not start"), log);
        stopBoth();
        return std::nullopt;
    }
    const quint16 port = quint16(match.captured(1).toUInt());
    const qint64 pid = busd.processId();

    sim.write("start\n");
    QElapsedTimer busClock;
    busClock.start();
    // The bus runs and the service counts before anything is measured.
    if (!waitFor(
            [&] {
                const auto counts = liveCounts(port);
                return counts && counts->first > 0;
            },
            15000)) {
        fail(QStringLiteral("the service counted no packet"), log);
        stopBoth();
        return std::nullopt;
    }
    waitFor([] { return false; }, 2000);

    Run run;
    std::vector<std::unique_ptr<EventStream>> streams;
    std::vector<std::unique_ptr<WebDriver>> pagesInBrowsers;
    const double loadCpu = processCpuSeconds(pid);
    for (int i = 0; browsers && i < pages; ++i) {
        pagesInBrowsers.push_back(std::make_unique<WebDriver>());
        WebDriver &browser = *pagesInBrowsers.back();
        if (!browser.start(1280, 900) ||
            !browser.open(QStringLiteral("http://127.0.0.1:%1/").arg(port))) {
            fail(QStringLiteral("browser %1: %2").arg(i + 1).arg(browser.errorString()));
            stopBoth();
            return std::nullopt;
        }
    }
    // The counts show once the page has loaded and its stream is open.
    if (!waitFor(
            [&] {
                return std::all_of(pagesInBrowsers.begin(), pagesInBrowsers.end(),
                                   [](const auto &b) {
                                       const QString good = shown(*b, "good");
                                       return !good.isEmpty() && good != QStringLiteral("–");
                                   });
            },
            30000)) {
        fail(QStringLiteral("the pages in the browsers show no counts"), log);
        stopBoth();
        return std::nullopt;
    }
    for (int i = 0; !browsers && i < pages; ++i) {
        QString error;
        const auto bytes = loadPage(port, &error);
        if (!bytes) {
            fail(QStringLiteral("page %1: %2").arg(i + 1).arg(error), log);
            stopBoth();
            return std::nullopt;
        }
        run.loadBytes += *bytes;
        streams.push_back(std::make_unique<EventStream>(port));
    }
    if (!waitFor(
            [&] {
                return std::all_of(streams.begin(), streams.end(),
                                   [](const auto &s) { return s->open() && s->events > 0; });
            },
            15000)) {
        fail(QStringLiteral("the event streams did not open"), log);
        stopBoth();
        return std::nullopt;
    }
    run.loadCpuSeconds = processCpuSeconds(pid) - loadCpu;

    std::vector<quint64> eventsBefore;
    for (const auto &s : streams)
        eventsBefore.push_back(s->events);
    const MachineTime machineStart = MachineTime::now();
    const double cpuStart = processCpuSeconds(pid);
    QElapsedTimer span;
    span.start();
    const qint64 spanMs = qint64(options.seconds * 1000);
    waitFor(
        [&] {
            return span.elapsed() >= spanMs || sim.state() == QProcess::NotRunning ||
                   busd.state() == QProcess::NotRunning;
        },
        spanMs + 60000);
    run.cpuSeconds = processCpuSeconds(pid) - cpuStart;
    run.spanSeconds = double(span.elapsed()) / 1000.0;
    const MachineTime machineEnd = MachineTime::now();
    run.machineBusy = (machineEnd.busy - machineStart.busy) /
                      std::max(1.0, machineEnd.total - machineStart.total);
    run.rssKb = statusKb("VmRSS", pid);
    run.peakKb = statusKb("VmHWM", pid);
    for (size_t i = 0; i < streams.size(); ++i)
        run.eventsInSpan.push_back(streams[i]->events - eventsBefore[i]);
    if (busd.state() == QProcess::NotRunning || sim.state() == QProcess::NotRunning) {
        fail(QStringLiteral("the service or the simulator ended during the run"), log);
        stopBoth();
        return std::nullopt;
    }

    // The simulator sends what it has queued, waits until the service has
    // taken it from the device, and tells what it sent.
    terminateProcess(sim);
    if (!waitFor([&] { return sim.state() == QProcess::NotRunning; }, 30000)) {
        fail(QStringLiteral("the simulated controller did not end on SIGTERM"));
        stopBoth();
        return std::nullopt;
    }
    run.busSeconds = double(busClock.elapsed()) / 1000.0;
    const auto sent = parseStatsLine(sim.readAllStandardError());
    if (sim.exitCode() != 0 || !sent) {
        fail(QStringLiteral("the simulated controller ended without its counts"));
        stopBoth();
        return std::nullopt;
    }
    run.sent = *sent;

    // The counts reach /api/live and the streams within a second of the last
    // packet; the bound only stops a run whose counts never come.
    std::optional<std::pair<quint64, quint64>> counted;
    waitFor(
        [&] {
            counted = liveCounts(port);
            return counted && counted->first == sent->dataGood &&
                   std::all_of(streams.begin(), streams.end(),
                               [&](const auto &s) { return s->goodPackets == sent->dataGood; }) &&
                   std::all_of(pagesInBrowsers.begin(), pagesInBrowsers.end(), [&](const auto &b) {
                       return shown(*b, "good") == QString::number(sent->dataGood);
                   });
        },
        15000);

    std::printf("  counts:\n");
    check(QStringLiteral("/api/live GoodPackets"), counted ? counted->first : 0, sent->dataGood);
    check(QStringLiteral("/api/live BadPackets"), counted ? counted->second : 0, sent->dataBad);
    for (size_t i = 0; i < streams.size(); ++i) {
        const EventStream &s = *streams[i];
        const QString name = QStringLiteral("page %1 ").arg(i + 1);
        check(name + QStringLiteral("GoodPackets of its last event"), s.goodPackets,
              sent->dataGood);
        check(name + QStringLiteral("BadPackets of its last event"), s.badPackets, sent->dataBad);
        check(name + QStringLiteral("events malformed or falling back"), s.malformed + s.backwards,
              0);
        // While packets come the counts move, and the service tells its
        // streams at least once a second.
        checkAtLeast(name + QStringLiteral("events in the span"), run.eventsInSpan[i],
                     quint64(run.spanSeconds) - 1);
        check(name + QStringLiteral("stream still open"), s.open() ? 1 : 0, 1);
    }
    for (size_t i = 0; i < pagesInBrowsers.size(); ++i) {
        WebDriver &browser = *pagesInBrowsers[i];
        const QString name = QStringLiteral("browser %1 ").arg(i + 1);
        check(name + QStringLiteral("good packets shown"), shown(browser, "good").toULongLong(),
              sent->dataGood);
        check(name + QStringLiteral("bad packets shown"), shown(browser, "badcount").toULongLong(),
              sent->dataBad);
    }
    streams.clear();
    pagesInBrowsers.clear();

    signalProcess(busd, SIGTERM);
    if (!waitFor([&] { return busd.state() == QProcess::NotRunning; }, 30000)) {
        fail(QStringLiteral("the service did not end on SIGTERM"), log);
        stopBoth();
        return std::nullopt;
    }
    check(QStringLiteral("service exit status"),
          quint64(busd.exitStatus() == QProcess::NormalExit ? busd.exitCode() : 99), 0);
    return run;
}

void print(const Run &run, int pages)
{
    if (pages > 0 && run.loadBytes == 0)
        std::printf("  page loads: %d pages in headless chromium; service %.3f s of processor "
                    "time for them\n",
                    pages, run.loadCpuSeconds);
    else if (pages > 0)
        std::printf("  page loads: %d pages, %lld bytes in all; service %.3f s of processor "
                    "time for them\n",
                    pages, run.loadBytes, run.loadCpuSeconds);
    std::printf("  sent: %llu good data packets, %llu bad, %llu of other kinds, %llu bytes "
                "(%.0f bytes a second)\n",
                static_cast<unsigned long long>(run.sent.dataGood),
                static_cast<unsigned long long>(run.sent.dataBad),
                static_cast<unsigned long long>(run.sent.other),
                static_cast<unsigned long long>(run.sent.bytes),
                double(run.sent.bytes) / std::max(1.0, run.busSeconds));
    if (!run.eventsInSpan.empty()) {
        std::printf("  events per page in the span:");
        for (const quint64 n : run.eventsInSpan)
            std::printf(" %llu", static_cast<unsigned long long>(n));
        std::printf("\n");
    }
    std::printf("  service: %.2f s of processor time in %.1f s = %.2f %% of one core; "
                "VmRSS %lld kB, peak %lld kB\n",
                run.cpuSeconds, run.spanSeconds, 100.0 * run.cpuSeconds / run.spanSeconds,
                run.rssKb, run.peakKb);
    std::printf("  machine: %.0f %% of its cores busy during the span\n", 100.0 * run.machineBusy);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("velsor-busd's processor time at the full bus rate, with web pages open "
                       "and without."));
    parser.addHelpOption();
    const QCommandLineOption busdOption(
        QStringLiteral("busd"), QStringLiteral("The service program."), QStringLiteral("path"));
    const QCommandLineOption simOption(QStringLiteral("sim"),
                                       QStringLiteral("The simulated controller program."),
                                       QStringLiteral("path"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("Length of each run (default 60)."),
                                           QStringLiteral("s"), QStringLiteral("60"));
    const QCommandLineOption pagesOption(QStringLiteral("pages"),
                                         QStringLiteral("Pages open in the second run (default "
                                                        "5)."),
                                         QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption daysOption(
        QStringLiteral("days"),
        QStringLiteral("Whole days of day files before today's (default 7)."), QStringLiteral("n"),
        QStringLiteral("7"));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Simulator seed."),
                                        QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption otherOption(
        QStringLiteral("other"),
        QStringLiteral("Share of gaps with a packet of another kind (default 0.3, the "
                       "simulator's)."),
        QStringLiteral("p"), QStringLiteral("0.3"));
    const QCommandLineOption chromiumOption(
        QStringLiteral("chromium"),
        QStringLiteral("A third run with the pages in headless chromium (Debian's chromium and "
                       "chromium-driver)."));
    parser.addOptions({busdOption, simOption, secondsOption, pagesOption, daysOption, seedOption,
                       otherOption, chromiumOption});
    parser.process(app);

    Options options;
    options.busd = parser.value(busdOption);
    options.sim = parser.value(simOption);
    options.seconds = parser.value(secondsOption).toDouble();
    options.pages = parser.value(pagesOption).toInt();
    options.days = parser.value(daysOption).toInt();
    options.seed = parser.value(seedOption);
    options.other = parser.value(otherOption);
    options.chromium = parser.isSet(chromiumOption);
    if (options.busd.isEmpty() || options.sim.isEmpty() || !(options.seconds >= 5) ||
        options.pages < 1 || options.pages > 12 || options.days < 0) {
        fail(QStringLiteral("--busd and --sim are needed, --seconds at least 5, --pages from 1 "
                            "to 12 (the service takes 16 clients), --days 0 or more"));
        return 2;
    }

    std::printf("bench_webcpu: velsor-busd at the full bus rate, %.0f s a run, %d days of day "
                "files; load average %s\n",
                options.seconds, options.days, loadAverage().constData());
    std::fflush(stdout);
    std::printf("without a client:\n");
    const auto baseline = measure(options, 0);
    if (!baseline)
        return 2;
    print(*baseline, 0);
    std::fflush(stdout);

    std::printf("with %d pages open:\n", options.pages);
    const auto withPages = measure(options, options.pages);
    if (!withPages)
        return 2;
    print(*withPages, options.pages);

    const double base = 100.0 * baseline->cpuSeconds / baseline->spanSeconds;
    const double paged = 100.0 * withPages->cpuSeconds / withPages->spanSeconds;
    std::printf("the pages cost %.2f %% of one core (%.2f %% with them, %.2f %% without); "
                "load average %s\n",
                paged - base, paged, base, loadAverage().constData());
    if (options.chromium) {
        std::printf("with %d pages open in headless chromium:\n", options.pages);
        const auto inBrowsers = measure(options, options.pages, true);
        if (!inBrowsers)
            return 2;
        print(*inBrowsers, options.pages);
        std::printf("the pages in chromium cost %.2f %% of one core; load average %s\n",
                    100.0 * inBrowsers->cpuSeconds / inBrowsers->spanSeconds - base,
                    loadAverage().constData());
    }
    std::printf("result: %s\n", failed ? "FAIL" : "PASS");
    std::fflush(stdout);
    return failed ? 1 : 0;
}
