/*
 * Checks alarms from their cause to what the user gets: two tests look at the window's status bar,
 * the others at the service's log, alarm command, MQTT state and alarm file. Where a fault comes
 * from the bus, packet() encodes it and a pseudo-terminal delivers it to the program's real serial
 * link. A ManualClock stands still until a test advances it, so hold and clear times pass in exact
 * steps. A test must therefore wait until the program has taken in a packet or reading before it
 * moves the clock.
 */
#include "app/mainwindow.h"
#include "app/resources.h"
#include "brokerfixture.h"
#include "service/service.h"
#include "simulator/packetencoder.h"
#include "support/files.h"
#include "support/localzone.h"
#include "support/manualclock.h"
#include "support/pty.h"
#include "support/windowfixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Given in UTC, so it is the same instant in whatever zone the tests run. The alarm in keptAlarm
// began three hours earlier.
const QDateTime morning(QDate(2025, 6, 21), QTime(10, 0), Qt::UTC);

// A good data packet with the controller's clock right and `change` applied.
QByteArray packet(const QDateTime &time, const std::function<void(DataFields &)> &change = {})
{
    DataFields fields;
    // Temperatures are in tenths of a degree: 653 is 65.3 °C.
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
    // The packet carries two digits of the year, 25 for 2025.
    fields.year = quint8(time.date().year() % 100);
    // Applied last, so that it can override any field, the clock's included. An empty function
    // leaves the good packet as it is.
    if (change)
        change(fields);
    return encodeDataPacket(fields);
}

void airInCircuit(DataFields &fields)
{
    fields.errorCode = 2;
}

// The file of standing alarms as the service leaves it in its directory.
const char alarmFile[] = "velsor-busd-alarms.json";
// Air in the circuit since 2025-06-21 09:00 summer time.
const QByteArray keptAlarm = R"({"kind":"velsor-busd standing alarms","version":1,"alarms":[)"
                             R"({"rule":"controller","since":"2025-06-21T07:00:00.000Z",)"
                             R"("text":"Luft in der Anlage"}]})";
// The since of keptAlarm, 07:00 UTC, in milliseconds since the epoch.
constexpr qint64 keptSince = 1750489200000;

QByteArray lastPayload(const MqttClient &client, const QByteArray &topic)
{
    const QVector<ReceivedMessage> messages = client.messagesOn(topic);
    return messages.isEmpty() ? QByteArray() : messages.constLast().payload;
}

// Gives an empty string while no message has arrived or the payload is no JSON object, so it can
// be polled with QTRY_COMPARE.
QString alarmState(const MqttClient &client, const QByteArray &topic)
{
    return QJsonDocument::fromJson(lastPayload(client, topic))
        .object()
        .value(QStringLiteral("state"))
        .toString();
}

void collectorSensorGone(DataFields &fields)
{
    // 32767 tenths, 3276.7 °C, which is what an open collector sensor reads as.
    fields.tsa = 0x7FFF;
}

} // namespace

// The alarms where the user sees them: the window's status bar and the
// service's log.
class TestAlarms : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        initResources();
        // The standing alarms are kept in the recording directory here, not
        // in one systemd may have handed to whatever runs the tests.
        qunsetenv("STATE_DIRECTORY");
    }
    // Runs after each test function and each data row. A window writes its INI when it is
    // destroyed, so one test's settings would otherwise be left for the next.
    void cleanup() { QFile::remove(iniPath()); }
    void statusBarNamesTheStandingAlarms();
    void statusBarNamesTheDiskAlarm();
    void serviceLogsEachChangeOnce();
    void serviceLogsWhatTheStopLeavesUntold();
    void keptAlarmStandsUntilItsConditionIsGone_data();
    void keptAlarmStandsUntilItsConditionIsGone();
    void damagedAlarmFileIsLoggedAndIgnored_data();
    void damagedAlarmFileIsLoggedAndIgnored();
};

// Lets two alarms overlap: the controller's fault shows with its first packet, the sensor's
// failure joins it only after its hold of 10 s, and both leave together after 5 s of good packets.
void TestAlarms::statusBarNamesTheStandingAlarms()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    // Has to be written before the window is made, which reads the port and the watch times at its
    // start.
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
        // One packet came before this loop, so pass i ends at i + 2 packets. Waiting for the count
        // makes sure the packet was handled at the time it was built for; the eleventh, at 10 s,
        // completes SensorSeconds.
        QTRY_COMPARE(w.monitor().dataPacketsOk(), quint64(i + 2));
        clock.advance(1000);
    }
    // The sensor alarm stands first although it was raised last: the order is not that of raising.
    QCOMPARE(label->text(), QStringLiteral("Alarm: Fühlerausfall, Reglerstörung"));
    QCOMPARE(label->toolTip(),
             QStringLiteral("Fühler ausgefallen: Kollektor (TSA)\nLuft in der Anlage"));

    // All well again: gone after ClearSeconds.
    for (int i = 0; i <= 5; ++i) {
        // Six good packets at 0 to 5 s after the first; the last one completes ClearSeconds.
        QVERIFY(pty.write(packet(clock.now())));
        // 12 packets were counted before this loop, 1 with the controller's fault alone and 11
        // with both.
        QTRY_COMPARE(w.monitor().dataPacketsOk(), quint64(i + 13));
        clock.advance(1000);
    }
    QVERIFY(!label->isVisible());
    QVERIFY(w.monitor().alarms().isEmpty());
}

void TestAlarms::statusBarNamesTheDiskAlarm()
{
    // There is no port to read, and Watch/Bus is off so that the silent bus adds no alarm of its
    // own to the label.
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
    // The probe reads the variable by reference, so assigning to it later changes what the next
    // check finds. The first value is one byte short of 1000 MB, counted as 1000000 bytes each.
    w.monitor().setFreeSpaceProbe([&free] { return free; });
    w.monitor().setCheckInterval(10);
    QTRY_VERIFY(label->isVisible());
    QCOMPARE(label->text(), QStringLiteral("Alarm: Speicherplatz knapp"));
    QCOMPARE(label->toolTip(), QStringLiteral("Weniger als 1000 MB frei für die Aufzeichnung"));

    // Exactly the limit is enough, as the alarm means less than 1000 MB.
    free = 1000000000;
    // The new value must have been seen before the clock moves. Otherwise the 5 s could pass while
    // the alarm's condition still held, and the clearing would then wait on a clock that stands
    // still.
    QTRY_COMPARE(w.monitor().diskFreeBytes(), std::optional<qint64>(free));
    clock.advance(5000);
    QTRY_VERIFY(!label->isVisible());
    QVERIFY(w.monitor().alarms().isEmpty());
}

// Repeats the same state packet after packet and expects a log line only where the state changes,
// not one for each packet.
void TestAlarms::serviceLogsEachChangeOnce()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QTemporaryFile log;
    QVERIFY(log.open());
    // The logger writes straight to the temporary file's descriptor; in Journal style each line
    // starts with its priority, such as "<4>".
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
        // The nullptr becomes an empty function, so packets 31 to 60 are good ones. At one a
        // second they last far longer than the 5 s needed to clear.
        QVERIFY(pty.write(packet(clock.now(), i < 30 ? airInCircuit : nullptr)));
        QTRY_COMPARE(service.monitor().dataPacketsOk(), quint64(i + 1));
        clock.advance(1000);
    }
    // Opened a second time so that reading starts at the beginning; the logger's descriptor stands
    // at the end of what it wrote.
    QFile written(log.fileName());
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = written.readAll().split('\n');
    QByteArrayList alarmLines;
    for (const QByteArray &line : lines) {
        // Skips the three characters of the priority. Lines about other things, such as the start,
        // are left out of the comparison.
        if (line.mid(3).startsWith("alarm "))
            alarmLines.append(line);
    }
    // Priority 4 is a warning and 5 a notice, so the end of an alarm is logged less urgently than
    // its start.
    QCOMPARE(alarmLines, (QByteArrayList{"<4>alarm controller raised: Luft in der Anlage",
                                         "<5>alarm controller cleared: Luft in der Anlage"}));
}

// Stops the service while one alarm command hangs and another waits, and expects the log to
// account for each change that the command did not hear of or did not finish with.
void TestAlarms::serviceLogsWhatTheStopLeavesUntold()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QTemporaryFile log;
    QVERIFY(log.open());
    const Logger logger(int(log.handle()), Logger::Style::Journal);
    // A command that never ends by itself.
    const QString started = dir.filePath(QStringLiteral("started"));
    const QString hang = dir.filePath(QStringLiteral("hang"));
    // The script notes its arguments before it hangs, which shows the test that the run has begun.
    // With exec, sleep takes the shell's place, so killing the command leaves no child behind.
    QVERIFY(writeScript(hang, "echo \"$1 $2\" >> '" + QFile::encodeName(started) +
                                  "'\nexec sleep 300\n"));

    ServiceConfig config;
    config.settings.comPort = pty.slavePath();
    config.settings.watch.command = hang;
    // With both times at 0 a single packet raises or clears the alarm, and the clock need not move
    // in this test.
    config.settings.watch.controllerSeconds = 0;
    config.settings.watch.clearSeconds = 0;
    ManualClock clock(morning);
    const QString device = pty.slavePath();
    Service service(
        config, logger, [device] { return QStringList{device}; }, clock);
    service.start();
    QTRY_VERIFY(service.monitor().link().isOpen());

    // Raised, and told; then cleared, raised and cleared again while the
    // first run hangs: the last clear waits.
    QVERIFY(pty.write(packet(clock.now(), airInCircuit)));
    // The first run must be under way before the next packets go out, so that their changes find
    // the command busy.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(started), QByteArray("controller raised\n"), 10000);
    QVERIFY(
        pty.write(packet(clock.now()) + packet(clock.now(), airInCircuit) + packet(clock.now())));
    QTRY_COMPARE(service.monitor().dataPacketsOk(), quint64(4));
    // Three changes came during the run, but only the last is kept: a later change of a rule
    // replaces the one still waiting. The log counts the other two as not told.
    QCOMPARE(service.monitor().alarmCommand().queued(), 1);

    QSignalSpy stopped(&service, &Service::stopped);
    service.stop(QStringLiteral("test"));
    // wait() counts only a signal that comes after stop() has returned, so the stop has to finish
    // from the event loop.
    QVERIFY(stopped.wait(10000));
    QByteArrayList commandLines;
    for (const QByteArray &line : readFile(log.fileName()).split('\n')) {
        if (line.startsWith("<4>alarm command"))
            commandLines.append(line.mid(3));
    }
    QCOMPARE(commandLines,
             (QByteArrayList{"alarm command " + QFile::encodeName(hang) +
                                 " (controller raised) failed: killed at the stop",
                             "alarm command: 2 changes of controller were not told, each "
                             "followed by a later one of its rule while it waited",
                             "alarm command not run for controller cleared: the service "
                             "stopped while it waited"}));
    // Still the one line from the first run: the waiting change was logged at the stop, not run.
    QCOMPARE(readFile(started), QByteArray("controller raised\n"));
}

void TestAlarms::keptAlarmStandsUntilItsConditionIsGone_data()
{
    QTest::addColumn<bool>("ruleOn");

    QTest::newRow("condition gone") << true;
    // Switched off while the service was stopped: cleared at the start.
    QTest::newRow("rule switched off") << false;
}

// Starts the service on a directory that already holds a standing alarm. With the rule on, the
// alarm is taken over silently and ends only after good packets; with the rule off, it is cleared
// without any packet. The command and the broker must hear of the end in both cases.
void TestAlarms::keptAlarmStandsUntilItsConditionIsGone()
{
    QFETCH(bool, ruleOn);

    // Central European time by rule: summer time from the last Sunday in March to the last in
    // October. It fixes the offset in the published since at +02:00.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Must lie in the recording directory before the service starts, which is when it is read;
    // initTestCase() unset STATE_DIRECTORY so that this directory is the one used.
    QVERIFY(writeFile(dir.filePath(QLatin1String(alarmFile)), keptAlarm));
    const QString told = dir.filePath(QStringLiteral("told"));
    const QString command = dir.filePath(QStringLiteral("alarm"));
    QVERIFY(writeScript(command, "echo \"$1 $2 $3\" >> '" + QFile::encodeName(told) + "'\n"));
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    // Subscribed before the service exists, so that its first message about the alarm is not
    // missed.
    QVERIFY(client.subscribe("velsor-test/kept/alarm/controller"));
    QTemporaryFile log;
    QVERIFY(log.open());
    const Logger logger(int(log.handle()), Logger::Style::Journal);

    ServiceConfig config;
    config.settings.comPort = pty.slavePath();
    config.settings.recording.directory = dir.path();
    config.settings.watch.command = command;
    config.settings.watch.controller = ruleOn;
    config.settings.watch.clearSeconds = 5;
    config.settings.mqtt.active = true;
    config.settings.mqtt.port = broker.port();
    config.settings.mqtt.clientId = QStringLiteral("velsor-test-kept");
    config.settings.mqtt.baseTopic = QStringLiteral("velsor-test/kept");
    config.settings.mqtt.discovery = false;
    ManualClock clock(morning);
    const QString device = pty.slavePath();
    Service service(
        config, logger, [device] { return QStringList{device}; }, clock);
    service.start();
    QTRY_VERIFY(service.monitor().link().isOpen());
    const QByteArray topic = "velsor-test/kept/alarm/controller";

    if (!ruleOn) {
        QVERIFY(service.monitor().alarms().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(readFile(told),
                                  QByteArray("controller cleared Luft in der Anlage\n"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(alarmState(client, topic), QStringLiteral("OFF"), 10000);
        return;
    }
    // Standing with its old since, at the broker too, and no news for the
    // command.
    QCOMPARE(service.monitor().alarms().size(), 1);
    // The original time is kept; a fresh alarm would carry the clock's 10:00 UTC instead.
    QCOMPARE(service.monitor().alarms().first().sinceMs, keptSince);
    QTRY_COMPARE_WITH_TIMEOUT(alarmState(client, topic), QStringLiteral("ON"), 10000);
    QCOMPARE(QJsonDocument::fromJson(lastPayload(client, topic))
                 .object()
                 .value(QStringLiteral("since"))
                 .toString(),
             QStringLiteral("2025-06-21T09:00:00.000+02:00"));

    // Gone for ClearSeconds, the first packet counting as the start.
    for (int i = 0; i <= 5; ++i) {
        // Checked before each packet: the alarm still stands after the fifth, at 4 s, and goes
        // with the sixth, at 5 s.
        QCOMPARE(service.monitor().alarms().size(), 1);
        QVERIFY(pty.write(packet(clock.now())));
        QTRY_COMPARE(service.monitor().dataPacketsOk(), quint64(i + 1));
        clock.advance(1000);
    }
    QVERIFY(service.monitor().alarms().isEmpty());
    // The whole file is compared, so a "raised" told at the start for the kept alarm would fail
    // here as well.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(told), QByteArray("controller cleared Luft in der Anlage\n"),
                              10000);
    QTRY_COMPARE_WITH_TIMEOUT(alarmState(client, topic), QStringLiteral("OFF"), 10000);
}

// Each row breaks one thing and leaves the rest in order, so that the logged reason can only come
// from that one check.
void TestAlarms::damagedAlarmFileIsLoggedAndIgnored_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("kind"); // "file", "fifo" or "link" to a good file
    QTest::addColumn<QString>("reason");

    const QByteArray head = R"({"kind":"velsor-busd standing alarms","version":1,"alarms":)";
    const QByteArray controller =
        R"({"rule":"controller","since":"2025-06-21T07:00:00.000Z","text":"x"})";
    // The first 40 bytes end just after the v of "version", inside a string.
    QTest::newRow("cut off") << keptAlarm.left(40) << "file"
                             << "not JSON (unterminated string at byte 41)";
    QTest::newRow("another program's")
        << QByteArray(R"({"kind":"sessions","version":1,"alarms":[]})") << "file"
        << "not a file of standing alarms";
    QTest::newRow("another version")
        << QByteArray(keptAlarm).replace("\"version\":1", "\"version\":2") << "file"
        << "version 2, not 1";
    // Here "alarms" is an object where a list belongs.
    QTest::newRow("no list") << head + "{}}"
                             << "file"
                             << "no list of alarms";
    QTest::newRow("unknown rule") << QByteArray(keptAlarm).replace("controller", "frost") << "file"
                                  << "an alarm of no rule (\"frost\")";
    // Each of the two entries would be accepted alone; only the repeated rule is wrong.
    QTest::newRow("rule twice") << head + "[" + controller + "," + controller + "]}"
                                << "file"
                                << "the rule controller twice";
    QTest::newRow("no time") << QByteArray(keptAlarm).replace("2025-06-21T07:00:00.000Z", "gestern")
                             << "file"
                             << "the alarm controller with no valid since";
    // Blanks after the end keep the JSON valid, so only the size can be the reason.
    QTest::newRow("too large")
        << keptAlarm + QByteArray(70000, ' ') << "file"
        << QStringLiteral("%1 bytes, more than such a file holds").arg(keptAlarm.size() + 70000);
    // Opening a fifo to read normally blocks until a writer comes, so a service that did so would
    // hang at its start.
    QTest::newRow("fifo") << QByteArray() << "fifo"
                          << "not a regular file";
    // The file behind the link is good, so the link itself is what is refused. ELOOP is what
    // open() reports for a link under O_NOFOLLOW; strerror() supplies the text as the system words
    // it.
    QTest::newRow("link") << keptAlarm << "link" << QString::fromLocal8Bit(std::strerror(ELOOP));
}

void TestAlarms::damagedAlarmFileIsLoggedAndIgnored()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QLatin1String(alarmFile));
    const QByteArray name = QFile::encodeName(path);
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == QLatin1String("link")) {
        const QString target = dir.filePath(QStringLiteral("elsewhere.json"));
        QVERIFY(writeFile(target, content));
        QVERIFY(QFile::link(target, path));
    } else {
        QVERIFY(writeFile(path, content));
    }
    QTemporaryFile log;
    QVERIFY(log.open());
    const Logger logger(int(log.handle()), Logger::Style::Journal);
    ServiceConfig config;
    config.settings.comPort = pty.slavePath();
    config.settings.recording.directory = dir.path();
    ManualClock clock(morning);
    const QString device = pty.slavePath();
    Service service(
        config, logger, [device] { return QStringList{device}; }, clock);
    service.start();
    QTRY_VERIFY(service.monitor().link().isOpen());
    // No packet is sent in this test, so nothing but the file could have put an alarm here.
    QVERIFY(service.monitor().alarms().isEmpty());
    const QByteArray expected = "<4>ignoring the standing alarms of " + name + ": " +
                                reason.toUtf8() + "; starting without them";
    // Compared as a whole line, so the path, the reason and the ending must all match exactly.
    QVERIFY2(readFile(log.fileName()).split('\n').contains(expected),
             readFile(log.fileName()).constData());

    // The stop leaves a file of its own in the place, and what a link led to
    // as it was.
    QSignalSpy stopped(&service, &Service::stopped);
    service.stop(QStringLiteral("test"));
    QVERIFY(stopped.wait(10000));
    // Needs a check of its own, as isFile() follows a link and is true for one that leads to a
    // regular file.
    QVERIFY(!QFileInfo(path).isSymLink());
    QVERIFY(QFileInfo(path).isFile());
    // An empty list in indented JSON, which shows that the damaged content was replaced and not
    // carried over.
    QVERIFY(readFile(path).contains("\"alarms\": [\n    ]"));
    if (kind == QLatin1String("link"))
        QCOMPARE(readFile(dir.filePath(QStringLiteral("elsewhere.json"))), content);
}

QTEST_MAIN(TestAlarms)
#include "test_alarms.moc"
