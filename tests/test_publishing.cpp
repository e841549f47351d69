// Both front ends publish to a real broker: the window, in this process, and
// velsor-busd as a process of its own, fed through pseudo-terminals. A service
// killed outright leaves "offline" behind through its last will. One stream of
// packets gives the same values in MQTT's state, /api/live and /metrics.

#include "app/mainwindow.h"
#include "brokerfixture.h"
#include "simulator/packetencoder.h"
#include "support/http.h"
#include "support/processes.h"
#include "support/processsignal.h"
#include "support/pty.h"
#include "support/samplefields.h"
#include "support/windowfixture.h"

#include <QCheckBox>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Except for the password file test, each test starts its own broker, subscribes a watching client
// before the program under test comes up, and feeds packets through a pseudo-terminal. The client
// collects what the broker passes on, and the helpers read it back by topic, as the last payload
// or as a list of temperatures. Programs, broker and client work independently of each other, so
// the checks poll, mostly with this limit. Packets are sent only after a program has shown up as
// "online".
constexpr int waitMs = 15000;

// Sample data with a fixed date and time, in which the caller chooses the collector temperature in
// tenths of a degree: 653 comes out of the state message as 65.3, -12 as -1.2.
DataFields fields(qint16 tsa)
{
    DataFields f = sampleFields(tsa);
    f.hour = 14;
    f.minute = 3;
    f.day = 21;
    f.month = 6;
    f.year = 25;
    return f;
}

// The state messages' collector temperatures, in the order they came.
QList<double> collectorTemperatures(const MqttClient &client, const QByteArray &topic)
{
    // One entry per message: a payload that is no JSON object or has no TSA counts as 0 and is not
    // skipped.
    QList<double> values;
    for (const ReceivedMessage &message : client.messagesOn(topic))
        values.append(QJsonDocument::fromJson(message.payload).object().value("TSA").toDouble());
    return values;
}

// A sample of /metrics by its name and labels; empty when it is left out.
QByteArray metricsSample(const QByteArray &metrics, const QByteArray &series)
{
    for (const QByteArray &line : metrics.split('\n')) {
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1);
    }
    return {};
}

// Empty as long as nothing has come on the topic, so a polling comparison with "online" or
// "offline" simply goes on waiting.
QByteArray lastPayload(const MqttClient &client, const QByteArray &topic)
{
    const auto on = client.messagesOn(topic);
    return on.isEmpty() ? QByteArray() : on.constLast().payload;
}

} // namespace

class TestPublishing : public QObject
{
    Q_OBJECT

private slots:
    void init() { removeProgramFiles(); }
    void cleanup() { removeProgramFiles(); }
    void windowPublishes();
    void servicePublishesAndLeavesItsLastWill();
    void serviceRefusesPasswordFileOthersCanRead();
    void windowAndServiceSideBySide();
    void oneStreamTheSameValuesEverywhere();
};

void TestPublishing::windowPublishes()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("window-watcher"));
    QVERIFY(client.connectTo(broker.port()));
    // The wildcard takes in every topic below the base, so status and state arrive through one
    // subscription.
    QVERIFY(client.subscribe("velsor-test/window/#"));

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    // Has to be written before the window is constructed, which starts with these settings. The
    // test's own client id and base topic keep the topics predictable, whatever the host is
    // called.
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), pty.slavePath()},
                      {QStringLiteral("MQTT/Activ"), QStringLiteral("true")},
                      {QStringLiteral("MQTT/Port"), QString::number(broker.port())},
                      {QStringLiteral("MQTT/ClientId"), QStringLiteral("window")},
                      {QStringLiteral("MQTT/BaseTopic"), QStringLiteral("velsor-test/window")},
                      {QStringLiteral("MQTT/Interval"), QStringLiteral("0")},
                      {QStringLiteral("MQTT/Discovery"), QStringLiteral("false")}}));
    {
        // The inner block limits the window's life: it is destroyed at the closing brace, while
        // broker and client live on to see the "offline" that follows.
        MainWindow w(listing(pty.slavePath()));
        auto *shown = widget<QCheckBox>(&w, "cb_MqttConnected");
        QTRY_VERIFY_WITH_TIMEOUT(shown->isChecked(), waitMs);
        // The check box shows only the window's own view; this shows that the message went through
        // the broker to another client.
        QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, "velsor-test/window/status"),
                                  QByteArray("online"), waitMs);

        QVERIFY(pty.write(encodeDataPacket(fields(653))));
        QVERIFY(pty.write(encodeDataPacket(fields(-12))));
        // The whole list is compared, so a lost state or a swapped order never matches. The second
        // value also covers the sign.
        QTRY_COMPARE_WITH_TIMEOUT(collectorTemperatures(client, "velsor-test/window/state"),
                                  (QList<double>{65.3, -1.2}), waitMs);
        // The state of the second packet, as the list above already holds both.
        const QJsonObject state =
            QJsonDocument::fromJson(lastPayload(client, "velsor-test/window/state")).object();
        QCOMPARE(state.value("Status").toString(), QStringLiteral("Ok"));
        QCOMPARE(state.value("EnergyTotal").toInt(), 815);
    }
    // Closing the window says goodbye in order.
    QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, "velsor-test/window/status"),
                              QByteArray("offline"), waitMs);
}

// The service is fed until a state arrives and then killed, so the closing "offline" can come only
// from the broker, which sends the last will when a client vanishes without a proper disconnect.
void TestPublishing::servicePublishesAndLeavesItsLastWill()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("service-watcher"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-test/service/#"));

    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("velsor-busd.ini"));
    {
        // The file's destructor at the end of the block flushes and closes it, so the service
        // finds the complete text when it starts.
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
        file.write(QStringLiteral("[System]\nCOMPort=%1\n\n"
                                  "[MQTT]\nActiv=true\nHost=127.0.0.1\nPort=%2\n"
                                  "ClientId=service\nBaseTopic=velsor-test/service\n"
                                  "Interval=0\nDiscovery=false\n")
                       .arg(pty.slavePath())
                       .arg(broker.port())
                       .toUtf8());
    }
    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(VELSOR_BUSD_PROGRAM), {QStringLiteral("--config"), config});
    QVERIFY(service.waitForStarted(waitMs));

    QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, "velsor-test/service/status"),
                              QByteArray("online"), waitMs);
    // "online" comes from the service's network thread; its bus thread may
    // learn of the connection a moment later and drop what falls due before.
    // The controller sends on, as the real one does, until a state arrives.
    QTimer controller;
    // The timer is also the context object, so the connection ends with it. The reference to pty
    // stays valid because pty is declared earlier and outlives the timer.
    connect(&controller, &QTimer::timeout, &controller,
            [&pty] { pty.write(encodeDataPacket(fields(547))); });
    controller.start(100);
    // The macro runs the event loop between its checks, which lets the timer go on sending.
    QTRY_VERIFY_WITH_TIMEOUT(!collectorTemperatures(client, "velsor-test/service/state").isEmpty(),
                             waitMs);
    controller.stop();
    // Each packet carries the same 547, so the first state must be 54.7 however many packets were
    // dropped before it.
    QCOMPARE(collectorTemperatures(client, "velsor-test/service/state").constFirst(), 54.7);
    QTRY_COMPARE(lastPayload(client, "velsor-test/service/bus"), QByteArray("online"));

    // Killed without a chance to say goodbye: the broker speaks for it.
    killProcess(service);
    QVERIFY(service.waitForFinished(waitMs));
    QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, "velsor-test/service/status"),
                              QByteArray("offline"), waitMs);
}

void TestPublishing::serviceRefusesPasswordFileOthersCanRead()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString secret = dir.filePath(QStringLiteral("mqtt-password"));
    {
        QFile file(secret);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("geheim\n");
    }
    QVERIFY(QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ReadOther));
    const QString config = dir.filePath(QStringLiteral("velsor-busd.ini"));
    {
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
        file.write(QStringLiteral("[System]\nCOMPort=ttyUSB0\n\n"
                                  "[MQTT]\nActiv=true\nUser=velsor\nPasswordFile=%1\n")
                       .arg(secret)
                       .toUtf8());
    }
    QProcess service;
    service.start(QStringLiteral(VELSOR_BUSD_PROGRAM), {QStringLiteral("--config"), config});
    QVERIFY(service.waitForFinished(waitMs));
    QCOMPARE(service.exitCode(), 2);
    const QString message = QString::fromUtf8(service.readAllStandardError());
    QVERIFY2(message.contains(QStringLiteral("MQTT/PasswordFile")) && message.contains(secret),
             qPrintable(message));
    // In the log's own language, as every other line of it.
    QVERIFY2(message.contains(QStringLiteral("can be read by others (mode 604)")) &&
                 !message.contains(QStringLiteral("lesbar")),
             qPrintable(message));
    QVERIFY2(!message.contains(QStringLiteral("geheim")), qPrintable(message));
}

void TestPublishing::windowAndServiceSideBySide()
{
    // Both with the default client id, on one host, against one broker.
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    // Rebuilds the default ids from the host name. They have to differ, because an MQTT broker
    // disconnects the older client when a second one connects with the same id.
    const QByteArray serviceId = "velsor-bus-" + QHostInfo::localHostName().toUtf8();
    const QByteArray windowId = serviceId + "-window";
    MqttClient client(QStringLiteral("side-by-side-watcher"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-bus/#"));

    PseudoTerminal servicePty;
    PseudoTerminal windowPty;
    QVERIFY2(servicePty.isOpen(), qPrintable(servicePty.errorString()));
    QVERIFY2(windowPty.isOpen(), qPrintable(windowPty.errorString()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("velsor-busd.ini"));
    {
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
        // ClientId, BaseTopic and Discovery are left out on purpose, here and in the window's
        // settings: the defaults are what is tested.
        file.write(QStringLiteral("[System]\nCOMPort=%1\n\n"
                                  "[MQTT]\nActiv=true\nHost=127.0.0.1\nPort=%2\nInterval=0\n")
                       .arg(servicePty.slavePath())
                       .arg(broker.port())
                       .toUtf8());
    }
    QVERIFY(writeIni({{QStringLiteral("System/COMPort"), windowPty.slavePath()},
                      {QStringLiteral("MQTT/Activ"), QStringLiteral("true")},
                      {QStringLiteral("MQTT/Port"), QString::number(broker.port())},
                      {QStringLiteral("MQTT/Interval"), QStringLiteral("0")}}));

    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.start(QStringLiteral(VELSOR_BUSD_PROGRAM), {QStringLiteral("--config"), config});
    QVERIFY(service.waitForStarted(waitMs));
    {
        MainWindow w(listing(windowPty.slavePath()));
        // On a host called "pc" the service's base is velsor-bus/velsor-bus-pc and the window's
        // velsor-bus/velsor-bus-pc-window.
        const QByteArray serviceBase = "velsor-bus/" + serviceId;
        const QByteArray windowBase = "velsor-bus/" + windowId;
        QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, serviceBase + "/status"),
                                  QByteArray("online"), waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, windowBase + "/status"), QByteArray("online"),
                                  waitMs);

        // Both controllers talk on; each program publishes its own states.
        QTimer controllers;
        connect(&controllers, &QTimer::timeout, &controllers, [&] {
            // Different temperatures for the two lines: a state published under the wrong base
            // would show up in the comparisons below.
            servicePty.write(encodeDataPacket(fields(547)));
            windowPty.write(encodeDataPacket(fields(653)));
        });
        controllers.start(50);
        // At one packet every 50 ms, 20 states each take about a second at least, time enough for
        // two clients pushing each other out to show.
        QTRY_VERIFY_WITH_TIMEOUT(client.messagesOn(serviceBase + "/state").size() >= 20 &&
                                     client.messagesOn(windowBase + "/state").size() >= 20,
                                 waitMs * 2);
        controllers.stop();
        QCOMPARE(collectorTemperatures(client, serviceBase + "/state").constLast(), 54.7);
        QCOMPARE(collectorTemperatures(client, windowBase + "/state").constLast(), 65.3);

        // Each connected once and stayed: no "offline", no takeover.
        QCOMPARE(client.messagesOn(serviceBase + "/status").size(), 1);
        QCOMPARE(client.messagesOn(windowBase + "/status").size(), 1);
        QVERIFY2(!broker.log().contains(QLatin1String("already connected")),
                 qPrintable(broker.log()));
        // Two devices for Home Assistant, one per program.
        MqttClient homeAssistant(QStringLiteral("home-assistant"));
        // Joins only now, so configurations sent earlier reach it only if the broker retained
        // them.
        QVERIFY(homeAssistant.connectTo(broker.port()));
        // Replaces each character other than letters, digits, "_" and "-" with "_", as the topic's
        // node part needs it: "velsor-bus-pc.lan" becomes "velsor-bus-pc_lan".
        const auto node = [](const QByteArray &id) {
            return QString::fromUtf8(id)
                .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"))
                .toUtf8();
        };
        QVERIFY(homeAssistant.subscribe("homeassistant/sensor/" + node(serviceId) + "/tsa/config"));
        QVERIFY(homeAssistant.subscribe("homeassistant/sensor/" + node(windowId) + "/tsa/config"));
        // One exact topic was subscribed per program, so two messages mean one from each.
        QTRY_COMPARE(homeAssistant.count(), 2);
    }
    // The window is already gone; the service is ended and waited for while its broker, terminal
    // and directory still exist.
    terminateProcess(service);
    QVERIFY(service.waitForFinished(waitMs));
}

void TestPublishing::oneStreamTheSameValuesEverywhere()
{
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorString()));
    MqttClient client(QStringLiteral("same-watcher"));
    QVERIFY(client.connectTo(broker.port()));
    QVERIFY(client.subscribe("velsor-test/same/#"));

    QTemporaryDir home;
    QVERIFY(home.isValid());
    PseudoTerminal pty;
    QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
    QFile ini(home.filePath(QStringLiteral("velsor-busd.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[MQTT]\nActiv=true\nHost=127.0.0.1\nPort=%1\nClientId=same\n"
                             "BaseTopic=velsor-test/same\nInterval=0\nDiscovery=false\n"
                             "[Web]\nActiv=true\nPort=0\n")
                  .arg(broker.port())
                  .toUtf8());
    ini.close();
    support::ServiceProcess service(home);
    QVERIFY(service.start(
        {QStringLiteral("--config"), ini.fileName(), QStringLiteral("--port"), pty.slavePath()}));
    const quint16 webPort = service.webPort();
    QVERIFY2(webPort != 0, qPrintable(service.log()));
    QTRY_COMPARE_WITH_TIMEOUT(lastPayload(client, "velsor-test/same/status"), QByteArray("online"),
                              waitMs);
    // The publisher learns of its connection a moment after the broker has
    // it; the stream starts once a first packet's state has come.
    QTimer controller;
    connect(&controller, &QTimer::timeout, &controller,
            [&pty] { pty.write(encodeDataPacket(fields(547))); });
    controller.start(100);
    QTRY_VERIFY_WITH_TIMEOUT(!client.messagesOn("velsor-test/same/state").isEmpty(), waitMs);
    controller.stop();

    // Agreed counters; then an open collector sensor and a day's count that
    // passed the sum corrupted; then the controller names the outside sensor
    // failed and counts on, not yet confirmed.
    QVector<DataFields> stream;
    DataFields f = fields(547);
    f.energyDay = 6;
    stream << f << f;
    f.tsa = 0x7FFF;
    f.energyDay = 250;
    stream << f;
    f.errorCode = 27;
    f.energyDay = 7;
    stream << f;
    const int before = client.messagesOn("velsor-test/same/state").size();
    for (const DataFields &packet : stream)
        QVERIFY(pty.write(encodeDataPacket(packet)));
    QTRY_COMPARE_WITH_TIMEOUT(client.messagesOn("velsor-test/same/state").size(),
                              before + int(stream.size()), waitMs);
    const QJsonObject state =
        QJsonDocument::fromJson(client.messagesOn("velsor-test/same/state").constLast().payload)
            .object();

    // The page's values follow at the next step or check, within a second
    // or two.
    QJsonObject live;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     live = support::get(webPort, "/api/live").json();
                     return live.value(QStringLiteral("HostTime")) ==
                            state.value(QStringLiteral("HostTime"));
                 },
                 waitMs),
             qPrintable(QJsonDocument(live).toJson()));
    for (auto it = state.begin(); it != state.end(); ++it)
        QVERIFY2(live.value(it.key()) == it.value(), qPrintable(it.key()));
    // What the three should agree on.
    QVERIFY(state.value(QStringLiteral("TSA")).isNull());
    QVERIFY(state.value(QStringLiteral("TAM")).isNull());
    QCOMPARE(state.value(QStringLiteral("TW")).toDouble(), 48.1);
    QCOMPARE(state.value(QStringLiteral("EnergyDay")).toInt(), 6);
    QCOMPARE(state.value(QStringLiteral("EnergyTotal")).toInt(), 815);
    QCOMPARE(state.value(QStringLiteral("ErrorCode")).toInt(), 27);
    QCOMPARE(live.value(QStringLiteral("Bus")).toString(), QStringLiteral("online"));

    const QByteArray metrics = support::get(webPort, "/metrics").body;
    const struct
    {
        const char *key;
        QByteArray series;
    } samples[] = {
        {"TSA", "velsor_temperature_celsius{sensor=\"TSA\"}"},
        {"TW", "velsor_temperature_celsius{sensor=\"TW\"}"},
        {"TSV", "velsor_temperature_celsius{sensor=\"TSV\"}"},
        {"TAM", "velsor_temperature_celsius{sensor=\"TAM\"}"},
        {"TSE", "velsor_temperature_celsius{sensor=\"TSE\"}"},
        {"FLOW", "velsor_flow_litres_per_minute"},
        {"PWM", "velsor_pump_modulation_percent"},
        {"EnergyDay", "velsor_energy_today_kilowatt_hours"},
        {"EnergyTotal", "velsor_energy_kilowatt_hours_total"},
        {"ErrorCode", "velsor_error_code"},
    };
    for (const auto &sample : samples) {
        const QJsonValue value = state.value(QLatin1String(sample.key));
        const QByteArray shown = metricsSample(metrics, sample.series);
        if (value.isNull())
            QVERIFY2(shown.isEmpty(), sample.key);
        else
            QVERIFY2(!shown.isEmpty() && shown.toDouble() == value.toDouble(),
                     qPrintable(QLatin1String(sample.key) + QStringLiteral(": ") +
                                QString::fromLatin1(shown)));
    }
    QCOMPARE(metricsSample(metrics, "velsor_bus_up"), QByteArray("1"));
}

// Not the guiless variant: the window lives in this process, and widgets need a QApplication.
QTEST_MAIN(TestPublishing)

#include "test_publishing.moc"
