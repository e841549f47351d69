#include "base/inifile.h"
#include "bus/statustext.h"
#include "monitor/monitor.h"
#include "simulator/packetencoder.h"
#include "simulator/simulation.h"
#include "support/localzone.h"
#include "support/manualclock.h"
#include "support/pty.h"
#include "watch/alarmcommand.h"
#include "watch/watch.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

// One variation of a packet: what the test changes of a sunny morning's.
using Change = std::function<void(Measurement &)>;
// Qt keeps the columns of a data-driven test by metatype, so both types must be declared before a
// QTest::addColumn or QFETCH names them, and at global scope, outside the namespace below.
Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(FaultKind)

namespace {

const QDateTime morning(QDate(2025, 6, 21), QTime(10, 0), Qt::UTC);

// The controller's clock as it shows `time`.
QString clockText(const QDateTime &time)
{
    // Only the minute is padded to two digits: 10:05 on 21 June 2025 reads "10:05  21.6.2025",
    // with two blanks in the middle. Seconds are dropped, so the reading lags the time given by up
    // to 59 s.
    return QStringLiteral("%1:%2  %3.%4.%5")
        .arg(time.time().hour())
        .arg(time.time().minute(), 2, 10, QLatin1Char('0'))
        .arg(time.date().day())
        .arg(time.date().month())
        .arg(time.date().year());
}

// A sunny morning with everything as it should be: the pump carries heat
// from the collector down to the tank.
Measurement sunny()
{
    // The collector is 17.2 K above the tank (65.3 against 48.1), with flow and PWM both above 0,
    // so no rule has cause to raise. Tests change single fields of this, and what they leave alone
    // must stay harmless, or a second alarm would spoil their exact comparisons.
    Measurement m;
    m.tsa = 65.3;
    m.tw = 48.1;
    m.tsv = 52;
    m.tam = 12.5;
    m.tse = 40.2;
    m.flow = 6.5;
    m.pwm = 75;
    m.status = statusText(0);
    return m;
}

// The rules as the monitor runs them: beside the bus's state, which every
// packet reaches first and whose silence the bus rule reads.
struct Rules
{
    explicit Rules(const Clock &clock)
        : bus(clock)
        , rules(clock, bus)
    {
    }
    QVector<AlarmEvent> observe(const Measurement &m)
    {
        bus.observe(m.receivedAt);
        return rules.observe(m);
    }
    QVector<AlarmEvent> check()
    {
        bus.check();
        return rules.check();
    }
    QVector<AlarmEvent> setSettings(const WatchSettings &settings)
    {
        return rules.setSettings(settings);
    }
    QVector<Alarm> alarms() const { return rules.alarms(); }

    BusState bus;
    Watch rules;
};

// As signed 16-bit numbers these are 32767 and -32768, a tenth of which gives the two values. A
// temperature of exactly this size stands for a failed sensor in the rows below.
constexpr double fault7fff = 3276.7;  // 0x7FFF in tenths
constexpr double fault8000 = -3276.8; // 0x8000 in tenths

// Feeds a packet a second for `seconds` seconds, the controller's clock
// `clockOffsetMin` minutes off the host's, and returns every change.
QVector<AlarmEvent> run(Rules &watch, ManualClock &clock, const Change &change, int seconds,
                        int clockOffsetMin = 0)
{
    QVector<AlarmEvent> events;
    for (int i = 0; i < seconds; ++i) {
        Measurement m = sunny();
        if (change)
            change(m);
        m.controllerClock = clockText(clock.now().addSecs(clockOffsetMin * 60));
        events += watch.observe(m);
        clock.advance(1000);
    }
    return events;
}

// Gives "rule change" for each event, such as "sensor raised", in the order the events came. Text
// and time are left out, so tests that care about them look at the event itself.
QStringList describe(const QVector<AlarmEvent> &events)
{
    QStringList out;
    for (const AlarmEvent &event : events) {
        const char *what = event.change == AlarmEvent::Raised    ? "raised"
                           : event.change == AlarmEvent::Cleared ? "cleared"
                                                                 : "changed";
        out.append(event.alarm.rule + QLatin1Char(' ') + QLatin1String(what));
    }
    return out;
}

// A shell script in `dir`, made executable.
QString script(const QTemporaryDir &dir, const QString &name, const QByteArray &body)
{
    // An empty path tells the caller that the file could not be written. The file is closed before
    // it is made executable, so the whole body is written out before anything can run it.
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// A missing file reads the same as an empty one. Tests that poll a file rely on this, since the
// script may not have created it yet.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A data packet with the controller's clock at `time` and its error code.
QByteArray packet(const QDateTime &time, int errorCode)
{
    // Temperatures and flow are given in tenths, so 653 is the 65.3 of the sunny measurement,
    // while PWM is a whole number. The year is sent with two digits: 2025 % 100 is 25.
    DataFields fields;
    fields.tsa = 653;
    fields.tw = 481;
    fields.flow = 65;
    fields.pwm = 75;
    fields.errorCode = quint8(errorCode);
    fields.hour = quint8(time.time().hour());
    fields.minute = quint8(time.time().minute());
    fields.day = quint8(time.date().day());
    fields.month = quint8(time.date().month());
    fields.year = quint8(time.date().year() % 100);
    return encodeDataPacket(fields);
}

// Signal 0 delivers nothing and only asks whether the process exists. A killed child still answers
// until its parent has collected it, so callers poll this. The check for a positive number keeps
// unreadable text, which converts to 0, from addressing the whole process group.
bool processGone(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) != 0;
}

// State, parent and group of a process from /proc: "pid (name) state ppid
// pgrp ...", where the name may hold anything. Empty when it is gone.
QList<QByteArray> processStat(const QString &pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 2 ? fields : QList<QByteArray>();
}

// Zombies are dead, only not yet reaped by whoever took them over.
bool processAlive(qint64 pid)
{
    const QList<QByteArray> stat = processStat(QString::number(pid));
    return !stat.isEmpty() && stat.at(0) != "Z";
}

// The living processes of a process group.
QList<qint64> processesInGroup(qint64 group)
{
    QList<qint64> members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        const QList<QByteArray> stat = processStat(entry);
        if (!stat.isEmpty() && stat.at(0) != "Z" && stat.at(2).toLongLong() == group)
            members.append(entry.toLongLong());
    }
    return members;
}

// A command that logs "start RULE CHANGE" to `log` and then waits until the
// file `gate` is there, its own two arguments before the three.
QString gatedCommand(const QTemporaryDir &dir, const QString &log, const QString &gate)
{
    const QString waiter = script(dir, QStringLiteral("waiter"),
                                  "echo \"start $3 $4\" >> \"$1\"\n"
                                  "while [ ! -e \"$2\" ]; do sleep 0.02; done\n");
    return QStringLiteral("\"%1\" \"%2\" \"%3\"").arg(waiter, log, gate);
}

} // namespace

class TestWatch : public QObject
{
    Q_OBJECT

private slots:
    void raisedAfterItsHoldAndClearedAfterItsOwn_data();
    void raisedAfterItsHoldAndClearedAfterItsOwn();
    void interruptedConditionStartsAgain();
    void nullValueRaisesOnlySensor_data();
    void nullValueRaisesOnlySensor();
    void standingAlarmOutlastsUnknownValues();
    void busSilence();
    void diskRuleFollowsTheFreeSpace_data();
    void diskRuleFollowsTheFreeSpace();
    void diskRuleAsTheSwitchAndTheProbeSay();
    void hostClockSetBack_data();
    void hostClockSetBack();
    void thresholdsAndSwitches();
    void textFollowsTheCondition();

    // With the simulated controller
    void simulatedYearRaisesNothing();
    void everyFaultRaisesItsOwnAlarm_data();
    void everyFaultRaisesItsOwnAlarm();

    // The command
    void commandGetsTheValuesAsTheyAre();
    void commandRunsOneAtATime();
    void commandLineOfTheIniFileRuns_data();
    void commandLineOfTheIniFileRuns();
    void commandFailures_data();
    void commandFailures();
    void hangingCommandIsKilledAndTheBusGoesOn();
    void flappingAlarmKeepsOneRunWaiting_data();
    void flappingAlarmKeepsOneRunWaiting();
    void killedRunTakesItsChildren_data();
    void killedRunTakesItsChildren();
};

void TestWatch::raisedAfterItsHoldAndClearedAfterItsOwn_data()
{
    // Each row must supply its values in the order and with the types of these columns. That is
    // why the lambdas are wrapped in Change: a bare lambda has a type of its own and would not
    // match the column.
    QTest::addColumn<QString>("rule");
    QTest::addColumn<Change>("fault");
    QTest::addColumn<int>("clockOffsetMin");
    QTest::addColumn<int>("holdSeconds");
    QTest::addColumn<QString>("text");

    // The collector lands at 45.1 against a tank at 48.1, while PWM 75 and flow 6.5 stay as they
    // are.
    QTest::newRow("heat-loss: pump on, collector 3 K below the tank")
        << "heat-loss" << Change([](Measurement &m) { m.tsa = m.tw - 3; }) << 0 << 600
        << "Pumpe läuft, Kollektor kälter als Speicher: Wärme geht verloren";
    // With the PWM at 0, the flow of 6.5 left over from the sunny packet alone must count as a
    // running pump.
    QTest::newRow("heat-loss: PWM 0 but flow") << "heat-loss" << Change([](Measurement &m) {
        m.pwm = 0;
        m.tsa = 20;
    }) << 0 << 600 << "Pumpe läuft, Kollektor kälter als Speicher: Wärme geht verloren";
    QTest::newRow("no-flow") << "no-flow" << Change([](Measurement &m) { m.flow = 0; }) << 0 << 300
                             << "Pumpe läuft ohne Durchfluss (Luft, Pumpe oder Durchflussmesser)";
    // PWM and flow go to 0 together. A flow of 0 with the PWM still at 75 would be the no-flow
    // case, whose alarm would join in later and break the exact comparison.
    QTest::newRow("collector-hot at 120 °C") << "collector-hot" << Change([](Measurement &m) {
        m.tsa = 120;
        m.pwm = 0;
        m.flow = 0;
    }) << 0 << 60 << "Kollektor in Stagnation";
    // The collector is lifted to 95 along with the tank: left at 65.3 it would be colder than the
    // tank with the pump on, which is heat loss.
    QTest::newRow("tank-hot at 90 °C") << "tank-hot" << Change([](Measurement &m) {
        m.tw = 90;
        m.tsa = 95;
    }) << 0 << 60 << "Speicher zu heiß";
    QTest::newRow("sensor: fault value of TSE")
        << "sensor" << Change([](Measurement &m) { m.tse = fault7fff; }) << 0 << 60
        << "Fühler ausgefallen: Solarrücklauf (TSE)";
    // The outside temperature keeps its good 12.5, so the status code by itself must mark the
    // sensor as failed, and it must do so without a controller alarm.
    QTest::newRow("sensor: status 27 with a value") << "sensor" << Change([](Measurement &m) {
        m.errorCode = 27;
        m.status = statusText(27);
    }) << 0 << 60 << "Fühler ausgefallen: Außen (TAM)";
    // With a hold of 0 the first faulty packet raises. The run over the hold then feeds no packets
    // at all and is trivially empty.
    QTest::newRow("controller: at once, with its text")
        << "controller" << Change([](Measurement &m) {
               m.errorCode = 2;
               m.status = statusText(2);
           })
        << 0 << 0 << "Luft in der Anlage";
    // Change() leaves the packet as it is; the fault lies in the offset alone. As the clock text
    // has no seconds, 16 min fast reads as 15:01 to 16:00 min ahead of the host.
    QTest::newRow("clock 16 min fast")
        << "clock" << Change() << 16 << 3600 << "Uhrzeit des Reglers falsch";
    QTest::newRow("clock 20 min slow")
        << "clock" << Change() << -20 << 3600 << "Uhrzeit des Reglers falsch";
}

void TestWatch::raisedAfterItsHoldAndClearedAfterItsOwn()
{
    QFETCH(QString, rule);
    QFETCH(Change, fault);
    QFETCH(int, clockOffsetMin);
    QFETCH(int, holdSeconds);
    QFETCH(QString, text);

    ManualClock clock(morning);
    Rules watch(clock);
    QVERIFY(run(watch, clock, Change(), 30).isEmpty());

    // A packet a second: the first with the fault starts the hold, the one
    // a hold later raises.
    const QDateTime faultStart = clock.now();
    QVERIFY(run(watch, clock, fault, holdSeconds, clockOffsetMin).isEmpty());
    QVERIFY(watch.alarms().isEmpty());
    const QVector<AlarmEvent> raised = run(watch, clock, fault, 1, clockOffsetMin);
    QCOMPARE(describe(raised), QStringList{rule + QStringLiteral(" raised")});
    QCOMPARE(raised.first().alarm.text, text);
    QCOMPARE(raised.first().alarm.sinceMs, faultStart.addSecs(holdSeconds).toMSecsSinceEpoch());
    QCOMPARE(watch.alarms().size(), 1);
    QCOMPARE(watch.alarms().first().rule, rule);

    // Standing, it says nothing more.
    QVERIFY(run(watch, clock, fault, 100, clockOffsetMin).isEmpty());

    // Gone for ClearSeconds (60): cleared by the packet 60 s after the first
    // good one.
    QVERIFY(run(watch, clock, Change(), 60).isEmpty());
    QCOMPARE(watch.alarms().size(), 1);
    QCOMPARE(describe(run(watch, clock, Change(), 1)),
             QStringList{rule + QStringLiteral(" cleared")});
    QVERIFY(watch.alarms().isEmpty());
    QVERIFY(run(watch, clock, Change(), 100).isEmpty());
}

void TestWatch::interruptedConditionStartsAgain()
{
    ManualClock clock(morning);
    Rules watch(clock);
    const Change stagnation = [](Measurement &m) { m.tsa = 130; };

    // 59 s hot, one packet cooler: the hold starts again.
    QVERIFY(run(watch, clock, stagnation, 59).isEmpty());
    QVERIFY(run(watch, clock, Change(), 1).isEmpty());
    QVERIFY(run(watch, clock, stagnation, 60).isEmpty());
    QCOMPARE(describe(run(watch, clock, stagnation, 1)), QStringList{"collector-hot raised"});

    // Back for less than ClearSeconds between cool spells: it stands.
    for (int i = 0; i < 5; ++i) {
        QVERIFY(run(watch, clock, Change(), 59).isEmpty());
        QVERIFY(run(watch, clock, stagnation, 1).isEmpty());
    }
    QCOMPARE(watch.alarms().size(), 1);
}

void TestWatch::nullValueRaisesOnlySensor_data()
{
    // Each row is expected to raise the sensor alarm alone, with a text naming the failed sensors.
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("text");

    // Each of these would raise another rule, were the null a value.
    QTest::newRow("TSA 0x7FFF: no stagnation") << Change([](Measurement &m) { m.tsa = fault7fff; })
                                               << "Fühler ausgefallen: Kollektor (TSA)";
    QTest::newRow("TSA 0x8000 with the pump on: no heat loss")
        << Change([](Measurement &m) { m.tsa = fault8000; })
        << "Fühler ausgefallen: Kollektor (TSA)";
    QTest::newRow("status 22 with TSA 200: no stagnation, no controller alarm")
        << Change([](Measurement &m) {
               m.tsa = 200;
               m.errorCode = 22;
               m.status = statusText(22);
           })
        << "Fühler ausgefallen: Kollektor (TSA)";
    QTest::newRow("TW 0x7FFF: no hot tank, no heat loss")
        << Change([](Measurement &m) { m.tw = fault7fff; }) << "Fühler ausgefallen: Speicher (TW)";
    // The return sensor keeps its good value of 40.2 and is in the text because of status 23,
    // whereas the other two also carry fault values. However many sensors fail, one alarm names
    // them together.
    QTest::newRow("status 23, TSV and TW null") << Change([](Measurement &m) {
        m.tw = fault8000;
        m.tsv = fault7fff;
        m.errorCode = 23;
        m.status = statusText(23);
    }) << "Fühler ausgefallen: Speicher (TW), Solarvorlauf (TSV), Solarrücklauf (TSE)";
}

void TestWatch::nullValueRaisesOnlySensor()
{
    QFETCH(Change, change);
    QFETCH(QString, text);

    ManualClock clock(morning);
    Rules watch(clock);
    // Far beyond every hold.
    const QVector<AlarmEvent> events = run(watch, clock, change, 7200);
    QCOMPARE(describe(events), QStringList{"sensor raised"});
    QCOMPARE(events.first().alarm.text, text);
}

void TestWatch::standingAlarmOutlastsUnknownValues()
{
    ManualClock clock(morning);
    Rules watch(clock);
    QCOMPARE(describe(run(
                 watch, clock, [](Measurement &m) { m.tsa = 125; }, 61)),
             QStringList{"collector-hot raised"});
    // The collector's sensor fails in the heat: unknown is not gone.
    QCOMPARE(describe(run(
                 watch, clock, [](Measurement &m) { m.tsa = fault7fff; }, 600)),
             QStringList{"sensor raised"});
    QCOMPARE(watch.alarms().size(), 2);
    // Back, and cool: both clear after ClearSeconds.
    QCOMPARE(describe(run(watch, clock, Change(), 61)),
             (QStringList{"collector-hot cleared", "sensor cleared"}));
}

void TestWatch::busSilence()
{
    ManualClock clock(morning);
    Rules watch(clock);
    WatchSettings settings;
    watch.bus.setStaleAfter(30);
    watch.setSettings(settings);

    // From the start on, as from a packet: 30 s of silence.
    clock.advance(29999);
    QVERIFY(watch.check().isEmpty());
    clock.advance(1);
    const QVector<AlarmEvent> raised = watch.check();
    QCOMPARE(describe(raised), QStringList{"bus raised"});
    QCOMPARE(raised.first().alarm.text, QStringLiteral("Keine Daten vom Regler"));
    QVERIFY(watch.check().isEmpty());

    // Packets again: cleared once they have come for ClearSeconds, by a
    // packet or by the check.
    QVERIFY(run(watch, clock, Change(), 60).isEmpty());
    QCOMPARE(describe(watch.check()), QStringList{"bus cleared"});

    // Pauses shorter than the silence raise nothing.
    clock.advance(28000);
    QVERIFY(watch.check().isEmpty());
    QVERIFY(run(watch, clock, Change(), 1).isEmpty());
    clock.advance(28999);
    QVERIFY(watch.check().isEmpty());

    // No silence at all counts with 0.
    watch.bus.setStaleAfter(0);
    watch.setSettings(settings);
    clock.advance(86400 * 1000);
    QVERIFY(watch.check().isEmpty());
}

void TestWatch::diskRuleFollowsTheFreeSpace_data()
{
    QTest::addColumn<qint64>("free"); // -1: cannot be told
    QTest::addColumn<int>("megabytes");
    QTest::addColumn<bool>("raised");
    QTest::newRow("a byte short") << qint64(499999999) << 500 << true;
    QTest::newRow("just enough") << qint64(500000000) << 500 << false;
    QTest::newRow("plenty") << qint64(20) * 1000 * 1000 * 1000 << 500 << false;
    QTest::newRow("nothing free") << qint64(0) << 500 << true;
    QTest::newRow("a higher limit") << qint64(1999000000) << 2000 << true;
    QTest::newRow("a terabyte limit") << qint64(999) * 1000 * 1000 * 1000 << 1000000 << true;
    QTest::newRow("cannot be told") << qint64(-1) << 500 << false;
}

void TestWatch::diskRuleFollowsTheFreeSpace()
{
    QFETCH(qint64, free);
    QFETCH(int, megabytes);
    QFETCH(bool, raised);
    ManualClock clock(morning);
    const BusState bus(clock);
    Watch watch(clock, bus);
    WatchSettings settings;
    settings.bus = false; // no packets come here
    settings.diskFreeMegabytes = megabytes;
    watch.setSettings(settings);
    std::optional<qint64> probed = free < 0 ? std::nullopt : std::optional<qint64>(free);
    watch.setFreeSpaceProbe([&probed] { return probed; });

    // At once: space that is short now does not wait for a hold.
    const QVector<AlarmEvent> events = watch.check();
    QCOMPARE(watch.diskFreeBytes(), probed);
    QCOMPARE(describe(events), raised ? QStringList{"disk raised"} : QStringList());
    if (!raised)
        return;
    QCOMPARE(events.first().alarm.text,
             QStringLiteral("Weniger als %1 MB frei für die Aufzeichnung").arg(megabytes));
    QCOMPARE(events.first().alarm.sinceMs, morning.toMSecsSinceEpoch());
    // Rows take more, one by one: the same alarm, no word of it.
    for (int i = 1; i <= 5; ++i) {
        *probed -= std::min<qint64>(*probed, 4096);
        clock.advance(1000);
        QVERIFY(watch.check().isEmpty());
    }
    // The folder gone: neither proven nor gone, so it stands.
    probed.reset();
    clock.advance(3600 * 1000);
    QVERIFY(watch.check().isEmpty());
    QCOMPARE(watch.alarms().size(), 1);
    QCOMPARE(watch.alarms().first().rule, QStringLiteral("disk"));
    // Space again: cleared once it has lasted ClearSeconds.
    probed = qint64(megabytes) * 1000 * 1000;
    QVERIFY(watch.check().isEmpty());
    clock.advance(qint64(settings.clearSeconds) * 1000 - 1);
    QVERIFY(watch.check().isEmpty());
    clock.advance(1);
    QCOMPARE(describe(watch.check()), QStringList{"disk cleared"});
    QVERIFY(watch.alarms().isEmpty());
}

void TestWatch::diskRuleAsTheSwitchAndTheProbeSay()
{
    ManualClock clock(morning);
    const BusState bus(clock);
    Watch watch(clock, bus);
    WatchSettings settings;
    settings.bus = false; // no packets come here
    watch.setSettings(settings);
    // Without a probe it never stands, and says no number.
    clock.advance(3600 * 1000);
    QVERIFY(watch.check().isEmpty());
    QCOMPARE(watch.diskFreeBytes(), std::optional<qint64>());

    qint64 free = 1000;
    watch.setFreeSpaceProbe([&free] { return free; });
    QCOMPARE(describe(watch.check()), QStringList{"disk raised"});
    settings.disk = false;
    QCOMPARE(describe(watch.setSettings(settings)), QStringList{"disk cleared"});
    clock.advance(1000);
    QVERIFY(watch.check().isEmpty());
    QCOMPARE(watch.diskFreeBytes(), std::optional<qint64>(1000));

    // The real probe: what statvfs gives the folder's file system.
    QTemporaryDir dir;
    const auto real = freeSpaceOf(dir.path());
    const std::optional<qint64> bytes = real();
    QVERIFY(bytes && *bytes > 0);
    QCOMPARE(freeSpaceOf(dir.filePath(QStringLiteral("gone")))(), std::optional<qint64>());
    QCOMPARE(freeSpaceOf(QString())(), std::optional<qint64>());
}

void TestWatch::hostClockSetBack_data()
{
    QTest::addColumn<int>("clockOffsetMin");
    QTest::addColumn<int>("stepMin");

    QTest::newRow("right clock, host set back 2 h") << 0 << -120;
    QTest::newRow("right clock, host set back a day") << 0 << -24 * 60;
    // After the step the controller is 80 min ahead. Without a new start the 50 min already
    // counted would reach the hour 10 min after the step.
    QTest::newRow("controller 20 min fast for 50 min, then host set back 1 h") << 20 << -60;
    QTest::newRow("right clock, host set forward 2 h") << 0 << 120;
}

void TestWatch::hostClockSetBack()
{
    QFETCH(int, clockOffsetMin);
    QFETCH(int, stepMin);

    ManualClock clock(morning);
    Rules watch(clock);
    // The controller keeps its own time, its offset from the true time fixed.
    QDateTime trueTime = morning;
    const auto packets = [&](int seconds) {
        QVector<AlarmEvent> events;
        for (int i = 0; i < seconds; ++i) {
            Measurement m = sunny();
            m.controllerClock = clockText(trueTime.addSecs(clockOffsetMin * 60));
            events += watch.observe(m);
            clock.advance(1000);
            trueTime = trueTime.addSecs(1);
        }
        return events;
    };
    QVERIFY(packets(50 * 60).isEmpty());
    clock.setHostTime(clock.now().addSecs(stepMin * 60));
    // Within the clock rule's hour after the step, nothing; the hold counts
    // from the step.
    QVERIFY(packets(59 * 60).isEmpty());
    // The host's clock put right again.
    clock.setHostTime(trueTime);
    QVERIFY(packets(59 * 60).isEmpty());
}

void TestWatch::thresholdsAndSwitches()
{
    ManualClock clock(morning);
    Rules watch(clock);
    WatchSettings settings;
    settings.collectorHotCelsius = 100;
    settings.collectorHotSeconds = 10;
    settings.heatLoss = false;
    settings.clearSeconds = 5;
    QVERIFY(watch.setSettings(settings).isEmpty());

    const Change night = [](Measurement &m) {
        m.tsa = 5;
        m.tw = 50;
    };
    QVERIFY(run(watch, clock, night, 3600).isEmpty());
    QVERIFY(run(
                watch, clock, [](Measurement &m) { m.tsa = 99.9; }, 600)
                .isEmpty());
    QCOMPARE(describe(run(
                 watch, clock, [](Measurement &m) { m.tsa = 100; }, 11)),
             QStringList{"collector-hot raised"});
    QCOMPARE(describe(run(watch, clock, Change(), 6)), QStringList{"collector-hot cleared"});

    // Switched off while it stands: cleared at once.
    QCOMPARE(describe(run(
                 watch, clock, [](Measurement &m) { m.tsa = 100; }, 11)),
             QStringList{"collector-hot raised"});
    settings.collectorHot = false;
    QCOMPARE(describe(watch.setSettings(settings)), QStringList{"collector-hot cleared"});
    QVERIFY(run(
                watch, clock, [](Measurement &m) { m.tsa = 140; }, 600)
                .isEmpty());
}

void TestWatch::textFollowsTheCondition()
{
    ManualClock clock(morning);
    Rules watch(clock);
    const auto code = [](int errorCode) {
        return Change([errorCode](Measurement &m) {
            m.errorCode = errorCode;
            m.status = statusText(errorCode);
        });
    };
    QCOMPARE(describe(run(watch, clock, code(1), 1)), QStringList{"controller raised"});
    const qint64 since = watch.alarms().first().sinceMs;
    const QVector<AlarmEvent> changed = run(watch, clock, code(7), 5);
    QCOMPARE(describe(changed), QStringList{"controller changed"});
    QCOMPARE(watch.alarms().first().text, QStringLiteral("Druckabfall in der Anlage"));
    QCOMPARE(watch.alarms().first().sinceMs, since);
}

void TestWatch::simulatedYearRaisesNothing()
{
    // A zone with daylight saving time: the host's clock jumps twice a year.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    SimulationOptions options;
    options.seed = 2025;
    options.start = QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
    Simulation simulation(options);
    Rules watch(simulation.clock());

    // A packet every 20 s: a condition seen at every twentieth second holds
    // at least as long as the rules count it, so false alarms show all the
    // same, at a twentieth of the cost.
    const int step = 20;
    QStringList raised;
    quint64 packets = 0;
    for (qint64 t = 0; t < 365LL * 86400; t += step) {
        if (const std::optional<SimulatedPacket> p = simulation.step(step)) {
            ++packets;
            for (const AlarmEvent &event : watch.observe(p->measurement))
                raised.append(p->hostTime.toString(Qt::ISODate) + QLatin1Char(' ') +
                              event.alarm.rule + QLatin1Char(' ') + event.alarm.text);
        }
        for (const AlarmEvent &event : watch.check())
            raised.append(event.alarm.rule);
    }
    QCOMPARE(packets, quint64(365 * 86400 / step));
    qInfo("false alarms in a simulated year: %d", int(raised.size()));
    QCOMPARE(raised, QStringList());
}

void TestWatch::everyFaultRaisesItsOwnAlarm_data()
{
    // The time of day is in UTC and picks the weather in which the fault can show itself.
    QTest::addColumn<FaultKind>("kind");
    QTest::addColumn<QTime>("at");
    QTest::addColumn<QString>("rule");
    QTest::addColumn<int>("holdSeconds");

    // At night, when the stuck pump carries the tank's heat to the roof; the
    // flow meter in sunshine, when the pump runs.
    QTest::newRow("heat-loss") << FaultKind::HeatLoss << QTime(23, 0) << "heat-loss" << 600;
    QTest::newRow("no-flow") << FaultKind::NoFlow << QTime(12, 0) << "no-flow" << 300;
    QTest::newRow("collector-hot")
        << FaultKind::CollectorHot << QTime(14, 0) << "collector-hot" << 60;
    QTest::newRow("tank-hot") << FaultKind::TankHot << QTime(16, 0) << "tank-hot" << 60;
    QTest::newRow("sensor-TSA") << FaultKind::SensorTsa << QTime(11, 0) << "sensor" << 60;
    QTest::newRow("sensor-TW") << FaultKind::SensorTw << QTime(3, 0) << "sensor" << 60;
    // The bus: StaleAfter after the last packet.
    QTest::newRow("silence") << FaultKind::Silence << QTime(9, 0) << "bus" << 60;
    QTest::newRow("clock") << FaultKind::Clock << QTime(8, 0) << "clock" << 3600;
}

void TestWatch::everyFaultRaisesItsOwnAlarm()
{
    QFETCH(FaultKind, kind);
    QFETCH(QTime, at);
    QFETCH(QString, rule);
    QFETCH(int, holdSeconds);

    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const QDate day(2025, 7, 15);
    const qint64 lasts = 2 * 3600;
    SimulationOptions options;
    options.seed = 7;
    options.clearSky = true;
    // A day to settle before it.
    options.start = QDateTime(day.addDays(-1), at, Qt::UTC);
    options.faults.append(Fault{kind, QDateTime(day, at, Qt::UTC), lasts, 3 * 3600});
    Simulation simulation(options);
    Rules watch(simulation.clock());

    const qint64 faultStart = 86400;
    QStringList changes;
    qint64 raisedAt = -1;
    qint64 clearedAt = -1;
    for (qint64 t = 1; t <= faultStart + lasts + 2 * 3600; ++t) {
        QVector<AlarmEvent> events;
        if (const std::optional<SimulatedPacket> p = simulation.step(1))
            events += watch.observe(p->measurement);
        events += watch.check();
        for (const AlarmEvent &event : events) {
            changes += describe({event});
            if (event.alarm.rule == rule && event.change == AlarmEvent::Raised && raisedAt < 0)
                raisedAt = t;
            if (event.alarm.rule == rule && event.change == AlarmEvent::Cleared && clearedAt < 0)
                clearedAt = t;
        }
    }
    QCOMPARE(changes,
             (QStringList{rule + QStringLiteral(" raised"), rule + QStringLiteral(" cleared")}));
    const qint64 delay = raisedAt - faultStart;
    qInfo("%s: raised %lld s after the fault began (hold %d s), cleared %lld s after it ended",
          qPrintable(rule), delay, holdSeconds, clearedAt - faultStart - lasts);
    // Within its hold and two packets. (The silence's hold counts from the
    // last packet, a second before the fault.)
    QVERIFY2(delay > 0 && delay <= holdSeconds + 2, qPrintable(QString::number(delay)));
    QVERIFY(clearedAt > faultStart + lasts);
}

void TestWatch::commandGetsTheValuesAsTheyAre()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("args"));
    // The script writes each argument in brackets on a line of its own into the file named by its
    // first argument. An argument that was split or dropped would change the number of lines.
    const QString record = script(dir, QStringLiteral("record"),
                                  "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$1\"; done\n");
    QVERIFY(!record.isEmpty());

    AlarmCommand command;
    QSignalSpy finished(&command, &AlarmCommand::finished);
    QSignalSpy failed(&command, &AlarmCommand::failed);
    // The command's own argument, quoted for its blank; then the three.
    const QString out2 = dir.filePath(QStringLiteral("with blank"));
    command.setCommand(QStringLiteral("%1 \"%2\"").arg(record, out2));
    // Full of what a shell would act on: a command substitution, backticks, quotes, a star and a
    // line break. It has to arrive as one argument, byte for byte.
    const QString text = QStringLiteral("Fühler; $(touch %1) `id` \"x\" 'y' *\nzwei")
                             .arg(dir.filePath(QStringLiteral("pwned")));
    command.run(QStringLiteral("sensor"), QStringLiteral("raised"), text);
    QVERIFY(finished.wait(10000));
    QCOMPARE(failed.count(), 0);
    QCOMPARE(QString::fromUtf8(readFile(out2)),
             QStringLiteral("[%1]\n[sensor]\n[raised]\n[%2]\n").arg(out2, text));
    // This file would exist if a shell had carried out the substitution in the text.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("pwned"))));
    QVERIFY(!QFile::exists(out));

    // No command: nothing runs.
    command.setCommand(QString());
    command.run(QStringLiteral("bus"), QStringLiteral("raised"), QStringLiteral("x"));
    QVERIFY(!command.isRunning());
    QCOMPARE(command.queued(), 0);
}

void TestWatch::commandRunsOneAtATime()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("log"));
    const QString gate = dir.filePath(QStringLiteral("gate"));
    // Each run waits until the test opens the gate: no run may start before
    // the one under way has ended.
    const QString waiter = script(dir, QStringLiteral("waiter"),
                                  "echo \"start $1 $2\" >> \"$4\"\n"
                                  "while [ ! -e \"$5\" ]; do sleep 0.02; done\n"
                                  "echo \"end $1 $2\" >> \"$4\"\n");
    QVERIFY(!waiter.isEmpty());

    AlarmCommand command;
    QSignalSpy finished(&command, &AlarmCommand::finished);
    // The script takes its log and gate after the three values, so a
    // wrapper puts them there.
    const QString wrapper =
        script(dir, QStringLiteral("wrapper"),
               QStringLiteral("exec \"%1\" \"$1\" \"$2\" \"$3\" \"%2\" \"%3\"\n")
                   .arg(waiter, log, gate)
                   .toUtf8());
    command.setCommand(wrapper);
    command.run(QStringLiteral("heat-loss"), QStringLiteral("raised"), QStringLiteral("t"));
    command.run(QStringLiteral("sensor"), QStringLiteral("raised"), QStringLiteral("t"));
    command.run(QStringLiteral("heat-loss"), QStringLiteral("cleared"), QStringLiteral("t"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(log), QByteArray("start heat-loss raised\n"), 10000);
    // The run under way does not count as queued: of three, one runs and two wait.
    QCOMPARE(command.queued(), 2);
    QVERIFY(command.isRunning());

    // Creating the file is enough, since the script only tests that it exists. It stays there, so
    // the two later runs pass without waiting.
    QFile(gate).open(QIODevice::WriteOnly);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 20000);
    // Each start is followed by its own end, so no runs overlapped, and they keep the order of the
    // calls. A clear that overtook its raise would mislead whoever receives it.
    QCOMPARE(readFile(log), QByteArray("start heat-loss raised\nend heat-loss raised\n"
                                       "start sensor raised\nend sensor raised\n"
                                       "start heat-loss cleared\nend heat-loss cleared\n"));
}

void TestWatch::commandLineOfTheIniFileRuns_data()
{
    // The line of [Watch] as the owner writes it (DIR: a folder whose name
    // has blanks), and the arguments the program gets before the three.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("own");

    QTest::newRow("quoted path") << QByteArray("Command=\"DIR/alarm.sh\"") << QStringList();
    QTest::newRow("quoted path, spaces around")
        << QByteArray("Command =  \"DIR/alarm.sh\"  ") << QStringList();
    QTest::newRow("quoted path and arguments")
        << QByteArray("Command=\"DIR/alarm.sh\" \"two words\" plain")
        << QStringList{QStringLiteral("two words"), QStringLiteral("plain")};
    QTest::newRow("backslash kept")
        << QByteArray("Command=\"DIR/alarm.sh\" a\\b") << QStringList{QStringLiteral("a\\b")};
}

void TestWatch::commandLineOfTheIniFileRuns()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, own);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("my alarm scripts"));
    QVERIFY(QDir().mkpath(folder));
    const QString out = dir.filePath(QStringLiteral("args"));
    const QString alarm = folder + QStringLiteral("/alarm.sh");
    QFile file(alarm);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" +
               QFile::encodeName(out) + "'; done\n");
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    const QString ini = dir.filePath(QStringLiteral("velsor-busd.ini"));
    QFile iniFile(ini);
    QVERIFY(iniFile.open(QIODevice::WriteOnly));
    iniFile.write("[Watch]\n" + line.replace("DIR", QFile::encodeName(folder)) + "\n");
    iniFile.close();
    const Settings settings = readSettings(SettingValues(readIniFile(ini), FrontEnd::Service));

    AlarmCommand command;
    QSignalSpy finished(&command, &AlarmCommand::finished);
    QSignalSpy failed(&command, &AlarmCommand::failed);
    command.setCommand(settings.watch.command);
    command.run(QStringLiteral("tank-hot"), QStringLiteral("raised"), QStringLiteral("heiß"));
    QVERIFY(finished.wait(10000));
    QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed.first().at(2).toString()));
    QString expected;
    for (const QString &argument :
         own + QStringList{QStringLiteral("tank-hot"), QStringLiteral("raised"),
                           QStringLiteral("heiß")})
        expected += QLatin1Char('[') + argument + QStringLiteral("]\n");
    QCOMPARE(QString::fromUtf8(readFile(out)), expected);
}

void TestWatch::commandFailures_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("reason");

    // Without a body the test points the command at a file that does not exist, so the process
    // cannot even start.
    QTest::newRow("no such program") << QString() << "";
    QTest::newRow("exit code") << "exit 3\n"
                               << "exit code 3";
    QTest::newRow("crash") << "kill -SEGV $$\n"
                           << "crashed";
    // exec replaces the shell by sleep, so the process that gets killed is the one that hangs and
    // no child outlives it. The 300 ms are the limit set in the test.
    QTest::newRow("hangs") << "exec sleep 600\n"
                           << "killed after 300 ms";
}

void TestWatch::commandFailures()
{
    QFETCH(QString, body);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = body.isEmpty() ? dir.filePath(QStringLiteral("missing"))
                                           : script(dir, QStringLiteral("cmd"), body.toUtf8());
    AlarmCommand command;
    // Long enough for the scripts that fail by themselves, short enough that the hanging row ends
    // soon.
    command.setTimeLimit(300);
    QSignalSpy failed(&command, &AlarmCommand::failed);
    QSignalSpy finished(&command, &AlarmCommand::finished);
    command.setCommand(program);
    command.run(QStringLiteral("tank-hot"), QStringLiteral("raised"), QStringLiteral("heiß"));
    // The second waits for the first and fails the same way.
    command.run(QStringLiteral("tank-hot"), QStringLiteral("cleared"), QStringLiteral("heiß"));
    // finished comes after a failed run as well, next to failed, so both count 2 here. Without it
    // a failure would leave the second run waiting.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
    QCOMPARE(failed.count(), 2);
    QCOMPARE(failed.at(0).at(0).toString(), program);
    QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("tank-hot raised"));
    QCOMPARE(failed.at(1).at(1).toString(), QStringLiteral("tank-hot cleared"));
    // Where a row names no reason, the wording is left open and only has to be there.
    if (!reason.isEmpty())
        QCOMPARE(failed.at(0).at(2).toString(), reason);
    else
        QVERIFY(!failed.at(0).at(2).toString().isEmpty());
    QVERIFY(!command.isRunning());
}

void TestWatch::hangingCommandIsKilledAndTheBusGoesOn()
{
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pids = dir.filePath(QStringLiteral("pids"));
    // The script notes its process number before exec, which keeps that number, so the file names
    // the very process that sleeps.
    const QString hang =
        script(dir, QStringLiteral("hang"),
               QStringLiteral("echo $$ >> \"%1\"\nexec sleep 600\n").arg(pids).toUtf8());

    ManualClock clock(morning);
    const QString device = pty.slavePath();
    Monitor monitor([device] { return QStringList{device}; }, clock);
    WatchSettings settings;
    settings.command = hang;
    // With 0 the first good packet clears the alarm, so the test need not move its clock.
    settings.clearSeconds = 0;
    monitor.setWatchSettings(settings);
    QSignalSpy raised(&monitor, &Monitor::alarmRaised);
    QSignalSpy cleared(&monitor, &Monitor::alarmCleared);
    QSignalSpy changed(&monitor, &Monitor::alarmsChanged);
    QSignalSpy failed(&monitor, &Monitor::alarmCommandFailed);
    monitor.link().start(device);
    QTRY_VERIFY(monitor.link().isOpen());

    // The controller reports air in the circuit: raised at once, and the
    // command hangs.
    QVERIFY(pty.write(packet(clock.now(), 2)));
    QTRY_COMPARE(raised.count(), 1);
    QCOMPARE(raised.first().first().value<Alarm>().rule, QStringLiteral("controller"));
    QCOMPARE(monitor.alarms().size(), 1);
    QCOMPARE(monitor.alarms().first().text, QStringLiteral("Luft in der Anlage"));
    // The process number in the file proves that the script really runs, beyond the command's own
    // word for it.
    QTRY_VERIFY(!readFile(pids).isEmpty());
    QVERIFY(monitor.alarmCommand().isRunning());

    // Meanwhile the bus goes on, every packet counted; the clear waits for
    // its turn.
    const int packets = 300;
    // Ten bursts of 30 packets, each awaited before the next is written, which also lets the event
    // loop run. The 1 added to the count is the faulty packet from before: 31 after the first
    // burst, 301 at the end.
    for (int i = 0; i < packets; i += 30) {
        QByteArray burst;
        for (int j = 0; j < 30; ++j)
            burst += packet(clock.now(), 0);
        QVERIFY(pty.write(burst));
        QTRY_COMPARE(monitor.dataPacketsOk(), quint64(i + 30 + 1));
    }
    QCOMPARE(monitor.dataPacketsBad(), quint64(0));
    QCOMPARE(cleared.count(), 1);
    // Once for the raise and once for the clear; the other 299 good packets change nothing.
    QCOMPARE(changed.count(), 2);
    QVERIFY(monitor.alarms().isEmpty());
    QVERIFY(monitor.alarmCommand().isRunning());
    QCOMPARE(monitor.alarmCommand().queued(), 1);
    QCOMPARE(failed.count(), 0);

    // Both runs are killed in turn, and said to have failed: the time limit
    // shortened from here on.
    monitor.alarmCommand().setTimeLimit(2000);
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 2, 20000);
    QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("controller raised"));
    QCOMPARE(failed.at(1).at(1).toString(), QStringLiteral("controller cleared"));
    QCOMPARE(failed.at(0).at(2).toString(), QStringLiteral("killed after 2000 ms"));
    QCOMPARE(failed.at(1).at(2).toString(), QStringLiteral("killed after 2000 ms"));
    QTRY_VERIFY(!monitor.alarmCommand().isRunning());
    // trimmed() takes off the last line break, which would otherwise add an empty third entry to
    // the list.
    const QList<QByteArray> started = readFile(pids).trimmed().split('\n');
    QCOMPARE(started.size(), 2);
    for (const QByteArray &pid : started)
        QTRY_VERIFY(processGone(pid.toLongLong()));
}

void TestWatch::flappingAlarmKeepsOneRunWaiting_data()
{
    QTest::addColumn<int>("lastCode");
    QTest::addColumn<QByteArray>("told");

    // The controller's error code flaps at every packet, with holds of 0 on
    // both sides: every packet raises or clears.
    QTest::newRow("ends cleared") << 0
                                  << QByteArray("start controller raised\n"
                                                "start controller cleared\n");
    QTest::newRow("ends raised") << 5 << QByteArray("start controller raised\n");
}

void TestWatch::flappingAlarmKeepsOneRunWaiting()
{
    QFETCH(int, lastCode);
    QFETCH(QByteArray, told);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("log"));
    const QString gate = dir.filePath(QStringLiteral("gate"));
    ManualClock clock(morning);
    Monitor monitor([] { return QStringList(); }, clock);
    WatchSettings settings;
    settings.command = gatedCommand(dir, log, gate);
    settings.controllerSeconds = 0;
    settings.clearSeconds = 0;
    monitor.setWatchSettings(settings);
    AlarmCommand &command = monitor.alarmCommand();
    QSignalSpy raised(&monitor, &Monitor::alarmRaised);
    QSignalSpy dropped(&command, &AlarmCommand::dropped);

    monitor.feed(packet(clock.now(), 5));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(log), QByteArray("start controller raised\n"), 10000);

    // While the first run hangs, 500 raises and 500 clears: at most the
    // latest change waits.
    const int flaps = 1000;
    int mostWaiting = 0;
    for (int i = 0; i < flaps; ++i) {
        monitor.feed(packet(clock.now(), i % 2 == 0 ? 0 : 5));
        mostWaiting = qMax(mostWaiting, command.queued());
    }
    monitor.feed(packet(clock.now(), lastCode));
    QCOMPARE(raised.count(), 1 + flaps / 2);
    QCOMPARE(mostWaiting, 1);
    if (lastCode == 0) {
        QCOMPARE(command.queued(), 1);
        QCOMPARE(command.waitingRuns().first().change, QStringLiteral("cleared"));
    } else {
        QCOMPARE(command.queued(), 0);
    }
    QVERIFY(dropped.isEmpty());

    // Opened: what waits runs, and what was left out is counted once.
    QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
    QTRY_COMPARE_WITH_TIMEOUT(dropped.count(), 1, 20000);
    QCOMPARE(dropped.first().at(0).toString(), QStringLiteral("controller"));
    QCOMPARE(dropped.first().at(1).toInt(), flaps);
    QTRY_VERIFY_WITH_TIMEOUT(!command.isRunning() && command.queued() == 0, 20000);
    QCOMPARE(readFile(log), told);
}

void TestWatch::killedRunTakesItsChildren_data()
{
    QTest::addColumn<bool>("atStop");

    QTest::newRow("time limit") << false;
    QTest::newRow("stop") << true;
}

void TestWatch::killedRunTakesItsChildren()
{
    QFETCH(bool, atStop);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pids = dir.filePath(QStringLiteral("pids"));
    // As a mail or curl left hanging: a child in the background, and the
    // script waiting for it.
    const QString hang =
        script(dir, QStringLiteral("hang"),
               QStringLiteral("sleep 300 &\necho $! > \"%1\"\nwait\n").arg(pids).toUtf8());
    AlarmCommand command;
    QSignalSpy failed(&command, &AlarmCommand::failed);
    command.setCommand(hang);
    command.run(QStringLiteral("sensor"), QStringLiteral("raised"), QStringLiteral("t"));
    command.run(QStringLiteral("bus"), QStringLiteral("raised"), QStringLiteral("t"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(pids).endsWith('\n'), 10000);
    const qint64 child = readFile(pids).trimmed().toLongLong();
    // Should the group not take it, the test still leaves nothing behind.
    const auto reap = qScopeGuard([child] {
        if (processAlive(child))
            ::kill(pid_t(child), SIGKILL);
    });
    const qint64 group = command.runningGroup();
    // A group of its own, led by the run, with its child in it.
    QVERIFY(group > 1 && group != ::getpgrp());
    QTRY_COMPARE(processesInGroup(group).size(), 2);
    QVERIFY(processesInGroup(group).contains(child));

    if (atStop) {
        const QVector<AlarmRun> untold = command.stop();
        QCOMPARE(untold.size(), 1);
        QCOMPARE(untold.first().rule, QStringLiteral("bus"));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().at(2).toString(), QStringLiteral("killed at the stop"));
    } else {
        command.setTimeLimit(100);
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        QCOMPARE(failed.first().at(2).toString(), QStringLiteral("killed after 100 ms"));
    }
    QTRY_VERIFY_WITH_TIMEOUT(processesInGroup(group).isEmpty(), 10000);
    QVERIFY(!processAlive(child));
    if (atStop) {
        // Nothing runs after the stop.
        command.run(QStringLiteral("bus"), QStringLiteral("cleared"), QStringLiteral("t"));
        QVERIFY(!command.isRunning());
        QCOMPARE(command.queued(), 0);
    }
}

// A core application without a display is enough: the tests need an event loop for signals,
// processes and the link, but no windows.
QTEST_GUILESS_MAIN(TestWatch)
#include "test_watch.moc"
