// The whole program at work: the real main window on a pseudo-terminal, fed by
// the simulated controller, watched through what a user sees and gets: the
// display, the recording, the plot, the debug file and a forwarding client.

#include "app/mainwindow.h"
#include "app/resources.h"
#include "bus/packetkinds.h"
#include "plot/temperatureplot.h"
#include "simulator/busstream.h"
#include "simulator/packetencoder.h"
#include "support/manualclock.h"
#include "support/windowfixture.h"

#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTextEdit>
#include <QtTest>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <qcustomplot.h>

namespace {

// Every point the plot holds, in time order; its graphs get only what their
// width shows.
struct PlotPoints
{
    struct Point
    {
        double key;
        PlotHistory::Values values;
    };
    QVector<Point> points;

    qint64 size() const { return points.size(); }
    double key(qint64 row) const { return points.at(int(row)).key; }
    double value(qint64 row, int series) const
    {
        return points.at(int(row)).values[size_t(series)];
    }
};

PlotPoints plotHistory(const QCustomPlot *plot)
{
    const auto *temperatures = plot->findChild<TemperaturePlot *>();
    if (!temperatures)
        qFatal("the plot keeps no history");
    PlotPoints all;
    const PlotHistory &history = temperatures->history();
    for (int r = 0; r < history.runCount(); ++r) {
        const PlotRun &run = history.run(r);
        for (qint64 row = 0; row < run.size(); ++row) {
            PlotPoints::Point point{run.key(row), {}};
            for (int s = 0; s < PlotHistory::seriesCount; ++s)
                point.values[size_t(s)] = run.value(row, s);
            all.points.append(point);
        }
    }
    std::stable_sort(
        all.points.begin(), all.points.end(),
        [](const PlotPoints::Point &a, const PlotPoints::Point &b) { return a.key < b.key; });
    return all;
}

// Generous: on a busy machine bytes may take a while through the
// pseudo-terminal, the event loop and the network stack.
constexpr int busTimeoutMs = 10000;
// The display, the plot and the recording take at most one packet a second;
// a packet sent this long after the last paced step is the next one.
constexpr int pastPaceMs = 1100;

// Expected texts, worked out from the raw values on the wire ----------------

QString tenths(int raw)
{
    const int magnitude = std::abs(raw);
    QString text = raw < 0 ? QStringLiteral("-") : QString();
    text += QString::number(magnitude / 10);
    if (magnitude % 10 != 0)
        text += QLatin1Char('.') + QString::number(magnitude % 10);
    return text;
}

// The codes the streams here send, and the fallback for codes without a text.
QString statusFor(int code)
{
    switch (code) {
    case 0:
        return QStringLiteral("Ok");
    case 7:
        return QStringLiteral("Druckabfall in der Anlage");
    case 34:
        return QStringLiteral("Speicher überhitzt");
    default:
        return QStringLiteral("Fehler unbekannt (%1)").arg(code);
    }
}
const QString errorCodes = QStringLiteral("0,34,99,7");

QString clockText(const DataFields &f)
{
    return QStringLiteral("%1:%2  %3.%4.20%5")
        .arg(f.hour)
        .arg(f.minute, 2, 10, QLatin1Char('0'))
        .arg(f.day)
        .arg(f.month)
        .arg(f.year, 2, 10, QLatin1Char('0'));
}

QString displayText(const DataFields &f, quint64 ok, quint64 bad)
{
    return QStringList{QStringLiteral("TSA: %1 °C").arg(tenths(f.tsa)),
                       QStringLiteral("TW:  %1 °C").arg(tenths(f.tw)),
                       QStringLiteral("TSV: %1 °C").arg(tenths(f.tsv)),
                       QStringLiteral("TAM: %1 °C").arg(tenths(f.tam)),
                       QStringLiteral("TSE: %1 °C").arg(tenths(f.tse)),
                       QStringLiteral("Fluss: %1 l/min").arg(tenths(f.flow)),
                       QStringLiteral("PWM: %1").arg(f.pwm),
                       QStringLiteral("Tag: %1 kWh").arg(f.energyDay),
                       QStringLiteral("Gesamt: %1 kWh").arg(f.energyTotal),
                       QStringLiteral("Zeit: %1").arg(clockText(f)),
                       QStringLiteral("Status: %1").arg(statusFor(f.errorCode)),
                       QStringLiteral("ErrorCode: %1").arg(f.errorCode),
                       QString(),
                       QStringLiteral("Pakete: %1 Ok / %2 Fehler").arg(ok).arg(bad)}
        .join(QLatin1Char('\n'));
}

// The recorded columns after the time, TSA to Status.
QStringList recordedValues(const DataFields &f)
{
    return {tenths(f.tsa),
            tenths(f.tw),
            tenths(f.tsv),
            tenths(f.tam),
            tenths(f.tse),
            tenths(f.flow),
            QString::number(f.pwm),
            QString::number(f.energyDay),
            QString::number(f.energyTotal),
            statusFor(f.errorCode)};
}

QString forwardedLine(const DataFields &f)
{
    return QStringLiteral("TSA:%1;TW:%2;TSV:%3;TAM:%4;TSE:%5;FLOW:%6;PWM:%7;EnergyDay:%8;"
                          "EnergyTotal:%9;Status:%10;ErrorCode:%11;")
        .arg(tenths(f.tsa), tenths(f.tw), tenths(f.tsv), tenths(f.tam), tenths(f.tse),
             tenths(f.flow), QString::number(f.pwm), QString::number(f.energyDay),
             QString::number(f.energyTotal))
        .arg(statusFor(f.errorCode), QString::number(f.errorCode));
}

// Graphs 0 to 4 in the plot's order.
QVector<double> temperatures(const DataFields &f)
{
    return {f.tsa / 10.0, f.tw / 10.0, f.tsv / 10.0, f.tam / 10.0, f.tse / 10.0};
}

int reportType(quint16 marker)
{
    switch (marker) {
    case 0xFC3E:
        return 1;
    case 0xFC1F:
        return 2;
    case 0x2302:
    case 0xFD05:
        return 4;
    default:
        return 0;
    }
}

// The simulated controller's traffic, with what each good packet carried ----

struct SentPacket
{
    DataFields fields;
    quint64 badBefore = 0; // bad data packets sent before this good one
};

BusStreamOptions streamOptions(quint32 seed)
{
    BusStreamOptions options;
    options.seed = seed;
    options.otherShare = 0.7;
    options.corruptShare = 0.3;
    options.garbageShare = 0.4;
    for (const QString &code : errorCodes.split(QLatin1Char(',')))
        options.errorCodes.append(code.toInt());
    options.errorHold = 2;
    // Midday, when the pump runs and the values move.
    options.start = ControllerModel::defaultStart().addSecs(3 * 3600);
    return options;
}

class SentStream
{
public:
    explicit SentStream(quint32 seed)
        : stream(streamOptions(seed))
    {
    }

    // The next chunk: a data packet, maybe followed by another kind and garbage.
    QByteArray next()
    {
        stream.model().advance(45);
        const StreamChunk chunk = stream.next();
        for (const StreamPiece &piece : chunk.pieces) {
            if (piece.kind == StreamPiece::DataGood)
                good.append({chunk.data, bad});
            if (piece.kind == StreamPiece::DataBad)
                ++bad;
            if (piece.kind == StreamPiece::DataGood || piece.kind == StreamPiece::Other) {
                const int bodyBegin = piece.begin + 2;
                reports.append(QStringLiteral("Sync%1 ").arg(reportType(piece.marker)) +
                               QString::fromLatin1(
                                   chunk.bytes.mid(bodyBegin, piece.end - bodyBegin).toHex(' ')));
                markers.insert(piece.marker);
            }
        }
        return chunk.bytes;
    }

    // A packet of another kind with a bad checksum, which deserves no report.
    // The controller's own streams corrupt only data packets.
    static QByteArray badOther(quint16 marker)
    {
        const PacketKind &kind = *packetKindForMarker(marker);
        QByteArray body;
        for (int i = 0; i + 1 < kind.bodyLength; ++i)
            body.append(static_cast<char>(0x41 + 7 * i));
        return corruptPacket(encodePacket(kind, body));
    }

    // Chunks up to and including the one that carries the next good data packet.
    QByteArray untilGood(int atLeast = 1)
    {
        const int goodBefore = good.size();
        QByteArray bytes;
        for (int i = 0; i < atLeast || good.size() == goodBefore; ++i)
            bytes += next();
        return bytes;
    }

    QVector<SentPacket> good; // in the order sent: the n-th is counted as n Ok
    quint64 bad = 0;
    QStringList reports; // the report each good packet of any kind deserves
    QSet<quint16> markers;

private:
    BusStream stream;
};

// The debug file's reports as "Sync<type> <body hex>", then its malformed
// lines as "malformed: <line>".
QStringList readReports()
{
    QStringList malformed;
    QStringList reports;
    for (const DebugReport &report : readDebugReports(&malformed))
        reports.append(QStringLiteral("Sync%1 %2")
                           .arg(report.type)
                           .arg(QString::fromLatin1(report.body.toHex(' '))));
    for (const QString &line : malformed)
        reports.append(QStringLiteral("malformed: ") + line);
    return reports;
}

// The widgets these tests use, by their object names.
struct Controls
{
    explicit Controls(MainWindow &w)
        : data(w.findChild<QTextEdit *>(QStringLiteral("te_Data")))
        , start(w.findChild<QPushButton *>(QStringLiteral("pb_Start")))
        , stop(w.findChild<QPushButton *>(QStringLiteral("pb_Stop")))
        , debug(w.findChild<QCheckBox *>(QStringLiteral("cbDebug")))
        , portOk(w.findChild<QCheckBox *>(QStringLiteral("cb_ComportOk")))
        , clientConnected(w.findChild<QCheckBox *>(QStringLiteral("cb_ClientConnected")))
        , serverActive(w.findChild<QCheckBox *>(QStringLiteral("cb_ServerAktiv")))
        , serverIp(w.findChild<QLineEdit *>(QStringLiteral("te_ServerIp")))
        , serverPort(w.findChild<QLineEdit *>(QStringLiteral("te_ServerPort")))
        , serverInterval(w.findChild<QLineEdit *>(QStringLiteral("te_ServerInterval")))
        , plot(w.findChild<QCustomPlot *>(QStringLiteral("customPlot")))
    {
    }

    bool found() const
    {
        return data && start && stop && debug && portOk && clientConnected && serverActive &&
               serverIp && serverPort && serverInterval && plot && plot->graphCount() == 5;
    }

    QTextEdit *data;
    QPushButton *start;
    QPushButton *stop;
    QCheckBox *debug;
    QCheckBox *portOk;
    QCheckBox *clientConnected;
    QCheckBox *serverActive;
    QLineEdit *serverIp;
    QLineEdit *serverPort;
    QLineEdit *serverInterval;
    QCustomPlot *plot;
};

// Every paced step ends with the counter line, so the display holds the whole
// list of the step at the moment that line arrives. Watching for it counts
// the paced steps apart from anything the window keeps itself.
class PacedSteps
{
public:
    explicit PacedSteps(QTextEdit *display)
    {
        QObject::connect(display, &QTextEdit::textChanged, display, [this, display] {
            const QString text = display->toPlainText();
            if (!text.section(QLatin1Char('\n'), -1).startsWith(QLatin1String("Pakete: ")))
                return;
            texts.append(text);
            sinceLast.start();
        });
    }

    // The Ok and Fehler counts of step i.
    std::pair<quint64, quint64> counts(int i) const
    {
        static const QRegularExpression line(QStringLiteral("^Pakete: (\\d+) Ok / (\\d+) Fehler$"));
        const auto match = line.match(texts.at(i).section(QLatin1Char('\n'), -1));
        if (!match.hasMatch())
            return {0, 0};
        return {match.captured(1).toULongLong(), match.captured(2).toULongLong()};
    }

    bool pastPace() const { return sinceLast.isValid() && sinceLast.elapsed() >= pastPaceMs; }

    QStringList texts;

private:
    QElapsedTimer sinceLast;
};

// Counts the good data packets the monitor has taken in: the receipt that
// all bytes up to a good packet have been read.
class TakenPackets
{
public:
    explicit TakenPackets(MainWindow &w)
    {
        QObject::connect(&w.monitor(), &Monitor::measurementTaken, &w, [this] { ++count; });
    }
    bool reach(int n, int timeoutMs = busTimeoutMs) const
    {
        return QTest::qWaitFor([&] { return count >= n; }, timeoutMs);
    }
    int count = 0;
};

// The values of a display list, in the order of the recording's columns.
QStringList displayedValues(const QString &text)
{
    static const QRegularExpression value(QStringLiteral("^[A-Za-z]+: +(.*?)( °C| l/min| kWh)?$"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList values;
    for (const int line : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10})
        values.append(value.match(lines.value(line)).captured(1));
    return values;
}

} // namespace

class TestSystem : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pacedStepsRecordedAndPlotted();
    void hostClockStepsHoldUpNothing_data();
    void hostClockStepsHoldUpNothing();
    void debugReportsEveryGoodPacket();
    void clientReceivesEveryGoodDataPacket();
    void simulatedControllerAtFullRate();
};

void TestSystem::initTestCase()
{
    initResources();
    // A locale with "," as decimal separator, where a locale-aware number
    // format would show.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

void TestSystem::init()
{
    removeProgramFiles();
}

void TestSystem::cleanup()
{
    removeProgramFiles();
}

// Bursts of packets a second apart: the first good data packet of every burst
// is displayed, plotted and, while the recording runs, recorded; the rest of
// the burst, up to just before the next second, only counts.
void TestSystem::pacedStepsRecordedAndPlotted()
{
    constexpr int bursts = 5;
    constexpr int recordFrom = 1; // bursts 1 to 3 are recorded
    constexpr int recordUntil = 4;

    const QDateTime begin(QDate(2025, 6, 21), QTime(14, 3, 7));
    ManualClock clock(begin);
    PtyWindow rig(clock);
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    Controls ui(*rig.window);
    QVERIFY(ui.found());
    QVERIFY(rig.shown());
    PacedSteps paced(ui.data);
    TakenPackets taken(*rig.window);

    SentStream sent(5);
    QVector<int> firstOfBurst; // the Ok count of each burst's first good packet
    for (int burst = 0; burst < bursts; ++burst) {
        if (burst > 0)
            clock.advance(1);
        if (burst == recordFrom)
            ui.start->click();
        if (burst == recordUntil)
            ui.stop->click();
        QVERIFY(rig.pty.write(sent.untilGood()));
        firstOfBurst.append(sent.good.size());
        QVERIFY(taken.reach(sent.good.size()));
        clock.advance(999);
        QVERIFY(rig.pty.write(sent.untilGood(3)));
        QVERIFY(taken.reach(sent.good.size()));
        QCOMPARE(paced.texts.size(), burst + 1);
    }
    QCOMPARE(paced.texts.size(), bursts);

    QVERIFY(sent.bad > 0);
    QVERIFY(sent.good.size() > 2 * bursts);
    for (int step = 0; step < bursts; ++step) {
        const auto [ok, bad] = paced.counts(step);
        QCOMPARE(ok, quint64(firstOfBurst.at(step)));
        const SentPacket &packet = sent.good.at(firstOfBurst.at(step) - 1);
        QCOMPARE(bad, packet.badBefore);
        QCOMPARE(paced.texts.at(step), displayText(packet.fields, ok, bad));
    }

    const QStringList times{QStringLiteral("Sat Jun 21 14:03:08 2025"),
                            QStringLiteral("Sat Jun 21 14:03:09 2025"),
                            QStringLiteral("Sat Jun 21 14:03:10 2025")};
    const QList<QStringList> rows = csvRows(inProgramDir(QStringLiteral("test_1.CSV")));
    QCOMPARE(rows.size(), 1 + recordUntil - recordFrom);
    QCOMPARE(rows.at(0).size(), 11);
    for (int step = recordFrom; step < recordUntil; ++step) {
        const QStringList &row = rows.at(1 + step - recordFrom);
        QCOMPARE(row.size(), 12);
        QCOMPARE(row.at(0), times.at(step - recordFrom));
        QCOMPARE(row.mid(1, 10), recordedValues(sent.good.at(firstOfBurst.at(step) - 1).fields));
        QVERIFY(row.last().isEmpty());
    }

    // The time axis counts seconds of the host's clock.
    const double firstKey = double(begin.toSecsSinceEpoch());
    const PlotPoints points = plotHistory(ui.plot);
    QCOMPARE(points.size(), qint64(bursts));
    for (int graph = 0; graph < 5; ++graph) {
        for (int step = 0; step < bursts; ++step) {
            const DataFields &fields = sent.good.at(firstOfBurst.at(step) - 1).fields;
            QCOMPARE(points.value(step, graph), temperatures(fields).at(graph));
            QCOMPARE(points.key(step), firstKey + step);
        }
    }
}

// The host's clock set back or forward (by hand, or a board without a clock
// of its own correcting itself) neither holds up nor hurries the paced step
// and the forwarding interval, which count steady time; the values keep the
// host time: the recording's time column and the plot's time axis show it.
void TestSystem::hostClockStepsHoldUpNothing_data()
{
    QTest::addColumn<int>("shiftSeconds");  // the host clock's step after the first packet
    QTest::addColumn<QStringList>("times"); // of the rows recorded

    QTest::newRow("set back an hour") << -3600
                                      << QStringList{QStringLiteral("Sat Jun 21 14:03:07 2025"),
                                                     QStringLiteral("Sat Jun 21 13:03:08 2025"),
                                                     QStringLiteral("Sat Jun 21 13:03:16 2025"),
                                                     QStringLiteral("Sat Jun 21 13:03:17 2025"),
                                                     QStringLiteral("Sat Jun 21 13:03:27 2025")};
    QTest::newRow("set back a day") << -86400
                                    << QStringList{QStringLiteral("Sat Jun 21 14:03:07 2025"),
                                                   QStringLiteral("Fri Jun 20 14:03:08 2025"),
                                                   QStringLiteral("Fri Jun 20 14:03:16 2025"),
                                                   QStringLiteral("Fri Jun 20 14:03:17 2025"),
                                                   QStringLiteral("Fri Jun 20 14:03:27 2025")};
    QTest::newRow("set forward an hour") << 3600
                                         << QStringList{QStringLiteral("Sat Jun 21 14:03:07 2025"),
                                                        QStringLiteral("Sat Jun 21 15:03:08 2025"),
                                                        QStringLiteral("Sat Jun 21 15:03:16 2025"),
                                                        QStringLiteral("Sat Jun 21 15:03:17 2025"),
                                                        QStringLiteral("Sat Jun 21 15:03:27 2025")};
}

void TestSystem::hostClockStepsHoldUpNothing()
{
    QFETCH(int, shiftSeconds);
    QFETCH(QStringList, times);

    const QDateTime begin(QDate(2025, 6, 21), QTime(14, 3, 7));
    ManualClock clock(begin);
    PtyWindow rig(clock);
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    Controls ui(*rig.window);
    QVERIFY(ui.found());
    PacedSteps paced(ui.data);
    TakenPackets taken(*rig.window);

    ui.serverIp->setText(QStringLiteral("127.0.0.1"));
    ui.serverPort->setText(QStringLiteral("0"));
    ui.serverInterval->setText(QStringLiteral("10"));
    ui.serverActive->click();
    const quint16 port = rig.window->monitor().serverPort();
    QVERIFY(port != 0);
    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, this, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, port);
    QTRY_VERIFY_WITH_TIMEOUT(ui.clientConnected->isChecked(), busTimeoutMs);
    ui.start->click();

    // Steady time of each packet since the first, and whether it is shown,
    // plotted and recorded, and whether it is forwarded (every 10 s).
    struct Step
    {
        int atMs;
        bool paced;
        bool forwarded;
    };
    const QVector<Step> steps{{0, true, true},      {500, false, false}, {1000, true, false},
                              {1999, false, false}, {9999, true, false}, {10000, false, true},
                              {10999, true, false}, {20000, true, true}};
    QStringList expectedLines;
    QVector<DataFields> pacedFields;
    QVector<double> pacedKeys;
    QVector<quint64> pacedCounts;
    int elapsedMs = 0;
    for (int i = 0; i < steps.size(); ++i) {
        clock.advance(steps.at(i).atMs - elapsedMs);
        elapsedMs = steps.at(i).atMs;
        if (i == 1)
            clock.setHostTime(clock.now().addSecs(shiftSeconds));
        DataFields fields;
        fields.tsa = static_cast<qint16>(100 * (i + 1));
        fields.tw = static_cast<qint16>(i);
        QVERIFY(rig.pty.write(encodeDataPacket(fields)));
        QVERIFY(taken.reach(i + 1));
        if (steps.at(i).paced) {
            pacedFields.append(fields);
            pacedKeys.append(clock.now().toMSecsSinceEpoch() / 1000.0);
            pacedCounts.append(quint64(i + 1));
        }
        if (steps.at(i).forwarded)
            expectedLines.append(forwardedLine(fields));
        QCOMPARE(paced.texts.size(), pacedFields.size());
        QCOMPARE(paced.texts.last(), displayText(pacedFields.last(), pacedCounts.last(), 0));
    }
    ui.stop->click();

    const QList<QStringList> rows = csvRows(inProgramDir(QStringLiteral("test_1.CSV")));
    QCOMPARE(rows.size(), 1 + pacedFields.size());
    for (int row = 0; row < pacedFields.size(); ++row) {
        QCOMPARE(rows.at(1 + row).value(0), times.value(row));
        QCOMPARE(rows.at(1 + row).mid(1, 10), recordedValues(pacedFields.at(row)));
    }
    // A graph keeps its points in the order of their time, wherever the host
    // clock put them.
    const PlotPoints points = plotHistory(ui.plot);
    QVector<double> keys;
    for (qint64 row = 0; row < points.size(); ++row)
        keys.append(points.key(row));
    std::sort(pacedKeys.begin(), pacedKeys.end());
    QCOMPARE(keys, pacedKeys);

    // The command closes the connection once every queued line has gone.
    QCOMPARE(client.write("!exit\n"), qint64(6));
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, busTimeoutMs);
    received += client.readAll();
    QCOMPARE(QString::fromLatin1(received), expectedLines.join(QString()));
}

// While the box is ticked, every packet with a good checksum, of all four
// kinds, is reported in the order sent; bad ones are not. Unticked, nothing
// more is written.
void TestSystem::debugReportsEveryGoodPacket()
{
    ManualClock clock;
    PtyWindow rig(clock);
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    Controls ui(*rig.window);
    QVERIFY(ui.found());
    PacedSteps paced(ui.data);
    TakenPackets taken(*rig.window);

    SentStream sent(8);
    ui.debug->click();
    QVERIFY(ui.debug->isChecked());
    const QVector<quint16> otherMarkers{0xFC1F, 0x2302, 0xFD05};
    for (int i = 0; i < 30; ++i) {
        QByteArray bytes = sent.next();
        if (i % 5 == 0) {
            // Packets meet at markers only; inside, this one must hold none.
            const QByteArray bad = SentStream::badOther(otherMarkers.at(i / 5 % 3));
            QVERIFY(!hasStrayMarker(bad, {0}));
            bytes += bad;
        }
        QVERIFY(rig.pty.write(bytes));
    }
    QVERIFY(rig.pty.write(sent.untilGood()));
    QTRY_COMPARE_WITH_TIMEOUT(readReports(), sent.reports, busTimeoutMs);
    QVERIFY(sent.bad > 0);
    QCOMPARE(sent.markers, (QSet<quint16>{0xFC3E, 0xFC1F, 0x2302, 0xFD05}));
    const QByteArray whileTicked = fileBytes(debugPath());

    ui.debug->click();
    QVERIFY(!ui.debug->isChecked());
    for (int i = 0; i < 5; ++i)
        QVERIFY(rig.pty.write(sent.next()));
    // A packet a second on is displayed with its count, and everything
    // before it has been read by then.
    QVERIFY(taken.reach(sent.good.size()));
    clock.advance(1000);
    const int steps = paced.texts.size() + 1;
    QVERIFY(rig.pty.write(sent.untilGood()));
    QTRY_COMPARE_WITH_TIMEOUT(paced.texts.size(), steps, busTimeoutMs);
    QCOMPARE(paced.counts(steps - 1), std::make_pair(quint64(sent.good.size()), sent.bad));
    QCOMPARE(fileBytes(debugPath()), whileTicked);
}

// With the interval 0 a connected client gets one line for every good data
// packet, in the order sent, with the values sent.
void TestSystem::clientReceivesEveryGoodDataPacket()
{
    PtyWindow rig;
    QVERIFY2(rig.portOpen(), qPrintable(rig.pty.errorString()));
    Controls ui(*rig.window);
    QVERIFY(ui.found());

    ui.serverIp->setText(QStringLiteral("127.0.0.1"));
    ui.serverPort->setText(QStringLiteral("0"));
    ui.serverInterval->setText(QStringLiteral("0"));
    ui.serverActive->click();
    QVERIFY(ui.serverActive->isChecked());
    const quint16 port = rig.window->monitor().serverPort();
    QVERIFY(port != 0);

    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, this, [&] { received += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, port);
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, busTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(ui.clientConnected->isChecked(), busTimeoutMs);

    SentStream sent(13);
    for (int i = 0; i < 30; ++i)
        QVERIFY(rig.pty.write(sent.next()));
    // Ends on a good packet, so that a line for a bad one would show as a
    // line too many before it.
    QVERIFY(rig.pty.write(sent.untilGood()));
    QVERIFY(sent.bad > 0);

    QStringList expected;
    for (const SentPacket &packet : sent.good)
        expected.append(forwardedLine(packet.fields));
    const auto lines = [&received] {
        // No terminator: each line begins where the next "TSA:" does.
        QStringList parts = QString::fromLatin1(received).split(QStringLiteral("TSA:"));
        const QString beforeFirst = parts.takeFirst();
        for (QString &part : parts)
            part.prepend(QStringLiteral("TSA:"));
        if (!beforeFirst.isEmpty())
            parts.prepend(beforeFirst);
        return parts;
    };
    QTRY_COMPARE_WITH_TIMEOUT(lines().size(), expected.size(), busTimeoutMs);
    QCOMPARE(lines(), expected);
    QVERIFY(received.contains("Status:Speicher \xFC"
                              "berhitzt;ErrorCode:34;"));
}

// The simulated controller as its own process, at the full line rate, with
// corruption, garbage and the other kinds: many packets a second, of which
// the display, the plot and the recording take one a second, and counters
// that end at what the controller reports having sent.
void TestSystem::simulatedControllerAtFullRate()
{
    QProcess sim;
    sim.start(QStringLiteral(VELSOR_SIM_PROGRAM),
              {QStringLiteral("--pty"), QStringLiteral("--stats"), QStringLiteral("--seed"),
               QStringLiteral("21"), QStringLiteral("--wait-input"), QStringLiteral("--count"),
               QStringLiteral("40"), QStringLiteral("--max-rate"), QStringLiteral("--corrupt"),
               QStringLiteral("0.25"), QStringLiteral("--garbage"), QStringLiteral("0.4"),
               QStringLiteral("--other"), QStringLiteral("0.6"), QStringLiteral("--speed"),
               QStringLiteral("600"), QStringLiteral("--error-code"), errorCodes});
    QVERIFY2(sim.waitForStarted(5000), qPrintable(sim.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), busTimeoutMs);
    const QString simPath = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY2(simPath.startsWith(QLatin1String("/dev/")), qPrintable(simPath));

    // The last packet comes from a device of the test's own, after a pause.
    PseudoTerminal last;
    QVERIFY2(last.isOpen(), qPrintable(last.errorString()));
    auto listed = std::make_shared<QStringList>(QStringList{simPath, last.slavePath()});
    storePort(simPath);
    MainWindow w([listed] { return *listed; });
    Controls ui(w);
    QVERIFY(ui.found());
    QVERIFY(ui.portOk->isChecked());
    PacedSteps paced(ui.data);
    ui.start->click();

    // Opening the port has discarded whatever was queued; only now may the
    // controller begin.
    QCOMPARE(sim.write("\n"), qint64(1));
    QTRY_VERIFY_WITH_TIMEOUT(sim.state() == QProcess::NotRunning, 30000);
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    const QByteArray errors = sim.readAllStandardError();
    const auto sent = parseStatsLine(errors);
    QVERIFY2(sent, errors.constData());
    QCOMPARE(sent->dataGood + sent->dataBad, quint64(40));
    QVERIFY(sent->dataBad > 0);
    QVERIFY(sent->other > 0);

    listed->removeOne(simPath);
    QVERIFY(QMetaObject::invokeMethod(&w, "openPort", Q_ARG(QString, last.slavePath())));
    QVERIFY(ui.portOk->isChecked());
    // How many paced steps the controller's packets made depends on how
    // the machine kept up with them; the first made one.
    QTRY_VERIFY_WITH_TIMEOUT(paced.pastPace(), busTimeoutMs);
    QVERIFY(paced.texts.size() >= 1);
    const int steps = paced.texts.size() + 1;
    DataFields fields;
    fields.tsa = 512;
    fields.tw = 443;
    QVERIFY(last.write(encodeDataPacket(fields)));
    QTRY_COMPARE_WITH_TIMEOUT(paced.texts.size(), steps, busTimeoutMs);
    QCOMPARE(paced.texts.last(), displayText(fields, sent->dataGood + 1, sent->dataBad));
    ui.stop->click();

    for (int step = 1; step < steps; ++step) {
        QVERIFY(paced.counts(step).first > paced.counts(step - 1).first);
        QVERIFY(paced.counts(step).second >= paced.counts(step - 1).second);
    }
    const QList<QStringList> rows = csvRows(inProgramDir(QStringLiteral("test_1.CSV")));
    QCOMPARE(rows.size(), 1 + steps);
    for (int step = 0; step < steps; ++step)
        QCOMPARE(rows.at(1 + step).mid(1, 10), displayedValues(paced.texts.at(step)));
    const PlotPoints points = plotHistory(ui.plot);
    QCOMPARE(points.size(), qint64(steps));
    for (int graph = 0; graph < 5; ++graph) {
        for (int step = 0; step < steps; ++step) {
            QCOMPARE(points.value(step, graph),
                     displayedValues(paced.texts.at(step)).at(graph).toDouble());
            if (step > 0)
                QVERIFY(points.key(step) - points.key(step - 1) >= 1.0);
        }
    }
}

QTEST_MAIN(TestSystem)
#include "test_system.moc"
