#include "app/mainwindow.h"
#include "app/resources.h"
#include "service/service.h"
#include "simulator/packetencoder.h"
#include "support/manualclock.h"
#include "support/pty.h"
#include "support/windowfixture.h"

#include <QLabel>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

namespace {

const QDateTime morning(QDate(2025, 6, 21), QTime(10, 0), Qt::UTC);

// A good data packet with the controller's clock right and `change` applied.
QByteArray packet(const QDateTime &time, const std::function<void(DataFields &)> &change = {})
{
    DataFields fields;
    fields.tsa = 653;
    fields.tw = 481;
    fields.tsv = 520;
    fields.tam = 125;
    fields.tse = 402;
    fields.flow = 65;
    fields.pwm = 75;
    fields.hour = quint8(time.time().hour());
    fields.minute = quint8(time.time().minute());
    fields.day = quint8(time.date().day());
    fields.month = quint8(time.date().month());
    fields.year = quint8(time.date().year() % 100);
    if (change)
        change(fields);
    return encodeDataPacket(fields);
}

void airInCircuit(DataFields &fields)
{
    fields.errorCode = 2;
}

void collectorSensorGone(DataFields &fields)
{
    fields.tsa = 0x7FFF;
}

} // namespace

// The alarms where the user sees them: the window's status bar and the
// service's log.
class TestAlarms : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initResources(); }
    void cleanup() { QFile::remove(iniPath()); }
    void statusBarNamesTheStandingAlarms();
    void statusBarNamesTheDiskAlarm();
    void serviceLogsEachChangeOnce();
};

void TestAlarms::statusBarNamesTheStandingAlarms()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), pty.slavePath()},
                      {QStringLiteral("Watch/SensorSeconds"), QStringLiteral("10")},
                      {QStringLiteral("Watch/ClearSeconds"), QStringLiteral("5")}}));
    ManualClock clock(morning);
    MainWindow w(listing(pty.slavePath()), clock);
    w.show();
    auto *label = w.statusBar()->findChild<QLabel *>(QStringLiteral("label_Alarms"));
    QVERIFY(label);
    QTRY_VERIFY(w.monitor().link().isOpen());
    QVERIFY(!label->isVisible());

    QVERIFY(pty.write(packet(clock.now(), airInCircuit)));
    QTRY_VERIFY(label->isVisible());
    QCOMPARE(label->text(), QStringLiteral("Alarm: Reglerstörung"));
    QCOMPARE(label->toolTip(), QStringLiteral("Luft in der Anlage"));

    // The collector's sensor fails too, and stays failed past its hold.
    for (int i = 0; i <= 10; ++i) {
        QVERIFY(pty.write(packet(clock.now(), [](DataFields &f) {
            airInCircuit(f);
            collectorSensorGone(f);
        })));
        QTRY_COMPARE(w.monitor().dataPacketsOk(), quint64(i + 2));
        clock.advance(1000);
    }
    QCOMPARE(label->text(), QStringLiteral("Alarm: Fühlerausfall, Reglerstörung"));
    QCOMPARE(label->toolTip(),
             QStringLiteral("Fühler ausgefallen: Kollektor (TSA)\nLuft in der Anlage"));

    // All well again: gone after ClearSeconds.
    for (int i = 0; i <= 5; ++i) {
        QVERIFY(pty.write(packet(clock.now())));
        QTRY_COMPARE(w.monitor().dataPacketsOk(), quint64(i + 13));
        clock.advance(1000);
    }
    QVERIFY(!label->isVisible());
    QVERIFY(w.monitor().alarms().isEmpty());
}

void TestAlarms::statusBarNamesTheDiskAlarm()
{
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), QStringLiteral("/nonexistent/port")},
                      {QStringLiteral("Watch/Bus"), QStringLiteral("false")},
                      {QStringLiteral("Watch/DiskFreeMegabytes"), QStringLiteral("1000")},
                      {QStringLiteral("Watch/ClearSeconds"), QStringLiteral("5")}}));
    ManualClock clock(morning);
    MainWindow w(listing(QString()), clock);
    w.show();
    auto *label = w.statusBar()->findChild<QLabel *>(QStringLiteral("label_Alarms"));
    QVERIFY(label);
    // The recordings' file system as the test says, looked at often.
    qint64 free = 999999999;
    w.monitor().setFreeSpaceProbe([&free] { return free; });
    w.monitor().setWatchCheckInterval(10);
    QTRY_VERIFY(label->isVisible());
    QCOMPARE(label->text(), QStringLiteral("Alarm: Speicherplatz knapp"));
    QCOMPARE(label->toolTip(), QStringLiteral("Weniger als 1000 MB frei für die Aufzeichnung"));

    free = 1000000000;
    QTRY_COMPARE(w.monitor().diskFreeBytes(), std::optional<qint64>(free));
    clock.advance(5000);
    QTRY_VERIFY(!label->isVisible());
    QVERIFY(w.monitor().alarms().isEmpty());
}

void TestAlarms::serviceLogsEachChangeOnce()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QTemporaryFile log;
    QVERIFY(log.open());
    const Logger logger(int(log.handle()), Logger::Style::Journal);

    ServiceConfig config;
    config.settings.comPort = pty.slavePath();
    config.settings.watch.clearSeconds = 5;
    ManualClock clock(morning);
    const QString device = pty.slavePath();
    Service service(
        config, logger, [device] { return QStringList{device}; }, clock);
    service.start();
    QTRY_VERIFY(service.monitor().link().isOpen());

    // Thirty packets with the fault, thirty without: one line each way.
    for (int i = 0; i < 60; ++i) {
        QVERIFY(pty.write(packet(clock.now(), i < 30 ? airInCircuit : nullptr)));
        QTRY_COMPARE(service.monitor().dataPacketsOk(), quint64(i + 1));
        clock.advance(1000);
    }
    QFile written(log.fileName());
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = written.readAll().split('\n');
    QByteArrayList alarmLines;
    for (const QByteArray &line : lines) {
        if (line.contains("alarm"))
            alarmLines.append(line);
    }
    QCOMPARE(alarmLines, (QByteArrayList{"<4>alarm controller raised: Luft in der Anlage",
                                         "<5>alarm controller cleared: Luft in der Anlage"}));
}

QTEST_MAIN(TestAlarms)
#include "test_alarms.moc"
