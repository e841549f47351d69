// The simulated controller: sends the controller's side of the bus, paced at
// the line rate of 9600 baud 8N1, to a pseudo-terminal, a serial device or
// standard output.

#include "bus/framesync.h"
#include "simulator/busstream.h"
#include "simulator/output.h"
#include "simulator/simulation.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// 9600 / 10 gives 960 bytes a second, 0.96 a millisecond. The same figure paces the sending and
// sets the highest --rate in main.
constexpr double lineBytesPerMs = 0.96; // 9600 baud, 10 bits per byte
constexpr int tickMs = 10;
constexpr double maxCredit = 96; // bytes; a stalled reader gets no burst larger than 100 ms
// Limits two separate waits: for a queue that will not empty after a stop request, and for a
// reader that leaves written bytes untaken.
constexpr int drainTimeoutMs = 5000;

// The signal handler writes to end 1 and the event loop watches end 0. Both stay -1 until main
// makes the pair, so that has to happen before the handlers are installed.
int signalPipe[2] = {-1, -1};

// A signal may arrive in the middle of any call, when neither Qt nor stdio may be entered, so the
// handler just writes one byte. The notifier in main reads it in the event loop and calls
// Sender::stop() from there.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Goes to standard error because standard output may be carrying the raw bus bytes, the
// pseudo-terminal's path or the list of day files.
void printError(const QString &text)
{
    std::fprintf(stderr, "velsor-sim: %s\n", qPrintable(text));
}

struct Settings
{
    BusStreamOptions stream;
    // Data packets per second; without effect when maxRate is set.
    double rate = 1;
    bool maxRate = false;
    // Simulated seconds per real second. At 0 the model stands still while packets go on being
    // sent.
    double speed = 1;
    quint64 count = 0; // 0: no limit
    bool stats = false;
    QString replayFile;
};

// Moves bytes from the generator (or a replay file) to the output at line
// rate, and keeps the count of what went out completely.
class Sender
{
public:
    // Whether this is a replay is told by the file's name, not by its content, so an empty replay
    // file still counts as one: it queues nothing and goes straight to draining.
    Sender(const Settings &settings, std::unique_ptr<Output> output, QByteArray replay)
        : settings(settings)
        , stream(settings.stream)
        , output(std::move(output))
        , replaying(!settings.replayFile.isEmpty())
    {
        // A replay is queued whole before the first tick. Its bytes come without piece boundaries,
        // so what was sent is counted by parsing it again: FrameSync keeps the data packet counts
        // itself, and the handler adds up the other kinds.
        if (replaying) {
            pending = std::move(replay);
            sync.setPacketHandler([this](const PacketKind &kind, const QByteArray &) {
                if (!kind.isData)
                    ++sent.other;
            });
        }
        // Ticks may still come late. That loses nothing up to the credit limit, since credit is
        // earned from the elapsed time and not from the number of ticks.
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(tickMs);
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
    }

    // Starting the clock also marks that sending has begun: stop() takes an invalid clock to mean
    // that there is nothing to wait for.
    void start()
    {
        clock.start();
        timer.start();
    }

    // First request: send what is queued, let the reader take it, then end.
    // Second request, or one before sending began: end now.
    void stop()
    {
        if (stopping || !clock.isValid())
            finish(0);
        // From here generating() is false, so the following ticks send what is queued and then
        // drain. stopMs is where the time limit for emptying the queue begins.
        stopping = true;
        stopMs = clock.elapsed();
    }

private:
    // The limit compares packets queued, not packets written, so the queue may still hold some
    // when this turns false. A replay never generates.
    bool generating() const
    {
        return !replaying && !stopping && (settings.count == 0 || generated < settings.count);
    }

    // False while the bus is silent.
    bool generateChunk(qint64 nowMs)
    {
        // Worked out from the whole running time rather than added up tick by tick, so rounding
        // does not pile up. At speed 60, 1500 ms after the start is second 90 of the simulation,
        // and the model moves on by the difference from last time.
        const double simulated = settings.speed * double(nowMs) / 1000.0;
        // Comes before next(), so that the chunk is made after the model has reached this moment.
        // Several chunks in one tick give a difference of 0, on which advance() returns at once.
        stream.model().advance(simulated - simulatedSeconds);
        simulatedSeconds = simulated;

        const StreamChunk chunk = stream.next();
        if (chunk.pieces.isEmpty())
            return false;
        // A piece's end counts from the start of its chunk; adding queuedTotal makes it a position
        // in the whole run. With 200 bytes queued before, an end of 40 becomes 240. This must be
        // done before queuedTotal grows by the chunk.
        for (const StreamPiece &piece : chunk.pieces)
            pieceEnds.push_back({queuedTotal + quint64(piece.end), piece});
        queuedTotal += quint64(chunk.bytes.size());
        pending.append(chunk.bytes);
        // Reached only for a chunk that has pieces, so silent turns do not use up --count.
        ++generated;
        return true;
    }

    // One round of the pacing: earn credit for the time passed, queue new packets if any are due,
    // write as much as credit and queue allow, then see whether the run is over. Credit is in
    // bytes, and a byte may be written only when a whole one has been earned.
    void tick()
    {
        const qint64 nowMs = clock.elapsed();
        // 25 ms since the last tick earn 24 bytes. After a pause of one second the cap leaves 96
        // instead of 960.
        credit = std::min(maxCredit, credit + double(nowMs - lastTickMs) * lineBytesPerMs);
        lastTickMs = nowMs;

        if (generating()) {
            if (settings.maxRate) {
                // A tick writes at most maxCredit bytes, so a queue of that length keeps the line
                // full. The loop must also end when generateChunk() returns false: during silence
                // the queue does not grow, and it would spin for ever.
                while (generating() && pending.size() < maxCredit && generateChunk(nowMs)) {
                }
            } else if (nowMs >= nextDueMs) {
                // The result is not needed here: a silent turn uses up its place in the schedule
                // like any other.
                generateChunk(nowMs);
                const double interval = 1000.0 / settings.rate;
                // Counted on from the last due time, not from now, so that a late tick does not
                // slow the average rate. At 3 packets a second they fall due at 0, 333.3, 666.7
                // and 1000 ms, and each goes with the first tick at or after its time.
                nextDueMs += interval;
                // At one packet a second, a tick at 5000 ms for a packet due at 1000 would set the
                // next to 2000, already past; it becomes 6000 instead and the missed packets are
                // dropped.
                if (nextDueMs < double(nowMs))
                    nextDueMs = double(nowMs) + interval; // no bursts after a stall
            }
        }

        // Whole bytes only; the fraction stays in credit. Of 9.6 bytes earned, 9 go out and 0.6
        // counts toward the next tick.
        const qint64 allowed = std::min<qint64>(qint64(credit), pending.size());
        if (allowed > 0) {
            // The output may take fewer bytes than offered. account() removes just those taken,
            // and the rest stays at the front of the queue for the next tick.
            const qint64 n = output->writeSome(pending.constData(), allowed);
            if (n < 0) {
                printError(output->errorString());
                finish(1);
                return;
            }
            account(n);
        }

        // An empty queue ends the run after --count, at the end of a replay or after a stop
        // request. The time limit in the other branch holds only after a stop request; without
        // one, a stalled reader is waited for.
        if (pending.isEmpty() && !generating())
            drain(nowMs);
        else if (stopping && nowMs - stopMs > drainTimeoutMs)
            finish(0); // a reader that takes nothing would keep the queue full for ever
    }

    // Books n bytes that the output has taken from the front of the queue.
    void account(qint64 n)
    {
        // Must come before the bytes are removed, since it reads them from the front of pending.
        if (replaying)
            sync.feed(pending.constData(), n);
        pending.remove(0, int(n));
        credit -= double(n);
        written += quint64(n);
        // A piece counts once its last byte is out: one ending at 240 waits while written is 239
        // and counts at 240. One write can complete several pieces or none. Looking at the front
        // alone relies on the ends being queued in rising order.
        while (!pieceEnds.empty() && pieceEnds.front().first <= written) {
            sent.add(pieceEnds.front().second);
            pieceEnds.pop_front();
        }
    }

    // Waits, without blocking the loop, until the reader has taken the bytes,
    // so that the summary tells what the reader can have seen.
    void drain(qint64 nowMs)
    {
        // Set on the first call only, so that the time limit runs from the moment the queue was
        // empty. -1 stands for not yet draining, as 0 is a possible time.
        if (drainStartMs < 0)
            drainStartMs = nowMs;
        // Written bytes reach the reader's queue a moment later, so an empty
        // queue must be seen on two ticks in a row.
        emptyTicks = output->unconsumed() == 0 ? emptyTicks + 1 : 0;
        // Running out of time is not an error: the bytes were written, and the exit code stays 0.
        if (emptyTicks >= 2 || nowMs - drainStartMs > drainTimeoutMs)
            finish(0);
    }

    // Stopping the timer keeps another tick from writing more or finishing again. exit() only
    // tells the event loop to end, so control returns to the caller, and main gets the code from
    // exec().
    void finish(int code)
    {
        timer.stop();
        if (settings.stats) {
            // For a replay the data packets come from the parser and the others from its handler;
            // for generated streams all three come from the completed pieces. The bytes are those
            // the output took in either case.
            const StreamCounts counts =
                replaying
                    ? StreamCounts{sync.dataPacketsOk(), sync.dataPacketsBad(), sent.other, written}
                    : StreamCounts{sent.dataGood, sent.dataBad, sent.other, written};
            std::fputs(statsLine(counts).constData(), stderr);
            std::fflush(stderr);
        }
        QCoreApplication::exit(code);
    }

    Settings settings;
    BusStream stream;
    std::unique_ptr<Output> output;
    bool replaying;
    // Fed during a replay only.
    FrameSync sync;

    QTimer timer;
    QElapsedTimer clock;
    qint64 lastTickMs = 0;
    double credit = 0;
    // A double, because 1000 / rate is often not whole. Starting at 0 makes the first packet due
    // on the first tick.
    double nextDueMs = 0;
    double simulatedSeconds = 0;
    bool stopping = false;
    qint64 stopMs = 0;
    qint64 drainStartMs = -1;
    int emptyTicks = 0;

    // Bytes queued but not yet taken by the output. While generating, its size equals queuedTotal
    // - written; a replay fills it directly and leaves queuedTotal at 0.
    QByteArray pending;
    quint64 queuedTotal = 0; // bytes ever queued
    quint64 written = 0;     // bytes ever written
    quint64 generated = 0;   // data packets generated
    // Each piece not yet fully written, with the position in the run where it ends.
    std::deque<std::pair<quint64, StreamPiece>> pieceEnds;
    StreamCounts sent; // pieces whose last byte was written
};

// An option that is not given leaves *share at its default and counts as success. After a failure
// *share may already be overwritten, so the caller has to give up, as main does.
bool parseShare(const QCommandLineParser &parser, const QString &name, double *share)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    *share = parser.value(name).toDouble(&ok);
    if (!ok || *share < 0 || *share > 1) {
        printError(QStringLiteral("--%1 wants a share between 0 and 1").arg(name));
        return false;
    }
    return true;
}

// Follows the same contract as parseShare: no option keeps the default, and false means the
// message has been printed.
bool parseCount(const QCommandLineParser &parser, const QString &name, quint64 *value)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    *value = parser.value(name).toULongLong(&ok);
    if (!ok) {
        printError(QStringLiteral("--%1 wants a whole number").arg(name));
        return false;
    }
    return true;
}

// Adds at most one fault to the list. `start` must be the final start of the run, since it is both
// the default time of the fault and the point from which relative times count.
bool parseFault(const QCommandLineParser &parser, const QDateTime &start, QVector<Fault> *faults)
{
    if (!parser.isSet(QStringLiteral("fault"))) {
        // A time without a fault is refused, so that a forgotten --fault does not pass as a run
        // without faults.
        if (parser.isSet(QStringLiteral("fault-at")) || parser.isSet(QStringLiteral("fault-for"))) {
            printError(QStringLiteral("--fault-at and --fault-for want a --fault"));
            return false;
        }
        return true;
    }
    const QString name = parser.value(QStringLiteral("fault"));
    const std::optional<FaultKind> kind = faultKindFromName(name);
    if (!kind) {
        printError(QStringLiteral("unknown fault %1; known are %2")
                       .arg(name, faultNames().join(QStringLiteral(", "))));
        return false;
    }
    Fault fault;
    fault.kind = *kind;
    fault.start = start;
    if (parser.isSet(QStringLiteral("fault-at"))) {
        const QString at = parser.value(QStringLiteral("fault-at"));
        // Durations are tried first; a date is not one and falls through to the other branch. With
        // a start at 09:00, "2h" puts the fault at 11:00.
        if (const std::optional<qint64> after = parseDuration(at)) {
            fault.start = start.addSecs(*after);
        } else {
            // Needs no change of time zone, because the model reads just the date and time of a
            // fault's start.
            fault.start = QDateTime::fromString(at, Qt::ISODate);
            if (!fault.start.isValid()) {
                printError(QStringLiteral("--fault-at wants a date and time like "
                                          "2025-06-21T22:00 or a time after the start like 2h"));
                return false;
            }
        }
    }
    if (parser.isSet(QStringLiteral("fault-for"))) {
        const std::optional<qint64> duration =
            parseDuration(parser.value(QStringLiteral("fault-for")));
        // Zero is refused because in Fault a duration of 0 means until the end of the run, the
        // opposite of what was typed.
        if (!duration || *duration == 0) {
            printError(QStringLiteral("--fault-for wants a duration like 600, 10m or 2h"));
            return false;
        }
        fault.durationSeconds = *duration;
    }
    faults->append(fault);
    return true;
}

// Returns the exit code of the program: 2 for wrong options, 1 when writing fails, 0 when done.
int writeDays(const QCommandLineParser &parser, int days, const BusStreamOptions &stream)
{
    // main comes here when either option is given, so this catches whichever half is missing. main
    // refuses --days below 1, which leaves 0 to mean not given.
    if (days == 0 || !parser.isSet(QStringLiteral("out"))) {
        printError(QStringLiteral("--days and --out go together"));
        return 2;
    }
    DayFileOptions options;
    options.days = days;
    options.directory = parser.value(QStringLiteral("out"));
    if (parser.isSet(QStringLiteral("interval"))) {
        bool ok = false;
        options.rowSeconds = parser.value(QStringLiteral("interval")).toDouble(&ok);
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused too.
        if (!ok || !(options.rowSeconds >= 1) || !std::isfinite(options.rowSeconds)) {
            printError(QStringLiteral("--interval wants a number of seconds from 1 on"));
            return 2;
        }
    }
    if (parser.isSet(QStringLiteral("base-name")))
        options.baseName = parser.value(QStringLiteral("base-name"));
    // Only these four settings pass to the day files; shares, error codes and the packet rate
    // belong to the byte stream and have no part here.
    options.simulation.seed = stream.seed;
    options.simulation.start = stream.start;
    options.simulation.clearSky = stream.clearSky;
    options.simulation.faults = stream.faults;

    DayFileReport report;
    if (!writeDayFiles(options, &report)) {
        printError(report.error);
        return 1;
    }
    // The paths go to standard output, one a line, and the summary to standard error, so that a
    // script can read the list by itself.
    for (const QString &file : report.files)
        std::printf("%s\n", qPrintable(file));
    std::fflush(stdout);
    std::fprintf(stderr, "velsor-sim: %llu rows in %lld files\n",
                 static_cast<unsigned long long>(report.rows), qint64(report.files.size()));
    return 0;
}

// Stops at the first file that fails and leaves those written before it. Existing files of the
// same name are replaced.
int writeCorpus(const QString &dir, int files, quint32 seed)
{
    if (!QDir().mkpath(dir)) {
        printError(QStringLiteral("cannot create %1").arg(dir));
        return 1;
    }
    const QVector<QByteArray> corpus = makeSeedCorpus(files, seed);
    for (int i = 0; i < corpus.size(); ++i) {
        // Numbers are padded to three digits, 7 giving seed-007.bin; from 1000 on the name simply
        // grows longer.
        QFile file(
            QDir(dir).filePath(QStringLiteral("seed-%1.bin").arg(i, 3, 10, QLatin1Char('0'))));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(corpus.at(i)) != corpus.at(i).size()) {
            printError(QStringLiteral("cannot write %1").arg(file.fileName()));
            return 1;
        }
    }
    return 0;
}

} // namespace

// Checks the options first, then runs one of the modes that write files and exit, or else opens an
// output and hands it to a Sender under the event loop. Wrong values end with 2, failures of
// files, devices or the system with 1. Options are checked in an order that matters where one
// builds on another, as the fault on the start.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velsor-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated solar controller: sends data packets and the other packet kinds "
                       "of the bus at 9600 baud 8N1."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("pty"),
         QStringLiteral("Create a pseudo-terminal and print its device path as the first line on "
                        "standard output (default).")},
        {QStringLiteral("link"),
         QStringLiteral("With --pty: keep a symbolic link at this path to the pseudo-terminal of "
                        "each run (replaced at the start, removed at the end), to give a reader "
                        "once."),
         QStringLiteral("path")},
        {QStringLiteral("device"), QStringLiteral("Write to a serial device, set to 9600 8N1 raw."),
         QStringLiteral("path")},
        {QStringLiteral("stdout"), QStringLiteral("Write the raw bytes to standard output.")},
        {QStringLiteral("rate"),
         QStringLiteral("Data packets per second (default 1); at most what 9600 baud carries."),
         QStringLiteral("n")},
        {QStringLiteral("max-rate"),
         QStringLiteral("Send packets back to back, as fast as 9600 baud allows.")},
        {QStringLiteral("speed"),
         QStringLiteral("Simulated seconds per real second (default 1; 60 makes a minute pass "
                        "every second)."),
         QStringLiteral("factor")},
        {QStringLiteral("start"),
         QStringLiteral("Controller clock at the start, e.g. 2025-06-21T09:00 (the default)."),
         QStringLiteral("datetime")},
        {QStringLiteral("other"),
         QStringLiteral("Share of gaps that carry a packet of another kind (default 0.3)."),
         QStringLiteral("p")},
        {QStringLiteral("corrupt"),
         QStringLiteral("Share of data packets sent with a bad checksum (default 0)."),
         QStringLiteral("p")},
        {QStringLiteral("garbage"),
         QStringLiteral("Share of gaps filled with garbage bytes (default 0)."),
         QStringLiteral("p")},
        {QStringLiteral("error-code"),
         QStringLiteral("Error codes to send, comma-separated (may be repeated); cycled."),
         QStringLiteral("list")},
        {QStringLiteral("error-hold"),
         QStringLiteral("Data packets that carry each error code before the next (default 10)."),
         QStringLiteral("n")},
        {QStringLiteral("stray-markers"),
         QStringLiteral("Let garbage and corrupted packets form markers, as on a noisy line; "
                        "a receiver's counts may then differ from --stats.")},
        {QStringLiteral("count"), QStringLiteral("Stop after n data packets."),
         QStringLiteral("n")},
        {QStringLiteral("seed"), QStringLiteral("Seed of the random choices (default 1)."),
         QStringLiteral("n")},
        {QStringLiteral("replay"),
         QStringLiteral("Send the raw bus bytes of a file once, at line speed, instead of "
                        "generating."),
         QStringLiteral("file")},
        {QStringLiteral("wait-input"),
         QStringLiteral("Send nothing until a line (or the end) arrives on standard input.")},
        {QStringLiteral("stats"),
         QStringLiteral("At the end print \"sent data_ok=N data_bad=N other=N bytes=N\" on "
                        "standard error.")},
        {QStringLiteral("write-corpus"),
         QStringLiteral("Write seed files of generated streams into a directory and exit."),
         QStringLiteral("dir")},
        {QStringLiteral("corpus-size"),
         QStringLiteral("Number of files for --write-corpus (default 64)."), QStringLiteral("n")},
        {QStringLiteral("sunny"),
         QStringLiteral("Every day cloudless, instead of the weather the seed makes.")},
        {QStringLiteral("fault"),
         QStringLiteral("Simulate a fault: %1.").arg(faultNames().join(QStringLiteral(", "))),
         QStringLiteral("name")},
        {QStringLiteral("fault-at"),
         QStringLiteral("When the fault starts: a date and time on the simulated clock "
                        "(2025-06-21T22:00), or a time after the start (90, 90s, 15m, 2h, 1d); "
                        "default the start."),
         QStringLiteral("when")},
        {QStringLiteral("fault-for"),
         QStringLiteral("How long the fault lasts (90, 90s, 15m, 2h, 1d); default to the end."),
         QStringLiteral("duration")},
        {QStringLiteral("days"),
         QStringLiteral("Write this many days of day files into --out, as the service records "
                        "them, and exit. Starts at --start, or N days before today."),
         QStringLiteral("n")},
        {QStringLiteral("out"), QStringLiteral("Directory for --days; made if missing."),
         QStringLiteral("dir")},
        {QStringLiteral("interval"),
         QStringLiteral("Seconds between the rows of --days (default 1, as the service writes)."),
         QStringLiteral("seconds")},
        {QStringLiteral("base-name"),
         QStringLiteral("Base name of the day files of --days (default velsor)."),
         QStringLiteral("name")},
    });
    // Does not return for --help or an unknown option: Qt prints its text and exits the process.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty()) {
        printError(
            QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
        return 2;
    }

    Settings settings;
    quint64 seed = 1;
    quint64 errorHold = 10;
    quint64 corpusSize = 64;
    // The chain stops at the first failure, so one message is printed even if several values are
    // wrong.
    if (!parseShare(parser, QStringLiteral("other"), &settings.stream.otherShare) ||
        !parseShare(parser, QStringLiteral("corrupt"), &settings.stream.corruptShare) ||
        !parseShare(parser, QStringLiteral("garbage"), &settings.stream.garbageShare) ||
        !parseCount(parser, QStringLiteral("count"), &settings.count) ||
        !parseCount(parser, QStringLiteral("seed"), &seed) ||
        !parseCount(parser, QStringLiteral("error-hold"), &errorHold) ||
        !parseCount(parser, QStringLiteral("corpus-size"), &corpusSize))
        return 2;
    // Keeps the low 32 bits, so 4294967297 gives the same run as 1.
    settings.stream.seed = quint32(seed);
    // Limited before the conversion, so that a huge number cannot overflow the int; 0 becomes 1.
    settings.stream.errorHold = int(std::clamp<quint64>(errorHold, 1, 1000000));
    settings.stream.guardMarkers = !parser.isSet(QStringLiteral("stray-markers"));
    settings.stats = parser.isSet(QStringLiteral("stats"));
    settings.maxRate = parser.isSet(QStringLiteral("max-rate"));

    for (const QString &list : parser.values(QStringLiteral("error-code"))) {
        // Empty items are skipped: "3,,5" gives 3 and 5. Codes of a repeated option are appended
        // in the order given.
        for (const QString &item : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            bool ok = false;
            // Base 0 follows the prefixes of C: 0x1F is 31, and a leading zero means octal, so 010
            // is 8.
            const int code = item.trimmed().toInt(&ok, 0);
            if (!ok || code < 0 || code > 255) {
                printError(QStringLiteral("error code %1 is not a byte value").arg(item));
                return 2;
            }
            settings.stream.errorCodes.append(code);
        }
    }
    if (parser.isSet(QStringLiteral("speed"))) {
        bool ok = false;
        settings.speed = parser.value(QStringLiteral("speed")).toDouble(&ok);
        if (!ok || !(settings.speed >= 0) || !std::isfinite(settings.speed)) {
            printError(QStringLiteral("--speed wants a number not below 0"));
            return 2;
        }
    }
    if (parser.isSet(QStringLiteral("start"))) {
        QDateTime start = QDateTime::fromString(parser.value(QStringLiteral("start")), Qt::ISODate);
        if (!start.isValid()) {
            printError(QStringLiteral("--start wants a date and time like 2025-06-21T09:00"));
            return 2;
        }
        // Keeps the date and time as typed and changes only the zone, so that 09:00 stays 09:00
        // and no change to summer time disturbs the simulated clock.
        start.setTimeSpec(Qt::UTC);
        settings.stream.start = start;
    }

    int days = 0;
    if (parser.isSet(QStringLiteral("days"))) {
        bool ok = false;
        days = parser.value(QStringLiteral("days")).toInt(&ok);
        if (!ok || days < 1 || days > 36600) {
            printError(QStringLiteral("--days wants a whole number of days from 1 on"));
            return 2;
        }
        // Recent days by default, so that they show where the history and the
        // web page look first.
        if (!parser.isSet(QStringLiteral("start")))
            settings.stream.start =
                QDateTime(QDate::currentDate().addDays(-days), QTime(0, 0), Qt::UTC);
    }
    settings.stream.clearSky = parser.isSet(QStringLiteral("sunny"));
    // Has to follow both places that set the start, --start and the default of --days, because the
    // times of the fault count from it.
    if (!parseFault(parser, settings.stream.start, &settings.stream.faults))
        return 2;

    // Both file-writing modes return before an output is opened, so they create no pseudo-terminal
    // and install no signal handlers.
    if (days > 0 || parser.isSet(QStringLiteral("out")))
        return writeDays(parser, days, settings.stream);

    if (parser.isSet(QStringLiteral("write-corpus")))
        return writeCorpus(parser.value(QStringLiteral("write-corpus")),
                           int(std::min<quint64>(corpusSize, 100000)), settings.stream.seed);

    // The line's 960 bytes a second divided by the expected size of a chunk: if that were 48
    // bytes, 20 packets a second would fit. The stream options must be complete by now, as the
    // size is computed from them.
    const double maxRate = 1000.0 * lineBytesPerMs / BusStream::expectedChunkBytes(settings.stream);
    if (parser.isSet(QStringLiteral("rate"))) {
        bool ok = false;
        settings.rate = parser.value(QStringLiteral("rate")).toDouble(&ok);
        if (!ok || !(settings.rate > 0) || !std::isfinite(settings.rate)) {
            printError(QStringLiteral("--rate wants a number above 0"));
            return 2;
        }
        // Lowered rather than refused. At a higher rate packets would be queued faster than credit
        // lets them out, and the queue would grow for as long as the program runs.
        if (settings.rate > maxRate) {
            printError(
                QStringLiteral("--rate %1 is more than 9600 baud carries with these options; "
                               "sending %2 data packets per second")
                    .arg(settings.rate)
                    .arg(maxRate, 0, 'f', 2));
            settings.rate = maxRate;
        }
    }

    QByteArray replay;
    if (parser.isSet(QStringLiteral("replay"))) {
        settings.replayFile = parser.value(QStringLiteral("replay"));
        QFile file(settings.replayFile);
        if (!file.open(QIODevice::ReadOnly)) {
            printError(
                QStringLiteral("cannot read %1: %2").arg(settings.replayFile, file.errorString()));
            return 1;
        }
        // Read whole, and before any output is opened, so that an unreadable file leaves no device
        // or link behind.
        replay = file.readAll();
    }

    // None of the three is allowed and means --pty, which is why --link is refused only when
    // another output was chosen.
    const int outputs = int(parser.isSet(QStringLiteral("pty"))) +
                        int(parser.isSet(QStringLiteral("device"))) +
                        int(parser.isSet(QStringLiteral("stdout")));
    if (outputs > 1) {
        printError(QStringLiteral("choose one of --pty, --device and --stdout"));
        return 2;
    }
    const bool linked = parser.isSet(QStringLiteral("link"));
    if (linked && outputs == 1 && !parser.isSet(QStringLiteral("pty"))) {
        printError(QStringLiteral("--link goes with --pty"));
        return 2;
    }
    QString error;
    std::unique_ptr<Output> output;
    if (parser.isSet(QStringLiteral("device")))
        output = openSerialDevice(parser.value(QStringLiteral("device")), &error);
    else if (parser.isSet(QStringLiteral("stdout")))
        output = openStandardOutput();
    else
        output = openPseudoTerminal(&error);
    if (!output) {
        printError(error);
        return 1;
    }
    std::unique_ptr<DeviceLink> link;
    if (linked) {
        // Needs the output's announcement as its target, so it must come before the output is
        // moved into the Sender. The object stays in main so that it lasts as long as the run.
        link = std::make_unique<DeviceLink>(parser.value(QStringLiteral("link")),
                                            output->announcement());
        if (!link->isMade()) {
            printError(link->errorString());
            return 1;
        }
    }
    // Before the announcement: whoever reads it may send a signal at once.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        printError(QStringLiteral("socketpair failed"));
        return 1;
    }
    // Zeroed, so SA_RESTART is not set and a signal can interrupt a blocking call with EINTR; the
    // reading of standard input below allows for that.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Without this, writing to a pipe whose reader has gone would kill the process. Ignored, it
    // makes the write fail with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    if (const QString line = output->announcement(); !line.isEmpty()) {
        std::printf("%s\n", qPrintable(line));
        // Standard output is fully buffered when it is a pipe, and a program waiting for the path
        // would not see it without the flush.
        std::fflush(stdout);
    }

    // `output` and `replay` are empty after this. The notifiers below are declared later and so
    // destroyed earlier, which keeps the reference to `sender` in their handlers valid.
    Sender sender(settings, std::move(output), std::move(replay));
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&sender] {
        char byte;
        // Takes one byte at a time, so that two quick signals cause two calls of stop() and the
        // second ends the run at once. A byte written before the loop runs waits in the socket.
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
        sender.stop();
    });
    // Opening a serial port discards what is queued on it, so a reader that
    // must see every byte lets the program know once its port is open.
    std::unique_ptr<QSocketNotifier> input;
    if (parser.isSet(QStringLiteral("wait-input"))) {
        input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(input.get(), &QSocketNotifier::activated, [&sender, &input] {
            char bytes[64];
            const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
            // Keeps waiting after a part of a line or an interrupted read. A newline, the end of
            // input or any other read error starts the sending.
            const bool waiting = n > 0 ? std::memchr(bytes, '\n', size_t(n)) == nullptr
                                       : n < 0 && (errno == EINTR || errno == EAGAIN);
            if (waiting)
                return;
            // At its end standard input stays readable, and the notifier would fire again and
            // restart the clock. It is disabled rather than deleted because this handler belongs
            // to it.
            input->setEnabled(false);
            sender.start();
        });
    } else {
        sender.start();
    }
    return app.exec();
}
