/*
 * Tests a bus simulator at three levels: its functions and classes called directly, its
 * pseudo-terminal, and the finished program run as a child process. The usual path is to let a
 * stream or the program produce bytes, pass them through the real FrameSync and the real decoder,
 * and compare the result with what the sender says it sent, be it counts, bodies or model
 * readings. A second group steps a simulated plant through hours or a year and judges its packets
 * by a table of fault rule conditions, with ConditionRuns measuring how long each one held. The
 * helpers in the unnamed namespace serve both groups. The tests share no mutable state, so each
 * one builds its own streams, terminals, directories and processes.
 */
#include "bus/framesync.h"
#include "bus/measurement.h"
#include "bus/statustext.h"
#include "mqtt/mqttmessages.h"
#include "record/csvrecording.h"
#include "record/recordingreader.h"
#include "simulator/busstream.h"
#include "simulator/controllermodel.h"
#include "simulator/packetencoder.h"
#include "simulator/simulation.h"
#include "support/localzone.h"
#include "support/processsignal.h"
#include "support/pty.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using FieldMoves = QMap<QString, qint64>;
// Qt Test columns need their types known to the meta-type system. FieldMoves has a name of its own
// because the comma in QMap<QString, qint64> would split the macro's argument in two.
Q_DECLARE_METATYPE(DataFields)
Q_DECLARE_METATYPE(FieldMoves)
Q_DECLARE_METATYPE(FaultKind)

namespace {

// These names must match the keys in fieldValue. A name that is absent there reads as 0 before and
// after, so a move of that field would go unnoticed.
const QStringList fieldNames = {
    QStringLiteral("tsa"),    QStringLiteral("tw"),        QStringLiteral("tsv"),
    QStringLiteral("tam"),    QStringLiteral("tse"),       QStringLiteral("flow"),
    QStringLiteral("pwm"),    QStringLiteral("error"),     QStringLiteral("hour"),
    QStringLiteral("minute"), QStringLiteral("day"),       QStringLiteral("month"),
    QStringLiteral("year"),   QStringLiteral("energyDay"), QStringLiteral("energyTotal"),
};

// Looks a packet field up by name, so that a test can walk over the fields in a loop and name the
// one that failed. Everything is widened to qint64, so the difference of two 32-bit totals cannot
// overflow.
qint64 fieldValue(const DataFields &f, const QString &name)
{
    const QHash<QString, qint64> values = {
        {QStringLiteral("tsa"), f.tsa},
        {QStringLiteral("tw"), f.tw},
        {QStringLiteral("tsv"), f.tsv},
        {QStringLiteral("tam"), f.tam},
        {QStringLiteral("tse"), f.tse},
        {QStringLiteral("flow"), f.flow},
        {QStringLiteral("pwm"), f.pwm},
        {QStringLiteral("error"), f.errorCode},
        {QStringLiteral("hour"), f.hour},
        {QStringLiteral("minute"), f.minute},
        {QStringLiteral("day"), f.day},
        {QStringLiteral("month"), f.month},
        {QStringLiteral("year"), f.year},
        {QStringLiteral("energyDay"), f.energyDay},
        {QStringLiteral("energyTotal"), f.energyTotal},
    };
    // An unknown name yields 0 and no error.
    return values.value(name);
}

// Turns hex digits into bytes, two digits to a byte: "fc3e" becomes the two bytes FC 3E.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// What a receiver makes of a byte stream.
struct Received
{
    // Both counts are the synchroniser's own, copied once the whole stream has been fed. They are
    // kept apart from dataBodies, so a test can check that counts and delivered bodies agree.
    quint64 dataOk = 0;
    quint64 dataBad = 0;
    QVector<quint16> otherMarkers; // good packets of the other kinds, in order
    // Bodies in order of arrival, as the callback received them; they go to decodeMeasurement as
    // they are.
    QVector<QByteArray> dataBodies;
};

// Feeds the stream to the real frame synchronisation in pieces of random size,
// as serial reads would deliver it.
Received receive(const QByteArray &stream, quint32 pieceSeed = 1)
{
    // Declared before the synchroniser, because the callback writes into it by reference and it
    // must outlive the object that calls back.
    Received r;
    FrameSync sync([&r](const PacketKind &kind, const QByteArray &body) {
        if (kind.isData)
            r.dataBodies.append(body);
        else
            r.otherMarkers.append(kind.marker);
    });
    // A seeded generator cuts the same stream into the same pieces on each run, so a failure can
    // be repeated; other seeds put the cuts elsewhere.
    QRandomGenerator pieces(pieceSeed);
    for (int at = 0; at < stream.size();) {
        // bounded(100) draws 0 to 99, so a piece has 1 to 100 bytes and the loop always moves on.
        // The minimum trims the last piece: with 30 bytes left and a draw of 79, 30 bytes are fed
        // and not 80.
        const int n = std::min(int(stream.size()) - at, 1 + int(pieces.bounded(100)));
        sync.feed(stream.constData() + at, n);
        at += n;
    }
    // Read only after the last piece, since a packet may be spread over several pieces and is
    // judged when its end has come.
    r.dataOk = sync.dataPacketsOk();
    r.dataBad = sync.dataPacketsBad();
    return r;
}

// The clock as a receiver shows it: the wire carries the year within the
// century, shown after "20".
QString clockText(const QDateTime &clock)
{
    // Minutes and the year are padded to two digits while hour, day and month are not: five past
    // nine on 3 June 2025 gives "9:05  3.6.2025", with two spaces after the time. The remainder by
    // 100 turns 2025 into 25, and the literal "20" goes in front of it.
    return QStringLiteral("%1:%2  %3.%4.20%5")
        .arg(clock.time().hour())
        .arg(clock.time().minute(), 2, 10, QLatin1Char('0'))
        .arg(clock.date().day())
        .arg(clock.date().month())
        .arg(clock.date().year() % 100, 2, 10, QLatin1Char('0'));
}

// A stretch of stream in two views: the joined bytes as a receiver gets them, and the chunks that
// tell what each part was meant to be.
struct Generated
{
    QByteArray bytes;
    // Piece positions in here count from the start of their own chunk. To find a piece in the
    // joined bytes, add the sizes of the chunks before it.
    QVector<StreamChunk> chunks;
    // Positions in the joined bytes where a packet begins. Corrupted packets are included, as they
    // too begin at a place the stream chose; garbage is left out.
    QVector<int> packetStarts;
};

// Takes a chunk first and advances the model afterwards, so the first chunk shows the model at its
// starting moment and chunk i shows it i steps later. Tests that need the clock to stay within one
// minute count on this.
Generated generate(BusStream &stream, int chunks, double secondsPerChunk)
{
    Generated g;
    for (int i = 0; i < chunks; ++i) {
        StreamChunk chunk = stream.next();
        for (const StreamPiece &piece : chunk.pieces) {
            // This runs before the chunk is appended, so the current size is the chunk's offset:
            // with 130 bytes collected, a piece that begins at 65 of its chunk is noted as 195.
            if (piece.kind != StreamPiece::Garbage)
                g.packetStarts.append(int(g.bytes.size()) + piece.begin);
        }
        g.bytes.append(chunk.bytes);
        g.chunks.append(chunk);
        stream.model().advance(secondsPerChunk);
    }
    return g;
}

// Reads from a descriptor until `wanted` bytes arrived, the other side hung up,
// or the deadline passed.
QByteArray readDescriptor(int fd, int wanted, int timeoutMs)
{
    // The result may be shorter than wanted after a timeout or hang-up, and also longer, since a
    // read takes whatever is there up to the buffer's size. Callers compare the size themselves.
    QByteArray got;
    QDeadlineTimer deadline(timeoutMs);
    char buffer[4096];
    while (got.size() < wanted && !deadline.hasExpired()) {
        // At least 1 ms is passed on, because the time left may round down to 0 just before the
        // deadline and the loop would then spin without waiting.
        pollfd p{fd, POLLIN, 0};
        // Covers a timeout as well as a poll cut short by a signal. Both go back to the loop's
        // condition, which decides by the deadline.
        if (poll(&p, 1, int(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
            continue;
        // End of file, or an error other than "nothing there yet" and "interrupted", means that
        // the other side has gone. The loop then ends with what had arrived by that time.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, int(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return got;
}

// Reads a device either through QSerialPort, as the monitor does, or through a
// plain descriptor, which keeps the terminal settings the device was left in.
class DeviceReader
{
public:
    // Closes the plain descriptor, also when a failed check leaves the test function early. The
    // serial port object closes itself.
    ~DeviceReader()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // The choice made here holds for the life of the object: a plain open sets fd, and read()
    // tells the two ways apart by that alone.
    bool open(const QString &path, bool plain)
    {
        if (plain) {
            // The device must not become the controlling terminal of the test process, reads must
            // not block, and child processes started later must not inherit the descriptor, which
            // would hold the device open.
            fd = ::open(path.toLocal8Bit().constData(),
                        O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        }
        port.setPortName(path);
        if (!port.open(QIODevice::ReadOnly))
            return false;
        // The parameters are set on the open port, and the chain stops at the first one refused,
        // so a port that would not take its settings counts as not opened.
        return port.setBaudRate(QSerialPort::Baud9600) && port.setDataBits(QSerialPort::Data8) &&
               port.setParity(QSerialPort::NoParity) && port.setStopBits(QSerialPort::OneStop) &&
               port.setFlowControl(QSerialPort::NoFlowControl);
    }

    // For looking at terminal settings. It is -1 when the device was opened through QSerialPort.
    int descriptor() const { return fd; }

    // What arrives within waitMs; empty if nothing did or the device is gone.
    QByteArray read(int waitMs)
    {
        if (fd < 0) {
            // Bytes that Qt has already buffered are taken first. Waiting for new ones while old
            // ones lie there could use up the whole time although there is something to return.
            if (port.bytesAvailable() > 0 || port.waitForReadyRead(waitMs))
                return port.readAll();
            return {};
        }
        pollfd p{fd, POLLIN, 0};
        // A hang-up also makes poll return a positive number. The read below then gives 0 or an
        // error, which comes out as an empty array like a timeout does.
        if (poll(&p, 1, waitMs) <= 0)
            return {};
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    }

private:
    // Stays -1 as long as the serial port is in use, which makes it the switch between the two
    // ways of reading.
    int fd = -1;
    QSerialPort port;
};

// The conditions of the fault rules at their default thresholds, as the
// packets show them, and how long each must hold before an alarm is raised.
struct RuleCondition
{
    // The name that ruleIndex searches for and that raised() puts into its message.
    const char *rule;
    // Zero stands for a rule that fires on the first packet that shows its condition. raised()
    // gives it a floor of one packet interval.
    double holdSeconds;
    // Judges a single moment. An empty optional means that no packet came at that moment, so each
    // condition has to say what silence means to it.
    std::function<bool(const std::optional<SimulatedPacket> &p)> holds;
};

// Asks the decoder's set of unmeasured values about one sensor. The temperature rules use it so
// that a sensor without a reading counts under "sensor" and not as a hot or cold one.
bool sensorUnknown(const Measurement &m, UnknownValue which)
{
    return unmeasuredValues(m)[which];
}

// The controller's clock as the decoder shows it ("9:05  3.6.2025"), read
// by hand: a year of packets is too many for QDateTime::fromString.
QDateTime controllerClockOf(const Measurement &m)
{
    // Hour, minute, day, month and year, in the order in which the text has them.
    int numbers[5] = {};
    int n = 0;
    bool inNumber = false;
    for (const QChar c : m.controllerClock) {
        if (c.isDigit()) {
            // The first digit after a non-digit opens the next number, and the limit keeps the
            // index inside the array. From "9:05  3.6.2025" come 9, 5, 3, 6 and 2025; the double
            // space opens nothing, because only digits do.
            if (!inNumber && n < 5)
                ++n;
            inNumber = true;
            // n is at least 1 here, since a digit always follows the step above. The number grows
            // digit by digit: 2, 20, 202, 2025.
            numbers[n - 1] = numbers[n - 1] * 10 + c.digitValue();
        } else {
            inNumber = false;
        }
    }
    // UTC serves as a neutral scale without daylight saving gaps. The result is a reading of a
    // clock face and not a moment in time, so compare it only with other values built in the same
    // way.
    return QDateTime(QDate(numbers[4], numbers[3], numbers[2]), QTime(numbers[0], numbers[1]),
                     Qt::UTC);
}

// A rule is known by its position in this table: ConditionRuns keeps its counters in the same
// order, and ruleIndex turns names into positions. Built on first use and shared from then on.
const QVector<RuleCondition> &ruleConditions()
{
    static const QVector<RuleCondition> rules = {
        {"heat-loss", 600,
         [](const std::optional<SimulatedPacket> &p) {
             // No packet, no evidence: in silence only the "bus" rule holds, so a silent bus
             // breaks the runs of the others.
             if (!p)
                 return false;
             const Measurement &m = p->measurement;
             // Heat can be carried off only while something moves, so the pump or the flow must be
             // on. The collector must then be at least 3 degrees below the tank: with 50.0 in the
             // tank, 47.0 holds and 47.1 does not.
             return (m.pwm > 0 || m.flow > 0) && !sensorUnknown(m, UnknownTsa) &&
                    !sensorUnknown(m, UnknownTw) && m.tsa <= m.tw - 3;
         }},
        {"no-flow", 300,
         [](const std::optional<SimulatedPacket> &p) {
             // Comparing with exact zero works because the decoded flow is a whole number of
             // tenths, so no flow arrives as 0 and not as something close to it.
             return p && p->measurement.pwm > 0 && p->measurement.flow == 0;
         }},
        {"collector-hot", 60,
         [](const std::optional<SimulatedPacket> &p) {
             // An unmeasured collector is left out, so whatever number stands in the packet for it
             // cannot pass for heat.
             return p && !sensorUnknown(p->measurement, UnknownTsa) && p->measurement.tsa >= 120;
         }},
        {"tank-hot", 60,
         [](const std::optional<SimulatedPacket> &p) {
             return p && !sensorUnknown(p->measurement, UnknownTw) && p->measurement.tw >= 90;
         }},
        {"sensor", 60,
         [](const std::optional<SimulatedPacket> &p) {
             // One unmeasured value is enough, whichever it is, so the faults of both sensors lead
             // to this rule.
             return p && unmeasuredValues(p->measurement).any();
         }},
        {"bus", 0, [](const std::optional<SimulatedPacket> &p) { return !p; }},
        {"controller", 0,
         [](const std::optional<SimulatedPacket> &p) {
             // Any code other than 0 counts. No fault kind in ruleOf leads here, so in the fault
             // tests this rule has to stay quiet.
             return p && p->measurement.errorCode != 0;
         }},
        {"clock", 3600,
         [](const std::optional<SimulatedPacket> &p) {
             if (!p)
                 return false;
             const QDateTime host = p->hostTime;
             // Takes the date and time that the host's clock shows and relabels them as UTC, as
             // controllerClockOf does. The difference is then one between two clock faces,
             // whatever zone the host is in.
             const QDateTime wall(host.date(), host.time(), Qt::UTC);
             // More than 900 seconds, ahead or behind. The controller's text has no seconds, so up
             // to 59 of the difference can come from that alone, far from the limit.
             return std::abs(controllerClockOf(p->measurement).secsTo(wall)) > 15 * 60;
         }},
    };
    return rules;
}

// How long each rule's condition has held without a break, and the longest
// such run, packet by packet.
class ConditionRuns
{
public:
    // A running value of -1 means that the condition does not hold now, which keeps it apart from
    // a run that has only just begun. The longest runs start at 0.
    explicit ConditionRuns(double packetSeconds)
        : packetSeconds(packetSeconds)
        , running(ruleConditions().size(), -1)
        , longest(ruleConditions().size(), 0)
    {
    }

    // Call it once for each packet interval, with an empty optional when nothing was sent.
    // Skipping the silent ones would join the runs on both sides of a gap and hide the silence
    // itself.
    void add(const std::optional<SimulatedPacket> &p)
    {
        for (int i = 0; i < ruleConditions().size(); ++i) {
            // One packet without the condition ends the run, and the next one starts from nothing
            // again. The longest run so far is kept.
            if (!ruleConditions().at(i).holds(p)) {
                running[i] = -1;
                continue;
            }
            // A condition seen on one packet lasts, for a rule, from that
            // packet to the next.
            running[i] = running[i] < 0 ? packetSeconds : running[i] + packetSeconds;
            // With packets 10 seconds apart, the sixth in a row brings a run to 60, which is when
            // a rule with a hold of 60 seconds counts as raised.
            longest[i] = std::max(longest[i], running[i]);
        }
    }

    // Speaks of the packet added last.
    bool holds(int rule) const { return running.at(rule) >= 0; }
    // Outlives the end of the run, so it can be asked once a simulation is over.
    double longestRun(int rule) const { return longest.at(rule); }
    // A rule whose condition held as long as its hold time, or an empty text.
    QString raised(int except = -1) const
    {
        // Reports the first raised rule in table order, by its longest run, even if that ended
        // long ago. The default of -1 for the exception matches no index and leaves none out.
        for (int i = 0; i < ruleConditions().size(); ++i) {
            // The floor of one interval matters for rules with a hold of 0. A rule that never held
            // has a longest run of 0, and 0 >= 0 would report it.
            if (i != except &&
                longest.at(i) >= std::max(ruleConditions().at(i).holdSeconds, packetSeconds))
                return QStringLiteral("%1 for %2 s")
                    .arg(QLatin1String(ruleConditions().at(i).rule))
                    .arg(longest.at(i));
        }
        return {};
    }

private:
    // The time that one packet stands for; it has to equal the step with which the simulation is
    // driven.
    double packetSeconds;
    // Seconds held up to the latest packet, or -1 while the condition does not hold.
    QVector<double> running;
    QVector<double> longest;
};

// Finds a rule by name, so tests do not depend on the order of the table. An unknown name gives
// -1.
int ruleIndex(const char *rule)
{
    for (int i = 0; i < ruleConditions().size(); ++i) {
        if (qstrcmp(ruleConditions().at(i).rule, rule) == 0)
            return i;
    }
    return -1;
}

// Tells which rule should notice a fault. Several kinds may share a rule, as the two sensors do.
int ruleOf(FaultKind kind)
{
    // There is no default branch, so a compiler that warns about switches can point out a kind
    // added later. Until it gets a case it falls through to -1.
    switch (kind) {
    case FaultKind::HeatLoss:
        return ruleIndex("heat-loss");
    case FaultKind::NoFlow:
        return ruleIndex("no-flow");
    case FaultKind::CollectorHot:
        return ruleIndex("collector-hot");
    case FaultKind::TankHot:
        return ruleIndex("tank-hot");
    case FaultKind::SensorTsa:
    case FaultKind::SensorTw:
        return ruleIndex("sensor");
    case FaultKind::Silence:
        return ruleIndex("bus");
    case FaultKind::Clock:
        return ruleIndex("clock");
    }
    // The fault test refuses a negative index before it uses it, so a kind without a rule fails
    // there and does not read outside the table.
    return -1;
}

} // namespace

// Qt Test finds the private slots by name: a slot ending in _data fills a table, and the slot
// without that ending runs once for each row. A failed check returns from the slot at once, so
// whatever has to be released must not depend on the lines after a check, unless a destructor does
// it.
class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void markerOffsets_data();
    void markerOffsets();
    void strayMarkers_data();
    void strayMarkers();
    void markerSafeFieldsMovesOnlyWhatFormsAMarker_data();
    void markerSafeFieldsMovesOnlyWhatFormsAMarker();
    void markerSafeFieldsCleansAnyPacket();

    void receiverCountsWhatTheStreamReports_data();
    void receiverCountsWhatTheStreamReports();
    void decodedValuesEqualTheModel_data();
    void decodedValuesEqualTheModel();
    void errorCodesAreCycled_data();
    void errorCodesAreCycled();
    void seedMakesTheStreamReproducible();
    void seedCorpusIsMixed();

    void modelFollowsASunnyDay();
    void weatherDependsOnTheSeedAlone();
    void totalFollowsFromSeedAndDate_data();
    void totalFollowsFromSeedAndDate();
    void aSimulatedYearIsRealistic_data();
    void aSimulatedYearIsRealistic();
    void faultMakesItsConditionOnly_data();
    void faultMakesItsConditionOnly();
    void clockFaultEndsTheDayAtTheWrongHour();
    void dayFilesReadBack_data();
    void dayFilesReadBack();
    void dayFilesNeverContinueARecording();

    // From here on real pseudo-terminals of the system are opened.
    void ptyDeliversEveryByteValue_data();
    void ptyDeliversEveryByteValue();
    void ptyWriteWaitsForASlowReader();
    void ptyReadsWhatTheSlaveWrites();
    void ptyVanishes();

    // These start the built program, whose path the build supplies as the string macro
    // VELSOR_SIM_PROGRAM. They see only what a user would: output, exit code and files.
    void programSendsOnItsPty_data();
    void programSendsOnItsPty();
    void programKeepsToTheLineRate_data();
    void programKeepsToTheLineRate();
    void programKeepsALinkToItsPty();
    void programWritesToASerialDevice();
    void programReplaysACapture();
    void programWaitsForInput();
    void programStopsThoughNobodyReads();
    void programWritesASeedCorpus();
    void programSendsAFault();
    void programWritesDayFiles();
    void programRefusesBadFaultsAndDays_data();
    void programRefusesBadFaultsAndDays();
};

void TestSimulator::markerOffsets_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QVector<int>>("offsets");

    QTest::newRow("empty") << QByteArray() << QVector<int>{};
    QTest::newRow("single first byte") << hex("fc") << QVector<int>{};
    QTest::newRow("data marker") << hex("fc3e") << QVector<int>{0};
    // The four markers back to back, FC 3E, FC 1F, 23 02 and FD 05, each found at an even offset,
    // while the pairs formed across their borders are not taken for markers.
    QTest::newRow("all four") << hex("fc3efc1f2302fd05") << QVector<int>{0, 2, 4, 6};
    // The first FC finds no partner in the second one, yet the second must still be tried as a
    // beginning. A search that jumped on by two would miss the marker at 1.
    QTest::newRow("after a repeated first byte") << hex("fcfc3e") << QVector<int>{1};
    // The right bytes in the wrong order, with zeros between the groups so that no true pair
    // arises where they meet.
    QTest::newRow("reversed pairs") << hex("3efc001ffc00022300") + hex("05fd") << QVector<int>{};
    QTest::newRow("inside values") << hex("0023020000fd0500") << QVector<int>{1, 5};
    // Pairs that are off by one in one of their bytes, such as FC 3D, 23 03 and FD 04.
    QTest::newRow("near misses") << hex("fc3dfc20230305fd04fe3e") << QVector<int>{};
}

void TestSimulator::markerOffsets()
{
    QFETCH(QByteArray, stream);
    QFETCH(QVector<int>, offsets);
    // The leading colons are needed: inside the class the plain name means this test slot, which
    // hides the function under test.
    QCOMPARE(::markerOffsets(stream), offsets);
}

void TestSimulator::strayMarkers_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QVector<int>>("starts");
    QTest::addColumn<int>("stray");

    // Two body bytes make a packet of five bytes in all, so the second copy in the rows below
    // starts at 5.
    const QByteArray good23 = encodePacket(packetKinds[2], hex("1011"));
    QTest::newRow("one packet at its start") << good23 << QVector<int>{0} << -1;
    // The same bytes as above, but without an announced start the packet's own marker is itself a
    // stray one, at 0.
    QTest::newRow("packet not announced") << good23 << QVector<int>{} << 0;
    QTest::newRow("packet announced elsewhere") << good23 << QVector<int>{1} << 0;
    QTest::newRow("two packets") << good23 + good23 << QVector<int>{0, 5} << -1;
    // The packet starts with FD 05 at 0, which is announced; the 23 02 inside its body at 3 is
    // not.
    QTest::newRow("marker in a body") << hex("fd050023020000") << QVector<int>{0} << 3;
    QTest::newRow("last body byte and next packet")
        << hex("2302000023fc3e") << QVector<int>{0, 5} << -1;
    // The packet ends in 23, and the lone 02 behind it completes a marker at 4, across the border
    // between packet and garbage.
    QTest::newRow("garbage ends in half a marker")
        << hex("2302000023") + hex("02") << QVector<int>{0} << 4;
    // The list of starts is a set as far as the result goes; its order must not matter.
    QTest::newRow("starts out of order") << good23 + good23 << QVector<int>{5, 0} << -1;
}

void TestSimulator::strayMarkers()
{
    QFETCH(QByteArray, stream);
    QFETCH(QVector<int>, starts);
    QFETCH(int, stray);
    QCOMPARE(firstStrayMarker(stream, starts), stray);
    // The yes-or-no form has to agree with the form that gives a position, where -1 means none. A
    // marker at 0 is a stray one too, hence the comparison with >= 0.
    QCOMPARE(hasStrayMarker(stream, starts), stray >= 0);
}

void TestSimulator::markerSafeFieldsMovesOnlyWhatFormsAMarker_data()
{
    QTest::addColumn<DataFields>("fields");
    QTest::addColumn<FieldMoves>("allowedMoves"); // field -> largest allowed change
    // How many corrections markerSafeFields should report. Zero also tells the test that the row's
    // packet holds no marker to begin with.
    QTest::addColumn<int>("nudges");

    // A plausible packet that holds no marker, as the first row checks. The other rows change only
    // what they need, so a marker in them comes from that change.
    DataFields plain;
    plain.tsa = 452;
    plain.tw = 388;
    plain.tsv = 441;
    plain.tam = 183;
    plain.tse = 362;
    plain.flow = 34;
    plain.pwm = 57;
    plain.hour = 13;
    plain.minute = 7;
    plain.day = 21;
    plain.month = 6;
    plain.year = 25;
    plain.energyDay = 9;
    plain.energyTotal = 12873;

    QTest::newRow("clean packet") << plain << FieldMoves{} << 0;

    DataFields f = plain;
    // 547 is hex 0223 and goes out low byte first, which makes 23 02. One step in either direction
    // changes the low byte and breaks the pair.
    f.tsa = 547; // 23 02
    QTest::newRow("tsa 54.7") << f << FieldMoves{{QStringLiteral("tsa"), 1}} << 1;
    f = plain;
    f.tsa = 1533; // FD 05
    QTest::newRow("tsa 153.3") << f << FieldMoves{{QStringLiteral("tsa"), 1}} << 1;
    f = plain;
    f.tw = 547;
    QTest::newRow("tw 54.7") << f << FieldMoves{{QStringLiteral("tw"), 1}} << 1;
    f = plain;
    f.tse = 547;
    // Two markers apart from each other, so two corrections are expected, one in each field.
    f.flow = 1533;
    QTest::newRow("tse and flow") << f
                                  << FieldMoves{{QStringLiteral("tse"), 1},
                                                {QStringLiteral("flow"), 1}}
                                  << 2;
    f = plain;
    // -1020 is hex FC04, sent as 04 FC, and 318 is hex 013E, sent as 3E 01. Neither value holds a
    // marker, but the neighbours form FC 3E where they meet. The row expects the second of them to
    // give way.
    f.tsa = -1020; // high byte FC
    f.tw = 318;    // low byte 3E
    QTest::newRow("across two fields") << f << FieldMoves{{QStringLiteral("tw"), 1}} << 1;
    f = plain;
    // -1000 is hex FC18, so its high byte FC comes right before the pump byte 1F.
    f.flow = -1000; // high byte FC
    f.pwm = 0x1F;
    QTest::newRow("flow then pwm") << f << FieldMoves{{QStringLiteral("pwm"), 1}} << 1;
    f = plain;
    f.minute = 35; // 23, then day 02
    // The day has to stay as it is, so the minute is what moves, by one.
    f.day = 2;
    QTest::newRow("minute 35 on the 2nd") << f << FieldMoves{{QStringLiteral("minute"), 1}} << 1;
    f = plain;
    f.energyDay = 547;
    QTest::newRow("energy of the day") << f << FieldMoves{{QStringLiteral("energyDay"), 1}} << 1;
    f = plain;
    f.energyTotal = 0x0223;
    QTest::newRow("total, low bytes") << f << FieldMoves{{QStringLiteral("energyTotal"), 1}} << 1;
    f = plain;
    // Here a step of 1 would change only the lowest byte, 11, and leave 23 02 standing. The marker
    // lies in the upper half, so the allowed move is hex 10000, which changes the 23.
    f.energyTotal = 0x02230011; // bytes 11 00 23 02
    QTest::newRow("total, high bytes")
        << f << FieldMoves{{QStringLiteral("energyTotal"), 0x10000}} << 1;
    f = plain;
    f.errorCode = 0xFD; // followed by a free zero byte: no marker
    f.hour = 23;
    QTest::newRow("error code and hour stay") << f << FieldMoves{} << 0;
}

void TestSimulator::markerSafeFieldsMovesOnlyWhatFormsAMarker()
{
    QFETCH(DataFields, fields);
    QFETCH(FieldMoves, allowedMoves);
    QFETCH(int, nudges);

    // Checks the row itself first: the untouched packet must hold a stray marker exactly when
    // corrections are expected.
    QCOMPARE(hasStrayMarker(encodeDataPacket(fields), {0}), nudges > 0);

    // Starts at a value that no count can have, so a function that left it unwritten would be
    // noticed.
    int made = -1;
    const DataFields safe = markerSafeFields(fields, &made);
    const QByteArray packet = encodeDataPacket(safe);
    QCOMPARE(firstStrayMarker(packet, {0}), -1);
    QCOMPARE(made, nudges);

    for (const QString &name : fieldNames) {
        const qint64 moved = std::abs(fieldValue(safe, name) - fieldValue(fields, name));
        // A field that the row does not list has an allowed move of 0, so this one line also
        // checks that the other fields stayed the same.
        QVERIFY2(moved <= allowedMoves.value(name, 0),
                 qPrintable(QStringLiteral("%1 moved by %2").arg(name).arg(moved)));
        // The limit alone would accept a listed field that did not move, and the row would then
        // prove less than it says.
        if (allowedMoves.contains(name))
            QVERIFY2(moved > 0, qPrintable(name + QStringLiteral(" should have moved")));
    }

    const Received r = receive(packet);
    QCOMPARE(r.dataOk, quint64(1));
    QCOMPARE(r.dataBad, quint64(0));
    // value(0) gives an empty array if nothing arrived, where at(0) would stop the test program.
    const std::optional<Measurement> m = decodeMeasurement(r.dataBodies.value(0));
    QVERIFY(m);
    // The fields hold tenths, the decoded measurement whole degrees.
    QCOMPARE(m->tsa, safe.tsa / 10.0);
    QCOMPARE(m->energyTotal, safe.energyTotal);
}

void TestSimulator::markerSafeFieldsCleansAnyPacket()
{
    // Bytes drawn mostly from the markers' own bytes, so that most packets
    // hold markers somewhere.
    static const quint8 alphabet[] = {0x02, 0x05, 0x1F, 0x23, 0x3E, 0xFC, 0xFD, 0x00};
    // A fixed seed, so a packet that fails comes again on the next run.
    QRandomGenerator random(99);
    const auto byte = [&]() -> quint8 {
        // Nine equally likely draws: eight pick a byte of the alphabet, the ninth any byte value.
        const quint32 pick = random.bounded(9);
        return pick < 8 ? alphabet[pick] : quint8(random.bounded(256));
    };
    const auto int16 = [&]() { return qint16(quint16(byte() | (byte() << 8))); };

    int needed = 0;
    for (int i = 0; i < 20000; ++i) {
        DataFields f;
        f.tsa = int16();
        f.tw = int16();
        f.tsv = int16();
        f.tam = int16();
        f.tse = int16();
        f.flow = int16();
        f.pwm = byte();
        f.errorCode = byte();
        f.hour = quint8(random.bounded(24));
        // Half of the packets get minute 35 and half get day 2, so about a quarter carry 23 02 in
        // their clock, the one place where the minute must give way.
        f.minute = random.bounded(2) ? 35 : quint8(random.bounded(60));
        f.day = random.bounded(2) ? 2 : quint8(1 + random.bounded(31));
        f.month = quint8(1 + random.bounded(12));
        f.year = quint8(random.bounded(100));
        f.energyDay = int16();
        f.energyTotal = qint32(quint32(byte()) | quint32(byte()) << 8 | quint32(byte()) << 16 |
                               quint32(byte()) << 24);

        const DataFields safe = markerSafeFields(f);
        const QByteArray packet = encodeDataPacket(safe);
        // Counts the packets that held a marker before the correction, for the check after the
        // loop.
        if (hasStrayMarker(encodeDataPacket(f), {0}))
            ++needed;
        QVERIFY2(!hasStrayMarker(packet, {0}), packet.toHex().constData());
        // These five must never be altered: a changed hour, date or error code would say something
        // else, while a value off by its smallest step says nearly the same.
        QCOMPARE(safe.hour, f.hour);
        QCOMPARE(safe.day, f.day);
        QCOMPARE(safe.month, f.month);
        QCOMPARE(safe.year, f.year);
        QCOMPARE(safe.errorCode, f.errorCode);
        // The minute may move but must remain one that a clock can show.
        QVERIFY(safe.minute < 60);
    }
    // Guards the test against proving nothing: if the drawn packets held few markers, the loop
    // would pass without the correction having had work to do.
    QVERIFY2(needed > 5000, "the drawn packets should mostly hold markers");
}

void TestSimulator::receiverCountsWhatTheStreamReports_data()
{
    QTest::addColumn<quint32>("seed");
    // The three shares set how often a chunk also carries a packet of another kind, has its data
    // packet corrupted, or contains garbage.
    QTest::addColumn<double>("other");
    QTest::addColumn<double>("corrupt");
    QTest::addColumn<double>("garbage");
    QTest::addColumn<double>("secondsPerChunk");
    QTest::addColumn<int>("chunks");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<bool>("valuesHoldMarkers"); // every data packet's values hold a marker pair

    const QDateTime morning = ControllerModel::defaultStart();
    // The baseline row, with neither corruption nor garbage.
    QTest::newRow("plain") << 1u << 0.3 << 0.0 << 0.0 << 1.0 << 300 << morning << false;
    QTest::newRow("corrupt and garbage")
        << 2u << 0.5 << 0.3 << 0.4 << 5.0 << 2000 << morning << false;
    QTest::newRow("everything, fast days")
        << 3u << 1.0 << 0.5 << 1.0 << 120.0 << 2000 << morning << false;
    QTest::newRow("garbage only") << 4u << 0.0 << 0.0 << 1.0 << 30.0 << 2000 << morning << false;
    QTest::newRow("all bad") << 5u << 0.7 << 1.0 << 0.5 << 60.0 << 1000 << morning << false;
    QTest::newRow("seed 6") << 6u << 0.5 << 0.2 << 0.2 << 45.0 << 4000 << morning << false;
    // A corrupted byte rarely meets a neighbour that completes a marker; it
    // takes many packets to see it happen.
    QTest::newRow("many corruptions")
        << 8u << 0.0 << 1.0 << 0.0 << 20.0 << 100000 << morning << false;
    // Minute 35 on the 2nd of the month goes out as 23 02, in every packet of
    // that minute.
    const QDateTime minute35 = QDateTime(QDate(2025, 7, 2), QTime(10, 35), Qt::UTC);
    QTest::newRow("clock at 23 02, everything")
        << 9u << 1.0 << 0.4 << 1.0 << 0.1 << 500 << minute35 << true;
    QTest::newRow("clock at 23 02, mostly bad")
        << 10u << 0.5 << 0.8 << 0.5 << 0.1 << 500 << minute35 << true;
}

void TestSimulator::receiverCountsWhatTheStreamReports()
{
    QFETCH(quint32, seed);
    QFETCH(double, other);
    QFETCH(double, corrupt);
    QFETCH(double, garbage);
    QFETCH(double, secondsPerChunk);
    QFETCH(int, chunks);
    QFETCH(QDateTime, start);
    QFETCH(bool, valuesHoldMarkers);

    BusStreamOptions o;
    o.seed = seed;
    o.otherShare = other;
    o.corruptShare = corrupt;
    o.garbageShare = garbage;
    o.start = start;
    BusStream stream(o);
    // Everything below is checked against this one stretch: first where markers lie, then the
    // counts, then the order and content.
    const Generated g = generate(stream, chunks, secondsPerChunk);

    // Markers lie only at packet starts and inside the bodies of good packets.
    QVector<int> goodBodies; // offsets of their first and last body bytes
    // Counted here and compared at the end, for the rows in which every good data packet is meant
    // to carry a marker among its values.
    int dataWithMarkers = 0;
    int offset = 0;
    for (const StreamChunk &chunk : g.chunks) {
        for (const StreamPiece &piece : chunk.pieces) {
            const bool good =
                piece.kind == StreamPiece::DataGood || piece.kind == StreamPiece::Other;
            // Skips the two marker bytes at the front. The end of a piece lies one past its last
            // byte, so a packet from 100 to 165 is stored as the pair 102 and 164.
            if (good)
                goodBodies << offset + piece.begin + 2 << offset + piece.end - 1;
            if (piece.kind == StreamPiece::DataGood &&
                !::markerOffsets(chunk.bytes.mid(piece.begin + 2, dataBodyLength)).isEmpty())
                ++dataWithMarkers;
        }
        // Piece positions start again at 0 in each chunk; the running sum turns them into
        // positions in the stream.
        offset += chunk.bytes.size();
    }
    const auto insideGoodBody = [&](int marker) {
        for (int i = 0; i < goodBodies.size(); i += 2) {
            // Both bytes of the marker must lie within the same body. With a body from 102 to 164,
            // a marker at 163 is inside, while one at 164 would reach into whatever follows.
            if (marker >= goodBodies.at(i) && marker + 1 <= goodBodies.at(i + 1))
                return true;
        }
        return false;
    };
    for (const int marker : ::markerOffsets(g.bytes)) {
        if (!g.packetStarts.contains(marker))
            QVERIFY2(insideGoodBody(marker), qPrintable(QString::number(marker)));
    }

    const StreamCounts &c = stream.counts();
    // Each chunk carries exactly one data packet, good or corrupted, whatever else is in it.
    QCOMPARE(c.dataGood + c.dataBad, quint64(chunks));
    QCOMPARE(c.bytes, quint64(g.bytes.size()));
    if (corrupt > 0)
        QVERIFY(c.dataBad > 0);
    if (other > 0)
        QVERIFY(c.other > 0);

    // The row's seed also picks the piece sizes, so the rows cut their streams differently.
    const Received r = receive(g.bytes, seed);
    // The central promise: the counts that the simulator reports are those that a real receiver
    // arrives at, with corrupted packets counted as bad and none of them lost.
    QCOMPARE(r.dataOk, c.dataGood);
    QCOMPARE(r.dataBad, c.dataBad);
    QCOMPARE(quint64(r.otherMarkers.size()), c.other);

    // Same packets in the same order, not only the same numbers.
    QVector<quint16> sentOther;
    QVector<QByteArray> sentGoodBodies;
    for (const StreamChunk &chunk : g.chunks) {
        for (const StreamPiece &piece : chunk.pieces) {
            if (piece.kind == StreamPiece::Other)
                sentOther.append(piece.marker);
            // Only good bodies are collected, because the receiver hands over no others. A
            // corrupted packet that slipped through would make the lists differ.
            if (piece.kind == StreamPiece::DataGood)
                sentGoodBodies.append(chunk.bytes.mid(piece.begin + 2, dataBodyLength));
            if (piece.kind == StreamPiece::Garbage) {
                // Garbage must not end on a byte that can begin a marker, or it could pair with
                // whatever comes after it.
                const auto last = quint8(chunk.bytes.at(piece.end - 1));
                QVERIFY(!isMarkerFirstByte(last));
            }
        }
    }
    QCOMPARE(r.otherMarkers, sentOther);
    QCOMPARE(r.dataBodies, sentGoodBodies);
    // Makes sure that these rows test what they are for: each good data packet did hold a marker
    // in its body and was received all the same.
    if (valuesHoldMarkers)
        QCOMPARE(quint64(dataWithMarkers), c.dataGood);
}

void TestSimulator::decodedValuesEqualTheModel_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<double>("secondsPerChunk");
    QTest::addColumn<QDateTime>("start");

    const QDateTime morning = ControllerModel::defaultStart();
    QTest::newRow("morning, real time") << 11u << 1.0 << morning;
    QTest::newRow("a day in minutes") << 12u << 60.0 << morning;
    // 1500 steps of 30 seconds last 12.5 hours, so the clock passes midnight and the year turns
    // from 2030 to 2031.
    QTest::newRow("new year's eve")
        << 13u << 30.0 << QDateTime(QDate(2030, 12, 31), QTime(22, 0), Qt::UTC);
    QTest::newRow("several days") << 14u << 300.0 << morning;
    // Every packet of this minute holds 23 02 in its clock.
    QTest::newRow("minute 35 on the 2nd")
        << 15u << 0.02 << QDateTime(QDate(2025, 8, 2), QTime(13, 35), Qt::UTC);
}

void TestSimulator::decodedValuesEqualTheModel()
{
    QFETCH(quint32, seed);
    QFETCH(double, secondsPerChunk);
    QFETCH(QDateTime, start);

    BusStreamOptions o;
    o.seed = seed;
    o.otherShare = 0.5;
    o.garbageShare = 0.3;
    o.corruptShare = 0.1;
    o.start = start;
    BusStream stream(o);
    const Generated g = generate(stream, 1500, secondsPerChunk);
    const Received r = receive(g.bytes, seed);

    // Every good packet reaches the receiver with the model's values, rounded
    // to the wire's units, also where their bytes form a marker.
    int next = 0;
    for (const StreamChunk &chunk : g.chunks) {
        // The data packet comes first in its chunk. Corrupted ones are passed over because the
        // receiver delivers no body for them, so next moves on only for good ones.
        if (chunk.pieces.first().kind != StreamPiece::DataGood)
            continue;
        // Fails with a message when the receiver got fewer bodies than were sent; reading past the
        // end would stop the whole program.
        QVERIFY(next < r.dataBodies.size());
        const std::optional<Measurement> m = decodeMeasurement(r.dataBodies.at(next++));
        QVERIFY(m);
        const ModelReadings &want = chunk.readings;
        // The wire carries tenths, so rounding moves a value by at most half of one: 45.27 arrives
        // as 45.3. The tiny extra absorbs the inexactness of binary fractions in a value that lies
        // right on the limit.
        const double tolerance = 0.05 + 1e-9;
        QVERIFY2(std::abs(m->tsa - want.tsa) <= tolerance, qPrintable(QString::number(m->tsa)));
        QVERIFY(std::abs(m->tw - want.tw) <= tolerance);
        QVERIFY(std::abs(m->tsv - want.tsv) <= tolerance);
        QVERIFY(std::abs(m->tam - want.tam) <= tolerance);
        QVERIFY(std::abs(m->tse - want.tse) <= tolerance);
        QVERIFY(std::abs(m->flow - want.flow) <= tolerance);
        // Pump speed and energy travel as whole numbers, so they must match exactly.
        QCOMPARE(m->pwm, want.pwm);
        QCOMPARE(m->energyDay, want.energyDay);
        QCOMPARE(m->energyTotal, want.energyTotal);
        QCOMPARE(m->errorCode, 0);
        QCOMPARE(m->controllerClock, clockText(want.clock));
        // Compares with the integers that were put on the wire as well, which shows the decoder's
        // scaling free from the rounding of the model's values.
        QCOMPARE(m->tsa, chunk.data.tsa / 10.0);
        QCOMPARE(m->flow, chunk.data.flow / 10.0);
    }
    // No body may be left over: a surplus one would be something that the receiver made up.
    QCOMPARE(next, r.dataBodies.size());
}

void TestSimulator::errorCodesAreCycled_data()
{
    QTest::addColumn<QVector<int>>("codes");
    // How many data packets in a row carry the same code before the next one takes its turn.
    QTest::addColumn<int>("hold");
    QTest::addColumn<QVector<int>>("expected");

    QTest::newRow("one code") << QVector<int>{3} << 10 << QVector<int>{3, 3, 3, 3, 3};
    QTest::newRow("cycle, one each")
        << QVector<int>{0, 3, 0xFD} << 1 << QVector<int>{0, 3, 0xFD, 0, 3, 0xFD, 0};
    // Three packets with 7, three with hex 23, then 7 again: after the last code the cycle begins
    // anew.
    QTest::newRow("cycle, held") << QVector<int>{7, 0x23} << 3
                                 << QVector<int>{7, 7, 7, 0x23, 0x23, 0x23, 7, 7};
    // Without codes the controller reports 0, no error.
    QTest::newRow("no codes") << QVector<int>{} << 1 << QVector<int>{0, 0, 0};
}

void TestSimulator::errorCodesAreCycled()
{
    QFETCH(QVector<int>, codes);
    QFETCH(int, hold);
    QFETCH(QVector<int>, expected);

    BusStreamOptions o;
    o.errorCodes = codes;
    o.errorHold = hold;
    // Each data packet is accompanied by a packet of another kind, which must not move the cycle
    // on.
    o.otherShare = 1.0;
    BusStream stream(o);
    const Generated g = generate(stream, expected.size(), 10);
    const Received r = receive(g.bytes);
    // Checked before the loop, which reads as many bodies as there are expected codes.
    QCOMPARE(r.dataBodies.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const std::optional<Measurement> m = decodeMeasurement(r.dataBodies.at(i));
        QVERIFY(m);
        QCOMPARE(m->errorCode, expected.at(i));
        // The status text must be the one that belongs to the code, so code and text cannot drift
        // apart.
        QCOMPARE(m->status, statusText(expected.at(i)));
    }
}

void TestSimulator::seedMakesTheStreamReproducible()
{
    BusStreamOptions o;
    o.otherShare = 0.5;
    o.corruptShare = 0.3;
    o.garbageShare = 0.5;
    o.seed = 42;
    BusStream a(o);
    BusStream b(o);
    o.seed = 43;
    BusStream c(o);
    const QByteArray first = generate(a, 200, 20).bytes;
    // Two streams built from the same options must agree in every byte, and a different seed must
    // change something. All three kinds of disturbance are on, so their random draws are covered
    // too.
    QCOMPARE(generate(b, 200, 20).bytes, first);
    QVERIFY(generate(c, 200, 20).bytes != first);
}

void TestSimulator::seedCorpusIsMixed()
{
    const QVector<QByteArray> corpus = makeSeedCorpus(40, 5);
    QCOMPARE(corpus.size(), 40);
    // Size and seed settle the corpus completely, so it can be made again when needed.
    QCOMPARE(makeSeedCorpus(40, 5), corpus);
    quint64 ok = 0, bad = 0, other = 0;
    QSet<QByteArray> distinct;
    for (const QByteArray &file : corpus) {
        QVERIFY(!file.isEmpty());
        distinct.insert(file);
        // The sums run over the whole corpus: a single file need not hold all kinds of packet, but
        // the files together must.
        const Received r = receive(file);
        ok += r.dataOk;
        bad += r.dataBad;
        other += quint64(r.otherMarkers.size());
    }
    // A set drops duplicates, so equal sizes mean that no two files are the same.
    QCOMPARE(distinct.size(), corpus.size());
    QVERIFY(ok > 0);
    QVERIFY(bad > 0);
    QVERIFY(other > 0);
}

void TestSimulator::modelFollowsASunnyDay()
{
    const QDateTime midnight(QDate(2025, 6, 21), QTime(0, 0), Qt::UTC);
    // Clear sky from midnight on, so the sun's course is not blurred by clouds and the comparisons
    // between hours below have a firm basis.
    ControllerModel model(ModelOptions{7, midnight, true, {}});
    QCOMPARE(model.readings().clock, midnight);

    struct Sample
    {
        ModelReadings r;
        double hour;
    };
    QVector<Sample> day;
    // Two days in steps of a minute: the second night is needed to see whether the tank keeps its
    // heat.
    for (int minute = 1; minute <= 2 * 24 * 60; ++minute) {
        model.advance(60);
        const ModelReadings &r = model.readings();
        QCOMPARE(r.clock, midnight.addSecs(60LL * minute));
        // Hours since the start, so minute 90 is stored as 1.5.
        day.append({r, minute / 60.0});

        // The pump is either off or between 30 and 100 percent; it does not run slower than 30.
        QVERIFY(r.pwm == 0 || (r.pwm >= 30 && r.pwm <= 100));
        QCOMPARE(r.flow == 0.0, r.pwm == 0);
        QVERIFY(r.flow <= ControllerModel::maxFlow + 0.2);
        QVERIFY(r.tw < ControllerModel::tankLimit + 2);
    }

    // The first sample is minute 1, hence the -1: at(3) reads index 179, which is minute 180. Hour
    // 0 has no sample, and hours beyond 24 reach into the second day.
    const auto at = [&](double hour) { return day.at(qRound(hour * 60) - 1).r; };
    // Night: collector near the air, below the tank, pump off.
    QVERIFY(at(3).tsa < at(3).tw);
    QVERIFY(std::abs(at(3).tsa - at(3).tam) < 3);
    QCOMPARE(at(3).pwm, 0);
    // The collector warms in the morning sun and is hottest around midday.
    QVERIFY(at(12).tsa > at(7).tsa + 20);
    QVERIFY(at(12).tsa > at(12).tw);
    QVERIFY(at(12).tsa > at(21).tsa + 20);
    // The outside air is warmer in the afternoon than before dawn.
    QVERIFY(at(15).tam > at(5).tam + 8);
    // The tank warms up over the day, gives hot water in the evening and
    // keeps the rest overnight.
    QVERIFY(at(17).tw > at(8).tw + 15);
    QVERIFY(at(22).tw < at(17).tw - 8);
    QVERIFY(at(24 + 5).tw > at(22).tw - 3);
    // When the pump runs, the flow line is warmer than the return line.
    QVERIFY(at(12).pwm > 0);
    QVERIFY(at(12).tsv > at(12).tse);

    // The pump modulates rather than only switching.
    QSet<int> pwmValues;
    for (const Sample &s : day)
        pwmValues.insert(s.r.pwm);
    QVERIFY2(pwmValues.size() > 10, qPrintable(QString::number(pwmValues.size())));
    int running = 0, partial = 0, switches = 0;
    for (int i = 1; i < day.size(); ++i) {
        const int pwm = day.at(i).r.pwm;
        // Each comparison adds 1 or 0. A switch is counted when the pump's state differs from the
        // minute before, in either direction.
        running += pwm > 0;
        partial += pwm > 30 && pwm < 100;
        switches += (pwm > 0) != (day.at(i - 1).r.pwm > 0);
    }
    // Mostly below full speed, and the hysteresis keeps the pump from
    // chattering: a few switches a day, not one every few minutes.
    QVERIFY2(partial >= running * 8 / 10,
             qPrintable(QStringLiteral("%1 of %2").arg(partial).arg(running)));
    // At most 20 switches a day over the two days.
    QVERIFY2(switches <= 2 * 20, qPrintable(QString::number(switches)));

    // Energy: the day's count rises until midnight and starts again at 0; the
    // total never falls and rises by the day's amount.
    for (int i = 1; i < day.size(); ++i) {
        const ModelReadings &prev = day.at(i - 1).r;
        const ModelReadings &now = day.at(i).r;
        QVERIFY(now.energyTotal >= prev.energyTotal);
        // Two samples of the same date must not show a falling count, and the first sample of a
        // new date must show 0.
        if (now.clock.date() == prev.clock.date())
            QVERIFY(now.energyDay >= prev.energyDay);
        else
            QCOMPARE(now.energyDay, 0);
    }
    // One minute before 24 reads minute 1439, the last sample before midnight; the next one
    // already shows the new day's 0.
    const ModelReadings endOfDay = at(24 - 1.0 / 60);
    QVERIFY(endOfDay.energyDay >= 5);
    // Both numbers are whole and drop their fractions separately, so the total's rise may differ
    // from the day's count by 1.
    QVERIFY(std::abs((at(24).energyTotal - at(1.0 / 60).energyTotal) - endOfDay.energyDay) <= 1);
}

void TestSimulator::totalFollowsFromSeedAndDate_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<int>("days");
    QTest::addColumn<bool>("sunny");

    const auto at = [](int y, int m, int d) {
        return QDateTime(QDate(y, m, d), QTime(0, 0), Qt::UTC);
    };
    QTest::newRow("a sunny summer week") << 1U << at(2025, 6, 21) << 7 << true;
    QTest::newRow("the sample days of the web page") << 1U << at(2026, 12, 4) << 30 << false;
    QTest::newRow("spring, another seed") << 7U << at(2026, 4, 1) << 10 << false;
    QTest::newRow("over the new year") << 3U << at(2025, 12, 27) << 9 << true;
    QTest::newRow("the plant's first days") << 12U << at(2020, 1, 1) << 3 << true;
}

// A run started on a day shows the total that any other run started that day
// shows, and a run through days, as --days writes them, never ends above what
// a run started on a later day shows: the tile of a live run never falls
// below the last day file's.
void TestSimulator::totalFollowsFromSeedAndDate()
{
    QFETCH(quint32, seed);
    QFETCH(QDateTime, start);
    QFETCH(int, days);
    QFETCH(bool, sunny);

    // Runs through all the days, the way the day files are written.
    ControllerModel through(ModelOptions{seed, start, sunny, {}});
    const qint32 first = through.readings().energyTotal;
    // Starts nine hours later on the same date, and still begins with the same total: the starting
    // value depends on the date and not on the hour.
    ControllerModel laterThatDay(ModelOptions{seed, start.addSecs(9 * 3600), sunny, {}});
    QCOMPARE(laterThatDay.readings().energyTotal, first);
    // Stops one second short of midnight, which is the last total that the final day can show.
    through.advance(days * 86400.0 - 1);
    const qint32 last = through.readings().energyTotal;
    // The run must have gained something, or the comparisons below would say little.
    QVERIFY2(last > first, qPrintable(QStringLiteral("%1 → %2").arg(first).arg(last)));

    // Starts right after the last day ends, a day and ten minutes after that, and forty days after
    // at 6:40.
    for (const int after : {0, 1, 40}) {
        const QDateTime later = start.addDays(days + after).addSecs(after * 600);
        const qint32 live =
            ControllerModel(ModelOptions{seed, later, sunny, {}}).readings().energyTotal;
        QVERIFY2(live >= last,
                 qPrintable(
                     QStringLiteral("%1 days after: %2 below %3").arg(after).arg(live).arg(last)));
    }
    // Another seed starts elsewhere.
    QVERIFY(ControllerModel(ModelOptions{seed + 1, start, sunny, {}}).readings().energyTotal !=
            first);
}

void TestSimulator::weatherDependsOnTheSeedAlone()
{
    // The same seed gives the same weather at any moment, whichever way it is
    // asked; another seed gives another.
    const Weather a(5);
    const Weather b(5);
    const Weather other(6);
    // Weather is asked by seconds since the epoch, so a moment has the same weather however a run
    // got there.
    const double from =
        double(QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch()) / 1000.0;
    int differences = 0;
    // Seven moments a day over a year, some 2555 in all, so that nights, days and seasons are all
    // touched.
    for (double t = from; t < from + 365 * 86400.0; t += 86400.0 / 7) {
        QCOMPARE(a.air(t), b.air(t));
        QCOMPARE(a.irradiance(t), b.irradiance(t));
        differences += a.air(t) != other.air(t);
    }
    // Air temperatures of two seeds may agree by chance now and then, so a clear majority is not
    // demanded, only more than 1000 differences.
    QVERIFY2(differences > 1000, qPrintable(QString::number(differences)));

    // A model stepped once an hour meets the weather a model stepped every
    // second meets: the air it reads differs by no more than its noise.
    SimulationOptions o;
    o.seed = 5;
    o.start = QDateTime(QDate(2025, 4, 2), QTime(0, 0), Qt::UTC);
    Simulation coarse(o);
    Simulation fine(o);
    for (int hour = 1; hour <= 48; ++hour) {
        // One step of an hour against 3600 steps of a second. Weather that was built up from step
        // to step would drift apart between the two.
        coarse.advance(3600);
        for (int second = 0; second < 3600; ++second)
            fine.advance(1);
        // Both must have reached the same moment, or the temperatures would not be comparable.
        QCOMPARE(fine.hostTime(), coarse.hostTime());
        QVERIFY(std::abs(fine.model().readings().tam - coarse.model().readings().tam) <= 0.41);
    }
}

void TestSimulator::aSimulatedYearIsRealistic_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::newRow("seed 1") << 1u;
    QTest::newRow("seed 2") << 2u;
}

// A normal year, a packet a minute: seasons, frosty winter nights, sunny and
// cloudy days, a pump that follows the sun, energy that counts and starts
// again at midnight, and nothing that a fault rule with its default
// thresholds would take for a fault.
void TestSimulator::aSimulatedYearIsRealistic()
{
    QFETCH(quint32, seed);
    // One packet a minute keeps a whole year affordable. The same value goes to ConditionRuns,
    // which needs it to measure time.
    const double packetSeconds = 60;
    SimulationOptions o;
    o.seed = seed;
    o.start = QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
    Simulation sim(o);

    struct Day
    {
        // The limits start beyond any temperature, so a day's first packet sets both of them.
        double tamMin = 1e9;
        double tamMax = -1e9;
        double tamSum = 0;
        int packets = 0;
        int energy = 0; // the day's count at its last packet
        int month = 0;
    };
    // 2025 is not a leap year. The index is the number of days since 1 January.
    QVector<Day> days(365);
    ConditionRuns runs(packetSeconds);
    double tsaMax = -1e9, twMax = -1e9, twMin = 1e9;
    QSet<int> pwmValues;
    std::optional<Measurement> previous;
    qint64 firstTotal = -1, lastTotal = 0;

    for (int i = 1; i <= 365 * 24 * 60; ++i) {
        const std::optional<SimulatedPacket> p = sim.step(packetSeconds);
        // No fault is set, so a packet must come at each step, and the dereferences below rely on
        // that.
        QVERIFY(p);
        runs.add(p);
        const Measurement &m = p->measurement;
        const int dayIndex = int(o.start.date().daysTo(p->hostTime.date()));
        // A packet stamped on 1 January 2026 would have index 365, one past the end; the year is
        // over then.
        if (dayIndex >= days.size())
            break;
        Day &d = days[dayIndex];
        d.tamMin = std::min(d.tamMin, m.tam);
        d.tamMax = std::max(d.tamMax, m.tam);
        d.tamSum += m.tam;
        ++d.packets;
        d.month = p->hostTime.date().month();
        // Overwritten by each packet, so the day's final count remains.
        d.energy = m.energyDay;
        tsaMax = std::max(tsaMax, m.tsa);
        twMax = std::max(twMax, m.tw);
        twMin = std::min(twMin, m.tw);
        pwmValues.insert(m.pwm);
        // -1 marks that no total has been seen yet.
        if (firstTotal < 0)
            firstTotal = m.energyTotal;
        lastTotal = m.energyTotal;

        QVERIFY2(m.pwm == 0 || (m.pwm >= 30 && m.pwm <= 100), qPrintable(QString::number(m.pwm)));
        QCOMPARE(m.flow == 0.0, m.pwm == 0);
        // The flow follows the pump speed in proportion: at 50 percent it must be half of the
        // maximum, give or take 0.2.
        QVERIFY2(std::abs(m.flow - ControllerModel::maxFlow * m.pwm / 100.0) <= 0.2,
                 qPrintable(QStringLiteral("flow %1 at %2 %").arg(m.flow).arg(m.pwm)));
        // The first packet of the year has none before it to compare with.
        if (previous) {
            QVERIFY(m.energyTotal >= previous->energyTotal);
            // Applies to packets stamped up to 00:01:00. In the dark nothing is gained, so the new
            // day's count still stands at 0.
            if (p->hostTime.time() < QTime(0, 1, 1))
                QCOMPARE(m.energyDay, 0); // the first packet of a day
            else
                QVERIFY(m.energyDay >= previous->energyDay);
        }
        previous = m;
    }

    // A normal year must not raise a single rule. If it fails, the message names the rule and how
    // long it held.
    QVERIFY2(runs.raised().isEmpty(), qPrintable(runs.raised()));
    QVERIFY2(tsaMax < 115, qPrintable(QString::number(tsaMax)));
    QVERIFY2(twMax < 86 && twMin > 30,
             qPrintable(QStringLiteral("tank %1 to %2").arg(twMin).arg(twMax)));
    // More than 30 different speeds show that the pump is regulated all year and not just
    // switched.
    QVERIFY2(pwmValues.size() > 30, qPrintable(QString::number(pwmValues.size())));

    // Applies a function to each day of the given months and returns the sum along with the number
    // of days. With a function that gives 1 or 0 the sum is a count of days, with the energy it is
    // a yield.
    const auto monthly = [&](std::initializer_list<int> months, auto value) {
        double sum = 0;
        int count = 0;
        for (const Day &d : days) {
            if (std::find(months.begin(), months.end(), d.month) != months.end()) {
                sum += value(d);
                ++count;
            }
        }
        return std::make_pair(sum, count);
    };
    const auto meanAir = [&](std::initializer_list<int> months) {
        // The mean of the daily means. Each day had its packets, so the division is by more than
        // zero.
        const auto [sum, count] =
            monthly(months, [](const Day &d) { return d.tamSum / d.packets; });
        return sum / count;
    };
    const double january = meanAir({1});
    const double july = meanAir({7});
    QVERIFY2(january > -6 && january < 4, qPrintable(QString::number(january)));
    QVERIFY2(july > 14 && july < 24, qPrintable(QString::number(july)));

    // Winter nights below zero, most of them; none in summer; warm summer
    // afternoons.
    const auto frosty = monthly({12, 1, 2}, [](const Day &d) { return d.tamMin < 0 ? 1 : 0; });
    // December, January and February have 90 days here, so at least 30 of them must go below zero.
    QVERIFY2(frosty.first >= frosty.second / 3,
             qPrintable(QStringLiteral("%1 of %2").arg(frosty.first).arg(frosty.second)));
    QCOMPARE(monthly({6, 7, 8}, [](const Day &d) { return d.tamMin < 0 ? 1 : 0; }).first, 0.0);
    QVERIFY(monthly({6, 7, 8}, [](const Day &d) { return d.tamMax > 25 ? 1 : 0; }).first >= 5);

    // Sunny and cloudy days in the summer half: some yield most of what the
    // best day does, some little.
    int best = 0;
    for (const Day &d : days)
        best = std::max(best, d.energy);
    // The range has a name of its own because both counts below must use the same months.
    const auto summerHalf = {4, 5, 6, 7, 8, 9};
    // Measured against the best day of the year and not a fixed yield, so the check holds for any
    // size of plant: with a best day of 20, a sunny one has 14 or more and a cloudy one 6 or less.
    const double sunny =
        monthly(summerHalf, [&](const Day &d) { return d.energy >= best * 0.7 ? 1 : 0; }).first;
    const double cloudy =
        monthly(summerHalf, [&](const Day &d) { return d.energy <= best * 0.3 ? 1 : 0; }).first;
    QVERIFY2(sunny >= 15 && cloudy >= 15,
             qPrintable(QStringLiteral("%1 sunny, %2 cloudy").arg(sunny).arg(cloudy)));

    // Summer yields far more than winter, and the total counts what the days
    // counted (each day's count and the total lose their fractions apart).
    const double summer = monthly({6, 7}, [](const Day &d) { return d.energy; }).first;
    const double winter = monthly({12, 1}, [](const Day &d) { return d.energy; }).first;
    // Winter counts as at least 1, or a winter without yield would let any summer pass.
    QVERIFY2(summer > 3 * std::max(1.0, winter),
             qPrintable(QStringLiteral("%1 kWh against %2").arg(summer).arg(winter)));
    const double year = monthly({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, [](const Day &d) {
                            return d.energy;
                        }).first;
    // A day's count may lose up to a whole unit to rounding, so over the year the sum may differ
    // from the total's rise by one a day, 365 at most.
    QVERIFY2(std::abs(double(lastTotal - firstTotal) - year) <= 365,
             qPrintable(QStringLiteral("%1 against %2").arg(lastTotal - firstTotal).arg(year)));
    QVERIFY2(year > 1000 && year < 3500, qPrintable(QString::number(year)));
}

void TestSimulator::faultMakesItsConditionOnly_data()
{
    QTest::addColumn<FaultKind>("kind");
    QTest::addColumn<QDateTime>("start");
    // Set for faults that need sunshine to show, since clouds could stop the pump and end the
    // condition for a reason of their own.
    QTest::addColumn<bool>("clearSky");

    const auto at = [](int month, int day, int hour) {
        return QDateTime(QDate(2025, month, day), QTime(hour, 0), Qt::UTC);
    };
    // Heat is lost at night; a meter that reads no flow shows only while the
    // pump runs, in sunshine; the rest stand at any hour.
    QTest::newRow("heat-loss, a summer night") << FaultKind::HeatLoss << at(6, 21, 22) << false;
    QTest::newRow("heat-loss, a winter night") << FaultKind::HeatLoss << at(1, 15, 1) << false;
    QTest::newRow("no-flow, a sunny morning") << FaultKind::NoFlow << at(4, 10, 11) << true;
    QTest::newRow("collector-hot, a winter night")
        << FaultKind::CollectorHot << at(1, 15, 3) << false;
    QTest::newRow("collector-hot, summer noon") << FaultKind::CollectorHot << at(7, 1, 12) << true;
    QTest::newRow("tank-hot, an afternoon") << FaultKind::TankHot << at(8, 10, 16) << false;
    QTest::newRow("tank-hot, a night") << FaultKind::TankHot << at(11, 3, 2) << false;
    QTest::newRow("sensor-TSA") << FaultKind::SensorTsa << at(5, 5, 12) << false;
    QTest::newRow("sensor-TW") << FaultKind::SensorTw << at(5, 5, 12) << false;
    QTest::newRow("silence") << FaultKind::Silence << at(9, 9, 9) << false;
    QTest::newRow("clock") << FaultKind::Clock << at(3, 3, 13) << false;
}

// From the first packet of its start to its end the fault's condition holds
// on every packet; within minutes of its end it is gone for good; no other
// rule's condition holds for that rule's time meanwhile.
void TestSimulator::faultMakesItsConditionOnly()
{
    QFETCH(FaultKind, kind);
    QFETCH(QDateTime, start);
    QFETCH(bool, clearSky);

    const double packetSeconds = 10;
    // The clock rule holds for an hour before it is raised, so its fault gets two; one hour is
    // well beyond the hold times of the others.
    const qint64 duration = kind == FaultKind::Clock ? 2 * 3600 : 3600;
    SimulationOptions o;
    o.seed = 3;
    // Six hours of normal running come first, to show that the condition comes with the fault and
    // was not there already.
    o.start = start.addSecs(-6 * 3600);
    o.clearSky = clearSky;
    o.faults = {Fault{kind, start, duration}};
    Simulation sim(o);

    const int own = ruleOf(kind);
    // A fault kind without a rule would give -1 and must not be used as an index.
    QVERIFY(own >= 0);
    ConditionRuns runs(packetSeconds);
    const QDateTime end = start.addSecs(duration);
    // Temperatures do not jump back when a fault ends, so the plant gets ten minutes before the
    // condition has to be gone.
    const QDateTime clearedBy = end.addSecs(10 * 60);
    bool clearedSeen = false;
    // The run starts six hours before the fault, so this goes on for three hours after its end,
    // time enough for a condition to return.
    for (double t = packetSeconds; t <= 9 * 3600.0 + duration; t += packetSeconds) {
        const std::optional<SimulatedPacket> p = sim.step(packetSeconds);
        runs.add(p);
        // Taken from the model and not from the packet, because during a silence there is no
        // packet to ask.
        const QDateTime wall = sim.model().readings().wallTime;
        const QString where = wall.toString(Qt::ISODate);
        // Four phases: never before the start, without a break until the end, free to fade for ten
        // minutes, and never after that. A step exactly at the end belongs to the third.
        if (wall < start)
            QVERIFY2(!runs.holds(own), qPrintable(where));
        else if (wall < end)
            QVERIFY2(runs.holds(own), qPrintable(where));
        else if (!runs.holds(own))
            clearedSeen = true;
        if (wall >= clearedBy)
            QVERIFY2(!runs.holds(own), qPrintable(where));
        // Silence means that no packet is made at all, not one with odd values.
        if (wall >= start && wall < end && kind == FaultKind::Silence)
            QVERIFY(!p);
    }
    // Without this, a condition that held on right up to the deadline would go unremarked in the
    // ten minutes that are left open.
    QVERIFY(clearedSeen);
    // 3600 seconds at 10 seconds a packet are 360 packets in a row, which add up to the full
    // duration.
    QVERIFY2(runs.longestRun(own) >= duration, qPrintable(QString::number(runs.longestRun(own))));
    // The fault's own rule is exempt; any other one that held long enough fails the test.
    QVERIFY2(runs.raised(own).isEmpty(), qPrintable(runs.raised(own)));
}

// The controller counts the day's energy by its own clock: with the clock
// three hours ahead its day ends at nine in the evening.
void TestSimulator::clockFaultEndsTheDayAtTheWrongHour()
{
    SimulationOptions o;
    o.start = QDateTime(QDate(2025, 6, 10), QTime(0, 0), Qt::UTC);
    o.clearSky = true;
    Simulation right(o);
    // Set after the first simulation was built, so the fault is given to the second one only. It
    // lasts from noon to midnight.
    o.faults = {Fault{FaultKind::Clock, o.start.addSecs(12 * 3600), 12 * 3600}};
    Simulation wrong(o);

    const auto energyAt = [](Simulation &sim, const QTime &wall) {
        // Moves on to the given time of the same day. The times asked of one simulation must not
        // go backwards; asking for the same one again advances by 0 and reads the same state.
        sim.advance(sim.model().readings().wallTime.time().secsTo(wall));
        return sim.packet()->measurement.energyDay;
    };
    QVERIFY(energyAt(right, QTime(20, 55)) >= 5);
    // Before nine in the evening the two agree, so the wrong clock alters when the day ends and
    // not how energy is counted.
    QCOMPARE(energyAt(wrong, QTime(20, 55)), energyAt(right, QTime(20, 55)));
    QCOMPARE(energyAt(wrong, QTime(21, 5)), 0);
    QVERIFY(energyAt(right, QTime(21, 5)) >= 5);
    // 21:05 plus three hours is five past midnight on the next day.
    QCOMPARE(wrong.packet()->measurement.controllerClock, QStringLiteral("0:05  11.6.2025"));
}

void TestSimulator::dayFilesReadBack_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<int>("days");
    QTest::addColumn<double>("rowSeconds");
    QTest::addColumn<bool>("silentHour");

    // Local times, unlike in the tests above, because the files are split by local days.
    const auto day = [](int month, int d) { return QDateTime(QDate(2025, month, d), QTime(0, 0)); };
    QTest::newRow("two days") << QByteArray("UTC") << day(3, 29) << 2 << 10.0 << false;
    // In Berlin the clock goes forward on 30 March 2025, the second of the two days.
    QTest::newRow("summer time begins")
        << QByteArray("Europe/Berlin") << day(3, 29) << 2 << 30.0 << false;
    QTest::newRow("summer time ends")
        << QByteArray("Europe/Berlin") << day(10, 25) << 2 << 30.0 << false;
    QTest::newRow("a silent hour") << QByteArray("UTC") << day(7, 1) << 1 << 10.0 << true;
}

// The day files are the service's: one per local day, named after it, rows
// the project's reader takes without a bad one, a day's energy from 0.
void TestSimulator::dayFilesReadBack()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, start);
    QFETCH(int, days);
    QFETCH(double, rowSeconds);
    QFETCH(bool, silentHour);

    // A named object, so it lives until the test ends; a temporary would be gone before the next
    // line.
    const LocalZone local(zone);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    DayFileOptions options;
    // A directory that does not exist yet, so writing the files includes making it.
    options.directory = dir.filePath(QStringLiteral("days"));
    options.days = days;
    options.rowSeconds = rowSeconds;
    options.simulation.seed = 8;
    options.simulation.start = start;
    options.simulation.clearSky = true; // every day yields, and its count starts from 0
    if (silentHour)
        options.simulation.faults = {Fault{FaultKind::Silence, start.addSecs(12 * 3600), 3600}};
    DayFileReport report;
    QVERIFY2(writeDayFiles(options, &report), qPrintable(report.error));

    // Two days at 10 seconds give 17280 rows. A silent hour takes away 3600 / 10 = 360. A day
    // counts as 86400 seconds here in the rows with a clock change as well.
    const qint64 expectedRows = qint64(days * 86400 / rowSeconds) - (silentHour ? 360 : 0);
    QCOMPARE(qint64(report.rows), expectedRows);
    QStringList names;
    for (int i = 0; i < days; ++i)
        names << QStringLiteral("velsor_%1.CSV")
                     .arg(start.date().addDays(i).toString(QStringLiteral("yyyy-MM-dd")));
    // The whole directory listing is compared, so a stray or temporary file would show up too.
    QCOMPARE(QDir(options.directory).entryList(QDir::Files, QDir::Name), names);
    QCOMPARE(report.files.size(), days);

    QVector<RecordingRow> rows;
    int notOk = 0;
    // The reader asks for a cancel flag; it stays false here.
    std::atomic<bool> cancel{false};
    QStringList refused;
    const RecordingReport read = readRecordings(
        recordingFiles({options.directory}, &refused),
        [&](const RecordingRow &row) {
            // The status points into the line, which is gone after the call.
            notOk += row.status != QLatin1String("Ok");
            rows.append(row);
        },
        cancel);
    QVERIFY(refused.isEmpty());
    QVERIFY(read.refused.isEmpty());
    QCOMPARE(read.badRows, qint64(0));
    QCOMPARE(read.rows, expectedRows);
    // The first row belongs to the very start of the first day, not to one interval later.
    QCOMPARE(read.firstMilliseconds, localTimeOf(start).toMSecsSinceEpoch());

    qint64 longestGap = 0;
    int dayStarts = 0;
    for (int i = 1; i < rows.size(); ++i) {
        // Kept over all rows, so a single gap anywhere in the files will show in it.
        longestGap = std::max(longestGap, rows.at(i).milliseconds - rows.at(i - 1).milliseconds);
        const QDate before = QDateTime::fromMSecsSinceEpoch(rows.at(i - 1).milliseconds).date();
        // The date is taken in local time, as the files are divided.
        if (QDateTime::fromMSecsSinceEpoch(rows.at(i).milliseconds).date() != before) {
            ++dayStarts;
            QCOMPARE(rows.at(i).values.energyDay, 0);
            // The day before must have counted something, or a 0 after it would not prove a new
            // start.
            QVERIFY(rows.at(i - 1).values.energyDay > 0);
        }
        QVERIFY(rows.at(i).values.energyTotal >= rows.at(i - 1).values.energyTotal);
    }
    QCOMPARE(notOk, 0);
    // Two days have one midnight between their rows, one day has none.
    QCOMPARE(dayStarts, days - 1);
    // With one hour silent, the distance from the last row before it to the first one after it is
    // 3600 + 10 seconds. The other UTC rows must be evenly spaced. In Berlin the gap is not
    // checked, since the clock itself shifts there.
    if (silentHour)
        QCOMPARE(longestGap, qint64(3600 + rowSeconds) * 1000);
    else if (zone == "UTC")
        QCOMPARE(longestGap, qint64(rowSeconds * 1000));
}

void TestSimulator::dayFilesNeverContinueARecording()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray real =
        csvHeader().toLatin1() + "Sun Mar 30 10:00:00 2025;1;2;3;4;5;0;0;0;1;Ok;\n";
    // The clash lies on the second of the three days asked for. Writing day by day without looking
    // ahead would already have made the first file when it met this one.
    QFile existing(dir.filePath(QStringLiteral("velsor_2025-03-30.CSV")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write(real);
    existing.close();

    DayFileOptions options;
    options.directory = dir.path();
    options.days = 3;
    options.rowSeconds = 60;
    options.simulation.start = QDateTime(QDate(2025, 3, 29), QTime(0, 0), Qt::UTC);
    DayFileReport report;
    // Refused as a whole: no row written, no other file made, and the recording that was there
    // unchanged to the byte.
    QVERIFY(!writeDayFiles(options, &report));
    QVERIFY2(report.error.contains(QLatin1String("velsor_2025-03-30.CSV")),
             qPrintable(report.error));
    QCOMPARE(report.rows, quint64(0));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
             QStringList{QStringLiteral("velsor_2025-03-30.CSV")});
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), real);

    // Another base name makes files of its own beside it.
    options.baseName = QStringLiteral("sample");
    QVERIFY2(writeDayFiles(options, &report), qPrintable(report.error));
    QCOMPARE(report.files.size(), 3);
    // Three days with a row a minute are 4320 rows.
    QCOMPARE(report.rows, quint64(3 * 24 * 60));
}

void TestSimulator::ptyDeliversEveryByteValue_data()
{
    QTest::addColumn<bool>("useSerialPort");
    QTest::newRow("plain descriptor") << false;
    QTest::newRow("QSerialPort") << true;
}

void TestSimulator::ptyDeliversEveryByteValue()
{
    QFETCH(bool, useSerialPort);
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QVERIFY(pty.slavePath().startsWith(QLatin1String("/dev/")));

    // Every byte value, including those a cooked terminal would act on
    // (CR, NL, ^C, ^D, XON, XOFF, DEL).
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    // Twice over, so that each value also comes after a 255 and a terminal that changed state on
    // the way would be caught.
    all += all;

    QByteArray got;
    if (useSerialPort) {
        QSerialPort port;
        port.setPortName(pty.slavePath());
        QVERIFY2(port.open(QIODevice::ReadOnly), qPrintable(port.errorString()));
        port.setBaudRate(QSerialPort::Baud9600);
        // Written only once the port is open, since opening and setting up a terminal may discard
        // what was there.
        QVERIFY(pty.write(all));
        QDeadlineTimer deadline(5000);
        while (got.size() < all.size() && !deadline.hasExpired()) {
            if (port.bytesAvailable() > 0 || port.waitForReadyRead(100))
                got += port.readAll();
        }
    } else {
        const int fd = ::open(pty.slavePath().toLocal8Bit().constData(),
                              O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(fd >= 0);
        // A plain descriptor shows the settings that the pseudo-terminal was given when it was
        // made: 9600 baud, neither line editing nor echo.
        termios tio{};
        QCOMPARE(tcgetattr(fd, &tio), 0);
        QCOMPARE(cfgetispeed(&tio), speed_t(B9600));
        QCOMPARE(tio.c_lflag & (ICANON | ECHO), tcflag_t(0));
        QVERIFY(pty.write(all));
        got = readDescriptor(fd, all.size(), 5000);
        ::close(fd);
    }
    // Compared as hex, so a failure prints readable text and not control characters.
    QCOMPARE(got.toHex(), all.toHex());
}

void TestSimulator::ptyWriteWaitsForASlowReader()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    const int fd = ::open(pty.slavePath().toLocal8Bit().constData(),
                          O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);

    // Far more than the terminal buffers hold, so that write() must wait.
    QByteArray data(300000, '\0');
    // Seeded, so the data is the same on each run.
    QRandomGenerator random(3);
    for (char &c : data)
        c = char(random.bounded(256));

    QByteArray got;
    // The reading needs a thread of its own: write() waits for room, and if this thread did the
    // reading too, nobody would ever make any.
    std::thread reader([&] { got = readDescriptor(fd, data.size(), 20000); });
    const bool written = pty.write(data, 20000);
    // Joined before any check. A failed check returns from the function, and a std::thread
    // destroyed while still joinable ends the whole program. The join also makes it correct to
    // look at got from here.
    reader.join();
    ::close(fd);
    QVERIFY2(written, qPrintable(pty.errorString()));
    QCOMPARE(got.size(), data.size());
    // A plain comparison, so a failure does not try to print 300000 bytes.
    QVERIFY(got == data);
}

void TestSimulator::ptyReadsWhatTheSlaveWrites()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QCOMPARE(pty.readAvailable(), QByteArray()); // nothing there, and no blocking

    // Holds carriage return, line feed and zero, which a terminal in its usual mode could change
    // or act on.
    const QByteArray reply = hex("0d0a00ff2302");
    // Written through the slave descriptor that the object itself holds open, so no second opening
    // is needed.
    QCOMPARE(::write(pty.slaveDescriptor(), reply.constData(), size_t(reply.size())),
             ssize_t(reply.size()));
    QByteArray got;
    QDeadlineTimer deadline(5000);
    while (got.size() < reply.size() && !deadline.hasExpired()) {
        pollfd p{pty.masterDescriptor(), POLLIN, 0};
        // The result is not looked at: readAvailable() returns an empty array when nothing came,
        // and the deadline ends the loop.
        poll(&p, 1, 100);
        got += pty.readAvailable();
    }
    QCOMPARE(got.toHex(), reply.toHex());
}

void TestSimulator::ptyVanishes()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    // Taken while the terminal is open, because the path is needed again after it has been closed.
    const QByteArray path = pty.slavePath().toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);

    // Only the master goes; the slave side is still held both by the object and by fd, as when a
    // device is pulled out under a reader.
    pty.closeMaster();
    QVERIFY(!pty.isOpen());
    QVERIFY(!pty.write("x"));

    // The reader learns that the device is gone.
    pollfd p{fd, POLLIN, 0};
    // A hang-up is reported by poll although only POLLIN was asked for. The result 1 means that an
    // event came and not a timeout.
    QVERIFY(poll(&p, 1, 5000) == 1);
    QVERIFY(p.revents & (POLLHUP | POLLERR));
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    // End of file and an input/output error are both accepted, as either one tells a reader that
    // the device is gone.
    QVERIFY(n == 0 || (n < 0 && errno == EIO));
    ::close(fd);

    // Now no descriptor of either side is left open, so the path must no longer lead to a
    // terminal.
    pty.closeSlave();
    QCOMPARE(pty.slaveDescriptor(), -1);
    const int again = ::open(path.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (again >= 0)
        ::close(again);
    QVERIFY(again < 0);
}

void TestSimulator::programSendsOnItsPty_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A row with 0 leaves out --count, so the program would run on until the test ends it.
    QTest::addColumn<int>("count"); // 0: stop by SIGTERM after a few packets
    QTest::addColumn<bool>("plainReader");
    QTest::addColumn<bool>("markerValues"); // every data packet's values hold a marker pair

    QTest::newRow("five packets") << QStringList{"--count", "5", "--rate", "20"} << 5 << false
                                  << false;
    // The clock's minute 35 on the 2nd goes out as 23 02 in every packet.
    QTest::newRow("values holding a marker")
        << QStringList{"--count",         "16",  "--max-rate", "--other", "0.6",
                       "--corrupt",       "0.4", "--garbage",  "0.5",     "--start",
                       "2025-06-02T10:35"}
        << 16 << false << true;
    QTest::newRow("all kinds, corruption, garbage")
        << QStringList{"--count",   "12",  "--max-rate", "--other", "0.8",     "--corrupt", "0.4",
                       "--garbage", "0.6", "--seed",     "7",       "--speed", "3600"}
        << 12 << false << false;
    QTest::newRow("stopped by SIGTERM")
        << QStringList{"--rate", "12", "--other", "0.5", "--garbage", "0.3", "--corrupt", "0.2"}
        << 0 << false << false;
    // A reader that leaves the terminal as the program set it up.
    QTest::newRow("plain reader") << QStringList{"--count", "15",        "--max-rate", "--other",
                                                 "1",       "--garbage", "1",          "--corrupt",
                                                 "0.3",     "--seed",    "3"}
                                  << 15 << true << false;
}

void TestSimulator::programSendsOnItsPty()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, count);
    QFETCH(bool, plainReader);
    QFETCH(bool, markerValues);

    QProcess sim;
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM), QStringList{"--pty", "--stats"} + arguments);
    QVERIFY2(sim.waitForStarted(5000), qPrintable(sim.errorString()));
    QDeadlineTimer lineDeadline(10000);
    // The program's first line of output is the path of its terminal. Nothing can be opened before
    // it has come in full.
    while (!sim.canReadLine() && !lineDeadline.hasExpired())
        sim.waitForReadyRead(100);
    QVERIFY(sim.canReadLine());
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY2(path.startsWith(QLatin1String("/dev/")), qPrintable(path));

    DeviceReader reader;
    QVERIFY(reader.open(path, plainReader));
    if (plainReader) {
        // 9600 baud, 8N1, raw: no line editing, echo, signals or byte mapping.
        termios tio{};
        QCOMPARE(tcgetattr(reader.descriptor(), &tio), 0);
        QCOMPARE(cfgetispeed(&tio), speed_t(B9600));
        QCOMPARE(cfgetospeed(&tio), speed_t(B9600));
        QCOMPARE(tio.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
        QCOMPARE(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
        QCOMPARE(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON), tcflag_t(0));
    }

    QByteArray got;
    quint64 others = 0;
    quint64 dataWithMarkers = 0;
    // Counts while the bytes arrive, because a row without a packet count has to know when enough
    // have come to stop the program.
    FrameSync sync([&](const PacketKind &kind, const QByteArray &body) {
        if (!kind.isData)
            ++others;
        else if (!::markerOffsets(body).isEmpty())
            ++dataWithMarkers;
    });
    bool terminated = false;
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        const QByteArray bytes = reader.read(50);
        if (!bytes.isEmpty()) {
            got += bytes;
            sync.feed(bytes);
            // Four data packets, good or bad, are enough to show that it runs; the flag keeps the
            // signal to one.
            if (count == 0 && !terminated && sync.dataPacketsOk() + sync.dataPacketsBad() >= 4) {
                terminateProcess(sim);
                terminated = true;
            }
            // Whether the program has ended is asked only when nothing arrived, so bytes still
            // waiting in the terminal are read first.
            continue;
        }
        // The wait of 1 ms gives QProcess the chance to notice the end; without an event loop
        // running, the state would not change by itself.
        if (sim.state() == QProcess::NotRunning || sim.waitForFinished(1))
            break;
    }
    QVERIFY(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);

    // The program's own account, printed to standard error by --stats, against which the
    // receiver's counts are held.
    const auto sent = parseStatsLine(sim.readAllStandardError());
    QVERIFY(sent);
    if (count > 0)
        QCOMPARE(sent->dataGood + sent->dataBad, quint64(count));
    else
        QVERIFY(sent->dataGood + sent->dataBad >= 4);
    QCOMPARE(sync.dataPacketsOk(), sent->dataGood);
    QCOMPARE(sync.dataPacketsBad(), sent->dataBad);
    QCOMPARE(others, sent->other);
    // Equal byte counts mean that nothing was lost on the way, not even garbage, which appears in
    // none of the packet counts.
    QCOMPARE(quint64(got.size()), sent->bytes);
    if (markerValues) {
        QVERIFY(sent->dataGood > 0);
        QCOMPARE(dataWithMarkers, sent->dataGood);
    }
}

void TestSimulator::programKeepsToTheLineRate_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("clamped");

    QTest::newRow("max rate") << QStringList{"--max-rate"} << false;
    QTest::newRow("rate above the line") << QStringList{"--rate", "1000"} << true;
}

void TestSimulator::programKeepsToTheLineRate()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, clamped);

    const int count = 20; // 20 data packets of 65 bytes, nothing else
    QProcess sim;
    QElapsedTimer clock;
    // Started before the program, so its starting time is included. That can only lengthen the
    // measured time, and the test sets a lower limit only.
    clock.start();
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM), QStringList{"--stdout", "--stats", "--other", "0",
                                                              "--count", QString::number(count)} +
                                                      arguments);
    QVERIFY(sim.waitForFinished(30000));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(sim.exitCode(), 0);

    const QByteArray bytes = sim.readAllStandardOutput();
    const QByteArray errors = sim.readAllStandardError();
    // 20 packets of 65 bytes are 1300 bytes; other packets are switched off, and neither
    // corruption nor garbage is asked for.
    QCOMPARE(bytes.size(), count * 65);
    const Received r = receive(bytes);
    QCOMPARE(r.dataOk, quint64(count));
    const auto sent = parseStatsLine(errors);
    QVERIFY(sent);
    QCOMPARE(sent->dataGood, quint64(count));
    QCOMPARE(sent->bytes, quint64(bytes.size()));
    // The notice must come when the wanted rate is lowered to what the line carries, and must not
    // come for --max-rate.
    QCOMPARE(errors.contains("more than 9600 baud carries"), clamped);

    // 960 bytes per second, with at most 100 ms of bytes sent ahead.
    const qint64 least = qint64((bytes.size() - 96) / 0.96);
    // One byte takes ten bits on the line, hence 960 a second, or 0.96 a millisecond. Of the 1300
    // bytes 96 may be ahead, and (1300 - 96) / 0.96 gives at least 1254 ms.
    QVERIFY2(elapsed >= least, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
}

void TestSimulator::programWritesToASerialDevice()
{
    // The slave side of a pseudo-terminal stands in for the serial device; what
    // the program writes there comes out of the master side.
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QProcess sim;
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM),
              {"--device", pty.slavePath(), "--stats", "--count", "6", "--max-rate", "--other",
               "0.5", "--corrupt", "0.3", "--garbage", "0.5", "--seed", "12"});
    QVERIFY2(sim.waitForStarted(5000), qPrintable(sim.errorString()));

    QByteArray got;
    QDeadlineTimer deadline(30000);
    // Reads along while the program writes. It asks for the program's end only when the terminal
    // has nothing to give.
    while (!deadline.hasExpired()) {
        pollfd p{pty.masterDescriptor(), POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            got += pty.readAvailable();
            continue;
        }
        if (sim.state() == QProcess::NotRunning || sim.waitForFinished(1))
            break;
    }
    // Picks up what may have arrived between the last look at the terminal and the end of the
    // program.
    got += pty.readAvailable();
    QVERIFY(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000));
    QCOMPARE(sim.exitCode(), 0);
    QCOMPARE(sim.readAllStandardOutput(), QByteArray()); // no path to announce

    const auto sent = parseStatsLine(sim.readAllStandardError());
    QVERIFY(sent);
    QCOMPARE(sent->dataGood + sent->dataBad, quint64(6));
    const Received r = receive(got);
    QCOMPARE(r.dataOk, sent->dataGood);
    QCOMPARE(r.dataBad, sent->dataBad);
    QCOMPARE(quint64(r.otherMarkers.size()), sent->other);
    QCOMPARE(quint64(got.size()), sent->bytes);
}

void TestSimulator::programReplaysACapture()
{
    BusStreamOptions o;
    o.seed = 21;
    o.otherShare = 0.6;
    o.corruptShare = 0.3;
    o.garbageShare = 0.5;
    o.guardMarkers = false;
    BusStream stream(o);
    QByteArray capture = generate(stream, 8, 60).bytes;
    // Four bytes of a data packet and then nothing: a replay has to pass them on, though they
    // complete no packet.
    capture += hex("fc3e0102"); // cut off, as captures end
    // The expected counts come from a receiver and not from the stream, since the capture has been
    // lengthened and is to be judged as any recorded file would be.
    const Received expected = receive(capture);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("capture.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(capture), qint64(capture.size()));
    file.close();

    QProcess sim;
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM),
              {"--stdout", "--stats", "--replay", file.fileName()});
    // No count is given: the program has to end by itself when the capture does.
    QVERIFY(sim.waitForFinished(30000));
    QCOMPARE(sim.exitCode(), 0);
    // A replay is true to the byte, corrupted packets, garbage and torn end included.
    QCOMPARE(sim.readAllStandardOutput().toHex(), capture.toHex());
    const auto sent = parseStatsLine(sim.readAllStandardError());
    QVERIFY(sent);
    QCOMPARE(sent->dataGood, expected.dataOk);
    QCOMPARE(sent->dataBad, expected.dataBad);
    QCOMPARE(sent->other, quint64(expected.otherMarkers.size()));
    QCOMPARE(sent->bytes, quint64(capture.size()));
}

// A reader that clears the device when it opens it, as the monitor does,
// loses nothing when the program waits for its input before it sends; and a
// termination while it waits, even right after the device is announced, ends
// it at once and in order.
void TestSimulator::programWaitsForInput()
{
    QProcess sim;
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM),
              {"--pty", "--stats", "--wait-input", "--max-rate", "--count", "8", "--other", "1"});
    QVERIFY2(sim.waitForStarted(5000), qPrintable(sim.errorString()));
    QDeadlineTimer lineDeadline(10000);
    while (!sim.canReadLine() && !lineDeadline.hasExpired())
        sim.waitForReadyRead(100);
    QVERIFY(sim.canReadLine());
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();

    QSerialPort port(path);
    QVERIFY(port.open(QIODevice::ReadOnly));
    // At full rate bytes would come within 10 ms; none may while it waits.
    QVERIFY(!port.waitForReadyRead(500));
    // What a monitor does on opening. Had the program already sent something, it would be lost
    // here and the byte count at the end would not fit.
    QVERIFY(port.clear(QSerialPort::AllDirections));
    // The line that the program waits for on its standard input.
    QCOMPARE(sim.write("go\n"), qint64(3));
    QVERIFY(sim.waitForBytesWritten(5000));

    QByteArray got;
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && sim.state() != QProcess::NotRunning) {
        if (port.waitForReadyRead(50))
            got += port.readAll();
        else
            sim.waitForFinished(1);
    }
    // The loop ends as soon as the program has, so the port may still hold bytes that were not
    // read.
    got += port.readAll();
    QCOMPARE(sim.exitCode(), 0);
    const auto sent = parseStatsLine(sim.readAllStandardError());
    QVERIFY(sent);
    QCOMPARE(sent->dataGood, quint64(8));
    QCOMPARE(sent->other, quint64(8));
    // Not one byte missing, counted from the first that the program sent.
    QCOMPARE(quint64(got.size()), sent->bytes);
    QCOMPARE(receive(got).dataOk, quint64(8));

    // A second program that never gets its line and is ended while it waits.
    QProcess held;
    held.start(QStringLiteral(VELSOR_SIM_PROGRAM), {"--pty", "--stats", "--wait-input"});
    QVERIFY(held.waitForStarted(5000));
    QDeadlineTimer heldDeadline(10000);
    while (!held.canReadLine() && !heldDeadline.hasExpired())
        held.waitForReadyRead(100);
    QVERIFY(held.canReadLine());
    terminateProcess(held);
    QVERIFY(held.waitForFinished(10000));
    QCOMPARE(held.exitCode(), 0);
    const auto heldSent = parseStatsLine(held.readAllStandardError());
    QVERIFY(heldSent);
    // The statistics are printed all the same and show that nothing was sent.
    QCOMPARE(heldSent->bytes, quint64(0));
}

// Nobody reads the terminal, so its buffers fill and the program's queue can
// never drain: a termination must end it all the same, within its bound for
// draining, and not wait for a reader that will not come.
void TestSimulator::programStopsThoughNobodyReads()
{
    QProcess sim;
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM), {"--pty", "--max-rate"});
    QVERIFY2(sim.waitForStarted(5000), qPrintable(sim.errorString()));
    QDeadlineTimer lineDeadline(10000);
    while (!sim.canReadLine() && !lineDeadline.hasExpired())
        sim.waitForReadyRead(100);
    QVERIFY(sim.canReadLine());

    // Full once the bytes it has written stop growing (some 20 KiB at the
    // line's 960 bytes a second).
    QFile io(QStringLiteral("/proc/%1/io").arg(sim.processId()));
    // Opens the file afresh each time to get current numbers. -1 stands for a file that cannot be
    // read or has no such field, and the loop below stops on it.
    const auto written = [&io] {
        if (!io.open(QIODevice::ReadOnly))
            return qint64(-1);
        const QByteArray text = io.readAll();
        io.close();
        const int at = text.indexOf("wchar: ");
        // "wchar: " is seven characters long; the number runs from there to the end of the line.
        return at < 0 ? qint64(-1) : text.mid(at + 7).split('\n').first().toLongLong();
    };
    qint64 last = -1;
    int still = 0;
    QDeadlineTimer fullDeadline(120000);
    // Five equal readings in a row, 300 ms apart, so 1.5 seconds at rest. A program still sending
    // at full rate would write nearly 300 bytes between two readings, and any change sets the
    // count back to 0.
    while (still < 5 && !fullDeadline.hasExpired()) {
        QTest::qWait(300);
        const qint64 now = written();
        QVERIFY(now >= 0);
        still = now == last ? still + 1 : 0;
        last = now;
    }
    // Tells a full terminal from a deadline that ran out while the program was still writing.
    QCOMPARE(still, 5);

    terminateProcess(sim);
    // Without a reader the queue cannot empty, so an end within this time shows that the program
    // gives up draining.
    QVERIFY2(sim.waitForFinished(20000), "the termination was ignored");
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
}

void TestSimulator::programWritesASeedCorpus()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Not created here, so the program has to make the directory itself.
    const QString target = dir.filePath(QStringLiteral("corpus"));
    QProcess sim;
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM),
              {"--write-corpus", target, "--corpus-size", "6", "--seed", "9"});
    QVERIFY(sim.waitForFinished(30000));
    QCOMPARE(sim.exitCode(), 0);
    QCOMPARE(sim.readAllStandardOutput(), QByteArray());

    const QStringList names = QDir(target).entryList(QDir::Files, QDir::Name);
    QCOMPARE(names.size(), 6);
    // The same size and seed as on the command line, so library and program must produce the same
    // bytes.
    const QVector<QByteArray> corpus = makeSeedCorpus(6, 9);
    // Relies on the file names sorting in the order of the corpus.
    for (int i = 0; i < names.size(); ++i) {
        QFile f(QDir(target).filePath(names.at(i)));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), corpus.at(i));
    }
}

// The program sends what the model makes of a fault: the collector sensor
// reads open from two simulated minutes after the start for two minutes.
void TestSimulator::programSendsAFault()
{
    QProcess sim;
    // At 10 packets a second and 120 times real speed, two packets are 12 simulated seconds apart,
    // so 60 of them cover about 12 minutes from 9:00. Some ten fall into the two minutes of the
    // fault.
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM),
              {"--stdout", "--stats", "--other", "0", "--rate", "10", "--speed", "120", "--count",
               "60", "--start", "2025-06-21T09:00", "--fault", "sensor-TSA", "--fault-at", "2m",
               "--fault-for", "120"});
    QVERIFY(sim.waitForFinished(30000));
    QCOMPARE(sim.exitCode(), 0);
    const Received r = receive(sim.readAllStandardOutput());
    QCOMPARE(r.dataOk, quint64(60));

    int before = 0, during = 0, after = 0;
    for (const QByteArray &body : r.dataBodies) {
        const std::optional<Measurement> m = decodeMeasurement(body);
        QVERIFY(m);
        // The controller's clock in the packet tells the simulated time. It shows only minutes,
        // which is why start and end of the fault lie on full ones.
        const int minute = controllerClockOf(*m).time().minute();
        const bool open = unmeasuredValues(*m)[UnknownTsa];
        QVERIFY2(open == (minute >= 2 && minute < 4), qPrintable(m->controllerClock));
        // The fault concerns one sensor; the tank's must go on measuring.
        QVERIFY(!unmeasuredValues(*m)[UnknownTw]);
        before += minute < 2;
        during += open;
        after += minute >= 4;
    }
    // Makes sure that packets fell into all three phases, or the comparison in the loop might have
    // seen only one of them.
    QVERIFY(before > 0 && during > 0 && after > 0);
}

// Day files from the command line: a day at the service's row a second, and
// recent days when no start is given.
void TestSimulator::programWritesDayFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("june"));
    QProcess sim;
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM),
              {"--days", "1", "--out", out, "--start", "2025-06-21T00:00", "--seed", "4"});
    QVERIFY(sim.waitForFinished(60000));
    QCOMPARE(sim.exitCode(), 0);
    const QString file = QDir(out).filePath(QStringLiteral("velsor_2025-06-21.CSV"));
    // The program prints the path of each file it wrote, here a single one.
    QCOMPARE(QString::fromLocal8Bit(sim.readAllStandardOutput()).trimmed(), file);
    std::atomic<bool> cancel{false};
    qint64 previous = 0;
    bool everySecond = true;
    RecordingReport read = readRecordings(
        {file},
        [&](const RecordingRow &row) {
            // The first row has none before it, which previous == 0 stands for. After that each
            // row must lie exactly 1000 ms later.
            everySecond = everySecond && (previous == 0 || row.milliseconds == previous + 1000);
            previous = row.milliseconds;
        },
        cancel);
    QCOMPARE(read.badRows, qint64(0));
    // No interval is given, so the default of one row a second applies: 86400 for the day.
    QCOMPARE(read.rows, qint64(86400));
    QVERIFY(everySecond);

    const QString recent = dir.filePath(QStringLiteral("recent"));
    // Without --start the days are those just past, ending with yesterday, since today is not
    // complete yet.
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM),
              {"--days", "3", "--out", recent, "--interval", "60", "--base-name", "sample"});
    QVERIFY(sim.waitForFinished(60000));
    QCOMPARE(sim.exitCode(), 0);
    QStringList names;
    // Counts down from three days ago to yesterday, which gives the names in the sorted order that
    // the listing has.
    for (int i = 3; i >= 1; --i)
        names << QStringLiteral("sample_%1.CSV")
                     .arg(QDate::currentDate().addDays(-i).toString(QStringLiteral("yyyy-MM-dd")));
    QCOMPARE(QDir(recent).entryList(QDir::Files, QDir::Name), names);
    read = readRecordings(
        recordingFiles({recent}, nullptr), [](const RecordingRow &) {}, cancel);
    QCOMPARE(read.badRows, qint64(0));
    QCOMPARE(read.rows, qint64(3 * 24 * 60));

    // Run again into the same place: refused, the files as they were.
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM),
              {"--days", "3", "--out", recent, "--interval", "60", "--base-name", "sample"});
    QVERIFY(sim.waitForFinished(60000));
    // Exit code 1: the arguments were in order, but the work could not be done.
    QCOMPARE(sim.exitCode(), 1);
    QVERIFY(sim.readAllStandardError().contains("is there already"));
    read = readRecordings(
        recordingFiles({recent}, nullptr), [](const RecordingRow &) {}, cancel);
    // Neither doubled nor cut short by the refused run.
    QCOMPARE(read.rows, qint64(3 * 24 * 60));
}

void TestSimulator::programRefusesBadFaultsAndDays_data()
{
    QTest::addColumn<QStringList>("arguments");
    // 2 stands for arguments that do not make sense, 1 for a request that was understood and then
    // turned down.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    // The message also lists the known faults; the row looks only at how that list begins.
    QTest::newRow("unknown fault") << QStringList{"--fault", "smoke"} << 2
                                   << "unknown fault smoke; known are heat-loss, no-flow";
    QTest::newRow("start that does not read")
        << QStringList{"--fault", "silence", "--fault-at", "soon"} << 2 << "--fault-at wants";
    QTest::newRow("no duration") << QStringList{"--fault", "clock", "--fault-for", "0"} << 2
                                 << "--fault-for wants";
    QTest::newRow("negative duration")
        << QStringList{"--fault", "clock", "--fault-for", "-5m"} << 2 << "--fault-for wants";
    QTest::newRow("start without a fault")
        << QStringList{"--fault-at", "2h"} << 2 << "--fault-at and --fault-for want a --fault";
    QTest::newRow("days without out")
        << QStringList{"--days", "2"} << 2 << "--days and --out go together";
    // OUT is a placeholder; the test puts a path in its own temporary directory in its place.
    QTest::newRow("out without days")
        << QStringList{"--out", "OUT"} << 2 << "--days and --out go together";
    QTest::newRow("no days") << QStringList{"--days", "0", "--out", "OUT"} << 2 << "--days wants";
    QTest::newRow("rows too close")
        << QStringList{"--days", "1", "--out", "OUT", "--interval", "0.5"} << 2
        << "--interval wants";
    QTest::newRow("link without a pty")
        << QStringList{"--link", "OUT"} << 2 << "--link goes with --pty";
    QTest::newRow("base name with a path")
        << QStringList{"--days", "1", "--out", "OUT", "--base-name", "../escape"} << 1
        << "the base name \"../escape\" is empty or names another directory";
}

void TestSimulator::programRefusesBadFaultsAndDays()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("out"));
    // The search is case-sensitive, so the option --out itself stays as it is.
    arguments.replaceInStrings(QStringLiteral("OUT"), out);
    QProcess sim;
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM),
              QStringList{"--stdout", "--count", "1"} + arguments);
    QVERIFY(sim.waitForFinished(30000));
    QCOMPARE(sim.exitCode(), exitCode);
    QCOMPARE(sim.readAllStandardOutput(), QByteArray());
    const QString errors = QString::fromLocal8Bit(sim.readAllStandardError());
    QVERIFY2(errors.contains(message), qPrintable(errors));
    // Refusal has to come before anything is written: the directory either was not made or is
    // empty.
    QVERIFY(!QFileInfo::exists(out) || QDir(out).isEmpty());
}

// The link names the pseudo-terminal of the run that started last; it goes
// with that run, and a run that cannot make it does not start.
void TestSimulator::programKeepsALinkToItsPty()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("ttyVELSOR"));
    // Starts a program with the shared link and returns the device that it announces, or an empty
    // text if no line came in time.
    const auto start = [&link](QProcess &sim) {
        sim.start(QStringLiteral(VELSOR_SIM_PROGRAM), {"--pty", "--link", link});
        QDeadlineTimer deadline(10000);
        while (sim.waitForStarted(5000) && !sim.canReadLine() && !deadline.hasExpired())
            sim.waitForReadyRead(100);
        return QString::fromLocal8Bit(sim.readLine()).trimmed();
    };
    // True only for a program that ended by itself with code 0 after being asked to; one killed by
    // the signal counts as a crash.
    const auto stop = [](QProcess &sim) {
        sim.terminate();
        return sim.waitForFinished(30000) && sim.exitStatus() == QProcess::NormalExit &&
               sim.exitCode() == 0;
    };

    QProcess first;
    const QString firstDevice = start(first);
    QVERIFY2(firstDevice.startsWith(QLatin1String("/dev/")), qPrintable(firstDevice));
    QCOMPARE(QFileInfo(link).symLinkTarget(), firstDevice);

    // A second run takes the link over; the first, ending, leaves it be.
    QProcess second;
    const QString secondDevice = start(second);
    QVERIFY2(secondDevice.startsWith(QLatin1String("/dev/")), qPrintable(secondDevice));
    QCOMPARE(QFileInfo(link).symLinkTarget(), secondDevice);
    // The first program must look at where the link points before removing it, for by now it
    // belongs to the second.
    QVERIFY(stop(first));
    QCOMPARE(QFileInfo(link).symLinkTarget(), secondDevice);
    // What is written to the link reaches the device's reader.
    DeviceReader reader;
    // Opened by the link's name, as a user of it would, and as a plain descriptor.
    QVERIFY(reader.open(link, true));
    QByteArray got;
    QDeadlineTimer deadline(10000);
    // 100 bytes are more than one data packet of 65, so the stream is really flowing.
    while (got.size() < 100 && !deadline.hasExpired())
        got += reader.read(50);
    QVERIFY(got.size() >= 100);
    QVERIFY(stop(second));
    QVERIFY(!QFileInfo(link).isSymLink());
    // Lists broken links too, for which QDir needs the System filter; the check would otherwise
    // overlook a link whose device is gone.
    QVERIFY(QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                .isEmpty());

    // A file of the user's at the path is no link to replace.
    QFile file(link);
    // An ordinary file now lies where the link would go.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QProcess refused;
    refused.start(QStringLiteral(VELSOR_SIM_PROGRAM), {"--pty", "--link", link});
    QVERIFY(refused.waitForFinished(30000));
    // The program ends without announcing a device, and the file is still an ordinary file
    // afterwards.
    QCOMPARE(refused.exitCode(), 1);
    QCOMPARE(refused.readAllStandardOutput(), QByteArray());
    QVERIFY(QFileInfo(link).isFile());
}

// Supplies main() with a core application, which QProcess and QSerialPort need, but without a
// display. The class is declared in a source file, so its generated meta-object code has to be
// included below.
QTEST_GUILESS_MAIN(TestSimulator)
#include "test_simulator.moc"
