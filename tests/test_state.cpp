// The state between the bus and the outputs: which values of a packet are
// unknown, the energy counters confirmed across packets, whether the bus is
// online on a clock the test steers, and the one JSON form of a Reading.

#include "bus/measurement.h"
#include "bus/statustext.h"
#include "simulator/packetencoder.h"
#include "state/busstate.h"
#include "state/reading.h"
#include "state/readingjson.h"
#include "support/manualclock.h"
#include "support/samplefields.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using Change = BusState::Change;
Q_DECLARE_METATYPE(Change)

namespace {

// A packet as the bus delivers it, through the real decoder, so that the raw
// extremes come back as the controller sends them.
Measurement decoded(const DataFields &fields)
{
    return decodeMeasurement(encodeDataBody(fields)).value();
}

QStringList unknownNames(const Reading &reading)
{
    static const char *const names[] = {"TSA",         "TW",     "TSV",      "TAM",
                                        "TSE",         "FLOW",   "PWM",      "EnergyDay",
                                        "EnergyTotal", "Status", "ErrorCode"};
    QStringList out;
    for (size_t i = 0; i < reading.unknown.size(); ++i) {
        if (reading.unknown[i])
            out.append(QLatin1String(names[i]));
    }
    return out;
}

} // namespace

class TestState : public QObject
{
    Q_OBJECT

private slots:
    void unknownValues_data();
    void unknownValues();
    void countersCountOnceTwoPacketsAgree_data();
    void countersCountOnceTwoPacketsAgree();
    void makerStartsAfreshOnReset();
    void busOnlineAndOffline();
    void silenceCountsOnTheSteadyClock();
    void staleAfterZeroNeverGoesStale();
    void jsonOfAReading();
};

void TestState::unknownValues_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<int>("raw");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QStringList>("unknown");

    // field: the temperature set to `raw`, by its place (0 TSA … 4 TSE, 5
    // the flow); -1 none. The counters are confirmed by a second packet.
    QTest::newRow("all measured") << -1 << 0 << 0 << QStringList();
    QTest::newRow("open TSA") << 0 << 0x7FFF << 0 << QStringList{"TSA"};
    QTest::newRow("short-circuited TAM") << 3 << -0x8000 << 0 << QStringList{"TAM"};
    QTest::newRow("open TW") << 1 << 0x7FFF << 0 << QStringList{"TW"};
    QTest::newRow("TSV and TSE") << 2 << -0x8000 << 23 << QStringList{"TSV", "TSE"};
    QTest::newRow("one tenth inside") << 0 << 0x7FFE << 0 << QStringList();
    QTest::newRow("flow is no temperature") << 5 << 0x7FFF << 0 << QStringList();
    QTest::newRow("status 22 names TSA") << -1 << 0 << 22 << QStringList{"TSA"};
    QTest::newRow("status 23 names TSE") << -1 << 0 << 23 << QStringList{"TSE"};
    QTest::newRow("status 27 names TAM") << -1 << 0 << 27 << QStringList{"TAM"};
    QTest::newRow("status 24 names none") << -1 << 0 << 24 << QStringList();
    QTest::newRow("status 22 and an open TSA") << 0 << 0x7FFF << 22 << QStringList{"TSA"};
}

void TestState::unknownValues()
{
    QFETCH(int, field);
    QFETCH(int, raw);
    QFETCH(int, errorCode);
    QFETCH(QStringList, unknown);

    DataFields fields = sampleFields(653, quint8(errorCode));
    qint16 *const places[] = {&fields.tsa, &fields.tw,  &fields.tsv,
                              &fields.tam, &fields.tse, &fields.flow};
    if (field >= 0)
        *places[field] = qint16(raw);
    const Measurement m = decoded(fields);

    ReadingMaker maker;
    maker.take(m);
    const Reading reading = maker.take(m);
    QCOMPARE(unknownNames(reading), unknown);
    // The Reading keeps what the bus said of every other value.
    QCOMPARE(reading.measurement.tsa, m.tsa);
    QCOMPARE(reading.measurement.tam, m.tam);
    QCOMPARE(reading.measurement.errorCode, errorCode);
    QCOMPARE(reading.measurement.status, statusText(errorCode));
    QCOMPARE(namesFailedSensor(errorCode), errorCode == 22 || errorCode == 23 || errorCode == 27);
}

void TestState::countersCountOnceTwoPacketsAgree_data()
{
    QTest::addColumn<QVector<int>>("sequence");
    QTest::addColumn<QStringList>("held");

    // What a Reading says of the day's counter after each packet; "?" is
    // unknown (and 0 in its measurement).
    QTest::newRow("steady") << QVector<int>{6, 6, 6} << QStringList{"?", "6", "6"};
    QTest::newRow("a glitch that passed the sum")
        << QVector<int>{6, 6, 250, 6} << QStringList{"?", "6", "6", "6"};
    QTest::newRow("two glitches") << QVector<int>{6, 6, 250, 0, 6, 6}
                                  << QStringList{"?", "6", "6", "6", "6", "6"};
    QTest::newRow("rises once agreed")
        << QVector<int>{6, 6, 7, 7} << QStringList{"?", "6", "6", "7"};
    QTest::newRow("midnight") << QVector<int>{14, 14, 0, 0} << QStringList{"?", "14", "14", "0"};
    QTest::newRow("negative is unknown")
        << QVector<int>{6, 6, -1, -1, 6, 6} << QStringList{"?", "6", "6", "?", "?", "6"};
    QTest::newRow("never agrees") << QVector<int>{1, 2, 3, 4} << QStringList{"?", "?", "?", "?"};
}

void TestState::countersCountOnceTwoPacketsAgree()
{
    QFETCH(QVector<int>, sequence);
    QFETCH(QStringList, held);

    ReadingMaker maker;
    QStringList seen;
    for (const int value : sequence) {
        Measurement m = decoded(sampleFields(653));
        m.energyDay = value;
        // The total follows its own confirmation, in step.
        m.energyTotal = 815;
        const Reading reading = maker.take(m);
        const bool known = reading.known(UnknownEnergyDay);
        if (!known)
            QCOMPARE(reading.measurement.energyDay, 0);
        seen.append(known ? QString::number(reading.measurement.energyDay) : QStringLiteral("?"));
    }
    QCOMPARE(seen, held);
}

void TestState::makerStartsAfreshOnReset()
{
    ReadingMaker maker;
    const Measurement m = decoded(sampleFields(653));
    maker.take(m);
    QVERIFY(maker.take(m).known(UnknownEnergyTotal));
    // Another stream: what the last one agreed on counts for nothing.
    maker.reset();
    const Reading first = maker.take(m);
    QVERIFY(!first.known(UnknownEnergyTotal));
    QVERIFY(!first.known(UnknownEnergyDay));
    QCOMPARE(first.measurement.energyTotal, 0);
    QCOMPARE(maker.take(m).measurement.energyTotal, 815);
}

void TestState::busOnlineAndOffline()
{
    ManualClock clock(QDateTime(QDate(2027, 1, 4), QTime(12, 0), Qt::UTC));
    BusState bus(clock);
    bus.setStaleAfter(60);
    QVERIFY(!bus.online());
    QCOMPARE(bus.lastGoodAt(), 0.0);
    QCOMPARE(bus.check(), Change::None);
    QCOMPARE(bus.sourceClosed(), Change::None); // offline already: nothing to say

    // The first packet: online, with nothing to take back.
    QCOMPARE(bus.observe(1799064000.5), Change::Online);
    QVERIFY(bus.online());
    QCOMPARE(bus.lastGoodAt(), 1799064000.5);
    QCOMPARE(bus.observe(1799064001.5), Change::None);

    // Silent for StaleAfter: offline once, at the millisecond.
    clock.advance(59999);
    QCOMPARE(bus.check(), Change::None);
    clock.advance(1);
    QCOMPARE(bus.check(), Change::Stale);
    QVERIFY(!bus.online());
    QCOMPARE(bus.check(), Change::None);
    // The last packet's time stays for the outputs to show.
    QCOMPARE(bus.lastGoodAt(), 1799064001.5);

    QCOMPARE(bus.observe(1799064100), Change::BackOnline);
    QCOMPARE(bus.sourceClosed(), Change::SourceClosed);
    QVERIFY(!bus.online());
    QCOMPARE(bus.sourceClosed(), Change::None);
    QCOMPARE(bus.observe(1799064200), Change::BackOnline);

    // A packet without a host time of its own takes the clock's.
    QCOMPARE(bus.observe(0), Change::None);
    QCOMPARE(bus.lastGoodAt(), clock.now().toMSecsSinceEpoch() / 1000.0);
}

void TestState::silenceCountsOnTheSteadyClock()
{
    ManualClock clock(QDateTime(QDate(2027, 1, 4), QTime(12, 0), Qt::UTC));
    BusState bus(clock);
    bus.setStaleAfter(30);

    // Silent from the start on, before any packet, although never online.
    clock.advance(29999);
    QVERIFY(!bus.silent());
    clock.advance(1);
    QVERIFY(bus.silent());
    QCOMPARE(bus.check(), Change::None);

    bus.observe(1);
    QVERIFY(!bus.silent());
    // The host's clock set back a day or on a week: no silence.
    clock.setHostTime(clock.now().addDays(-1));
    QCOMPARE(bus.check(), Change::None);
    clock.setHostTime(clock.now().addDays(8));
    QCOMPARE(bus.check(), Change::None);
    QVERIFY(bus.online());
    clock.advance(30000);
    QVERIFY(bus.silent());
    QCOMPARE(bus.check(), Change::Stale);
}

void TestState::staleAfterZeroNeverGoesStale()
{
    ManualClock clock;
    BusState bus(clock);
    bus.setStaleAfter(0);
    bus.observe(1);
    clock.advance(7 * 24 * 3600 * 1000LL);
    QVERIFY(!bus.silent());
    QCOMPARE(bus.check(), Change::None);
    QVERIFY(bus.online());
    // Only a closed source takes it offline.
    QCOMPARE(bus.sourceClosed(), Change::SourceClosed);
}

void TestState::jsonOfAReading()
{
    DataFields fields = sampleFields(0x7FFF, 27);
    const Measurement m = decoded(fields);
    ReadingMaker maker;
    const Reading first = maker.take(m);
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1799064000250, Qt::OffsetFromUTC, 3600);
    const QByteArray json = readingJson(first, at);
    // The open collector, the failed outside sensor and the counters not yet
    // confirmed are null; the rest as the forwarding line writes it.
    QVERIFY2(json.startsWith("{\"TSA\":null,\"TW\":48.1,\"TSV\":52,\"TAM\":null,\"TSE\":40.2,"
                             "\"FLOW\":6.5,\"PWM\":75,\"EnergyDay\":null,\"EnergyTotal\":null,"
                             "\"Status\":"),
             json);
    QVERIFY2(
        json.endsWith(",\"ErrorCode\":27,\"ControllerClock\":" + jsonString(m.controllerClock) +
                      ",\"HostTime\":\"2027-01-04T13:00:00.250+01:00\"}"),
        json);
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    QCOMPARE(object.size(), 13);
    QCOMPARE(object.value(QStringLiteral("Status")).toString(), statusText(27));

    // Before any packet: the same keys, every one null.
    QByteArray none = "{";
    writeReadingMembers(none, nullptr, QDateTime());
    none += '}';
    const QJsonObject empty = QJsonDocument::fromJson(none).object();
    QCOMPARE(empty.keys(), object.keys());
    for (const QJsonValue &value : empty)
        QVERIFY(value.isNull());
}

QTEST_GUILESS_MAIN(TestState)
#include "test_state.moc"
