/*
 * Checks the MQTT side of the program in two ways: the message texts are compared byte for byte or
 * key by key, and a publisher is run against a real broker while a separate client watches what
 * arrives. Packets go through a Publisher, which does the monitor's part by updating the bus
 * state, making the Reading and publishing it. The tests that need exact times use a clock they
 * step themselves. Waits poll with a time limit because the broker and the transport answer on
 * their own time, so an observer subscribes before the event whenever order or count matters.
 */
#include "app/problemtext.h"
#include "brokerfixture.h"
#include "bus/numberformat.h"
#include "bus/statustext.h"
#include "monitor/monitor.h"
#include "mqtt/homeassistantpolicy.h"
#include "mqtt/mqttmessages.h"
#include "mqtt/mqttpublisher.h"
#include "mqtt/passwordfile.h"
#include "net/forwardingline.h"
#include "service/problemtext.h"
#include "simulator/packetencoder.h"
#include "support/localzone.h"
#include "support/processsignal.h"
#include "support/pty.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

// Lets a Measurement travel in a QVariant, which the data table of stateJson needs for its column
// "m". The macro specialises a Qt template, so it has to stand outside the unnamed namespace and
// ahead of the first addColumn<Measurement>.
Q_DECLARE_METATYPE(Measurement)

namespace {

// An upper limit, not a pause: the QTRY macros return as soon as their condition holds, so a
// generous value costs time only when a test fails.
constexpr int connectWaitMs = 10000;
// Eleven values, the problem flag, the bus's connectivity, three counters and
// the eight fault rules.
constexpr int configCount = 25;
// Every connect sends the state of each rule's alarm.
constexpr int alarmCount = 9;

// Steady and host time as the test sets them.
class SteppedClock : public Clock
{
public:
    // Intervals and staleness are measured on this count alone. It moves only when a test adds to
    // `steady`, so a test can sit exactly on a limit, such as 4999 ms and then 5000 ms.
    qint64 steadyMs() const override { return steady; }
    QDateTime now() const override { return host; }

    // Some value well above zero, so that code which took a zero time for "not yet" would not pass
    // by chance. Tests add to it or set it relative to the value they read at their start.
    qint64 steady = 5000000;
    // Carries a fixed offset of two hours instead of the local zone, so the expected text
    // "2025-06-21T09:00:00.125+02:00" in statsMessage is the same on every machine.
    QDateTime host{QDate(2025, 6, 21), QTime(9, 0, 0, 125), Qt::OffsetFromUTC, 2 * 3600};
};

// A problem as the window's status bar shows it.
QString shown(const QList<QVariant> &arguments)
{
    // Takes one recorded emission of a problem signal. The first argument must hold a Problem; an
    // emission without arguments would make first() fail its precondition.
    return germanText(arguments.first().value<Problem>());
}

// What a publisher gets from the monitor: each packet made a Reading once,
// and the bus's state told first.
struct MonitorState
{
    // A base class of its own, so that the bus state exists before MqttPublisher is constructed
    // with it. As a plain member of Publisher it would be constructed only after that base.
    explicit MonitorState(const Clock &clock)
        : busState(clock)
    {
    }
    BusState busState;
    // Keeps memory from packet to packet: an energy counter is given out only when two packets in
    // a row agree. Passing one packet through take() twice therefore counts as two packets, which
    // unmeasuredValuesAreNull uses on purpose.
    ReadingMaker readings;
};

// A publisher driven as the monitor drives it.
class Publisher : private MonitorState, public MqttPublisher
{
public:
    // Bases are constructed in the order they are listed, so busState is ready when MqttPublisher
    // receives it, and it is destroyed only after MqttPublisher's destructor has run. Swapping the
    // two bases would break both. Without an argument the publisher runs on real time, as the
    // backoff tests need.
    explicit Publisher(const Clock &clock = systemClock())
        : MonitorState(clock)
        , MqttPublisher(clock, busState)
    {
    }
    // Hides the base's publish(), which takes a Reading, so that a test can hand over the bare
    // Measurement a packet would give.
    void publish(const Measurement &m)
    {
        // The bus state comes first: a first packet changes the bus from offline to online, and
        // that change is told before the values that belong to it.
        busChanged(busState.observe(m.receivedAt));
        // The qualified name is needed to reach the base's function past the one defined here.
        MqttPublisher::publish(readings.take(m));
    }
};

// Fills a packet as the decoder would, with the temperatures and the flow already in units rather
// than tenths. The receive time is left at the default of Measurement; a test that compares
// HostTime sets it itself.
Measurement measurement(double tsa, double tw, double tsv, double tam, double tse, double flow,
                        int pwm, int energyDay, int energyTotal, int errorCode,
                        const QString &clock = QStringLiteral("9:05  3.6.2025"))
{
    Measurement m;
    m.tsa = tsa;
    m.tw = tw;
    m.tsv = tsv;
    m.tam = tam;
    m.tse = tse;
    m.flow = flow;
    m.pwm = pwm;
    m.energyDay = energyDay;
    m.energyTotal = energyTotal;
    m.errorCode = errorCode;
    // Derived from the code, so the two cannot disagree by accident. A test that wants an odd
    // text, such as the row with quotes, overwrites it afterwards.
    m.status = statusText(errorCode);
    m.controllerClock = clock;
    return m;
}

// The ordinary packet of most tests. Several expectations repeat its numbers, among them the first
// JSON text of stateJson_data and the 815 of the energy tests, so a change here has to be carried
// there too.
Measurement example()
{
    return measurement(65.3, 48.1, 52, -3.5, 40.2, 6.5, 75, 12, 815, 0);
}

// Gives an empty object when the text is not valid JSON or not an object, after a warning that
// shows the text. A caller's look-up then finds a missing key and its comparison fails, instead of
// the test breaking off here. A missing key is undefined, not null, so a check with isNull() does
// not pass on broken JSON.
QJsonObject parseObject(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        qWarning("not a JSON object (%s): %s", qPrintable(error.errorString()), json.constData());
    return document.object();
}

// Derives both names from the one word, so tests do not share topics: "state" gives the client id
// "velsor-test-state" and the base topic "velsor-test/state". The port is read from the broker
// here, so the broker must have been started before. Discovery and TLS keep their defaults.
MqttSettings siteSettings(const Broker &broker, const QString &site)
{
    MqttSettings s;
    s.active = true;
    s.host = QStringLiteral("127.0.0.1");
    s.port = broker.port();
    s.clientId = QStringLiteral("velsor-test-") + site;
    s.baseTopic = QStringLiteral("velsor-test/") + site;
    // An interval of 0 sends each packet, so that a test can count messages against the packets it
    // published.
    s.interval = 0;
    return s;
}

// The text "(none)" stands for a topic without any message. It differs from an empty payload,
// which is a real message and removes a retained one, and it lets a QTRY_COMPARE go on polling
// until the first message arrives.
QByteArray lastPayload(const MqttClient &client, const QByteArray &topic)
{
    const QVector<ReceivedMessage> on = client.messagesOn(topic);
    return on.isEmpty() ? QByteArray("(none)") : on.constLast().payload;
}

// Used as a packet's label: the interval test writes the packet's time into the collector
// temperature, and this reads back which packets got through, in order of arrival.
QVector<double> collectorTemperatures(const MqttClient &client, const QByteArray &topic)
{
    QVector<double> values;
    for (const ReceivedMessage &message : client.messagesOn(topic))
        values.append(parseObject(message.payload).value(QStringLiteral("TSA")).toDouble());
    return values;
}

// Takes TCP connections on 127.0.0.1 and closes each at once: a broker that
// breaks off every attempt. It notes the time of each on a thread of its own,
// so that the times do not wait for the test's event loop.
class ClosingListener
{
public:
    // Any failure on the way leaves the port at 0 and starts no thread; the test checks port() for
    // this. The destructor copes with such a half-made object.
    ClosingListener()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address has port 0, so bind() lets the system choose a free one and getsockname()
        // reads back which. The calls depend on one another, and the || stops at the first that
        // fails.
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        listenPort = ntohs(address.sin_port);
        // Started last, when the socket listens and the port is stored, so the thread never sees a
        // half-prepared listener.
        thread = std::thread([this] { run(); });
    }
    ~ClosingListener()
    {
        // Order matters: the flag ends the loop, the join waits for it, and only then is the
        // socket closed. Closing earlier would leave the thread polling a descriptor number that
        // the system may already have given to something else.
        stop = true;
        if (thread.joinable())
            thread.join();
        if (listener >= 0)
            ::close(listener);
    }

    quint16 port() const { return listenPort; }
    // Returns a copy made under the lock, because the thread may append while the test is still
    // reading.
    QVector<qint64> times() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted;
    }

private:
    void run()
    {
        // Times count from the start of the thread, so only the differences between them mean
        // anything.
        QElapsedTimer clock;
        clock.start();
        while (!stop) {
            pollfd waiting{listener, POLLIN, 0};
            // Waits at most 20 ms at a time, so the loop notices `stop` soon even when nobody
            // connects. A timeout and an interrupted poll both lead back to the check of the flag.
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A peer may have given up between poll() and accept4(); there is then nothing to note
            // or close.
            if (connection < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Noted before the connection is closed. The publisher's wait begins only once its
                // connection breaks, so the whole wait lies between this entry and the next, and a
                // gap can come out longer than the backoff but not shorter.
                accepted.append(clock.elapsed());
            }
            ::close(connection);
        }
    }

    int listener = -1;
    quint16 listenPort = 0;
    // Written by the test's thread and read by the listener's thread without the mutex, hence
    // atomic.
    std::atomic<bool> stop{false};
    std::thread thread;
    // Mutable so that times(), which is const, can lock it. It guards `accepted` and nothing else.
    mutable std::mutex mutex;
    QVector<qint64> accepted;
};

} // namespace

// Qt Test runs the private slots in the order declared here, and a slot ending in _data fills the
// table for its namesake, which then runs once per row. Tests that need a broker start their own,
// so retained messages do not pass from one test to another. The default suffix of the client id
// is process-wide state; the last test changes it and puts it back.
class TestMqtt : public QObject
{
    Q_OBJECT

private slots:
    // The message texts
    void stateJson_data();
    void stateJson();
    void hostTimeOffset_data();
    void hostTimeOffset();
    void discoveryConfig_data();
    void discoveryConfig();
    void discoveryConfigsOfOneSite();
    void statsJson();
    void passwordFile_data();
    void passwordFile();

    // The publisher with a real broker
    void publishesRetainedStateAndOnline();
    void interval_data();
    void interval();
    void statsMessage();
    void dropsWhatFallsDueWhileDisconnected();
    void backoffBetweenAttempts();
    void brokerDownAtStartThenUp();
    void lastWillWhenKilled();
    void offlineAtOrderlyEnd();
    void discoveryAgainAfterBrokerRestartAndHomeAssistantStart();
    void changedSettingsReconnect();
    void connectProblems_data();
    void connectProblems();
    void refused_data();
    void refused();
    void tls_data();
    void tls();
    void boundedWhenBrokerStopsReading();

    // What Home Assistant is told
    void unmeasuredValuesAreNull_data();
    void unmeasuredValuesAreNull();
    void staleAfter();
    void everyProblemHasItsWords();
    void energyCounters_data();
    void energyCounters();
    void busAvailability();
    void alarmsAtTheBroker();
    void configsFollowHomeAssistantsRules();
    void sameClientIdTakenAway();
    void clientIdOfEachProgram();
};

// The expected texts are exact bytes, so they also pin the order of the keys, the number of
// decimals and the escaping. A new key in the state message has to be added to each row and to the
// count of 13 in stateJson.
void TestMqtt::stateJson_data()
{
    QTest::addColumn<Measurement>("m");
    QTest::addColumn<QDateTime>("hostTime");
    QTest::addColumn<QByteArray>("expected");

    // A whole number is written without a decimal, 52 and not 52.0, and the host time keeps its
    // milliseconds and its offset.
    QTest::newRow("example") << example()
                             << QDateTime(QDate(2025, 6, 3), QTime(9, 5, 12, 345),
                                          Qt::OffsetFromUTC, 2 * 3600)
                             << QByteArray("{\"TSA\":65.3,\"TW\":48.1,\"TSV\":52,\"TAM\":-3.5,"
                                           "\"TSE\":40.2,\"FLOW\":6.5,\"PWM\":75,\"EnergyDay\":12,"
                                           "\"EnergyTotal\":815,\"Status\":\"Ok\",\"ErrorCode\":0,"
                                           "\"ControllerClock\":\"9:05  3.6.2025\","
                                           "\"HostTime\":\"2025-06-03T09:05:12.345+02:00\"}");
    // The lower ends of the ranges: -32768 tenths is -3276.8, and the counters hold the smallest
    // 16-bit and 32-bit values. The extreme TSV is still a number here because the test passes a
    // Reading without unknown flags. UTC is written as +00:00, not as Z.
    QTest::newRow("negative tenths, UTC")
        << measurement(-0.5, -4.5, -3276.8, -0.1, -12.3, -0.2, 0, -32768,
                       std::numeric_limits<qint32>::min(), 0, QStringLiteral("0:00  1.1.2000"))
        << QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC)
        << QByteArray("{\"TSA\":-0.5,\"TW\":-4.5,\"TSV\":-3276.8,\"TAM\":-0.1,\"TSE\":-12.3,"
                      "\"FLOW\":-0.2,\"PWM\":0,\"EnergyDay\":-32768,\"EnergyTotal\":-2147483648,"
                      "\"Status\":\"Ok\",\"ErrorCode\":0,\"ControllerClock\":\"0:00  1.1.2000\","
                      "\"HostTime\":\"2025-01-01T00:00:00.000+00:00\"}");
    // The offset is -(3 * 3600 + 30 * 60) = -12600 s, written as -03:30. The expected literal is
    // split after \xBC because the next letter, "b", is a hexadecimal digit too and would
    // otherwise be read as part of the escape.
    QTest::newRow("umlaut, offset behind UTC")
        << measurement(60, 0, 0, 0, 0, 0, 100, 0, 0, 34)
        << QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 999), Qt::OffsetFromUTC,
                     -(3 * 3600 + 30 * 60))
        << QByteArray("{\"TSA\":60,\"TW\":0,\"TSV\":0,\"TAM\":0,\"TSE\":0,\"FLOW\":0,\"PWM\":100,"
                      "\"EnergyDay\":0,\"EnergyTotal\":0,\"Status\":\"Speicher \xC3\xBC"
                      "berhitzt\",\"ErrorCode\":34,\"ControllerClock\":\"9:05  3.6.2025\","
                      "\"HostTime\":\"2025-12-31T23:59:59.999-03:30\"}");
    // The upper ends: 32767 tenths is 3276.7, and 2147483647 must not turn into a rounded or
    // exponential number. Code 255 has no text of its own, so the status names the number.
    QTest::newRow("largest values, unknown code")
        << measurement(3276.7, 3276.7, 3276.7, 3276.7, 3276.7, 3276.7, 255, 32767,
                       std::numeric_limits<qint32>::max(), 255, QStringLiteral("23:59  31.12.2099"))
        << QDateTime(QDate(2099, 12, 31), QTime(23, 59), Qt::OffsetFromUTC, 14 * 3600)
        << QByteArray("{\"TSA\":3276.7,\"TW\":3276.7,\"TSV\":3276.7,\"TAM\":3276.7,"
                      "\"TSE\":3276.7,\"FLOW\":3276.7,\"PWM\":255,\"EnergyDay\":32767,"
                      "\"EnergyTotal\":2147483647,\"Status\":\"Fehler unbekannt (255)\","
                      "\"ErrorCode\":255,\"ControllerClock\":\"23:59  31.12.2099\","
                      "\"HostTime\":\"2099-12-31T23:59:00.000+14:00\"}");

    Measurement odd = example();
    odd.status = QStringLiteral("say \"hi\" \\ \t");
    odd.controllerClock = QStringLiteral("\x01");
    QTest::newRow("quotes and control characters")
        << odd << QDateTime(QDate(2025, 6, 3), QTime(9, 5), Qt::UTC)
        << QByteArray("{\"TSA\":65.3,\"TW\":48.1,\"TSV\":52,\"TAM\":-3.5,\"TSE\":40.2,"
                      "\"FLOW\":6.5,\"PWM\":75,\"EnergyDay\":12,\"EnergyTotal\":815,"
                      "\"Status\":\"say \\\"hi\\\" \\\\ \\u0009\",\"ErrorCode\":0,"
                      "\"ControllerClock\":\"\\u0001\","
                      "\"HostTime\":\"2025-06-03T09:05:00.000+00:00\"}");
}

void TestMqtt::stateJson()
{
    QFETCH(Measurement, m);
    QFETCH(QDateTime, hostTime);
    QFETCH(QByteArray, expected);

    // The empty second member marks no value as unknown, so each value must appear as a number,
    // even an extreme one.
    const QByteArray json = readingJson(Reading{m, {}}, hostTime);
    QCOMPARE(json, expected);

    // What a JSON reader makes of it.
    const QJsonObject object = parseObject(json);
    // Read back with Qt's own parser, which shows that the text is valid JSON and that no key
    // occurs beyond the thirteen checked below.
    QCOMPARE(object.size(), 13);
    QCOMPARE(object.value(QStringLiteral("TSA")).toDouble(), m.tsa);
    QCOMPARE(object.value(QStringLiteral("TW")).toDouble(), m.tw);
    QCOMPARE(object.value(QStringLiteral("TSV")).toDouble(), m.tsv);
    QCOMPARE(object.value(QStringLiteral("TAM")).toDouble(), m.tam);
    QCOMPARE(object.value(QStringLiteral("TSE")).toDouble(), m.tse);
    QCOMPARE(object.value(QStringLiteral("FLOW")).toDouble(), m.flow);
    QCOMPARE(object.value(QStringLiteral("PWM")).toDouble(), double(m.pwm));
    QCOMPARE(object.value(QStringLiteral("EnergyDay")).toDouble(), double(m.energyDay));
    QCOMPARE(object.value(QStringLiteral("EnergyTotal")).toDouble(), double(m.energyTotal));
    QCOMPARE(object.value(QStringLiteral("Status")).toString(), m.status);
    QCOMPARE(object.value(QStringLiteral("ErrorCode")).toDouble(), double(m.errorCode));
    QCOMPARE(object.value(QStringLiteral("ControllerClock")).toString(), m.controllerClock);
    const QDateTime read = QDateTime::fromString(
        object.value(QStringLiteral("HostTime")).toString(), Qt::ISODateWithMs);
    // The instant and the offset are compared separately, because two QDateTime values with the
    // same instant compare equal even when their offsets differ. The offset would go unchecked
    // with a plain comparison.
    QCOMPARE(read.toMSecsSinceEpoch(), hostTime.toMSecsSinceEpoch());
    QCOMPARE(read.offsetFromUtc(), hostTime.offsetFromUtc());
}

// The host time of the state and of the last good packet carries the local
// offset of its moment, on both sides of daylight saving time and past the
// end of a 32-bit time_t (19 January 2038, 03:14:07 UTC), which armhf has.
void TestMqtt::hostTimeOffset_data()
{
    // Each row gives a moment in UTC and the offset in seconds that Berlin has then: 3600 in
    // winter, 7200 in summer.
    QTest::addColumn<QDateTime>("utc");
    QTest::addColumn<int>("offset");

    const auto utc = [](int y, int mo, int d, int h, int mi, int s) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    };
    QTest::newRow("winter") << utc(2026, 1, 15, 12, 0, 0) << 3600;
    QTest::newRow("summer") << utc(2026, 7, 15, 12, 0, 0) << 7200;
    // 2147483647 seconds after 1970, the largest value of a signed 32-bit count. One second later
    // such a count would wrap to a date in 1901, which the next row would notice.
    QTest::newRow("last second of a 32-bit time_t") << utc(2038, 1, 19, 3, 14, 7) << 3600;
    QTest::newRow("the second after it") << utc(2038, 1, 19, 3, 14, 8) << 3600;
    QTest::newRow("summer after 2038") << utc(2040, 7, 15, 12, 0, 0) << 7200;
    QTest::newRow("winter after 2038") << utc(2040, 12, 24, 18, 30, 0) << 3600;
}

void TestMqtt::hostTimeOffset()
{
    QFETCH(QDateTime, utc);
    QFETCH(int, offset);

    // Has to exist before localTime() is called and stay until the last check, since it sets the
    // zone in which local time is reckoned. Without it the result would depend on the machine.
    const LocalZone zone("Europe/Berlin");
    // localTime() takes seconds with a fraction, the form of a packet's receive time, so the
    // milliseconds are divided by 1000.0 and not by the integer.
    const QDateTime local = localTime(utc.toMSecsSinceEpoch() / 1000.0);
    QCOMPARE(local.toMSecsSinceEpoch(), utc.toMSecsSinceEpoch());
    QCOMPARE(local.offsetFromUtc(), offset);
}

void TestMqtt::discoveryConfig_data()
{
    // Units, device and state classes as Home Assistant's MQTT sensor takes
    // them; an empty text means the field must be absent. "source" is the
    // topic below the base topic; values from the bus hang on the bus's
    // availability too.
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("objectId");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("valueTemplate");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("deviceClass");
    QTest::addColumn<QString>("stateClass");
    QTest::addColumn<QString>("entityCategory");

    const QString celsius = QStringLiteral("°C");
    // Gives "{{ value_json.TSA }}" for "TSA". The blank behind the key matters to discoveryConfig,
    // which cuts the key out of the template up to the next blank.
    const auto value = [](const char *key) {
        return QStringLiteral("{{ value_json.%1 }}").arg(QLatin1String(key));
    };
    // The object id is the key in lower case, "tsa" for "TSA", while the template keeps the
    // capitals of the state message.
    for (const char *name : {"TSA", "TW", "TSV", "TAM", "TSE"}) {
        QTest::newRow(name) << "sensor" << QString::fromLatin1(name).toLower() << "state"
                            << value(name) << celsius << "temperature"
                            << "measurement" << QString();
    }
    QTest::newRow("FLOW") << "sensor"
                          << "flow"
                          << "state" << value("FLOW") << "L/min"
                          << "volume_flow_rate"
                          << "measurement" << QString();
    QTest::newRow("PWM") << "sensor"
                         << "pwm"
                         << "state" << value("PWM") << "%" << QString() << "measurement"
                         << QString();
    // The daily counter falls back to 0 at midnight. The state class total_increasing is made for
    // this: Home Assistant takes a fall as the start of a new count and not as negative energy.
    QTest::newRow("EnergyDay") << "sensor"
                               << "energy_day"
                               << "state" << value("EnergyDay") << "kWh"
                               << "energy"
                               << "total_increasing" << QString();
    QTest::newRow("EnergyTotal") << "sensor"
                                 << "energy_total"
                                 << "state" << value("EnergyTotal") << "kWh"
                                 << "energy"
                                 << "total_increasing" << QString();
    QTest::newRow("Status") << "sensor"
                            << "status"
                            << "state" << value("Status") << QString() << QString() << QString()
                            << QString();
    QTest::newRow("ErrorCode") << "sensor"
                               << "error_code"
                               << "state" << value("ErrorCode") << QString() << QString()
                               << QString() << "diagnostic";
    // The one template that computes something: the code 0 gives OFF and any other code ON. It
    // reads the state message, so no topic of its own is needed.
    QTest::newRow("problem") << "binary_sensor"
                             << "problem"
                             << "state"
                             << "{{ 'ON' if value_json.ErrorCode != 0 else 'OFF' }}" << QString()
                             << "problem" << QString() << QString();
    // Has no template because the topic's payload is the bare word "online" or "offline", not
    // JSON. discoveryConfig checks payload_on and payload_off for this row instead.
    QTest::newRow("bus") << "binary_sensor"
                         << "bus"
                         << "bus" << QString() << QString() << "connectivity" << QString()
                         << "diagnostic";
    QTest::newRow("good packets") << "sensor"
                                  << "good_packets"
                                  << "stats" << value("GoodPackets") << QString() << QString()
                                  << "total_increasing"
                                  << "diagnostic";
    QTest::newRow("bad packets") << "sensor"
                                 << "bad_packets"
                                 << "stats" << value("BadPackets") << QString() << QString()
                                 << "total_increasing"
                                 << "diagnostic";
    QTest::newRow("last good packet") << "sensor"
                                      << "last_good_packet"
                                      << "stats" << value("LastGoodPacket") << QString()
                                      << "timestamp" << QString() << "diagnostic";
    // One rule name gives two forms: "heat-loss" becomes the object id "alarm_heat_loss" and the
    // topic "alarm/heat-loss". With these nine rows, the eleven values, the problem flag, the bus
    // and the three entries from the stats, the table has 25 rows, the value of configCount.
    for (const char *rule : {"heat-loss", "no-flow", "collector-hot", "tank-hot", "sensor", "bus",
                             "controller", "clock", "disk"}) {
        QTest::newRow(rule) << "binary_sensor"
                            << "alarm_" + QString::fromLatin1(rule).replace('-', '_')
                            << "alarm/" + QString::fromLatin1(rule) << value("state") << QString()
                            << "problem" << QString() << QString();
    }
}

void TestMqtt::discoveryConfig()
{
    QFETCH(QString, component);
    QFETCH(QString, objectId);
    QFETCH(QString, source);
    QFETCH(QString, valueTemplate);
    QFETCH(QString, unit);
    QFETCH(QString, deviceClass);
    QFETCH(QString, stateClass);
    QFETCH(QString, entityCategory);

    MqttSettings s;
    // The blank and the dot are there on purpose. Home Assistant's node id may not hold them, so
    // both become "_" in `node`, whereas the base topic keeps the client id as it is.
    s.clientId = QStringLiteral("velsor-bus-Heizraum 1.lan");
    const QString node = QStringLiteral("velsor-bus-Heizraum_1_lan");
    const QString base = QStringLiteral("velsor-bus/velsor-bus-Heizraum 1.lan/");
    const QByteArray topic = "homeassistant/" + component.toUtf8() + '/' + node.toUtf8() + '/' +
                             objectId.toUtf8() + "/config";

    QByteArray payload;
    // Looks the config up by its exact topic, so a wrong component, node or object id shows as
    // "not found", with the topic that was expected in the message.
    for (const MqttMessage &config : discoveryConfigs(s)) {
        if (config.topic == topic)
            payload = config.payload;
    }
    QVERIFY2(!payload.isEmpty(), topic.constData());
    const QJsonObject config = parseObject(payload);

    QVERIFY(!config.value(QStringLiteral("name")).toString().isEmpty());
    // Home Assistant recognises an entity by its unique id over restarts, so a change to this
    // scheme would leave users with new entities beside the old ones.
    QCOMPARE(config.value(QStringLiteral("unique_id")).toString(), node + '_' + objectId);
    QCOMPARE(config.value(QStringLiteral("state_topic")).toString(), base + source);

    // One entry of the availability list. Both topics in it use the same two words, which are also
    // the payloads of the status and bus topics.
    const auto availability = [](const QString &topic) {
        return QJsonObject{{QStringLiteral("topic"), topic},
                           {QStringLiteral("payload_available"), QStringLiteral("online")},
                           {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
    };
    const bool alarm = source.startsWith(QLatin1String("alarm/"));
    // The bus rule and the disk rule stand apart from the bus's availability.
    if (source == QLatin1String("state") ||
        (alarm && source != QLatin1String("alarm/bus") && source != QLatin1String("alarm/disk"))) {
        // The comparison is sensitive to order: first the program's own status, then the bus. Mode
        // "all" makes the entity available only while both say "online", so a value from a silent
        // bus is greyed out although the program runs.
        QCOMPARE(config.value(QStringLiteral("availability")).toArray(),
                 (QJsonArray{availability(base + QStringLiteral("status")),
                             availability(base + QStringLiteral("bus"))}));
        QCOMPARE(config.value(QStringLiteral("availability_mode")).toString(),
                 QStringLiteral("all"));
        QVERIFY(!config.contains(QStringLiteral("availability_topic")));
    } else {
        // The process alone: a silent bus shows as disconnected, its
        // counters as they are.
        QCOMPARE(config.value(QStringLiteral("availability_topic")).toString(),
                 base + QStringLiteral("status"));
        QCOMPARE(config.value(QStringLiteral("payload_available")).toString(),
                 QStringLiteral("online"));
        QCOMPARE(config.value(QStringLiteral("payload_not_available")).toString(),
                 QStringLiteral("offline"));
        QVERIFY(!config.contains(QStringLiteral("availability")));
    }

    // For the connectivity entity "offline" is a state, not a lack of one, so the two words appear
    // as payload_on and payload_off.
    if (source == QLatin1String("bus")) {
        QCOMPARE(config.value(QStringLiteral("payload_on")).toString(), QStringLiteral("online"));
        QCOMPARE(config.value(QStringLiteral("payload_off")).toString(), QStringLiteral("offline"));
        QVERIFY(!config.contains(QStringLiteral("value_template")));
    } else {
        QCOMPARE(config.value(QStringLiteral("value_template")).toString(), valueTemplate);
        // The template must name a key that its message has.
        MqttLinkStats link;
        // Builds the message that the config's topic would carry: an alarm that is off, a state or
        // the stats. The key is then looked up in a text from the same functions the publisher's
        // other tests use, not in a list kept here.
        const QJsonObject message =
            alarm ? parseObject(mqttAlarmJson(std::nullopt))
            : source == QLatin1String("state")
                ? parseObject(readingJson(Reading{example(), {}}, QDateTime::currentDateTime()))
                : parseObject(mqttStatsJson(link, 0, MqttBusState{}, QDateTime::currentDateTime()));
        // Takes what follows "value_json." up to the next blank: "TSA" from "{{ value_json.TSA }}"
        // and "ErrorCode" from the longer template of the problem flag.
        const QString key =
            valueTemplate.section(QLatin1String("value_json."), 1).section(QLatin1Char(' '), 0, 0);
        QVERIFY2(message.contains(key), qPrintable(key));
    }

    const QJsonObject device = config.value(QStringLiteral("device")).toObject();
    // The node as the only identifier is what makes Home Assistant gather the entities of one
    // client id under one device.
    QCOMPARE(device.value(QStringLiteral("identifiers")).toArray(), QJsonArray{node});
    QVERIFY(!device.value(QStringLiteral("name")).toString().isEmpty());
    QCOMPARE(device.value(QStringLiteral("model")).toString(), QStringLiteral("Velsor-Bus"));
    // The version is a literal here and again under "origin", so both have to follow when the
    // program reports a new one.
    QCOMPARE(device.value(QStringLiteral("sw_version")).toString(), QStringLiteral("0.1.3.5"));
    const QJsonObject origin = config.value(QStringLiteral("origin")).toObject();
    QCOMPARE(origin.value(QStringLiteral("name")).toString(), QStringLiteral("Velsor-Bus"));
    QCOMPARE(origin.value(QStringLiteral("sw_version")).toString(), QStringLiteral("0.1.3.5"));

    // An empty expectation means that the field must not be there at all; an empty string in the
    // config would not do, since Home Assistant rejects an empty unit class or state class.
    const auto optional = [&](const char *field, const QString &expected) {
        const QString name = QLatin1String(field);
        if (expected.isEmpty())
            return !config.contains(name);
        return config.value(name).toString() == expected;
    };
    QVERIFY(optional("unit_of_measurement", unit));
    QVERIFY(optional("device_class", deviceClass));
    // An alarm's text and time go as attributes, from its own topic.
    QVERIFY(optional("json_attributes_topic", alarm ? base + source : QString()));
    QVERIFY(optional("state_class", stateClass));
    QVERIFY(optional("entity_category", entityCategory));
}

void TestMqtt::discoveryConfigsOfOneSite()
{
    MqttSettings s;
    s.clientId = QStringLiteral("site-7");
    // Two difficult things in one topic: the quotes must be escaped in the JSON but not in the
    // topic itself, and the slash at the end must not lead to "solar//state".
    s.baseTopic = QStringLiteral("plant \"north\"/solar/");
    s.discoveryPrefix = QStringLiteral("ha");

    const QVector<MqttMessage> configs = discoveryConfigs(s);
    QCOMPARE(configs.size(), configCount);
    // Sets drop duplicates, so their size equals configCount at the end only if no two configs
    // share a topic or a unique id.
    QSet<QByteArray> topics;
    QSet<QString> ids;
    QJsonObject device;
    for (const MqttMessage &config : configs) {
        QVERIFY2(config.topic.startsWith("ha/sensor/site-7/") ||
                     config.topic.startsWith("ha/binary_sensor/site-7/"),
                 config.topic.constData());
        topics.insert(config.topic);
        const QJsonObject object = parseObject(config.payload);
        ids.insert(object.value(QStringLiteral("unique_id")).toString());
        // A quote in the base topic stays a quote, inside valid JSON; the
        // trailing "/" is not doubled.
        QVERIFY2(object.value(QStringLiteral("state_topic"))
                     .toString()
                     .startsWith(QStringLiteral("plant \"north\"/solar/")),
                 config.payload.constData());
        QVERIFY(
            !object.value(QStringLiteral("state_topic")).toString().contains(QLatin1String("//")));
        // Keeps the device of the first config and compares the others with it. Differing
        // descriptions under the same identifier would overwrite one another in Home Assistant.
        if (device.isEmpty())
            device = object.value(QStringLiteral("device")).toObject();
        QCOMPARE(object.value(QStringLiteral("device")).toObject(), device);
    }
    QCOMPARE(topics.size(), configCount);
    QCOMPARE(ids.size(), configCount);
    QCOMPARE(mqttStateTopic(s), QByteArray("plant \"north\"/solar/state"));
    QCOMPARE(mqttBusTopic(s), QByteArray("plant \"north\"/solar/bus"));

    // A removal is an empty payload on the config's topic, which makes the broker drop the
    // retained message. The same order as the configs is part of the promise;
    // changedSettingsReconnect compares the two lists index by index.
    const QVector<MqttMessage> removals = discoveryRemovals(s);
    QCOMPARE(removals.size(), configs.size());
    for (int i = 0; i < removals.size(); ++i) {
        QCOMPARE(removals.at(i).topic, configs.at(i).topic);
        QVERIFY(removals.at(i).payload.isEmpty());
    }
}

void TestMqtt::statsJson()
{
    MqttLinkStats link;
    // More than 32 bits can hold, so a counter narrowed on its way into the text would show.
    link.good = 123456789012ULL;
    link.bad = 7;
    link.linkOpen = true;
    link.retries = 3;
    MqttBusState bus;
    bus.online = true;
    // Its offset differs from that of the host time below: the text must give +02:00 for this one
    // and +00:00 for the other, each time with its own offset.
    bus.lastGoodPacket =
        QDateTime(QDate(2025, 6, 3), QTime(13, 59, 58, 250), Qt::OffsetFromUTC, 2 * 3600);
    const QByteArray json =
        mqttStatsJson(link, 42, bus, QDateTime(QDate(2025, 6, 3), QTime(12, 0), Qt::UTC));
    QCOMPARE(json, QByteArray("{\"GoodPackets\":123456789012,\"BadPackets\":7,\"LinkOpen\":true,"
                              "\"Retries\":3,\"DroppedMessages\":42,\"BusOnline\":true,"
                              "\"LastGoodPacket\":\"2025-06-03T13:59:58.250+02:00\","
                              "\"HostTime\":\"2025-06-03T12:00:00.000+00:00\"}"));
    QVERIFY(!parseObject(json).isEmpty());
    // Before the first good packet: offline, and no time yet.
    link.linkOpen = false;
    const QJsonObject none =
        parseObject(mqttStatsJson(link, 0, MqttBusState{}, QDateTime::currentDateTime()));
    QCOMPARE(none.value(QStringLiteral("LinkOpen")), QJsonValue(false));
    QCOMPARE(none.value(QStringLiteral("BusOnline")), QJsonValue(false));
    // Null and not missing: the template of the "last good packet" entity reads this key, and it
    // has to exist before the first packet too. isNull() is false for a missing key.
    QVERIFY(none.value(QStringLiteral("LastGoodPacket")).isNull());
}

void TestMqtt::passwordFile_data()
{
    // The column "expected" has two meanings: with ok it is the password that must come out,
    // otherwise a piece of the error text. Modes are octal, and the rows "missing" and "directory"
    // do not use theirs.
    QTest::addColumn<QString>("kind"); // "file", "missing" or "directory"
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("expected"); // the password, or a piece of the error
    QTest::addColumn<bool>("ok");

    // Only the end of the line is cut off; the blank inside belongs to the password.
    QTest::newRow("owner only") << "file" << QByteArray("s3cret pass\n") << 0600 << "s3cret pass"
                                << true;
    QTest::newRow("owner read only, CR LF")
        << "file" << QByteArray("s3cret\r\n") << 0400 << "s3cret" << true;
    QTest::newRow("no line end") << "file" << QByteArray("s3cret") << 0600 << "s3cret" << true;
    QTest::newRow("first line only")
        << "file" << QByteArray("s3cret\nnotes\n") << 0600 << "s3cret" << true;
    QTest::newRow("umlaut") << "file" << QByteArray("gr\xC3\xBCn\n") << 0600
                            << QStringLiteral("grün") << true;
    // Any right for the group or for others to read is refused, even though the content would be
    // fine. The error gives the mode in octal so that it can be compared with the output of ls or
    // stat.
    QTest::newRow("group may read")
        << "file" << QByteArray("s3cret\n") << 0640 << "can be read by others (mode 640)" << false;
    QTest::newRow("others may read")
        << "file" << QByteArray("s3cret\n") << 0604 << "can be read by others (mode 604)" << false;
    QTest::newRow("empty") << "file" << QByteArray() << 0600 << "is empty" << false;
    // The first line alone counts. When it is empty the file is refused, and the second line is
    // not used in its place.
    QTest::newRow("empty line") << "file" << QByteArray("\nsecond\n") << 0600 << "is empty"
                                << false;
    QTest::newRow("too large") << "file" << QByteArray(5000, 'x') << 0600 << "too large" << false;
    QTest::newRow("missing") << "missing" << QByteArray() << 0
                             << "not readable: No such file or directory" << false;
    QTest::newRow("directory") << "directory" << QByteArray() << 0 << "is not a regular file"
                               << false;
}

void TestMqtt::passwordFile()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QString, expected);
    QFETCH(bool, ok);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.filePath(QStringLiteral("mqtt-password"));
    if (kind == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
        file.close();
        // Set after writing and closing: a mode of 0400 would not let the file be opened for
        // writing again, and a mode given at creation would be narrowed by the umask, which could
        // hide the group bit of the row 0640.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    } else if (kind == QLatin1String("directory")) {
        path = dir.path();
    }

    // A marker to show that a failed reading leaves the caller's password as it was, instead of
    // clearing it or filling it halfway.
    QString password = QStringLiteral("untouched");
    Problem problem;
    QCOMPARE(readPasswordFile(path, &password, &problem), ok);
    // Only the service reads password files: its log words what went wrong.
    const QString error = englishText(problem);
    if (ok) {
        QCOMPARE(password, expected);
    } else {
        QCOMPARE(password, QStringLiteral("untouched"));
        QVERIFY2(error.contains(expected), qPrintable(error));
        QVERIFY2(error.contains(path), qPrintable(error));
        // The error goes to the log, so no part of the file's content may appear in it. The rows
        // with a wrong mode have a readable password in the file, which gives this check something
        // to catch.
        QVERIFY2(!error.contains(QLatin1String("s3cret")), qPrintable(error));
    }
}

void TestMqtt::publishesRetainedStateAndOnline()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    const MqttSettings s = siteSettings(broker, QStringLiteral("state"));
    const QByteArray stateTopic = "velsor-test/state/state";
    const QByteArray statusTopic = "velsor-test/state/status";

    // Connected and subscribed before the publisher exists, so it sees the messages live and in
    // the order they were sent.
    MqttClient live(QStringLiteral("live"));
    QVERIFY(live.connectTo(broker.port()));
    QVERIFY(live.subscribe("velsor-test/#"));

    SteppedClock clock;
    Publisher publisher(clock);
    QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
    QSignalSpy problems(&publisher, &MqttPublisher::problem);
    publisher.setSettings(s);
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);
    QCOMPARE(connected.count(), 1);
    QCOMPARE(connected.first().first().toBool(), true);

    Measurement m = measurement(-12.5, 48.1, 52, -3.5, 40.2, 6.5, 75, 12, 815, 4);
    // Seconds with a fraction; .25 is exact in binary, so the expected 1749000000250 ms needs no
    // rounding. HostTime has to come from this receive time and not from the stepped clock, which
    // stands at another date.
    m.receivedAt = 1749000000.25;
    publisher.publish(m);
    QTRY_COMPARE(live.messagesOn(stateTopic).size(), 1);
    const QByteArray payload = live.messagesOn(stateTopic).constFirst().payload;
    // The energy counters wait for a second packet to confirm them.
    UnknownValues unconfirmed;
    // One packet only has been given to the ReadingMaker, so both counters must go out as null
    // although the packet holds 12 and 815.
    unconfirmed[UnknownEnergyDay] = true;
    unconfirmed[UnknownEnergyTotal] = true;
    QCOMPARE(payload,
             readingJson(Reading{m, unconfirmed}, QDateTime::fromMSecsSinceEpoch(1749000000250)));
    QCOMPARE(parseObject(payload).value(QStringLiteral("Status")).toString(),
             QStringLiteral("Vorlauf- und Rücklauf des Kollektors vertauscht"));
    // Compares the instant only, because the offset in the text depends on the zone of the machine
    // that runs the test.
    QCOMPARE(
        QDateTime::fromString(parseObject(payload).value(QStringLiteral("HostTime")).toString(),
                              Qt::ISODateWithMs)
            .toMSecsSinceEpoch(),
        Q_INT64_C(1749000000250));
    // "online" went out before the first state.
    QCOMPARE(live.messages().constFirst().topic, statusTopic);
    QCOMPARE(live.messages().constFirst().payload, QByteArray("online"));

    // A subscriber that comes later gets both from the broker's store.
    MqttClient later(QStringLiteral("later"));
    QVERIFY(later.connectTo(broker.port()));
    QVERIFY(later.subscribe(stateTopic));
    QVERIFY(later.subscribe(statusTopic));
    // Exactly two, one per subscription: both messages had been sent before this client came, so
    // whatever arrives is what the broker had stored. The broker sets the retain flag on stored
    // messages, which the loop below checks.
    QTRY_COMPARE(later.count(), 2);
    for (const ReceivedMessage &message : later.messages())
        QVERIFY(message.retain);
    QCOMPARE(later.messagesOn(stateTopic).constFirst().payload, payload);
    QCOMPARE(later.messagesOn(statusTopic).constFirst().payload, QByteArray("online"));
    QCOMPARE(problems.count(), 0);
    QCOMPARE(publisher.droppedMessages(), quint64(0));
}

void TestMqtt::interval_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<QVector<int>>("stepsMs");
    QTest::addColumn<QVector<double>>("sent");

    // The collector temperature of each packet is its time in seconds.
    const QVector<int> steps{0, 1000, 9999, 10000, 15000, 20500, 21000};
    // Steps are counted from the start, not from one another. With 10 s: 0 goes out; 1000 and 9999
    // are too early; 10000 is exactly 10 s later and goes out; 15000 is 5 s after that; 20500 is
    // 10.5 s after it and goes out; 21000 is 0.5 s later and does not.
    QTest::newRow("10 s") << 10 << steps << QVector<double>{0, 10, 20.5};
    QTest::newRow("0: every packet")
        << 0 << steps << QVector<double>{0, 1, 9.999, 10, 15, 20.5, 21};
    // A negative interval, which a hand-edited settings file could hold, behaves like 0.
    QTest::newRow("negative: every packet")
        << -5 << QVector<int>{0, 1, 2} << QVector<double>{0, 0.001, 0.002};
}

void TestMqtt::interval()
{
    QFETCH(int, interval);
    QFETCH(QVector<int>, stepsMs);
    QFETCH(QVector<double>, sent);

    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttSettings s = siteSettings(broker, QStringLiteral("interval"));
    s.interval = interval;
    s.discovery = false;
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-test/interval/state"));

    SteppedClock clock;
    Publisher publisher(clock);
    publisher.setSettings(s);
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);

    const qint64 start = clock.steady;
    for (const int step : stepsMs) {
        // Set from the start each time instead of added up, since the steps are positions on the
        // clock.
        clock.steady = start + step;
        Measurement m = example();
        // Labels the packet with its own time, 9.999 for the step 9999, so the received list tells
        // which packets were let through and not only how many.
        m.tsa = step / 1000.0;
        publisher.publish(m);
    }
    // Messages arrive in order, so once the last one sent is in, so is every
    // one before it.
    QTRY_VERIFY(collectorTemperatures(client, "velsor-test/interval/state").contains(sent.last()));
    // Compares the whole list once the last expected packet is in, so a packet sent too often
    // shows as well as one left out. The count of dropped messages stays 0: a packet that is not
    // yet due is skipped, not dropped.
    QCOMPARE(collectorTemperatures(client, "velsor-test/interval/state"), sent);
    QCOMPARE(publisher.droppedMessages(), quint64(0));
}

void TestMqtt::statsMessage()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-test/stats/stats"));

    SteppedClock clock;
    Publisher publisher(clock);
    // The publisher does not count packets itself; it asks this function whenever it makes a stats
    // message. It stands in for the monitor's link.
    publisher.setStatsSource([] {
        MqttLinkStats link;
        link.good = 1200;
        link.bad = 3;
        link.linkOpen = true;
        link.retries = 2;
        return link;
    });
    // Set before the settings start the publisher, and short, so that the test does not wait for
    // the usual interval.
    publisher.setStatsInterval(20);
    publisher.setSettings(siteSettings(broker, QStringLiteral("stats")));
    QTRY_VERIFY_WITH_TIMEOUT(!client.messagesOn("velsor-test/stats/stats").isEmpty(),
                             connectWaitMs);
    const ReceivedMessage message = client.messagesOn("velsor-test/stats/stats").constFirst();
    const QJsonObject stats = parseObject(message.payload);
    QCOMPARE(stats.value(QStringLiteral("GoodPackets")).toDouble(), 1200.0);
    QCOMPARE(stats.value(QStringLiteral("BadPackets")).toDouble(), 3.0);
    QCOMPARE(stats.value(QStringLiteral("LinkOpen")).toBool(), true);
    QCOMPARE(stats.value(QStringLiteral("Retries")).toDouble(), 2.0);
    // Only the type is checked; the key must be a number whatever the count is.
    QVERIFY(stats.value(QStringLiteral("DroppedMessages")).isDouble());
    QCOMPARE(stats.value(QStringLiteral("HostTime")).toString(),
             QStringLiteral("2025-06-21T09:00:00.125+02:00"));

    // Retained, so that a restarted Home Assistant has the counters at once.
    MqttClient later(QStringLiteral("later"));
    QVERIFY(later.connectTo(broker.port()));
    QVERIFY(later.subscribe("velsor-test/stats/stats"));
    QTRY_VERIFY(!later.messages().isEmpty());
    QVERIFY(later.messages().constFirst().retain);
}

void TestMqtt::dropsWhatFallsDueWhileDisconnected()
{
    // A port where a broker was a moment ago and is no more.
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    // The port stays known but nobody listens on it, so an attempt is refused at once instead of
    // running into a timeout.
    broker.stop();

    SteppedClock clock;
    Publisher publisher(clock);
    QSignalSpy problems(&publisher, &MqttPublisher::problem);
    MqttSettings s = siteSettings(broker, QStringLiteral("dropped"));
    publisher.setSettings(s);
    // Waits for the first failed attempt, so the packets below meet a publisher that is active and
    // certainly not connected.
    QVERIFY(problems.wait(connectWaitMs));

    for (int i = 0; i < 5; ++i)
        publisher.publish(example());
    // With interval 0 each of the five packets is due. They are counted and given up, not kept for
    // the next connection, since an old state would be of no use then.
    QCOMPARE(publisher.droppedMessages(), quint64(5));

    // Only due messages count: with an interval, one of these two.
    s.interval = 10;
    publisher.setSettings(s);
    publisher.publish(example());
    clock.steady += 5000;
    publisher.publish(example());
    // The two packets lie 5 s apart on the steady clock, less than the interval of 10 s, so just
    // one of them counts: 5 + 1 = 6.
    QCOMPARE(publisher.droppedMessages(), quint64(6));
    QVERIFY(!publisher.isConnected());

    // An inactive publisher has nothing due.
    s.active = false;
    publisher.setSettings(s);
    // Far beyond the interval: an active publisher would have a message due now, so the unchanged
    // 6 is owed to `active` alone.
    clock.steady += 60000;
    publisher.publish(example());
    QCOMPARE(publisher.droppedMessages(), quint64(6));
}

void TestMqtt::backoffBetweenAttempts()
{
    ClosingListener listener;
    QVERIFY(listener.port() != 0);

    Publisher publisher;
    // First wait 100 ms, doubled after each failure and held at 400 ms: 100, 200, 400, 400, 400.
    // Has to be set before setSettings(), which starts the first attempt.
    publisher.setBackoffLimits(100, 400);
    QSignalSpy problems(&publisher, &MqttPublisher::problem);
    MqttSettings s;
    s.active = true;
    s.port = listener.port();
    publisher.setSettings(s);
    // Six connections give the five gaps that are checked below.
    QTRY_VERIFY_WITH_TIMEOUT(listener.times().size() >= 6, 10000);

    // Each wait at least as long as the backoff says; the times are taken as
    // the connections come, so nothing but the publisher can shorten them.
    const QVector<qint64> times = listener.times();
    const int waits[] = {100, 200, 400, 400, 400};
    for (int i = 0; i < 5; ++i) {
        // Only the lower bound is checked. A loaded machine may make a gap longer, and that says
        // nothing against the backoff.
        const qint64 gap = times.at(i + 1) - times.at(i);
        QVERIFY2(
            gap >= waits[i],
            qPrintable(QStringLiteral("wait %1: %2 ms, not %3 ms").arg(i).arg(gap).arg(waits[i])));
    }
    // The listener's thread notes connections by itself, but the signals arrive through this
    // thread's event loop, so they may lag behind and get a wait of their own.
    QTRY_VERIFY(problems.count() >= 5);
    const QString message = shown(problems.first());
    QVERIFY2(message.startsWith(
                 QStringLiteral("MQTT: keine Verbindung zu 127.0.0.1:%1: ").arg(listener.port())),
             qPrintable(message));
    // The first wait is 100 ms, and the text still says 1 s: the time is rounded up, so that it
    // does not announce an attempt in 0 s.
    QVERIFY2(message.endsWith(QLatin1String("Neuer Versuch in 1 s.")), qPrintable(message));
}

void TestMqtt::brokerDownAtStartThenUp()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    broker.stop();

    Publisher publisher;
    publisher.setBackoffLimits(50, 200);
    QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
    QSignalSpy problems(&publisher, &MqttPublisher::problem);
    publisher.setSettings(siteSettings(broker, QStringLiteral("late")));
    // Two failures, not one, show that the publisher goes on trying by itself.
    QTRY_VERIFY_WITH_TIMEOUT(problems.count() >= 2, connectWaitMs);
    const QString message = shown(problems.first());
    QVERIFY2(
        message.contains(QStringLiteral("keine Verbindung zu 127.0.0.1:%1: Verbindung abgelehnt")
                             .arg(broker.port())),
        qPrintable(message));
    QCOMPARE(connected.count(), 0);

    // The publisher keeps the port it was given before, so this test relies on the broker taking
    // the same port when it is started again.
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    // The client comes after the connection, so the "online" it gets may be the stored one. That
    // is why the helper asks for the last payload and not for a count of live messages.
    QVERIFY(client.subscribe("velsor-test/late/status"));
    QTRY_COMPARE(lastPayload(client, "velsor-test/late/status"), QByteArray("online"));
    publisher.publish(example());
    // Subscribed after publishing: whether the broker receives the state before or after the
    // subscription, it delivers it once, from its store or live. The count is 1 either way.
    QVERIFY(client.subscribe("velsor-test/late/state"));
    QTRY_COMPARE(client.messagesOn("velsor-test/late/state").size(), 1);
}

void TestMqtt::lastWillWhenKilled()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-test/probe/status"));

    QProcess probe;
    probe.setReadChannel(QProcess::StandardOutput);
    // A process of its own is needed, since a publisher in this process could not be killed
    // without the test. The path of the probe program comes from the build as a macro.
    probe.start(QStringLiteral(MQTT_PROBE_PROGRAM),
                {QString::number(broker.port()), QStringLiteral("velsor-test-probe"),
                 QStringLiteral("velsor-test/probe")});
    QVERIFY2(probe.waitForStarted(5000), qPrintable(probe.errorString()));
    QByteArray output;
    // The condition is evaluated again at each poll and adds what has arrived since, so the word
    // is found even when it comes in two pieces.
    QTRY_VERIFY_WITH_TIMEOUT((output += probe.readAllStandardOutput()).contains("connected\n"),
                             connectWaitMs);
    QTRY_COMPARE(lastPayload(client, "velsor-test/probe/status"), QByteArray("online"));

    // SIGKILL cannot be caught, so the probe has no chance to say goodbye. The "offline" that
    // follows can only be the last will it left with the broker when it connected.
    QVERIFY(signalProcess(probe, SIGKILL));
    QVERIFY(probe.waitForFinished(5000));
    QTRY_COMPARE(lastPayload(client, "velsor-test/probe/status"), QByteArray("offline"));
    // The broker's log words a broken connection differently from an orderly DISCONNECT, which
    // confirms the way the probe went. offlineAtOrderlyEnd checks for the opposite.
    QVERIFY2(broker.log().contains(QLatin1String("Client velsor-test-probe closed its connection")),
             qPrintable(broker.log()));

    MqttClient later(QStringLiteral("later"));
    QVERIFY(later.connectTo(broker.port()));
    QVERIFY(later.subscribe("velsor-test/probe/status"));
    QTRY_COMPARE(later.count(), 1);
    QCOMPARE(later.messages().constFirst().payload, QByteArray("offline"));
    // The will has to be retained, or a subscriber that comes after the crash would still be given
    // the old "online".
    QVERIFY(later.messages().constFirst().retain);
}

void TestMqtt::offlineAtOrderlyEnd()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-test/end/status"));

    {
        // Lives in a block of its own because its destructor is what is tested: leaving the block
        // must send "offline" and then disconnect in good order.
        Publisher publisher;
        publisher.setSettings(siteSettings(broker, QStringLiteral("end")));
        QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);
        QTRY_COMPARE(lastPayload(client, "velsor-test/end/status"), QByteArray("online"));
    }
    QTRY_COMPARE(lastPayload(client, "velsor-test/end/status"), QByteArray("offline"));
    // Said by the publisher itself, not by the broker for it. The broker may
    // pass the message on before it logs the DISCONNECT that follows it.
    QTRY_VERIFY2(broker.log().contains(QLatin1String("Received DISCONNECT from velsor-test-end")),
                 qPrintable(broker.log()));
    // A broken connection would also end in "offline", through the last will. That line missing
    // from the log shows that the message came from the publisher.
    QVERIFY(!broker.log().contains(QLatin1String("velsor-test-end closed its connection")));
}

void TestMqtt::discoveryAgainAfterBrokerRestartAndHomeAssistantStart()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    Publisher publisher;
    publisher.setBackoffLimits(50, 200);
    publisher.setSettings(siteSettings(broker, QStringLiteral("ha")));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);

    // Counts the configs of this site only. Empty payloads are removals and do not count, nor does
    // the status message that the test itself sends under the same prefix.
    const auto configsOf = [](const MqttClient &client) {
        int configs = 0;
        for (const ReceivedMessage &message : client.messages()) {
            if (message.topic.startsWith("homeassistant/") &&
                message.topic.contains("/velsor-test-ha/") && message.topic.endsWith("/config") &&
                !message.payload.isEmpty())
                ++configs;
        }
        return configs;
    };
    {
        MqttClient client(QStringLiteral("observer-1"));
        QVERIFY(client.connectTo(broker.port()));
        QVERIFY(client.subscribe("homeassistant/#"));
        QTRY_COMPARE(configsOf(client), configCount);
    }

    // A broker without persistence forgets every retained config.
    broker.stop();
    // Waits until the loss is noticed before the broker returns. Otherwise the next wait for
    // isConnected() could be met by the old connection, and the test would look at the store too
    // early.
    QTRY_VERIFY_WITH_TIMEOUT(!publisher.isConnected(), connectWaitMs);
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);

    // A new observer, since the restart broke off every connection to the broker. The configs it
    // finds must have been sent again: the restarted broker began with an empty store.
    MqttClient client(QStringLiteral("observer-2"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("homeassistant/#"));
    QTRY_COMPARE(configsOf(client), configCount);

    // Home Assistant restarted: it says so, not retained, and wants the configs.
    client.clear();
    // The test plays Home Assistant here, with the topic and the word it uses when it starts. The
    // publisher has to be subscribed to that topic for this to work.
    QVERIFY(client.publish("homeassistant/status", "online", false));
    QTRY_COMPARE(configsOf(client), configCount);
    // A message passed on to a standing subscription arrives without the retain flag. The missing
    // flag therefore shows that the configs were published anew and not fetched from the store.
    for (const ReceivedMessage &message : client.messages()) {
        if (message.topic.endsWith("/config"))
            QVERIFY(!message.retain);
    }
}

void TestMqtt::changedSettingsReconnect()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("homeassistant/#"));
    QVERIFY(client.subscribe("velsor-test/#"));

    Publisher publisher;
    MqttSettings s = siteSettings(broker, QStringLiteral("north"));
    publisher.setSettings(s);
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);
    // "online", the configs, then the bus's state, the stats and the alarms.
    QTRY_COMPARE(client.messages().size(), 1 + configCount + 2 + alarmCount);
    // The configs go out from the transport's thread while the bus's state,
    // the stats and the alarms are handed over from this one: on a slow
    // machine they mingle, so the configs are told by their topic.
    const auto configsOf = [](const QVector<ReceivedMessage> &messages) {
        QVector<ReceivedMessage> found;
        for (const ReceivedMessage &message : messages)
            if (message.topic.startsWith("homeassistant/"))
                found.append(message);
        return found;
    };
    const QVector<ReceivedMessage> configs = configsOf(client.messages());
    QCOMPARE(configs.size(), configCount);

    // Discovery off: the configs go, through empty retained messages; the
    // diagnostics and the problem flag with them.
    client.clear();
    s.discovery = false;
    publisher.setSettings(s);
    // One message more than at the first connect: the "offline" of the connection that is given
    // up. Then "online", 25 removals, the bus's state and the stats, and nine alarms make 38.
    QTRY_COMPARE(client.messages().size(), 2 + configCount + 2 + alarmCount);
    QCOMPARE(client.messages().at(0).payload, QByteArray("offline"));
    QCOMPARE(client.messages().at(1).payload, QByteArray("online"));
    const QVector<ReceivedMessage> removed = configsOf(client.messages());
    QCOMPARE(removed.size(), configCount);
    for (int i = 0; i < configCount; ++i) {
        QCOMPARE(removed.at(i).topic, configs.at(i).topic);
        QVERIFY(removed.at(i).payload.isEmpty());
    }

    // Another base topic: the old one says goodbye, the new one hello.
    client.clear();
    s.baseTopic = QStringLiteral("velsor-test/south");
    publisher.setSettings(s);
    QTRY_COMPARE(lastPayload(client, "velsor-test/south/status"), QByteArray("online"));
    // Needs no wait: the old topic's "offline" is sent before the new connection's "online", which
    // has just arrived.
    QCOMPARE(lastPayload(client, "velsor-test/north/status"), QByteArray("offline"));

    // The interval alone needs no new connection.
    client.clear();
    // The interval concerns only when a state is due, so the publisher takes it over on the
    // standing connection. An "offline" and "online" pair on the status topic would give a
    // reconnect away, hence the check that the topic stays silent.
    s.interval = 30;
    publisher.setSettings(s);
    publisher.publish(example());
    QTRY_COMPARE(client.messagesOn("velsor-test/south/state").size(), 1);
    QVERIFY(client.messagesOn("velsor-test/south/status").isEmpty());

    // Nothing of the site is left under the discovery prefix.
    MqttClient later(QStringLiteral("later"));
    QVERIFY(later.connectTo(broker.port()));
    QVERIFY(later.subscribe("homeassistant/#"));
    QVERIFY(later.subscribe("velsor-test/south/status"));
    // Two subscriptions, one message: anything still stored under the discovery prefix would raise
    // the count. The status message also shows that the subscriptions have been served.
    QTRY_COMPARE(later.count(), 1);
    QVERIFY(later.messages().constFirst().retain);
    QCOMPARE(later.messages().constFirst().topic, QByteArray("velsor-test/south/status"));

    // Inactive: disconnected, and said so.
    QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
    s.active = false;
    publisher.setSettings(s);
    QTRY_COMPARE(lastPayload(client, "velsor-test/south/status"), QByteArray("offline"));
    QTRY_VERIFY(!publisher.isConnected());
    // One change in all, from connected to not connected; a publisher that tried again after being
    // switched off would add more.
    QCOMPARE(connected.count(), 1);
}

void TestMqtt::connectProblems_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("baseTopic");
    QTest::addColumn<QString>("discoveryPrefix");
    QTest::addColumn<QString>("expected");

    // The top-level domain .invalid is reserved and has no addresses, so the look-up fails on any
    // machine. The 1883 in the text is the default port, which the test leaves in place.
    QTest::newRow("unknown host")
        << "velsor-test.invalid"
        << "velsor-test/site"
        << "homeassistant"
        << "keine Verbindung zu velsor-test.invalid:1883: Host nicht gefunden";
    // A blank stands for a host field that only looks filled; it must count as no host and not be
    // looked up.
    QTest::newRow("no host") << " "
                             << "velsor-test/site"
                             << "homeassistant"
                             << "kein Host angegeben";
    // The signs # and + are wildcards for subscriptions, and MQTT does not allow them in a topic
    // one publishes to. The message puts the topic in German quotation marks, written as escapes.
    QTest::newRow("wildcard in base topic") << "127.0.0.1"
                                            << "velsor-test/#"
                                            << "homeassistant"
                                            << "ungültiges Basis-Topic \u201Evelsor-test/#\u201C";
    QTest::newRow("wildcard in discovery prefix") << "127.0.0.1"
                                                  << "velsor-test/site"
                                                  << "home+assistant"
                                                  << "ungültiger Discovery-Präfix";
}

void TestMqtt::connectProblems()
{
    QFETCH(QString, host);
    QFETCH(QString, baseTopic);
    QFETCH(QString, discoveryPrefix);
    QFETCH(QString, expected);

    Publisher publisher;
    publisher.setBackoffLimits(50, 100);
    QSignalSpy problems(&publisher, &MqttPublisher::problem);
    MqttSettings s;
    s.active = true;
    s.host = host;
    s.baseTopic = baseTopic;
    s.discoveryPrefix = discoveryPrefix;
    publisher.setSettings(s);
    // A name lookup may take the resolver's time.
    QTRY_VERIFY_WITH_TIMEOUT(problems.count() >= 2, 30000);
    for (const QList<QVariant> &problem : problems) {
        const QString message = shown(problem);
        QVERIFY2(message.startsWith(QLatin1String("MQTT: ")) && message.contains(expected),
                 qPrintable(message));
    }
    QVERIFY(!publisher.isConnected());
}

void TestMqtt::refused_data()
{
    // The first two columns set up the broker, the next two the settings that fail, "expected" is
    // a word of the reason, and the last two are the values that must then work.
    QTest::addColumn<QString>("brokerUser");
    QTest::addColumn<QString>("clientIdPrefix");
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("fixedClientId");
    QTest::addColumn<QString>("fixedPassword");

    QTest::newRow("wrong password") << "velsor" << QString() << "velsor-test-pw"
                                    << "Wr0ng-Pa55"
                                    << "Passwort"
                                    << "velsor-test-pw"
                                    << "R1ght-Pa55";
    QTest::newRow("client id refused") << QString() << "erlaubt-"
                                       << "velsor-test-id" << QString() << "Client-ID"
                                       << "erlaubt-velsor" << QString();
}

void TestMqtt::refused()
{
    QFETCH(QString, brokerUser);
    QFETCH(QString, clientIdPrefix);
    QFETCH(QString, clientId);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    QFETCH(QString, fixedClientId);
    QFETCH(QString, fixedPassword);

    Broker::Options options;
    // Both rows go through the same options: in one the broker checks a user and password, in the
    // other only whether the client id starts with the prefix.
    options.user = brokerUser;
    options.password = QStringLiteral("R1ght-Pa55");
    options.clientIdPrefix = clientIdPrefix;
    Broker broker(options);
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));

    Publisher publisher;
    publisher.setBackoffLimits(50, 100);
    QSignalSpy problems(&publisher, &MqttPublisher::problem);
    QSignalSpy connected(&publisher, &MqttPublisher::connectedChanged);
    MqttSettings s = siteSettings(broker, QStringLiteral("refused"));
    s.clientId = clientId;
    s.user = brokerUser;
    s.password = password;
    publisher.setSettings(s);

    // Refused again and again, each time with the reason, never connected.
    QTRY_VERIFY_WITH_TIMEOUT(problems.count() >= 3, connectWaitMs);
    for (const QList<QVariant> &problem : problems) {
        const QString message = shown(problem);
        QVERIFY2(message.contains(expected), qPrintable(message));
        // The piece looked for occurs in the wrong password as well as in the right one, so
        // neither may get into a message that is shown and logged.
        QVERIFY2(!message.contains(QLatin1String("Pa55")), qPrintable(message));
    }
    // A refused connection must not flicker: the TCP connection succeeds, but only the broker's
    // acceptance counts as connected.
    QCOMPARE(connected.count(), 0);

    // Put right in the settings: connected without a new publisher.
    s.clientId = fixedClientId;
    // The same publisher gets new settings while it is between two attempts. It has to drop the
    // refused ones and not repeat them.
    s.password = fixedPassword;
    publisher.setSettings(s);
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);
}

void TestMqtt::tls_data()
{
    QTest::addColumn<QString>("ca"); // "own", "other", "system" or "missing"
    // An empty text means that the connection must succeed; otherwise it is a piece of the
    // expected problem.
    QTest::addColumn<QString>("expected");

    QTest::newRow("CA that signed the broker") << "own" << QString();
    QTest::newRow("another CA") << "other"
                                << "TLS";
    QTest::newRow("CA file missing") << "missing"
                                     << "CA-Datei";
    // An empty CA file means the system's CAs, and none of them signed this
    // broker's certificate; a plain connection would fail with another reason.
    QTest::newRow("system CAs") << "system"
                                << "TLS";
}

void TestMqtt::tls()
{
    QFETCH(QString, ca);
    QFETCH(QString, expected);

    Broker::Options options;
    options.tls = true;
    Broker broker(options);
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));

    Publisher publisher;
    publisher.setBackoffLimits(50, 100);
    QSignalSpy problems(&publisher, &MqttPublisher::problem);
    MqttSettings s = siteSettings(broker, QStringLiteral("tls"));
    s.tls = true;
    // The last case names a file that does not exist, beside the real one. An empty path is not an
    // error but a choice, the system's own CAs.
    s.caFile = ca == QLatin1String("own")      ? broker.caFile()
               : ca == QLatin1String("other")  ? broker.otherCaFile()
               : ca == QLatin1String("system") ? QString()
                                               : broker.caFile() + QStringLiteral(".gone");
    publisher.setSettings(s);

    if (expected.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);
        // A correct CA has to work at the first attempt, without a problem reported on the way.
        QCOMPARE(problems.count(), 0);
        return;
    }
    // The connection must stay refused: a second report shows that the publisher did not fall back
    // to an unencrypted or unchecked connection after the first.
    QTRY_VERIFY_WITH_TIMEOUT(problems.count() >= 2, connectWaitMs);
    for (const QList<QVariant> &problem : problems)
        QVERIFY2(shown(problem).contains(expected), qPrintable(shown(problem)));
    QVERIFY(!publisher.isConnected());
}

void TestMqtt::boundedWhenBrokerStopsReading()
{
    Broker::Options options;
    // With a hundred thousand messages to come, the broker's log is kept short.
    options.logAll = false;
    Broker broker(options);
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-test/stalled/state"));

    Publisher publisher;
    MqttSettings s = siteSettings(broker, QStringLiteral("stalled"));
    s.discovery = false;
    publisher.setSettings(s);
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);

    // Far more than the socket buffers on both sides hold.
    broker.pause();
    constexpr int messages = 100000;
    for (int i = 0; i < messages; ++i)
        publisher.publish(example());
    // The queue in front of the stalled connection is limited, so part of the messages must be
    // given up and counted. A publisher without a limit would keep them all and grow for as long
    // as the broker stands still.
    QVERIFY(publisher.droppedMessages() > 0);
    QVERIFY(publisher.pendingMessages() <= MqttPublisher::pendingLimit);
    // A broker that has stopped reading still holds its TCP connection, so this is a full queue
    // and not a lost connection.
    QVERIFY(publisher.isConnected());

    // Going on reading, the broker gets what was kept, and the publisher
    // sends again.
    broker.resume();
    QTRY_COMPARE_WITH_TIMEOUT(publisher.pendingMessages(), 0, connectWaitMs);
    // Read only after the queue is empty, so that the comparison at the end concerns the one
    // message sent from here on.
    const quint64 dropped = publisher.droppedMessages();
    Measurement last = example();
    // Differs from the 65.3 of the packets before, so its arrival cannot be mistaken for one of
    // them.
    last.tsa = 99.9;
    publisher.publish(last);
    QTRY_COMPARE_WITH_TIMEOUT(parseObject(lastPayload(client, "velsor-test/stalled/state"))
                                  .value(QStringLiteral("TSA"))
                                  .toDouble(),
                              99.9, connectWaitMs);
    QCOMPARE(publisher.droppedMessages(), dropped);
}

namespace {

// The value a state message gives for `key`: its number as text, "null", or
// "(none)" when the message has no such key.
QString jsonValueText(const QJsonObject &object, const QString &key)
{
    // Three results that a plain toString() would mix up: a key that is missing, a key that is
    // null and a value.
    if (!object.contains(key))
        return QStringLiteral("(none)");
    const QJsonValue value = object.value(key);
    if (value.isNull())
        return QStringLiteral("null");
    if (value.isString())
        return value.toString();
    // Writes whole numbers up to six digits as they are, 815 as "815" and 50000 as "50000". With
    // Qt's default precision a larger number would come out rounded or with an exponent, so the
    // tables keep to small ones.
    return QString::number(value.toDouble());
}

double tenths(int raw)
{
    // The cast gives a raw word its sign: 0x7FFF is 32767 and becomes 3276.7, 0x8000 is 32768 and
    // turns into -32768, which becomes -3276.8. Without it the second would be 3276.8, a value the
    // bus cannot send.
    return qint16(raw) / 10.0;
}

} // namespace

void TestMqtt::unmeasuredValuesAreNull_data()
{
    // Raw tenths as the bus sends them, the status code, and the values that
    // MQTT must give as null.
    QTest::addColumn<QVector<int>>("raw"); // TSA, TW, TSV, TAM, TSE, FLOW
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QStringList>("nulls");

    const QVector<int> normal{653, 481, 520, -35, 402, 65};
    // Copies the ordinary packet and changes one place, so a row tests one value and the others
    // show that they are left alone.
    const auto with = [&](int index, int raw) {
        QVector<int> values = normal;
        values[index] = raw;
        return values;
    };
    QTest::newRow("all measured") << normal << 0 << QStringList();
    QTest::newRow("TSA 0x7FFF") << with(0, 0x7FFF) << 0 << QStringList{"TSA"};
    QTest::newRow("TW 0x8000") << with(1, 0x8000) << 0 << QStringList{"TW"};
    QTest::newRow("TSV 0x7FFF") << with(2, 0x7FFF) << 0 << QStringList{"TSV"};
    QTest::newRow("TAM 0x8000") << with(3, 0x8000) << 0 << QStringList{"TAM"};
    QTest::newRow("TSE 0x7FFF") << with(4, 0x7FFF) << 0 << QStringList{"TSE"};
    // One step inside each end, 3276.6 and -3276.7, are still measured values; only the two ends
    // themselves mean "no value".
    QTest::newRow("next to the extremes")
        << QVector<int>{0x7FFE, -0x7FFF, 0, 0, 0, 0} << 0 << QStringList();
    // The same raw word that makes a temperature null stays 3276.7 as a flow.
    QTest::newRow("flow is no temperature") << with(5, 0x7FFF) << 0 << QStringList();
    // The reading itself looks normal here; it is the controller's status that says the sensor has
    // failed, and that alone must be enough.
    QTest::newRow("status 22: TSA failed") << normal << 22 << QStringList{"TSA"};
    QTest::newRow("status 23: TSE failed") << normal << 23 << QStringList{"TSE"};
    QTest::newRow("status 27: TAM failed") << normal << 27 << QStringList{"TAM"};
    QTest::newRow("status 24: no value of its own") << normal << 24 << QStringList();
    QTest::newRow("status 1: sensors fine") << normal << 1 << QStringList();
    QTest::newRow("failed and extreme") << with(0, 0x8000) << 22 << QStringList{"TSA"};
    // Both ways at once on different sensors: TAM by its extreme value, TSE by status 23. One must
    // not hide the other.
    QTest::newRow("two at once") << with(3, 0x7FFF) << 23 << QStringList{"TAM", "TSE"};
}

void TestMqtt::unmeasuredValuesAreNull()
{
    QFETCH(QVector<int>, raw);
    QFETCH(int, errorCode);
    QFETCH(QStringList, nulls);

    Measurement m = measurement(tenths(raw[0]), tenths(raw[1]), tenths(raw[2]), tenths(raw[3]),
                                tenths(raw[4]), tenths(raw[5]), 75, 12, 815, errorCode);
    SteppedClock clock;
    HomeAssistantPolicy policy(clock);
    policy.setSettings(MqttSettings{});
    ReadingMaker readings;
    // The first of two equal packets, its result thrown away. It lets the second one confirm the
    // energy counters; otherwise EnergyTotal below would be null and not 815.
    readings.take(m);
    const QJsonObject state = parseObject(policy.state(readings.take(m)).payload);

    const QStringList temperatures{"TSA", "TW", "TSV", "TAM", "TSE"};
    // Checks both directions: the listed temperatures must be null, and the others must still
    // carry their number.
    for (int i = 0; i < temperatures.size(); ++i) {
        const QString key = temperatures.at(i);
        if (nulls.contains(key))
            QVERIFY2(state.value(key).isNull(), qPrintable(key));
        else
            QCOMPARE(state.value(key).toDouble(), tenths(raw[i]));
    }
    QCOMPARE(state.value(QStringLiteral("FLOW")).toDouble(), tenths(raw[5]));
    QCOMPARE(state.value(QStringLiteral("ErrorCode")).toInt(), errorCode);
    QCOMPARE(state.value(QStringLiteral("Status")).toString(), statusText(errorCode));
    QCOMPARE(state.value(QStringLiteral("EnergyTotal")).toInt(), 815);

    // The forwarding line reports what the bus said.
    const QString line = forwardingLine(m);
    QVERIFY2(line.startsWith(QStringLiteral("TSA:%1;").arg(formatDecimal(m.tsa))),
             qPrintable(line));
    QVERIFY(!line.contains(QLatin1String("null")));
}

void TestMqtt::staleAfter()
{
    SteppedClock clock;
    BusState bus(clock);
    HomeAssistantPolicy policy(clock);
    bus.setStaleAfter(5);
    // Not each change has words, and value() throws when there are none. The helper is therefore
    // called only for the changes that must have a text.
    const auto notice = [&bus](BusState::Change change) {
        return germanText(MqttPublisher::busNotice(change, bus.staleAfter()).value());
    };
    QVERIFY(!bus.online());
    QCOMPARE(policy.busMessage(bus.online()).payload, QByteArray("offline"));
    // Before the first packet the bus is offline already, so the check has no change to report,
    // however long the wait.
    QCOMPARE(bus.check(), BusState::Change::None);

    // The first packet brings it online without a word; there was no
    // "offline" to take back.
    QCOMPARE(bus.observe(example().receivedAt), BusState::Change::Online);
    QVERIFY(bus.online());
    QCOMPARE(policy.busMessage(bus.online()).payload, QByteArray("online"));
    QVERIFY(policy.busMessage(bus.online()).retain);

    // The limit belongs to the stale side: at 4999 ms the bus is still online, at 5000 ms it is
    // not.
    clock.steady += 4999;
    QCOMPARE(bus.check(), BusState::Change::None);
    clock.steady += 1;
    QCOMPARE(bus.check(), BusState::Change::Stale);
    QVERIFY(!bus.online());
    QCOMPARE(notice(BusState::Change::Stale),
             QStringLiteral("MQTT: Bus als offline gemeldet: seit 5 s kein gültiges Datenpaket"));
    QCOMPARE(bus.check(), BusState::Change::None); // said once

    // The host clock does not count: set back a day, the bus stays online.
    QCOMPARE(bus.observe(example().receivedAt), BusState::Change::BackOnline);
    QCOMPARE(notice(BusState::Change::BackOnline), QStringLiteral("MQTT: Bus wieder online"));
    // The host clock may jump, through a time server or by hand. Staleness reckoned with it would
    // then be reported too early or too late.
    clock.host = clock.host.addDays(-1);
    QCOMPARE(bus.check(), BusState::Change::None);

    QCOMPARE(bus.sourceClosed(), BusState::Change::SourceClosed);
    QCOMPARE(notice(BusState::Change::SourceClosed),
             QStringLiteral("MQTT: Bus als offline gemeldet: Quelle geschlossen"));
    // Closing twice is told once, like staleness; a caller may report the closed source again
    // without a second message.
    QCOMPARE(bus.sourceClosed(), BusState::Change::None);

    // StaleAfter 0: only a closed source takes the bus offline.
    bus.setStaleAfter(0);
    // Brings the bus back online first, since the source was closed above. A whole day on the
    // steady clock then changes nothing.
    bus.observe(example().receivedAt);
    clock.steady += 24 * 3600 * 1000;
    QCOMPARE(bus.check(), BusState::Change::None);
    QVERIFY(bus.online());
}

void TestMqtt::everyProblemHasItsWords()
{
    // Each language has a text for every kind, and every brace of it is one
    // the problem fills.
    for (const ProblemWords *words : {&englishWords(), &germanWords()}) {
        QVERIFY(wordsComplete(*words));
        // Walks the kinds by number, so it depends on PasswordEmpty being the last one. A kind
        // added behind it would not be visited until this bound is moved.
        for (int kind = 0; kind <= int(Problem::Kind::PasswordEmpty); ++kind) {
            for (const Problem::Cause cause : {Problem::Cause::Refused, Problem::Cause::Tls}) {
                // Each field gets a value whatever the kind, so a brace left in the text means a
                // placeholder that wordProblem() does not know. None of the values holds a brace
                // of its own.
                Problem problem{Problem::Kind(kind)};
                problem.endpoint = QStringLiteral("127.0.0.1:1883");
                problem.name = QStringLiteral("velsor");
                // Octal, because the code serves as a file mode in the password problems and is
                // shown as 640.
                problem.code = 0640;
                problem.detail = QStringLiteral("No such file or directory");
                problem.cause = cause;
                problem.causeCode = 9;
                problem.retrySeconds = 4;
                const QString text = wordProblem(problem, *words);
                QVERIFY2(!text.contains(QLatin1Char('{')) && !text.contains(QLatin1Char('}')),
                         qPrintable(text));
                QVERIFY2(text.contains(QLatin1Char('4')), qPrintable(text));
            }
        }
    }
}

void TestMqtt::energyCounters_data()
{
    QTest::addColumn<QString>("counter");
    QTest::addColumn<QVector<int>>("sequence");
    QTest::addColumn<QStringList>("published");

    // A counter goes out once two consecutive packets agree; the first
    // packet has nothing to agree with.
    QTest::newRow("steady") << "EnergyTotal" << QVector<int>{815, 815, 815}
                            << QStringList{"null", "815", "815"};
    // The packets are 815, 815, 0, 815: the 0 agrees with neither neighbour, so the last confirmed
    // 815 stays, and the returning 815 changes nothing.
    QTest::newRow("815, 0, 815") << "EnergyTotal" << QVector<int>{815, 815, 0, 815}
                                 << QStringList{"null", "815", "815", "815"};
    QTest::newRow("815, 50000, 815") << "EnergyTotal" << QVector<int>{815, 815, 50000, 815}
                                     << QStringList{"null", "815", "815", "815"};
    QTest::newRow("815, 814, 814") << "EnergyTotal" << QVector<int>{815, 815, 814, 814}
                                   << QStringList{"null", "815", "815", "814"};
    // A real rise shows one packet late: the first 816 still gives 815, the second confirms it.
    QTest::newRow("815, 816, 816") << "EnergyTotal" << QVector<int>{815, 815, 816, 816}
                                   << QStringList{"null", "815", "815", "816"};
    // Two wrong values in a row do not confirm each other as long as they differ: 0 against 815,
    // 50000 against 0 and 815 against 50000 all disagree, so 815 stands throughout.
    QTest::newRow("glitch after glitch") << "EnergyTotal" << QVector<int>{815, 815, 0, 50000, 815}
                                         << QStringList{"null", "815", "815", "815", "815"};
    // Here the packets agree and the counter is still not given out: -1 is not a count, and
    // confirming it does not make it one.
    QTest::newRow("-1") << "EnergyTotal" << QVector<int>{-1, -1, -1}
                        << QStringList{"null", "null", "null"};
    // The first -1 is unconfirmed and leaves 815 standing; the second confirms it and gives null.
    // The 815 that follows needs a partner too, so null stays for one packet more before 815
    // returns.
    QTest::newRow("815, -1, -1") << "EnergyTotal" << QVector<int>{815, 815, -1, -1, 815, 815}
                                 << QStringList{"null", "815", "815", "null", "null", "815"};
    // The fall from 14 to 0 is genuine and goes through once confirmed. The final 1 has only one
    // packet behind it, so 0 is still the value given.
    QTest::newRow("midnight") << "EnergyDay" << QVector<int>{14, 14, 0, 0, 1}
                              << QStringList{"null", "14", "14", "0", "0"};
}

void TestMqtt::energyCounters()
{
    QFETCH(QString, counter);
    QFETCH(QVector<int>, sequence);
    QFETCH(QStringList, published);

    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttSettings s = siteSettings(broker, QStringLiteral("energy"));
    s.discovery = false;
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-test/energy/state"));

    SteppedClock clock;
    Publisher publisher(clock);
    publisher.setSettings(s);
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);

    for (const int value : sequence) {
        Measurement m = example();
        (counter == QLatin1String("EnergyDay") ? m.energyDay : m.energyTotal) = value;
        // The same publisher takes the whole sequence, since the memory of the packet before is
        // what is tested.
        publisher.publish(m);
    }
    // A message arrives for each packet, also when the counter has not changed, so the list can be
    // compared place by place with the table.
    QTRY_COMPARE(client.messagesOn("velsor-test/energy/state").size(), sequence.size());
    QStringList arrived;
    for (const ReceivedMessage &message : client.messagesOn("velsor-test/energy/state"))
        arrived.append(jsonValueText(parseObject(message.payload), counter));
    QCOMPARE(arrived, published);
}

void TestMqtt::busAvailability()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-test/bus/#"));
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));

    SteppedClock clock;
    const QString device = pty.slavePath();
    // The whole way is used here, from bytes on a serial line to messages at the broker. The
    // function gives the list of devices, which holds the pseudo-terminal only.
    Monitor monitor([device] { return QStringList{device}; }, clock);
    QSignalSpy problems(&monitor, &Monitor::mqttProblem);
    MqttSettings s = siteSettings(broker, QStringLiteral("bus"));
    monitor.setStaleAfter(30);
    // The check runs on a real timer while staleness is reckoned on the stepped clock. A short
    // period lets the test see the change soon after it moves the clock.
    monitor.setCheckInterval(10);
    monitor.setMqttSettings(s);
    monitor.link().start(device);
    QTRY_VERIFY_WITH_TIMEOUT(monitor.mqttPublisher().isConnected(), connectWaitMs);
    const QByteArray busTopic = "velsor-test/bus/bus";
    // No good packet yet.
    QTRY_COMPARE(lastPayload(client, busTopic), QByteArray("offline"));

    // Raw words as on the bus: 653 tenths are 65.3 degrees. Fields not set keep their defaults;
    // only the arrival of a good packet matters here.
    DataFields fields;
    fields.tsa = 653;
    fields.energyTotal = 815;
    QVERIFY(pty.write(encodeDataPacket(fields)));
    QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, busTopic), QByteArray("online"), connectWaitMs);

    // A silent bus: StaleAfter on the steady clock, and said in the log and
    // the stats.
    problems.clear();
    // Exactly the 30 s given to setStaleAfter(). The clock moves only here, so nothing before this
    // line could have made the bus stale.
    clock.steady += 30000;
    QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, busTopic), QByteArray("offline"), connectWaitMs);
    QTRY_VERIFY(!problems.isEmpty());
    QVERIFY2(shown(problems.constLast()).contains(QLatin1String("seit 30 s")),
             qPrintable(shown(problems.constLast())));
    QTRY_COMPARE(parseObject(lastPayload(client, "velsor-test/bus/stats"))
                     .value(QStringLiteral("BusOnline")),
                 QJsonValue(false));

    // The next good packet brings it back.
    QVERIFY(pty.write(encodeDataPacket(fields)));
    QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, busTopic), QByteArray("online"), connectWaitMs);
    QCOMPARE(shown(problems.constLast()), QStringLiteral("MQTT: Bus wieder online"));

    // A lost port: offline at once, with the steady clock standing still.
    const int before = client.messagesOn(busTopic).size();
    // Both ends have to go, so that the device really disappears for the link.
    pty.closeMaster();
    pty.closeSlave();
    QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, busTopic), QByteArray("offline"), connectWaitMs);
    // One more message than before: the loss is told once and not repeated with each check.
    QCOMPARE(client.messagesOn(busTopic).size(), before + 1);
    QVERIFY(shown(problems.constLast()).contains(QLatin1String("Quelle geschlossen")));
    // The program itself stays online all along.
    QCOMPARE(lastPayload(client, "velsor-test/bus/status"), QByteArray("online"));
    // The bus went offline twice without a second message on the status topic, so the two topics
    // are independent, as the availability list of the configs requires.
    QCOMPARE(client.messagesOn("velsor-test/bus/status").size(), 1);

    // Retained, for a Home Assistant that starts later.
    MqttClient later(QStringLiteral("later"));
    QVERIFY(later.connectTo(broker.port()));
    QVERIFY(later.subscribe(busTopic));
    QTRY_COMPARE(later.count(), 1);
    QCOMPARE(later.messages().constFirst().payload, QByteArray("offline"));
    QVERIFY(later.messages().constFirst().retain);
}

void TestMqtt::alarmsAtTheBroker()
{
    // The rule is written out in POSIX form, an hour ahead of UTC and two in summer, so it needs
    // no zone database. The expected "since" depends on it: 1750489200000 ms is 07:00 UTC on 21
    // June 2025, so 09:00 with +02:00.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("observer"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-test/alarms/#"));

    SteppedClock clock;
    Publisher publisher(clock);
    // Raised before the connection: the connect sends it, and the others off.
    const Alarm sensor{QStringLiteral("sensor"), 1750489200000,
                       QStringLiteral("Fühler ausgefallen: Kollektor (TSA)")};
    // Called while there is no connection and not even settings. The publisher must keep the alarm
    // and not count it as sent or dropped.
    publisher.setAlarm(Watch::Sensor, sensor);
    publisher.setSettings(siteSettings(broker, QStringLiteral("alarms")));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), connectWaitMs);
    const QStringList rules{"heat-loss", "no-flow",    "collector-hot", "tank-hot", "sensor",
                            "bus",       "controller", "clock",         "disk"};
    // One message per rule, also for those that were not raised, so that Home Assistant shows
    // "off" and not "unknown" for them.
    for (const QString &rule : rules)
        QTRY_COMPARE(client.messagesOn("velsor-test/alarms/alarm/" + rule.toUtf8()).size(), 1);
    const QJsonObject on = parseObject(lastPayload(client, "velsor-test/alarms/alarm/sensor"));
    QCOMPARE(on.value(QStringLiteral("state")).toString(), QStringLiteral("ON"));
    QCOMPARE(on.value(QStringLiteral("text")).toString(), sensor.text);
    QCOMPARE(on.value(QStringLiteral("since")).toString(),
             QStringLiteral("2025-06-21T09:00:00.000+02:00"));
    const QJsonObject off = parseObject(lastPayload(client, "velsor-test/alarms/alarm/clock"));
    QCOMPARE(off.value(QStringLiteral("state")).toString(), QStringLiteral("OFF"));
    // The key is there with null, since the template for the attributes reads it whether or not
    // the alarm stands.
    QVERIFY(off.value(QStringLiteral("text")).isNull());

    // Cleared, and another raised: one message each.
    publisher.setAlarm(Watch::Sensor, std::nullopt);
    // Raised after the other is cleared. Messages keep their order, so once this one has arrived
    // the cleared one has too, and its count can be compared without a wait.
    publisher.setAlarm(Watch::HeatLoss, Alarm{QStringLiteral("heat-loss"), 1750489260000,
                                              QStringLiteral("Wärme geht verloren")});
    QTRY_COMPARE(client.messagesOn("velsor-test/alarms/alarm/heat-loss").size(), 2);
    QCOMPARE(client.messagesOn("velsor-test/alarms/alarm/sensor").size(), 2);
    QCOMPARE(parseObject(lastPayload(client, "velsor-test/alarms/alarm/sensor"))
                 .value(QStringLiteral("state"))
                 .toString(),
             QStringLiteral("OFF"));

    // Retained, for a Home Assistant that starts later; the state topic is
    // none of them.
    MqttClient later(QStringLiteral("later"));
    QVERIFY(later.connectTo(broker.port()));
    QVERIFY(later.subscribe("velsor-test/alarms/alarm/#"));
    // Nine topics, nine stored messages: each new state replaces the one before it in the broker's
    // store, so the two rules that changed do not count twice.
    QTRY_COMPARE(later.count(), rules.size());
    for (const ReceivedMessage &message : later.messages()) {
        QVERIFY(message.retain);
        const bool standing = message.topic.endsWith("/heat-loss");
        QCOMPARE(parseObject(message.payload).value(QStringLiteral("state")).toString(),
                 standing ? QStringLiteral("ON") : QStringLiteral("OFF"));
    }
    // No packet was published in this test, so an alarm must not cause a state message either.
    QCOMPARE(client.messagesOn("velsor-test/alarms/state").size(), 0);
}

void TestMqtt::configsFollowHomeAssistantsRules()
{
    // Home Assistant's rules for a sensor, as its sensor and MQTT
    // integrations check them: units per device class, state classes per
    // device class, and the shape of availability.
    const QHash<QString, QStringList> unitsOf{
        {QStringLiteral("temperature"), {QStringLiteral("°C"), QStringLiteral("°F"), "K"}},
        {QStringLiteral("volume_flow_rate"),
         {QStringLiteral("L/min"), QStringLiteral("m³/h"), QStringLiteral("ft³/min"),
          QStringLiteral("gal/min"), QStringLiteral("mL/s")}},
        {QStringLiteral("energy"),
         {QStringLiteral("Wh"), QStringLiteral("kWh"), QStringLiteral("MWh"), QStringLiteral("GJ"),
          QStringLiteral("MJ")}},
        {QStringLiteral("timestamp"), {}},
    };
    // Both tables need an entry for each device class the sensors use. An empty list means that
    // the field must be absent, as for a timestamp, which has neither a unit nor a state class.
    const QHash<QString, QStringList> stateClassesOf{
        {QStringLiteral("temperature"), {QStringLiteral("measurement")}},
        {QStringLiteral("volume_flow_rate"), {QStringLiteral("measurement")}},
        {QStringLiteral("energy"), {QStringLiteral("total"), QStringLiteral("total_increasing")}},
        {QStringLiteral("timestamp"), {}},
    };
    const QStringList binaryClasses{QStringLiteral("connectivity"), QStringLiteral("problem")};

    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("home-assistant"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("homeassistant/#"));
    Publisher publisher;
    const MqttSettings s = siteSettings(broker, QStringLiteral("rules"));
    publisher.setSettings(s);
    // Only the configs go to this prefix, so the plain count of messages is enough to know that
    // they are complete.
    QTRY_COMPARE_WITH_TIMEOUT(client.count(), configCount, connectWaitMs);

    const QJsonObject state =
        parseObject(readingJson(Reading{example(), {}}, QDateTime::currentDateTime()));
    const QJsonObject stats = parseObject(
        mqttStatsJson(MqttLinkStats{}, 0, MqttBusState{}, QDateTime::currentDateTime()));
    // A raised alarm, so that text and time have values in the message whose keys are compared
    // below.
    const QJsonObject alarmOn = parseObject(mqttAlarmJson(
        Alarm{QStringLiteral("heat-loss"), 1749000000000, QStringLiteral("Wärme geht verloren")}));
    QSet<QString> ids;
    // Counts the configs that depend on the bus: the eleven values, the problem flag and seven of
    // the nine rules, without the bus and the disk rule, make 19.
    int bound = 0;
    for (const ReceivedMessage &message : client.messages()) {
        const QString where = QString::fromUtf8(message.topic);
        const QJsonObject config = parseObject(message.payload);
        // The second part of the topic: "sensor" from
        // "homeassistant/sensor/velsor-test-rules/tsa/config".
        const QString component = where.section(QLatin1Char('/'), 1, 1);
        const QString deviceClass = config.value(QStringLiteral("device_class")).toString();
        const bool hasUnit = config.contains(QStringLiteral("unit_of_measurement"));
        const QString unit = config.value(QStringLiteral("unit_of_measurement")).toString();
        const QString stateClass = config.value(QStringLiteral("state_class")).toString();
        const QString category = config.value(QStringLiteral("entity_category")).toString();

        QVERIFY2(!ids.contains(config.value(QStringLiteral("unique_id")).toString()),
                 qPrintable(where));
        ids.insert(config.value(QStringLiteral("unique_id")).toString());
        QVERIFY2(category.isEmpty() || category == QLatin1String("diagnostic"), qPrintable(where));

        if (component == QLatin1String("binary_sensor")) {
            QVERIFY2(binaryClasses.contains(deviceClass), qPrintable(where));
            QVERIFY2(!hasUnit && stateClass.isEmpty(), qPrintable(where));
        } else {
            QCOMPARE(component, QStringLiteral("sensor"));
            // A class that is not in the table leads to the other branch, where only an empty one
            // passes. A sensor with a new device class therefore fails here until its units and
            // state classes are entered above.
            if (unitsOf.contains(deviceClass)) {
                const QStringList units = unitsOf.value(deviceClass);
                QVERIFY2(units.isEmpty() ? !hasUnit : units.contains(unit), qPrintable(where));
                const QStringList classes = stateClassesOf.value(deviceClass);
                QVERIFY2(classes.isEmpty() ? stateClass.isEmpty() : classes.contains(stateClass),
                         qPrintable(where));
            } else {
                QVERIFY2(deviceClass.isEmpty(), qPrintable(where));
            }
        }

        // Either one availability topic or the list, never both; the list
        // names the program's status and the bus, with mode "all".
        const bool list = config.contains(QStringLiteral("availability"));
        // The two flags must differ, which rules out both fields at once as well as neither.
        QVERIFY2(list != config.contains(QStringLiteral("availability_topic")), qPrintable(where));
        const QString stateTopic = config.value(QStringLiteral("state_topic")).toString();
        if (list) {
            ++bound;
            QCOMPARE(config.value(QStringLiteral("availability_mode")).toString(),
                     QStringLiteral("all"));
            QStringList topics;
            for (const QJsonValue &entry : config.value(QStringLiteral("availability")).toArray())
                topics.append(entry.toObject().value(QStringLiteral("topic")).toString());
            QCOMPARE(topics, (QStringList{QStringLiteral("velsor-test/rules/status"),
                                          QStringLiteral("velsor-test/rules/bus")}));
            QVERIFY2(stateTopic == QLatin1String("velsor-test/rules/state") ||
                         (stateTopic.startsWith(QLatin1String("velsor-test/rules/alarm/")) &&
                          !stateTopic.endsWith(QLatin1String("/bus")) &&
                          !stateTopic.endsWith(QLatin1String("/disk"))),
                     qPrintable(where));
        }

        // The templates read keys their message has.
        const bool alarm = stateTopic.contains(QLatin1String("/alarm/"));
        // Chooses the sample by the config's own state topic. The bus's plain topic falls to the
        // state sample too, which does no harm because that config has no template.
        const QJsonObject &source = alarm                                          ? alarmOn
                                    : stateTopic.endsWith(QLatin1String("/stats")) ? stats
                                                                                   : state;
        const QString valueTemplate = config.value(QStringLiteral("value_template")).toString();
        if (!valueTemplate.isEmpty()) {
            const QString key = valueTemplate.section(QLatin1String("value_json."), 1)
                                    .section(QLatin1Char(' '), 0, 0);
            QVERIFY2(source.contains(key), qPrintable(where + QLatin1Char(' ') + key));
        }
        // Attributes come as a JSON object from the state's own topic.
        if (config.contains(QStringLiteral("json_attributes_topic"))) {
            QVERIFY2(alarm, qPrintable(where));
            QCOMPARE(config.value(QStringLiteral("json_attributes_topic")).toString(), stateTopic);
            const QString attributes =
                config.value(QStringLiteral("json_attributes_template")).toString();
            // Each key must occur in the template and in the message; a rename on one side only
            // would leave the attribute empty in Home Assistant without an error.
            for (const QString &key : {QStringLiteral("text"), QStringLiteral("since")})
                QVERIFY2(attributes.contains(QStringLiteral("value_json.") + key) &&
                             source.contains(key),
                         qPrintable(where + QLatin1Char(' ') + key));
            // Home Assistant wants a JSON object from this template. The filter at the end turns
            // the values into one and escapes quotes and umlauts in the text.
            QVERIFY2(attributes.endsWith(QLatin1String("| tojson }}")), qPrintable(attributes));
        }
        QVERIFY2(config.value(QStringLiteral("origin")).toObject().contains(QStringLiteral("name")),
                 qPrintable(where));
    }
    // The eleven values, the problem flag and every alarm but the bus's.
    QCOMPARE(bound, 19);
}

void TestMqtt::sameClientIdTakenAway()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttSettings s = siteSettings(broker, QStringLiteral("twin"));
    s.discovery = false;

    // The times scaled down: the maximum wait stands for the minute.
    constexpr int maxWaitMs = 1500;
    struct Program
    {
        // Held by pointer because a QObject can be neither copied nor moved, while the two
        // programs are elements of an array.
        std::unique_ptr<Publisher> publisher;
        QVector<qint64> connects;
        QStringList messages;
    };
    QElapsedTimer elapsed;
    elapsed.start();
    Program programs[2];
    for (Program &program : programs) {
        program.publisher = std::make_unique<Publisher>();
        program.publisher->setBackoffLimits(50, maxWaitMs);
        program.publisher->setConnectionTimes(4 * maxWaitMs, 1000);
        // The lambdas keep references to the array's element and to the timer. Both stay in place
        // for the whole test; a container that could grow would move the elements and leave the
        // references dangling.
        connect(program.publisher.get(), &MqttPublisher::connectedChanged, this,
                [&program, &elapsed](bool up) {
                    if (up)
                        program.connects.append(elapsed.elapsed());
                });
        connect(
            program.publisher.get(), &MqttPublisher::problem, this,
            [&program](const Problem &problem) { program.messages.append(germanText(problem)); });
        // Both get the same settings and with them the same client id. MQTT makes the broker close
        // the older connection when a second client comes with its id, so the two push each other
        // out in turn.
        program.publisher->setSettings(s);
    }
    const auto takenAway = [](const Program &program) {
        return program.messages.filter(QStringLiteral("dieselbe Client-ID")).size();
    };
    // The one whose connection the broker takes away within a second says
    // why; the other's stands until then.
    QTRY_VERIFY_WITH_TIMEOUT(takenAway(programs[0]) + takenAway(programs[1]) > 0, 30000);
    // The number of connects up to the message. Those before it came at the short waits and are
    // not held to the maximum wait.
    const qsizetype firstCounted[2] = {programs[0].connects.size(), programs[1].connects.size()};
    // Three more rounds of the maximum wait.
    QTRY_VERIFY_WITH_TIMEOUT(programs[0].connects.size() >= firstCounted[0] + 3 &&
                                 programs[1].connects.size() >= firstCounted[1] + 3,
                             30000);

    for (const Program &program : programs) {
        // Said once and not at each round, or the log would fill for as long as both programs run.
        QVERIFY(takenAway(program) <= 1);
        if (takenAway(program) == 0)
            continue;
        // The check above has passed over programs without the message, so there is a first one to
        // take.
        const QString message = program.messages.filter(QStringLiteral("dieselbe")).constFirst();
        QVERIFY2(message.contains(QStringLiteral("\u201Evelsor-test-twin\u201C")),
                 qPrintable(message));
    }
    // After the message, at most one connect per maximum wait.
    for (int p = 0; p < 2; ++p) {
        const QVector<qint64> &times = programs[p].connects;
        // Begins with the first connect after the message and compares it with the one before. The
        // index i - 1 needs a connect recorded before the count was taken.
        for (int i = firstCounted[p]; i < times.size(); ++i) {
            const qint64 gap = times.at(i) - times.at(i - 1);
            // Holds for both programs, also for the one that has not reported anything: it is
            // pushed out in its turn and has to slow down as well.
            QVERIFY2(gap >= maxWaitMs,
                     qPrintable(QStringLiteral("program %1, connect %2: %3 ms after the one before")
                                    .arg(p)
                                    .arg(i)
                                    .arg(gap)));
        }
    }
}

void TestMqtt::clientIdOfEachProgram()
{
    MqttSettings s;
    // With no id stored, the default is built from the host name, so two machines at one broker do
    // not collide.
    const QString service = s.effectiveClientId();
    QCOMPARE(service, QStringLiteral("velsor-bus-") + QHostInfo::localHostName());
    // Applies to the whole process and not to one settings object: `s` is unchanged, yet its
    // effective id gets the suffix. It keeps the window and the service on one machine from
    // sharing an id, the case sameClientIdTakenAway plays through.
    setClientIdDefaultSuffix(QStringLiteral("-window"));
    QCOMPARE(s.effectiveClientId(), service + QStringLiteral("-window"));
    // The default base topic follows the effective client id, suffix included, so the two programs
    // do not write to the same topics either.
    QCOMPARE(s.effectiveBaseTopic(),
             QStringLiteral("velsor-bus/") + service + QStringLiteral("-window"));
    // One stored in the settings stays as it is.
    s.clientId = QStringLiteral("velsor-bus-heizraum");
    QCOMPARE(s.effectiveClientId(), QStringLiteral("velsor-bus-heizraum"));
    // Puts the process-wide default back, and the last comparison shows that nothing of the suffix
    // is left.
    setClientIdDefaultSuffix(QString());
    s.clientId.clear();
    QCOMPARE(s.effectiveClientId(), service);
}

// Runs with a QCoreApplication only, so no display is needed. The event loop it brings is what the
// timers, the signals across threads and the QTRY waits rely on.
QTEST_GUILESS_MAIN(TestMqtt)
#include "test_mqtt.moc"
